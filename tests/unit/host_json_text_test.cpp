#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/json_text.h"

namespace tarvex::host {
namespace {

// Long enough for the bulk path.
std::string Long(std::string_view unit, std::size_t bytes = 70 * 1024) {
    std::string text;
    while (text.size() < bytes) text.append(unit);
    return text;
}

std::string Quoted(std::string_view inside) {
    return "\"" + std::string(inside) + "\"";
}

// The general parser's verdict on a line: its value, or its message.
std::variant<Json, std::string> General(const std::string& line) {
    try {
        return Json::parse(line);
    } catch (const Json::exception& e) {
        return std::string(e.what());
    }
}

TEST(JsonText, LinesReadExactlyAsTheGeneralParserReadsThem) {
    const std::string plain = Long("Dear all, the figures. ");
    const std::vector<std::string> lines = {
        R"({"a":[1,2.5,true,null],"b":"x"})",
        R"({"params":{"args":[)" + Quoted(plain) + R"(,""]}})",
        // Every escape, across a surrogate pair, and UTF-8 of every length.
        "[" + Quoted(Long(R"(\"\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00 é € 😀 )")) + "]",
        // Two long values and a long name, which stays with the general parser.
        "{" + Quoted(plain) + ":" + Quoted(plain + "2") + ",\"k\":" + Quoted(plain) + "}",
        // Space between a long value and what follows it.
        "[" + Quoted(plain) + " \t\r\n , 1 ]",
        // A genuine NUL in a line that also has long values.
        "[" + Quoted(plain) + R"(,"\u0000#0"])",
        "[" + Quoted(plain + R"(\u0000#0)") + R"(,"\u0000#0"])",
        "[" + Quoted(plain + R"(\u0000#0)") + R"(,"#0"])",
        // Faults inside long values: a lone surrogate, a bad escape, a raw control
        // character, invalid UTF-8 (an overlong form, a lone continuation, a surrogate).
        "[" + Quoted(plain + R"(\udc00)") + "]",
        "[" + Quoted(plain + R"(\ud800x)") + "]",
        "[" + Quoted(plain + R"(\x)") + "]",
        "[" + Quoted(plain + "\x01") + "]",
        "[" + Quoted(plain + "\xC0\x80") + "]",
        "[" + Quoted(plain + "\x80") + "]",
        "[" + Quoted(plain + "\xED\xA0\x80") + "]",
        // Faults around long values.
        "[" + Quoted(plain) + ",]",
        "[" + Quoted(plain),
        "[\"" + plain,
    };
    for (const std::string& line : lines) {
        std::variant<Json, JsonRefusal> fast = ParseJsonLine(line);
        std::variant<Json, std::string> general = General(line);
        SCOPED_TRACE(line.substr(0, 60));
        if (const Json* value = std::get_if<Json>(&general)) {
            ASSERT_TRUE(std::holds_alternative<Json>(fast)) << std::get<JsonRefusal>(fast).message;
            EXPECT_EQ(std::get<Json>(fast), *value);
        } else {
            ASSERT_TRUE(std::holds_alternative<JsonRefusal>(fast));
            EXPECT_EQ(std::get<JsonRefusal>(fast).kind, JsonRefusal::Kind::Syntax);
            EXPECT_EQ(std::get<JsonRefusal>(fast).message, std::get<std::string>(general));
        }
    }
}

TEST(JsonText, LimitsRefuseBeforeAnythingIsBuilt) {
    struct Case {
        std::string line;
        std::optional<JsonRefusal::Kind> refusal;
    };
    auto nested = [](std::size_t levels) {
        return std::string(levels, '[') + std::string(levels, ']');
    };
    std::string many = "[";
    for (int i = 0; i < 10000; ++i) many += "1,";
    const std::vector<Case> cases = {
        {nested(64), std::nullopt},
        {nested(65), JsonRefusal::Kind::TooDeep},
        {"{\"a\":" + nested(63) + "}", std::nullopt},
        {"{\"a\":" + nested(64) + "}", JsonRefusal::Kind::TooDeep},
        // Brackets inside strings are text.
        {"[" + Quoted(std::string(1000, '[')) + "]", std::nullopt},
        {"[" + Quoted(R"(\")" + std::string(1000, '[')) + "]", std::nullopt},
        // Unclosed, and deep: the depth decides, at once.
        {std::string(10'000'000, '['), JsonRefusal::Kind::TooDeep},
        {many + "1]", JsonRefusal::Kind::TooMany},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 60));
        std::variant<Json, JsonRefusal> parsed = ParseJsonLine(c.line);
        if (!c.refusal) {
            EXPECT_TRUE(std::holds_alternative<Json>(parsed));
        } else {
            ASSERT_TRUE(std::holds_alternative<JsonRefusal>(parsed));
            EXPECT_EQ(std::get<JsonRefusal>(parsed).kind, *c.refusal);
        }
    }
    std::variant<Json, JsonRefusal> deep = ParseJsonLine(nested(65));
    EXPECT_EQ(std::get<JsonRefusal>(deep).message, "nested deeper than 64 levels");
}

TEST(JsonText, TextsWrittenExactlyAsTheGeneralSerializerWritesThem) {
    const std::vector<Json> values = {
        Json{{"jsonrpc", "2.0"}, {"id", 3}, {"result", nullptr}},
        Json{{"value", 0.1}, {"args", {Long("body text "), "", -7, true}}},
        Json::array({Long("\"\\/\b\f\n\r\t\x01\x1f\x7f é € 😀")}),
        // Invalid UTF-8 is replaced, whatever its length: a byte that begins nothing, a
        // sequence cut short by the next byte or by the end of the text, each form out of
        // range.
        Json::array({Long("a\xC0\x80 b\xFF c\xE2\x82")}),
        Json::array({Long("\xE0\x80\xAF \xED\xA0\x80 \xF0\x80\x80\x80 \xF4\x90\x80\x80 ")}),
        Json::array({Long("\x80\xBF \xC2 \xC2\x80 \xE2\x82\xF0\x9F\x98 \xF5\xFE ")}),
        Json::array({Long("é ") + "\xF0\x9F\x98"}),
        Json::array({Long("é ") + "\xE2"}),
        Json::object({{"", Json::object()}, {"e", Json::array()}}),
    };
    for (const Json& value : values) {
        EXPECT_EQ(DumpJson(value), value.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
}

TEST(JsonText, AStringClosedAfterBackslashesAtAnyPlaceInABlockIsReadAsTheGeneralParserReadsIt) {
    // The end of a literal is looked for sixteen bytes at a time: escapes and runs of
    // backslashes fall at every place in a block, and across blocks.
    const std::string plain = Long("body ");
    for (std::size_t offset = 0; offset < 34; ++offset) {
        // An even run of backslashes leaves the quote after it closing the string; an odd
        // one escapes it, and the string runs on into what follows.
        for (std::string_view tail : {R"(\\)", R"(\\\\)", R"(\")", R"(\\\")", R"(\)", R"(\\\)"}) {
            const std::string line =
                R"({"a":[")" + plain + std::string(offset, 'x') + std::string(tail) + R"(",1]})";
            SCOPED_TRACE(std::to_string(offset) + " " + std::string(tail));
            std::variant<Json, JsonRefusal> fast = ParseJsonLine(line);
            std::variant<Json, std::string> general = General(line);
            ASSERT_EQ(fast.index(), general.index());
            if (const Json* value = std::get_if<Json>(&general)) {
                EXPECT_EQ(std::get<Json>(fast), *value);
            } else {
                EXPECT_EQ(std::get<JsonRefusal>(fast).message, std::get<std::string>(general));
            }
        }
    }
}

TEST(JsonText, TextsWrittenInPartsJoinToWhatTheGeneralSerializerWrites) {
    // Escapes, characters of every length and invalid bytes fall on every side of the
    // boundaries of parts and of the slices a long text is escaped in.
    const std::string mixed = Long("a\"\\\n\x01é€😀\xE2\x82 ", 200 * 1024);
    const std::vector<Json> values = {
        Json{
            {"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"value", nullptr}, {"args", {mixed, ""}}}}},
        Json::array({Long("plain text "), mixed, Long("\n", 70 * 1024)}),
        Json{{"small", "only"}},
    };
    for (const Json& value : values) {
        const std::string general = value.dump(-1, ' ', false, Json::error_handler_t::replace);
        for (std::size_t part_size : {1, 7, 4096, 16 * 1024 + 3, 64 * 1024}) {
            SCOPED_TRACE(part_size);
            std::string joined;
            std::size_t parts = 0;
            std::string rest = DumpJson(value, part_size, [&](std::string_view part) {
                EXPECT_FALSE(part.empty());
                joined.append(part);
                ++parts;
            });
            EXPECT_EQ(joined + rest, general);
            // A message that fits one part is made whole.
            if (general.size() < part_size) {
                EXPECT_EQ(parts, 0u);
            }
        }
    }
}

}  // namespace
}  // namespace tarvex::host
