#include "content/text_match.h"

#include <cstdint>

namespace tarvex::content {

std::string FoldCase(std::string_view text) {
    std::string folded(text);
    for (std::size_t i = 0; i < folded.size(); ++i) {
        auto c = static_cast<std::uint8_t>(folded[i]);
        if (c >= 'A' && c <= 'Z') {
            folded[i] = static_cast<char>(c + 32);
        } else if (c == 0xC3 && i + 1 < folded.size()) {
            // U+00C0..U+00DE except U+00D7 (multiplication sign): C3 80..9E -> C3 A0..BE.
            auto next = static_cast<std::uint8_t>(folded[i + 1]);
            if (next >= 0x80 && next <= 0x9E && next != 0x97) {
                folded[i + 1] = static_cast<char>(next + 0x20);
            }
            ++i;
        }
    }
    return folded;
}

std::string ReplaceCaseless(std::string_view text, std::string_view find,
                            std::string_view replacement, bool first_only) {
    if (find.empty()) return std::string(text);
    std::string folded_text = FoldCase(text);
    std::string folded_find = FoldCase(find);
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
