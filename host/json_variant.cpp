/*
 * Converts between JSON values and Variants in both directions. Inbound, VariantFromJson handles
 * plain values itself and hands an object to Typed, which checks its keys before it reads the
 * value as the named type; a failure comes back as a ValueError in the result. Both routes share
 * WholeNumber for integer ranges, and both move text out of the JSON they are given, so the
 * caller's value is changed. Outbound, JsonFromVariant writes plain values, so number widths are
 * not kept: a Byte 5 comes back in as a Long 5.
 */
#include "host/json_variant.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace tarvex::host {
namespace {

using automation::Variant;
using Result = std::variant<Variant, ValueError>;

ValueError Error(std::string message) {
    return ValueError{std::move(message)};
}

// A whole number in [low, high], whether JSON wrote it as an integer or as 5.0.
std::optional<std::int64_t> WholeNumber(const Json& value, std::int64_t low, std::int64_t high) {
    std::int64_t whole = 0;
    if (value.is_number_unsigned()) {
        std::uint64_t u = value.get<std::uint64_t>();
        // Compared while still unsigned, because a value above the signed 64-bit maximum would
        // turn negative in the cast. This needs `high` to be zero or more.
        if (u > static_cast<std::uint64_t>(high)) return std::nullopt;
        whole = static_cast<std::int64_t>(u);
    } else if (value.is_number_integer()) {
        whole = value.get<std::int64_t>();
    } else if (value.is_number_float()) {
        double d = value.get<double>();
        // Written as a negated "inside" test so that NaN, which fails every comparison, is refused
        // too. The range is checked before the cast, which is undefined for a double that does not
        // fit.
        if (!(d >= static_cast<double>(low) && d <= static_cast<double>(high)) ||
            d != std::floor(d)) {
            return std::nullopt;
        }
        whole = static_cast<std::int64_t>(d);
    } else {
        // Nothing is coerced: true is not 1 and "5" is not 5.
        return std::nullopt;
    }
    if (whole < low || whole > high) return std::nullopt;
    return whole;
}

// The limits of T are the bounds, so the narrowing cast cannot lose anything: for ui1, 255 and
// 255.0 pass, while 256, -1 and 1.5 are errors.
template <typename T>
Result Whole(const Json& value, const char* vt) {
    std::optional<std::int64_t> whole =
        WholeNumber(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!whole) return Error(std::string("\"") + vt + "\" needs a whole number in its range");
    return Variant(static_cast<T>(*whole));
}

Result Typed(Json& form) {
    // The caller has checked that "vt" is present; on a missing key this operator[] would insert a
    // null.
    const Json& vt = form["vt"];
    if (!vt.is_string()) return Error("\"vt\" must be a type name");
    const std::string& type = vt.get_ref<const std::string&>();
    for (const auto& [key, unused] : form.items()) {
        if (key != "vt" && key != "value") {
            return Error("a typed value has only \"vt\" and \"value\", not \"" + key + "\"");
        }
    }
    bool has_value = form.contains("value");
    if (type == "empty" || type == "null") {
        if (has_value && !form["value"].is_null()) {
            return Error("\"" + type + "\" takes no value");
        }
        return type == "empty" ? Variant() : Variant::Null();
    }
    if (!has_value) return Error("\"" + type + "\" needs a \"value\"");
    // The key is known to exist here, so nothing is inserted. An insertion could move the ordered
    // object's elements and leave `type`, a reference into them, dangling.
    Json& value = form["value"];
    if (type == "bool") {
        if (!value.is_boolean()) return Error("\"bool\" needs true or false");
        return Variant(value.get<bool>());
    }
    if (type == "ui1") return Whole<std::uint8_t>(value, "ui1");
    if (type == "i2") return Whole<std::int16_t>(value, "i2");
    if (type == "i4") return Whole<std::int32_t>(value, "i4");
    if (type == "r4" || type == "r8") {
        if (!value.is_number()) return Error("\"" + type + "\" needs a number");
        double d = value.get<double>();
        if (type == "r8") return Variant(d);
        // Checked before the narrowing: 1e39 is a valid double but lies beyond the largest float,
        // about 3.4e38.
        if (std::fabs(d) > std::numeric_limits<float>::max()) {
            return Error("\"r4\" needs a number in its range");
        }
        return Variant(static_cast<float>(d));
    }
    if (type == "bstr") {
        if (!value.is_string()) return Error("\"bstr\" needs a string");
        return Variant(std::move(value.get_ref<std::string&>()));
    }
    return Error("unknown \"vt\" \"" + type +
                 "\" (empty, null, bool, ui1, i2, i4, r4, r8 or bstr)");
}

// The double that prints as the float's shortest form: 0.1f reads 0.1, not 0.10000000149.
double SingleAsDouble(float value) {
    char text[32];
    auto [end, error] = std::to_chars(text, text + sizeof text, value);
    // If the text cannot be made, plain widening still gives the exact value, only with more
    // digits.
    if (error != std::errc()) return value;
    double wide = value;
    std::from_chars(text, end, wide);
    return wide;
}

}  // namespace

std::variant<Variant, ValueError> VariantFromJson(Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return Variant(std::move(value.get_ref<std::string&>()));
        case Json::value_t::boolean:
            return Variant(value.get<bool>());
        case Json::value_t::null:
            return Variant::Null();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: {
            std::optional<std::int64_t> whole =
                WholeNumber(value, std::numeric_limits<std::int32_t>::min(),
                            std::numeric_limits<std::int32_t>::max());
            if (whole) return Variant(static_cast<std::int32_t>(*whole));
            // An integer outside 32 bits becomes a Double: 3000000000 exceeds 2147483647 and turns
            // into 3e9. Beyond 2^53 this may round.
            return Variant(value.get<double>());
        }
        // A plain 5.0 stays a Double; only the typed form, such as "i4", turns it into an integer.
        case Json::value_t::number_float:
            return Variant(value.get<double>());
        case Json::value_t::object:
            if (!value.contains("vt")) return Error("an object value needs \"vt\"");
            return Typed(value);
        default:
            return Error("a value is a string, number, boolean, null or {\"vt\":...}");
    }
}

Json JsonFromVariant(const Variant& value) {
    using automation::VariantType;
    switch (value.Type()) {
        case VariantType::Empty:
            return Json{{"vt", "empty"}};
        case VariantType::Null:
            return nullptr;
        case VariantType::Boolean:
            return *value.Get<bool>();
        case VariantType::Byte:
            return *value.Get<std::uint8_t>();
        case VariantType::Integer:
            return *value.Get<std::int16_t>();
        case VariantType::Long:
            return *value.Get<std::int32_t>();
        case VariantType::Single:
            return SingleAsDouble(*value.Get<float>());
        case VariantType::Double:
            return *value.Get<double>();
        case VariantType::String:
            return *value.Get<std::string>();
    }
    return nullptr;
}

Json JsonFromVariant(Variant&& value) {
    if (std::string* text = value.Get<std::string>()) return std::move(*text);
    // The cast selects the const overload, which handles the types that hold no text to move.
    return JsonFromVariant(static_cast<const Variant&>(value));
}

}  // namespace tarvex::host
