/*
 * Pins down how a Variant converts to a whole number, a truth value and text, and what counts as
 * numeric. Conversions return either a value or an automation error, and the tables use an empty
 * optional for the cases that must fail. An empty Variant, an empty string and Null are kept apart
 * throughout, as they convert differently.
 */
#include <gtest/gtest.h>

#include "automation/variant.h"

namespace tarvex::automation {
namespace {

TEST(Variant, ToLongRoundsHalfToEvenAndRefusesWhatDoesNotFit) {
    struct Case {
        Variant value;
        std::optional<std::int32_t> expected;  // nothing: the conversion fails
    };
    // Halves go to the even neighbour: 587.5 gives 588, 586.5 gives 586. Text is read as a number
    // first and then rounded the same way. 2147483647 is the largest value that fits; one more
    // fails.
    const Case cases[] = {
        {Variant(587.5), 588},
        {Variant(586.5), 586},
        {Variant(-2.5), -2},
        {Variant(2.4999), 2},
        {Variant(), 0},
        {Variant(true), -1},
        {Variant(static_cast<std::int16_t>(-7)), -7},
        {Variant(static_cast<std::uint8_t>(200)), 200},
        {Variant(2.5f), 2},
        {Variant(" 25 "), 25},
        {Variant("587.5"), 588},
        {Variant("1e3"), 1000},
        {Variant(2147483647.0), 2147483647},
        {Variant(2147483648.0), std::nullopt},
        {Variant(-2147483649.0), std::nullopt},
        {Variant("abc"), std::nullopt},
        {Variant(""), std::nullopt},
        {Variant::Null(), std::nullopt},
    };
    for (const Case& c : cases) {
        Converted<std::int32_t> converted = c.value.ToLong();
        SCOPED_TRACE(TypeName(c.value.Type()));
        if (c.expected) {
            ASSERT_TRUE(converted.ok());
            EXPECT_EQ(*converted, *c.expected);
        } else {
            EXPECT_FALSE(converted.ok());
        }
    }
    // A number out of range gives 6, while text that is no number gives 13.
    EXPECT_EQ(Variant(4e9).ToLong().error().number, 6);
    EXPECT_EQ(Variant("x").ToLong().error().number, 13);
}

TEST(Variant, ToBoolAcceptsBooleanWordsAndNumbers) {
    struct Case {
        Variant value;
        std::optional<bool> expected;
    };
    // The words match in any letter case and with spaces around them; other text must be a number,
    // where nonzero is true.
    const Case cases[] = {
        {Variant("True"), true},
        {Variant("tRuE"), true},
        {Variant("FALSE"), false},
        {Variant(" false "), false},
        {Variant("0"), false},
        {Variant("-1"), true},
        {Variant("2.5"), true},
        {Variant(), false},
        {Variant(0), false},
        {Variant(3), true},
        {Variant(0.0), false},
        {Variant(true), true},
        {Variant("maybe"), std::nullopt},
        {Variant(""), std::nullopt},
        {Variant::Null(), std::nullopt},
    };
    for (const Case& c : cases) {
        Converted<bool> converted = c.value.ToBool();
        if (c.expected) {
            ASSERT_TRUE(converted.ok());
            EXPECT_EQ(*converted, *c.expected);
        } else {
            ASSERT_FALSE(converted.ok());
            EXPECT_EQ(converted.error(), (AutomationError{13, "Type mismatch"}));
        }
    }
}

TEST(Variant, ToTextWritesValuesAsTheRunTimeDoes) {
    EXPECT_EQ(*Variant().ToText(), "");
    EXPECT_EQ(*Variant(true).ToText(), "True");
    EXPECT_EQ(*Variant(false).ToText(), "False");
    EXPECT_EQ(*Variant(42).ToText(), "42");
    EXPECT_EQ(*Variant(2.5).ToText(), "2.5");
    EXPECT_EQ(*Variant(0.1).ToText(), "0.1");
    EXPECT_EQ(*Variant(1e20).ToText(), "1E+20");
    // Widened to double, 0.1f would show extra digits, so a single must be written with its own
    // precision.
    EXPECT_EQ(*Variant(0.1f).ToText(), "0.1");
    EXPECT_EQ(*Variant("héllo").ToText(), "héllo");
    EXPECT_FALSE(Variant::Null().ToText().ok());
}

TEST(Variant, IsNumeric) {
    EXPECT_TRUE(Variant().IsNumeric());
    EXPECT_TRUE(Variant(true).IsNumeric());
    EXPECT_TRUE(Variant(1.5).IsNumeric());
    EXPECT_TRUE(Variant(" -12.5e1 ").IsNumeric());
    EXPECT_TRUE(Variant(".5").IsNumeric());
    // Empty text is not numeric, though an empty Variant is.
    EXPECT_FALSE(Variant("").IsNumeric());
    EXPECT_FALSE(Variant("25x").IsNumeric());
    // An exponent mark needs digits after it.
    EXPECT_FALSE(Variant("1e").IsNumeric());
    EXPECT_FALSE(Variant::Null().IsNumeric());
}

}  // namespace
}  // namespace tarvex::automation
