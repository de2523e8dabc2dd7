#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content/line_ends.h"
#include "content/text_match.h"

namespace tarvex::content {
namespace {

TEST(TextMatch, CaselessMatchesHoldAtEveryPositionAndAroundLatinLetters) {
    // Each byte value next to every offset of an eight-byte word, so no letter can be missed
    // or changed by where it falls.
    std::string all;
    for (int c = 1; c < 0x80; ++c) all.push_back(static_cast<char>(c));
    for (std::size_t shift = 0; shift < 8; ++shift) {
        std::string text = std::string(shift, ' ') + all + "SRC=\"" + all;
        std::string lower = text;
        for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        EXPECT_TRUE(EqualsCaseless(text, lower)) << shift;
        EXPECT_FALSE(EqualsCaseless(text, lower + "x"));
        EXPECT_TRUE(ContainsCaseless(text, "src=\""));
        EXPECT_EQ(ReplaceCaseless(text, "@abcdefg", "#"),
                  std::string(shift, ' ') + all.substr(0, 0x3F) + "#" + all.substr(0x47) +
                      "SRC=\"" + all.substr(0, 0x3F) + "#" + all.substr(0x47));
    }
    const std::string latin = "Ärger über ÖL, Æsir, × stays, DÉJÀ VU";
    EXPECT_TRUE(EqualsCaseless(latin, "ärger über öl, æsir, × stays, déjà vu"));
    EXPECT_FALSE(EqualsCaseless("×", "÷"));
    EXPECT_EQ(ReplaceCaseless(latin + latin, "déjà", "x", true),
              "Ärger über ÖL, Æsir, × stays, x VU" + latin);
}

TEST(LineEnds, EveryBareCrAndLfBecomesCrLf) {
    struct Case {
        std::string text;
        std::string normal;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"no line end", "no line end"},
        {"a\nb", "a\r\nb"},
        {"a\rb", "a\r\nb"},
        {"a\r\nb", "a\r\nb"},
        {"\n\r\r\n\n\r", "\r\n\r\n\r\n\r\n\r\n"},
        {"a\r", "a\r\n"},
        {"a\n\rb\r\r", "a\r\n\r\nb\r\n\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(NormalizeLineEnds(c.text), c.normal) << c.text;
}

}  // namespace
}  // namespace tarvex::content
