#include <gtest/gtest.h>

#include "content/codepage.h"

namespace tarvex::content {
namespace {

TEST(CodePage, TextToWindows1252) {
    // A well-formed character outside the code page gives one "?" however many bytes it has, while
    // malformed input here gives one for each bad byte.
    const std::pair<std::string, std::string> cases[] = {
        {"plain ASCII\r\n", "plain ASCII\r\n"},
        {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
        {"caf\xC3\xA9 \xC3\xBF", "caf\xE9 \xFF"},  // Latin-1 letters
        {"\xE2\x82\xAC \xE2\x80\x9C\xE2\x80\x9D \xC5\xB8", "\x80 \x93\x94 \x9F"},  // 0x80..0x9F
        {"\xE6\x97\xA5\xF0\x9F\x98\x80", "??"},  // not in the code page
        {"\xC2\x80", "?"},                       // C1 control with a glyph byte
        {"\xFF\xC3(\xE2\x82",
         "??"
         "(??"},             // malformed UTF-8
        {"\xC0\xAF", "??"},  // overlong form
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(ToCodePage(text), bytes) << text;
}

TEST(CodePage, EveryByteRoundTrips) {
    std::string bytes;
    // Includes bytes such as 0x81 that Windows-1252 leaves undefined; they must survive too.
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
    std::string text = FromCodePage(bytes);
    EXPECT_EQ(ToCodePage(text), bytes);
    EXPECT_EQ(FromCodePage("\x80\xE9"), "\xE2\x82\xAC\xC3\xA9");
}

// The ASCII runs are taken eight bytes at a time: a byte of 128 or more, or a sequence, at
// every place against the words' edges.
TEST(CodePage, AsciiRunsAndUtf8AtEveryPlace) {
    for (std::size_t at = 0; at < 19; ++at) {
        std::string text(19, 'a');
        text[at] = '\x80';
        EXPECT_EQ(AsciiPrefix(text), at) << at;
        EXPECT_FALSE(IsUtf8(text)) << at;  // a lone continuation byte
        text.replace(at, 1, "\xC3\xA9");
        EXPECT_TRUE(IsUtf8(text)) << at;
        EXPECT_FALSE(IsUtf8(text.substr(0, at + 1))) << at;  // cut inside the sequence
        EXPECT_EQ(ToCodePage(text), std::string(at, 'a') + "\xE9" + std::string(18 - at, 'a'));
    }
    EXPECT_EQ(AsciiPrefix(std::string(40, 'z')), 40u);
    EXPECT_TRUE(IsUtf8(""));
}

}  // namespace
}  // namespace tarvex::content
