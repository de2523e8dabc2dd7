/*
 * Checks searching and replacing that ignore case, and the rewriting of line ends to CRLF. Case is
 * ignored for ASCII letters and for the accented Latin letters that UTF-8 writes as 0xC3 and a
 * second byte. The expected results for long texts come from a slow byte-by-byte replacement kept
 * here, so the windowed search is held against an independent one at each offset around a window
 * boundary.
 */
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
    // The byte with value v lands at index v - 1, which the offsets in the expected text below
    // build on.
    for (int c = 1; c < 0x80; ++c) all.push_back(static_cast<char>(c));
    for (std::size_t shift = 0; shift < 8; ++shift) {
        std::string text = std::string(shift, ' ') + all + "SRC=\"" + all;
        std::string lower = text;
        for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        EXPECT_TRUE(EqualsCaseless(text, lower)) << shift;
        EXPECT_FALSE(EqualsCaseless(text, lower + "x"));
        EXPECT_TRUE(ContainsCaseless(text, "src=\""));
        // "@ABCDEFG" is 0x40 to 0x47, at indexes 0x3F to 0x46, and is replaced in both copies. The
        // run from 0x60, a backquote and "abcdefg", must stay: it differs from the find by the
        // same 0x20 as a letter pair, but "@" and the backquote are no letters.
        EXPECT_EQ(ReplaceCaseless(text, "@abcdefg", "#"),
                  std::string(shift, ' ') + all.substr(0, 0x3F) + "#" + all.substr(0x47) +
                      "SRC=\"" + all.substr(0, 0x3F) + "#" + all.substr(0x47));
    }
    const std::string latin = "Ärger über ÖL, Æsir, × stays, DÉJÀ VU";
    EXPECT_TRUE(EqualsCaseless(latin, "ärger über öl, æsir, × stays, déjà vu"));
    // The two signs are 0xC3 0x97 and 0xC3 0xB7, as far apart as a capital and its small letter,
    // yet not a case pair.
    EXPECT_FALSE(EqualsCaseless("×", "÷"));
    EXPECT_EQ(ReplaceCaseless(latin + latin, "déjà", "x", true),
              "Ärger über ÖL, Æsir, × stays, x VU" + latin);
}

// The folding rule written out plainly, one byte at a time.
std::string ReferenceReplace(std::string_view text, std::string_view find,
                             std::string_view replacement, bool first_only) {
    // Folding never changes the length, so a position found in the folded text is valid in the
    // original.
    auto fold = [](std::string_view in) {
        std::string out(in);
        for (std::size_t i = 0; i < out.size(); ++i) {
            auto c = static_cast<unsigned char>(out[i]);
            if (c >= 'A' && c <= 'Z') {
                out[i] = static_cast<char>(c + 32);
            } else if (c == 0xC3 && i + 1 < out.size()) {
                auto next = static_cast<unsigned char>(out[i + 1]);
                // É is 0xC3 0x89 and folds to 0xC3 0xA9; 0x97 is the multiplication sign and has
                // no small form.
                if (next >= 0x80 && next <= 0x9E && next != 0x97) {
                    out[i + 1] = static_cast<char>(next + 0x20);
                }
                // The byte after 0xC3 is used up with it, letter or not. In 0xC3 0xC3 0x89 the
                // first two bytes pair up, so the 0x89 is left alone and no É is seen.
                ++i;
            }
        }
        return out;
    };
    std::string folded = fold(text);
    std::string folded_find = fold(find);
    std::string result;
    std::size_t from = 0;
    for (std::size_t at; (at = folded.find(folded_find, from)) != std::string::npos;) {
        result.append(text.substr(from, at - from)).append(replacement);
        // Goes on behind the match, so matches do not overlap and a replacement is not searched
        // again. The find must not be empty, or this would not advance.
        from = at + find.size();
        if (first_only) break;
    }
    return result.append(text.substr(from));
}

TEST(TextMatch, MatchesInLongTextsAreFoundAcrossEveryWindowBoundary) {
    // Long bodies are searched in windows of 64 KiB; matches and letter pairs straddle them.
    constexpr std::size_t kWindow = 64 * 1024;
    struct Case {
        std::string_view find;
        std::string_view placed;
    };
    const std::vector<Case> cases = {
        {"SRC=\"", "sRc=\""},
        {"déjà", "DÉJÀ"},
        {"é", "É"},
        // A lead byte whose pair is not a letter, and one before an ASCII byte.
        {"x", "\xC3x"},
        {"\xC3\xA9", "\xC3\xC3\x89"},
    };
    for (const Case& c : cases) {
        // The longest placed text has six bytes, so it moves from ending right at the boundary to
        // starting just behind it.
        for (std::size_t offset = kWindow - 6; offset <= kWindow + 1; ++offset) {
            std::string text(3 * kWindow, 'a');
            text.replace(offset, c.placed.size(), c.placed);
            // A second copy near the next boundary, which must stay as it is when only the first
            // match counts.
            text.replace(2 * kWindow - 2, c.placed.size(), c.placed);
            for (bool first_only : {false, true}) {
                SCOPED_TRACE(std::string(c.find) + " at " + std::to_string(offset));
                EXPECT_EQ(ReplaceCaseless(text, c.find, "#", first_only),
                          ReferenceReplace(text, c.find, "#", first_only));
                std::string in_place = text;
                ReplaceCaselessIn(in_place, c.find, "#", first_only);
                EXPECT_EQ(in_place, ReferenceReplace(text, c.find, "#", first_only));
            }
        }
    }
}

TEST(TextMatch, SeveralFindsMatchedInOnePassAsIfReplacedOneAfterAnother) {
    // Finds that cannot overlap or meet in a replacement, placed across the boundaries of the
    // windows the text is folded in, and each one's first-only rule kept apart.
    constexpr std::size_t kWindow = 64 * 1024;
    const CaselessReplacement replacements[] = {
        {"SRC=\"", "SRC=\"cid:"},
        {"BACKGROUND=\"", "BACKGROUND=\"cid:", true},
        {"déjà", "x"},
        {"url(", "url(cid:", true},
    };
    const std::string_view placed[] = {"sRc=\"", "Background=\"", "DÉJÀ", "URL("};
    for (std::size_t offset = kWindow - 12; offset <= kWindow + 1; ++offset) {
        std::string text(3 * kWindow, 'a');
        for (std::size_t i = 0; i < std::size(placed); ++i) {
            // The longest entry, Background=", has 12 bytes, so steps of 13 keep the four apart.
            // In the second group it starts 7 bytes before the boundary and runs across it.
            text.replace(offset + 13 * i, placed[i].size(), placed[i]);
            text.replace(2 * kWindow - 20 + 13 * i, placed[i].size(), placed[i]);
        }
        std::string expected = text;
        for (const CaselessReplacement& r : replacements) {
            expected = ReferenceReplace(expected, r.find, r.replacement, r.first_only);
        }
        std::string made;
        std::size_t from = 0;
        // Relies on the matches coming in the order of the text without overlap, since each step
        // copies what lies between the last match and this one.
        for (const CaselessMatch& match : MatchCaseless(text, replacements)) {
            made.append(text, from, match.at - from).append(match.replacement->replacement);
            from = match.at + match.replacement->find.size();
        }
        made.append(text, from);
        EXPECT_EQ(made, expected) << offset;
    }
}

TEST(LineEnds, EveryBareCrAndLfBecomesCrLf) {
    struct Case {
        std::string text;
        std::string normal;
    };
    // A CR and LF pair counts as one line end, any other CR or LF as one of its own:
    // "\n\r\r\n\n\r" splits into LF, CR, CRLF, LF, CR and gives five CRLFs.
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
