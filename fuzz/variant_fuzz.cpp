// Every Variant conversion on values of every type, texts included: no conversion misbehaves,
// and the conversions agree with each other.

#include <cmath>
#include <cstring>
#include <string>

#include "automation/variant.h"
#include "fuzz/fuzz_input.h"

using namespace tarvex;
using automation::Variant;
using automation::VariantType;

namespace {

// Fills a T from the next bytes of input. When fewer than sizeof(T) are left, the remainder of
// value stays zero; for float and double the bits may also form NaN or infinity.
template <typename T>
T Raw(fuzz::FuzzInput& input) {
    std::string_view bytes = input.Take(sizeof(T));
    T value{};
    std::memcpy(&value, bytes.data(), bytes.size());
    return value;
}

// Used-up input yields 0 here, which gives the empty Variant. Text takes all the remaining bytes.
Variant Make(fuzz::FuzzInput& input) {
    switch (input.Byte() % 9) {
        case 0:
            return Variant();
        case 1:
            return Variant::Null();
        case 2:
            return Variant(static_cast<bool>(input.Byte() & 1));
        case 3:
            return Variant(Raw<std::uint8_t>(input));
        case 4:
            return Variant(Raw<std::int16_t>(input));
        case 5:
            return Variant(Raw<std::int32_t>(input));
        case 6:
            return Variant(Raw<float>(input));
        case 7:
            return Variant(Raw<double>(input));
        default:
            return Variant(input.Rest());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    Variant value = Make(input);

    auto text = value.ToText();
    auto flag = value.ToBool();
    auto whole = value.ToLong();
    auto real = value.ToDouble();
    bool numeric = value.IsNumeric();

    // Null must fail every conversion, and the return keeps the checks below from reading a text
    // that is not there.
    if (value.IsNull()) {
        FUZZ_CHECK(!text && !flag && !whole && !real && !numeric);
        return 0;
    }
    FUZZ_CHECK(text.ok());
    if (value.Type() != VariantType::String) {
        FUZZ_CHECK(real.ok() && flag.ok() && numeric);
    } else {
        FUZZ_CHECK(numeric == automation::ParseNumber(*text).has_value());
        FUZZ_CHECK(numeric == real.ok());
    }
    if (whole) {
        FUZZ_CHECK(real.ok());
        // Rounding may move a value by a half at most: 2.5 may become 2 or 3, but not 4.
        FUZZ_CHECK(std::fabs(*real - *whole) <= 0.5);
    }
    // 2e9 stays short of 2147483647, the largest signed 32-bit value, so rounding cannot push it
    // out of range.
    if (real && std::isfinite(*real) && std::fabs(*real) < 2e9) FUZZ_CHECK(whole.ok());
    if (real && value.Type() != VariantType::String && value.Type() != VariantType::Boolean &&
        !value.IsEmpty()) {
        // The text of a finite number reads back as a number close to it, except near the
        // largest double, where 15 digits round up past it.
        std::optional<double> back = automation::ParseNumber(*text);
        // Infinity and NaN fail this comparison, so only finite values have to read back.
        if (std::fabs(*real) < 1e308) FUZZ_CHECK(back.has_value() == std::isfinite(*real));
        // The added 1e-300 keeps the tolerance above zero when the value itself is 0.
        if (back) FUZZ_CHECK(std::fabs(*back - *real) <= 1e-6 * std::fabs(*real) + 1e-300);
    }
    return 0;
}
