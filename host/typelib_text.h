#pragma once

#include <string>

#include "host/json_variant.h"

namespace tarvex::host {

// The type library as the `typelib` method returns it.
Json TypeLibraryJson();

// The type library in IDL form, as `tarvex typelib` prints it.
std::string TypeLibraryIdl();

}  // namespace tarvex::host
