#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::testing {

// The lines of a message, split at CR LF, without their line ends.
inline std::vector<std::string> Lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find("\r\n", start)) != std::string_view::npos;
         start = at + 2) {
        lines.emplace_back(text.substr(start, at - start));
    }
    lines.emplace_back(text.substr(start));
    return lines;
}

inline std::size_t LongestCrLfLine(std::string_view text) {
    std::size_t longest = 0;
    for (const std::string& line : Lines(text)) longest = std::max(longest, line.size());
    return longest;
}

}  // namespace tarvex::testing
