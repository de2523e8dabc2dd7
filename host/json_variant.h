#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "automation/variant.h"

namespace tarvex::host {

using Json = nlohmann::ordered_json;

// Why a params value names no Variant; the client gets it as invalid params.
struct ValueError {
    std::string message;
};

// A params value as a Variant: plain JSON values (string, boolean, number, null) or the typed
// form {"vt":T,"value":X}. Texts are moved out of `value`, so a large body is not copied again.
std::variant<automation::Variant, ValueError> VariantFromJson(Json& value);

// A Variant as results carry it: Empty is {"vt":"empty"}, Null is null, the rest plain.
Json JsonFromVariant(const automation::Variant& value);
// The same for a value that is done with: a text is moved into the JSON, not copied.
Json JsonFromVariant(automation::Variant&& value);

}  // namespace tarvex::host
