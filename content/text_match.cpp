#include "content/text_match.h"

#include <cstdint>
#include <cstring>

namespace tarvex::content {
namespace {

// Lower case of the same length, so positions in the folded text are positions in the text.
// Runs of ASCII, nearly all of a body, are folded eight bytes at a time without branches.
std::string Fold(std::string_view text) {
    std::string folded(text);
    char* data = folded.data();
    const std::size_t size = folded.size();
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHigh = 0x8080808080808080;
    for (std::size_t i = 0; i < size;) {
        if (i + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, data + i, 8);
            if ((word & kHigh) == 0) {
                // Per byte: the high bit is set exactly for 'A'..'Z'; it becomes the 0x20.
                std::uint64_t above = word + (0x80 - 'A') * kOnes;
                std::uint64_t past = word + (0x80 - 'Z' - 1) * kOnes;
                std::uint64_t upper = (above & ~past) & kHigh;
                word |= upper >> 2;
                std::memcpy(data + i, &word, 8);
                i += 8;
                continue;
            }
        }
        auto c = static_cast<std::uint8_t>(data[i]);
        if (c >= 'A' && c <= 'Z') {
            data[i] = static_cast<char>(c + 32);
        } else if (c == 0xC3 && i + 1 < size) {
            // U+00C0..U+00DE except U+00D7 (multiplication sign): C3 80..9E -> C3 A0..BE.
            auto next = static_cast<std::uint8_t>(data[i + 1]);
            if (next >= 0x80 && next <= 0x9E && next != 0x97) {
                data[i + 1] = static_cast<char>(next + 0x20);
            }
            ++i;
        }
        ++i;
    }
    return folded;
}

}  // namespace

std::string ReplaceCaseless(std::string_view text, std::string_view find,
                            std::string_view replacement, bool first_only) {
    if (find.empty()) return std::string(text);
    std::string folded_text = Fold(text);
    std::string folded_find = Fold(find);
    std::string result;
    std::size_t from = 0;
    for (;;) {
        std::size_t at = folded_text.find(folded_find, from);
        if (at == std::string::npos) break;
        if (result.empty()) result.reserve(text.size() + replacement.size());
        result.append(text, from, at - from).append(replacement);
        from = at + find.size();
        if (first_only) break;
    }
    if (from == 0) return std::string(text);
    result.append(text, from);
    return result;
}

bool ContainsCaseless(std::string_view text, std::string_view find) {
    return Fold(text).find(Fold(find)) != std::string::npos;
}

bool EqualsCaseless(std::string_view text, std::string_view other) {
    return text.size() == other.size() && Fold(text) == Fold(other);
}

std::string_view TrimSpaces(std::string_view text) {
    std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace tarvex::content
