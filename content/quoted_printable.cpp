#include "content/quoted_printable.h"

#include <algorithm>

namespace tarvex::content {
namespace {

constexpr std::size_t kMaxLine = 76;
constexpr char kHex[] = "0123456789ABCDEF";

bool IsLineEnd(char c) {
    return c == '\r' || c == '\n';
}

// Calls line(begin, end) for each line; a CR LF pair is one line end.
template <typename Line>
void ForEachLine(std::string_view bytes, Line line) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (!IsLineEnd(bytes[i])) continue;
        line(bytes.substr(start, i - start), true);
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        start = i + 1;
    }
    // The rest is passed on even when empty: "a\r\n" gives "a" with true, then "" with false,
    // which adds no output.
    line(bytes.substr(start), false);
}

bool IsLiteral(unsigned char c, bool last) {
    // Only the end of the source line counts; a space before a soft break stays literal because
    // the "=" follows it.
    if (c == ' ' || c == '\t') return !last;
    return c >= 33 && c <= 126 && c != '=';
}

bool NeedsEscape(unsigned char c) {
    return c >= 0x7F || (c < 0x20 && c != '\t' && c != '\r' && c != '\n');
}

}  // namespace

std::string EscapeHighAndControls(std::string_view bytes) {
    std::size_t escapes = 0;
    for (char c : bytes) escapes += NeedsEscape(static_cast<unsigned char>(c)) ? 1 : 0;
    if (escapes == 0) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 2 * escapes);
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        if (!NeedsEscape(byte)) {
            out.push_back(c);
            continue;
        }
        out.push_back('=');
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xF]);
    }
    return out;
}

bool NeedsEscapes(std::string_view bytes) {
    for (char c : bytes) {
        if (NeedsEscape(static_cast<unsigned char>(c))) return true;
    }
    return false;
}

std::size_t LongestEscapedLine(std::string_view bytes) {
    std::size_t longest = 0;
    ForEachLine(bytes, [&longest](std::string_view line, bool) {
        std::size_t length = line.size();
        for (char c : line) length += NeedsEscape(static_cast<unsigned char>(c)) ? 2 : 0;
        longest = std::max(longest, length);
    });
    return longest;
}

std::string EncodeQuotedPrintable(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    ForEachLine(bytes, [&out](std::string_view line, bool ended) {
        std::size_t column = 0;
        for (std::size_t i = 0; i < line.size(); ++i) {
            auto c = static_cast<unsigned char>(line[i]);
            bool last = i + 1 == line.size();
            std::size_t width = IsLiteral(c, last) ? 1 : 3;
            // A soft break's "=" takes a column too, except after the line's last character.
            std::size_t room = last ? kMaxLine : kMaxLine - 1;
            // At column 75 a literal with more to follow gives 76 > 75 and moves to a new line,
            // leaving column 76 for the "="; a last literal still fits.
            if (column + width > room) {
                out.append("=\r\n");
                column = 0;
            }
            if (width == 1) {
                out.push_back(static_cast<char>(c));
            } else {
                out.push_back('=');
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
            }
            column += width;
        }
        if (ended) out.append("\r\n");
    });
    return out;
}

std::size_t LongestLine(std::string_view bytes) {
    std::size_t longest = 0;
    ForEachLine(bytes, [&longest](std::string_view line, bool) {
        longest = std::max(longest, line.size());
    });
    return longest;
}

std::string UnescapeEquals(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Output is not scanned again, so "=3D3D" becomes "=3D". An "=" with fewer than two
        // characters after it is copied as it stands.
        if (text[i] == '=' && i + 2 < text.size() && text[i + 1] == '3' &&
            (text[i + 2] == 'D' || text[i + 2] == 'd')) {
            out.push_back('=');
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace tarvex::content
