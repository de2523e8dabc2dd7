/*
 * Copies text byte by byte, replacing control bytes by a backslash, x and two hex digits. It looks
 * one byte ahead in two cases, a CR and the byte 0xC2, since what follows decides whether they
 * stay.
 */
#include "host/shown_text.h"

#include <array>

namespace tarvex::host {
namespace {

// The byte is unsigned so that both halves index the table from 0 to 15: 0x1B gives \x1b.
void AppendEscape(std::string& out, unsigned char byte) {
    static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                  '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    out += "\\x";
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
}

}  // namespace

std::string Escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        bool crlf = byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
        if (byte == '\t' || byte == '\n' || crlf ||
            (byte >= 0x20 && byte != 0x7F && byte != 0xC2)) {
            out.push_back(text[i]);
            continue;
        }
        // In UTF-8 this byte leads U+0080 to U+00BF. C2 9B becomes \xc2\x9b, while C2 A9 stays as
        // it is.
        if (byte == 0xC2) {
            auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
            if (next >= 0x80 && next <= 0x9F) {
                AppendEscape(out, byte);
                AppendEscape(out, next);
                ++i;
            } else {
                out.push_back(text[i]);
            }
            continue;
        }
        AppendEscape(out, byte);
    }
    return out;
}

}  // namespace tarvex::host
