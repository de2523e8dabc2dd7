#include "automation/variant.h"

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "content/text_match.h"

namespace tarvex::automation {
namespace {

// Numbers as the run time writes them: up to 15 (7 for Single) significant digits, no
// trailing zeros, exponent form for very large and very small values.
std::string FormatReal(double value, int digits) {
    // %G would write NAN and INF in capitals, so these values are spelled out before it is
    // reached.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
    char buffer[64];
    // %G turns to exponent form once the exponent is below -4 or reaches the digit count: 1e15
    // with 15 digits gives 1E+15. The Single 0.1 needs the limit of 7, as 15 digits would show
    // 0.100000001490116.
    std::snprintf(buffer, sizeof buffer, "%.*G", digits, value);
    return buffer;
}

}  // namespace

// Checks the whole grammar by hand before strtod, which alone would also take hexadecimal, "inf"
// and "nan" and stop quietly at trailing text.
std::optional<double> ParseNumber(std::string_view text) {
    text = content::TrimSpaces(text);
    if (text.empty()) return std::nullopt;
    std::size_t i = 0;
    if (text[i] == '+' || text[i] == '-') ++i;
    // Counts digits on both sides of the point, so "5." and ".5" pass while "." and "-" fail.
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        std::size_t exponent_digits = 0;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j, ++exponent_digits;
        // An exponent mark without digits, as in "1e+", rejects the whole text instead of reading
        // it as 1.
        if (exponent_digits == 0) return std::nullopt;
        i = j;
    }
    if (i != text.size()) return std::nullopt;
    // strtod needs a terminating zero, which a string_view does not promise.
    std::string copy(text);
    double value = std::strtod(copy.c_str(), nullptr);
    // "1e999" fits the grammar but overflows to infinity, so it is no number here.
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

Converted<std::string> Variant::ToText() const {
    switch (Type()) {
        case VariantType::Empty:
            return std::string();
        case VariantType::Null:
            return errors::TypeMismatch();
        case VariantType::Boolean:
            return std::string(*Get<bool>() ? "True" : "False");
        case VariantType::Byte:
            return std::to_string(*Get<std::uint8_t>());
        case VariantType::Integer:
            return std::to_string(*Get<std::int16_t>());
        case VariantType::Long:
            return std::to_string(*Get<std::int32_t>());
        case VariantType::Single:
            return FormatReal(*Get<float>(), 7);
        case VariantType::Double:
            return FormatReal(*Get<double>(), 15);
        case VariantType::String:
            return *Get<std::string>();
    }
    return errors::TypeMismatch();
}

Converted<double> Variant::ToDouble() const {
    switch (Type()) {
        case VariantType::Empty:
            return 0.0;
        case VariantType::Null:
            return errors::TypeMismatch();
        case VariantType::Boolean:
            // True counts as -1, so ToLong gives -1 for it too.
            return *Get<bool>() ? -1.0 : 0.0;
        case VariantType::Byte:
            return static_cast<double>(*Get<std::uint8_t>());
        case VariantType::Integer:
            return static_cast<double>(*Get<std::int16_t>());
        case VariantType::Long:
            return static_cast<double>(*Get<std::int32_t>());
        case VariantType::Single:
            return static_cast<double>(*Get<float>());
        case VariantType::Double:
            return *Get<double>();
        case VariantType::String: {
            std::optional<double> number = ParseNumber(*Get<std::string>());
            if (!number) return errors::TypeMismatch();
            return *number;
        }
    }
    return errors::TypeMismatch();
}

Converted<bool> Variant::ToBool() const {
    // The two words are tried first; other texts must read as numbers, so "0" is false, "2.5" is
    // true and "yes" is a type mismatch.
    if (const std::string* text = Get<std::string>()) {
        std::string_view trimmed = content::TrimSpaces(*text);
        if (content::EqualsCaseless(trimmed, "True")) return true;
        if (content::EqualsCaseless(trimmed, "False")) return false;
    }
    if (const bool* flag = Get<bool>()) return *flag;
    Converted<double> number = ToDouble();
    if (!number) return number.error();
    return *number != 0.0;
}

Converted<std::int32_t> Variant::ToLong() const {
    if (const std::int32_t* whole = Get<std::int32_t>()) return *whole;
    Converted<double> number = ToDouble();
    if (!number) return number.error();
    // NaN fails both range comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(*number)) return errors::Overflow();
    // nearbyint rounds in the current mode, which is to nearest with ties to even.
    double rounded = std::nearbyint(*number);
    // The range is tested after rounding: 2147483647.4 becomes 2147483647 and passes, while
    // 2147483647.5 goes to the even 2147483648 and overflows.
    if (rounded < static_cast<double>(std::numeric_limits<std::int32_t>::min()) ||
        rounded > static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return errors::Overflow();
    }
    return static_cast<std::int32_t>(rounded);
}

bool Variant::IsNumeric() const {
    switch (Type()) {
        case VariantType::Null:
            return false;
        case VariantType::String:
            return ParseNumber(*Get<std::string>()).has_value();
        // Only the type counts here, so a Double holding NaN or infinity is numeric as well.
        default:
            return true;
    }
}

const char* TypeName(VariantType type) {
    switch (type) {
        case VariantType::Empty:
            return "empty";
        case VariantType::Null:
            return "null";
        case VariantType::Boolean:
            return "bool";
        case VariantType::Byte:
            return "ui1";
        case VariantType::Integer:
            return "i2";
        case VariantType::Long:
            return "i4";
        case VariantType::Single:
            return "r4";
        case VariantType::Double:
            return "r8";
        case VariantType::String:
            return "bstr";
    }
    return "unknown";
}

}  // namespace tarvex::automation
