/*
 * Checks both directions between JSON and the automation Variant: which JSON is accepted as which
 * variant, which is refused, and what a variant is written as. Accepted texts go through Read,
 * which parses, converts and records a failure on refusal, while the refusal test calls
 * VariantFromJson itself to look at the error. The last test joins the two directions by writing a
 * value and reading it back.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "host/json_variant.h"

namespace tarvex::host {
namespace {

using automation::Variant;

// After a refusal the caller gets an empty Variant and goes on to its own comparison, where
// std::get would have thrown.
Variant Read(std::string_view text) {
    Json value = Json::parse(text);
    auto variant = VariantFromJson(value);
    EXPECT_TRUE(std::holds_alternative<Variant>(variant)) << text;
    return std::holds_alternative<Variant>(variant) ? std::get<Variant>(variant) : Variant();
}

TEST(JsonVariantTest, ParamsBecomeTheVariantsTheirJsonNames) {
    struct Case {
        const char* json;
        Variant expected;
    };
    // A plain whole number becomes a 32-bit integer while it fits: 2147483647 does, and 2147483648
    // becomes a double. A decimal point or exponent gives a double even for a whole value, as in
    // 5.0 and 1e3.
    const Case cases[] = {
        // Plain values.
        {R"("text")", Variant("text")},
        {R"("")", Variant(std::string())},
        {"true", Variant(true)},
        {"false", Variant(false)},
        {"null", Variant::Null()},
        {"587", Variant(std::int32_t{587})},
        {"-2147483648", Variant(std::int32_t{-2147483648LL})},
        {"2147483647", Variant(std::int32_t{2147483647})},
        {"2147483648", Variant(2147483648.0)},
        {"-2147483649", Variant(-2147483649.0)},
        {"18446744073709551615", Variant(18446744073709551615.0)},
        {"587.5", Variant(587.5)},
        {"5.0", Variant(5.0)},
        {"1e3", Variant(1000.0)},
        // Typed values.
        {R"({"vt":"empty"})", Variant()},
        {R"({"vt":"empty","value":null})", Variant()},
        {R"({"vt":"null"})", Variant::Null()},
        {R"({"vt":"bool","value":true})", Variant(true)},
        {R"({"vt":"ui1","value":255})", Variant(std::uint8_t{255})},
        {R"({"vt":"i2","value":-32768})", Variant(std::int16_t{-32768})},
        {R"({"vt":"i2","value":7.0})", Variant(std::int16_t{7})},
        {R"({"vt":"i4","value":25})", Variant(std::int32_t{25})},
        {R"({"vt":"r4","value":0.5})", Variant(0.5f)},
        {R"({"vt":"r8","value":587})", Variant(587.0)},
        {R"({"vt":"bstr","value":"25"})", Variant("25")},
    };
    for (const Case& c : cases) {
        Variant got = Read(c.json);
        EXPECT_EQ(got, c.expected) << c.json;
        // Checks the type by itself, so 5.0 has to arrive as a double and not as an integer of
        // equal value.
        EXPECT_EQ(got.Type(), c.expected.Type()) << c.json;
    }
}

TEST(JsonVariantTest, ValuesThatNameNoVariantAreRefusedWithAReason) {
    // Nothing is coerced or cut to fit: "25" is no i4, 32768 is one past the largest i2, and 1e39
    // exceeds the largest float, about 3.4e38. Type names are case-sensitive, and a key beyond vt
    // and value is refused.
    const char* cases[] = {
        "[1,2]",
        R"({"value":1})",
        R"({"vt":7,"value":1})",
        R"({"vt":"i8","value":1})",
        R"({"vt":"I4","value":1})",
        R"({"vt":"i4"})",
        R"({"vt":"i4","value":"25"})",
        R"({"vt":"i4","value":2147483648})",
        R"({"vt":"i2","value":32768})",
        R"({"vt":"i2","value":1.5})",
        R"({"vt":"ui1","value":-1})",
        R"({"vt":"ui1","value":256})",
        R"({"vt":"r4","value":1e39})",
        R"({"vt":"r8","value":"1.5"})",
        R"({"vt":"bool","value":1})",
        R"({"vt":"bstr","value":25})",
        R"({"vt":"empty","value":0})",
        R"({"vt":"i4","value":1,"extra":2})",
    };
    for (const char* text : cases) {
        Json value = Json::parse(text);
        auto variant = VariantFromJson(value);
        ASSERT_TRUE(std::holds_alternative<ValueError>(variant)) << text;
        EXPECT_FALSE(std::get<ValueError>(variant).message.empty()) << text;
    }
}

TEST(JsonVariantTest, ResultsAreWrittenPlainWithEmptyTyped) {
    struct Case {
        Variant value;
        const char* json;
    };
    // Plain null already stands for Variant::Null(), so the empty variant needs the typed form to
    // stay distinct. The float 0.1f must come out as 0.1; simply widened to double it would read
    // 0.10000000149011612.
    const Case cases[] = {
        {Variant(), R"({"vt":"empty"})"},
        {Variant::Null(), "null"},
        {Variant(true), "true"},
        {Variant(false), "false"},
        {Variant(std::uint8_t{200}), "200"},
        {Variant(std::int16_t{-5}), "-5"},
        {Variant(std::int32_t{2}), "2"},
        {Variant(0.1f), "0.1"},
        {Variant(587.5), "587.5"},
        {Variant("To email address missing."), R"("To email address missing.")"},
        {Variant("caf\xC3\xA9"), "\"caf\xC3\xA9\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JsonFromVariant(c.value).dump(), c.json);
    }
}

TEST(JsonVariantTest, EveryResultReadsBackAsTheSameValue) {
    // Holds only types that plain JSON brings back. A std::uint8_t of 200 would be written as 200
    // and read as a 32-bit integer, so it has no place here.
    const Variant values[] = {Variant(),     Variant::Null(),
                              Variant(true), Variant(std::int32_t{-7}),
                              Variant(2.25), Variant("x y")};
    for (const Variant& value : values) {
        Json json = JsonFromVariant(value);
        EXPECT_EQ(Read(json.dump()), value) << json.dump();
    }
}

}  // namespace
}  // namespace tarvex::host
