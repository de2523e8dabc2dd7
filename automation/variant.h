#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error.h"

namespace tarvex::automation {

// The conversion's outcome: a value or the automation error a failed conversion raises.
template <typename T>
class Converted {
  public:
    Converted(T value) : m_value(std::move(value)) {}
    Converted(AutomationError error) : m_error(std::move(error)) {}

    bool ok() const { return m_value.has_value(); }
    explicit operator bool() const { return ok(); }
    const T& value() const { return *m_value; }
    const T& operator*() const { return *m_value; }
    // The value itself, moved out; the conversion is not read again.
    T Take() && { return std::move(*m_value); }
    const AutomationError& error() const { return m_error; }

  private:
    std::optional<T> m_value;
    AutomationError m_error;
};

enum class VariantType { Empty, Null, Boolean, Byte, Integer, Long, Single, Double, String };

// The automation run time's Variant. Texts are UTF-8.
class Variant {
  public:
    struct NullTag {
        bool operator==(const NullTag&) const = default;
    };

    Variant() = default;
    static Variant Null() { return Variant(NullTag{}); }
    Variant(bool value) : m_value(value) {}
    Variant(std::uint8_t value) : m_value(value) {}
    Variant(std::int16_t value) : m_value(value) {}
    Variant(std::int32_t value) : m_value(value) {}
    Variant(float value) : m_value(value) {}
    Variant(double value) : m_value(value) {}
    Variant(std::string value) : m_value(std::move(value)) {}
    Variant(std::string_view value) : m_value(std::string(value)) {}
    Variant(const char* value) : m_value(std::string(value)) {}

    VariantType Type() const { return static_cast<VariantType>(m_value.index()); }
    bool IsEmpty() const { return Type() == VariantType::Empty; }
    bool IsNull() const { return Type() == VariantType::Null; }

    // Direct access to a value of the type it holds; nothing for another type.
    template <typename T>
    const T* Get() const {
        return std::get_if<T>(&m_value);
    }
    template <typename T>
    T* Get() {
        return std::get_if<T>(&m_value);
    }

    // The standard conversions. Null fails every one of them with a type mismatch.
    Converted<std::string> ToText() const;
    Converted<bool> ToBool() const;
    // Rounded to the nearest whole number, halves to even; outside 32 bits: overflow.
    Converted<std::int32_t> ToLong() const;
    Converted<double> ToDouble() const;
    // A number, Empty, a Boolean, or a text that reads as a number.
    bool IsNumeric() const;

    bool operator==(const Variant&) const = default;

  private:
    explicit Variant(NullTag tag) : m_value(tag) {}

    std::variant<std::monostate, NullTag, bool, std::uint8_t, std::int16_t, std::int32_t, float,
                 double, std::string>
        m_value;
};

// Reads a text as a number: optional spaces, sign, digits with an optional decimal point,
// optional exponent, optional spaces.
std::optional<double> ParseNumber(std::string_view text);

const char* TypeName(VariantType type);

}  // namespace tarvex::automation
