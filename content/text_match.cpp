#include "content/text_match.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tarvex::content {
namespace {

// The second byte of a pair led by 0xC3: U+00C0..U+00DE except U+00D7 (multiplication sign),
// C3 80..9E, fold to C3 A0..BE.
char FoldSecond(char c) {
    auto next = static_cast<std::uint8_t>(c);
    return next >= 0x80 && next <= 0x9E && next != 0x97 ? static_cast<char>(next + 0x20) : c;
}

// Lower case of the same length, so positions in the folded text are positions in the text.
// Folds size bytes of src into dst; `pair` carries across consecutive calls: the first byte
// is the second of a pair the previous call's last byte began. Runs of ASCII, nearly all of a
// body, are folded eight bytes at a time without branches.
void FoldInto(const char* src, char* dst, std::size_t size, bool& pair) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHigh = 0x8080808080808080;
    std::size_t i = 0;
    if (pair && size > 0) {
        dst[0] = FoldSecond(src[0]);
        i = 1;
    }
    pair = false;
    while (i < size) {
        if (i + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, src + i, 8);
            if ((word & kHigh) == 0) {
                // Per byte: the high bit is set exactly for 'A'..'Z'; it becomes the 0x20.
                std::uint64_t above = word + (0x80 - 'A') * kOnes;
                std::uint64_t past = word + (0x80 - 'Z' - 1) * kOnes;
                word |= ((above & ~past) & kHigh) >> 2;
                std::memcpy(dst + i, &word, 8);
                i += 8;
                continue;
            }
        }
        auto c = static_cast<std::uint8_t>(src[i]);
        dst[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : src[i];
        if (c == 0xC3) {
            if (i + 1 == size) {
                pair = true;
            } else {
                dst[i + 1] = FoldSecond(src[i + 1]);
                ++i;
            }
        }
        ++i;
    }
}

}  // namespace

std::string FoldCase(std::string_view text) {
    std::string folded(text.size(), '\0');
    bool pair = false;
    FoldInto(text.data(), folded.data(), text.size(), pair);
    return folded;
}

namespace {

// The first place at or after `from` where the window holds `find`, or npos.
std::size_t FindIn(const std::string& window, std::size_t from, std::string_view find) {
    if (from > window.size() || window.size() - from < find.size()) return std::string::npos;
    const void* at = ::memmem(window.data() + from, window.size() - from, find.data(), find.size());
    return at == nullptr ? std::string::npos
                         : static_cast<std::size_t>(static_cast<const char*>(at) - window.data());
}

// Where each replacement's find occurs in text without regard to case, each match after the
// end of the one before, in text order. The text is folded once, a window at a time, so a
// long body is not copied whole for it, however many finds there are.
std::vector<CaselessMatch> CaselessMatches(std::string_view text,
                                           std::span<const CaselessReplacement> replacements) {
    constexpr std::size_t kWindow = 64 * 1024;
    struct Search {
        std::string folded;
        const CaselessReplacement* replacement;
        std::size_t from = 0;  // where its next match may begin
        bool done = false;
    };
    std::vector<Search> searches;
    for (const CaselessReplacement& replacement : replacements) {
        if (!replacement.find.empty())
            searches.push_back({FoldCase(replacement.find), &replacement});
    }
    std::vector<CaselessMatch> matches;
    std::string window;  // the folded text from base to folded_to
    std::size_t base = 0;
    std::size_t folded_to = 0;
    bool pair = false;
    for (;;) {
        bool searching = false;
        for (Search& search : searches) {
            while (!search.done) {
                std::size_t at =
                    FindIn(window, search.from > base ? search.from - base : 0, search.folded);
                if (at == std::string::npos) break;
                matches.push_back({base + at, search.replacement});
                search.from = base + at + search.folded.size();
                search.done = search.replacement->first_only;
            }
            searching = searching || !search.done;
        }
        if (!searching || folded_to == text.size()) break;
        // Keep what a match running into the next window could start with.
        std::size_t keep = folded_to;
        for (const Search& search : searches) {
            if (search.done) continue;
            std::size_t tail = std::min(folded_to - base, search.folded.size() - 1);
            keep = std::min(keep, std::max(search.from, folded_to - tail));
        }
        window.erase(0, keep - base);
        base = keep;
        std::size_t more = std::min(kWindow, text.size() - folded_to);
        std::size_t old_size = window.size();
        window.resize(old_size + more);
        FoldInto(text.data() + folded_to, window.data() + old_size, more, pair);
        folded_to += more;
    }
    std::sort(matches.begin(), matches.end(),
              [](const CaselessMatch& a, const CaselessMatch& b) { return a.at < b.at; });
    return matches;
}

std::string Replaced(std::string_view text, const std::vector<CaselessMatch>& matches) {
    std::size_t size = text.size();
    for (const CaselessMatch& match : matches) {
        size += match.replacement->replacement.size() - match.replacement->find.size();
    }
    std::string result;
    result.reserve(size);
    std::size_t from = 0;
    for (const CaselessMatch& match : matches) {
        result.append(text, from, match.at - from).append(match.replacement->replacement);
        from = match.at + match.replacement->find.size();
    }
    result.append(text, from);
    return result;
}

}  // namespace

std::string ReplaceCaseless(std::string_view text, std::string_view find,
                            std::string_view replacement, bool first_only) {
    if (find.empty()) return std::string(text);
    const CaselessReplacement one{find, replacement, first_only};
    std::vector<CaselessMatch> matches = CaselessMatches(text, std::span(&one, 1));
    if (matches.empty()) return std::string(text);
    return Replaced(text, matches);
}

void ReplaceCaselessIn(std::string& text, std::string_view find, std::string_view replacement,
                       bool first_only) {
    if (find.empty()) return;
    const CaselessReplacement one{find, replacement, first_only};
    std::vector<CaselessMatch> matches = CaselessMatches(text, std::span(&one, 1));
    if (!matches.empty()) text = Replaced(text, matches);
}

std::vector<CaselessMatch> MatchCaseless(std::string_view text,
                                         std::span<const CaselessReplacement> replacements) {
    return CaselessMatches(text, replacements);
}

bool ContainsCaseless(std::string_view text, std::string_view find) {
    return FoldCase(text).find(FoldCase(find)) != std::string::npos;
}

bool EqualsCaseless(std::string_view text, std::string_view other) {
    return text.size() == other.size() && FoldCase(text) == FoldCase(other);
}

std::string_view TrimSpaces(std::string_view text) {
    std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace tarvex::content
