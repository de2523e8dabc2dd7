#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "host/json_variant.h"

// JSON text in and out for requests and responses. Long string values (a message body of
// megabytes) are decoded and escaped in bulk, outside the general parser and serializer, which
// take them a character at a time; what either produces is exactly what the general ones do.

namespace tarvex::host {

struct JsonLimits {
    // Arrays and objects inside each other; the request object itself is the first level.
    std::size_t max_depth = 64;
    // Values of any kind, containers included; a request holds a handful.
    std::size_t max_values = 10000;
};

// Why a line is no request: not JSON at all, or JSON past the limits (refused before anything
// is built, so its cost stays that of reading the line once).
struct JsonRefusal {
    enum class Kind { Syntax, TooDeep, TooMany } kind;
    std::string message;  // the parser's own for Syntax
};

std::variant<Json, JsonRefusal> ParseJsonLine(std::string_view line, const JsonLimits& limits = {});

// The compact text of a value with invalid UTF-8 replaced, as Json::dump(-1, ' ', false,
// replace) writes it.
std::string DumpJson(const Json& value);

// The same text made in parts: each time about part_size bytes are ready they go to `parts`,
// so a long message is never held whole; what is returned is the rest, its end.
using JsonParts = std::function<void(std::string_view part)>;
std::string DumpJson(const Json& value, std::size_t part_size, const JsonParts& parts);

}  // namespace tarvex::host
