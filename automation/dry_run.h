#pragma once

#include <string>

#include "automation/runtime.h"
#include "engine/outgoing.h"
#include "platform/expected.h"

namespace tarvex::automation {

// For the command line's dry run; no member of the dispatch interface and no public header.
// What a Send of the run time's Mailers would transmit with their settings as they stand, or
// the error text OnFinish would report when those settings make Send refuse. Connects to
// nothing and changes nothing.
Expected<engine::Rehearsal, std::string> DryRun(Runtime& runtime);

}  // namespace tarvex::automation
