#include "content/codepage.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

namespace tarvex::content {
namespace {

// Windows-1252 bytes 0x80..0x9F. The five bytes the code page leaves undefined map to the C1
// control of the same number, as the system's own conversion does, so every byte round-trips.
constexpr std::array<char32_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// ASCII and 0xA0..0xFF have the same number in both encodings; the rest is searched for in the
// table, where the index gives the byte: U+20AC is at index 0 and becomes 0x80.
char ByteOf(char32_t code_point) {
    if (code_point < 0x80 || (code_point >= 0xA0 && code_point <= 0xFF)) {
        return static_cast<char>(code_point);
    }
    for (std::size_t i = 0; i < kHighControls.size(); ++i) {
        if (kHighControls[i] == code_point) return static_cast<char>(0x80 + i);
    }
    return '?';
}

// Decodes one UTF-8 sequence at text[i]; advances i. A malformed sequence yields nothing and
// consumes one byte, so that it becomes one "?".
std::optional<char32_t> NextCodePoint(std::string_view text, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    std::uint8_t lead = byte(i);
    // A continuation byte (10xxxxxx) matches no pattern and gets length 0, so it is malformed as a
    // lead.
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    if (length == 0 || i + length > text.size()) {
        ++i;
        return std::nullopt;
    }
    // The mask keeps the payload bits of the lead: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For
    // E2 82 AC the value goes 0x2, 0x82, 0x20AC.
    char32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return std::nullopt;
        }
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    // Indexed by length: the least value that needs that many bytes. A smaller one is an overlong
    // form, such as C0 80 for zero, and is refused like surrogates and values above 0x10FFFF.
    constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kShortest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++i;
        return std::nullopt;
    }
    i += length;
    return value;
}

// Three bytes are the longest form written: the values come from a single byte or from
// kHighControls, whose largest is U+2122.
void AppendUtf8(std::string& out, char32_t value) {
    if (value < 0x80) {
        out.push_back(static_cast<char>(value));
    } else if (value < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (value >> 6)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (value >> 12)));
        out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    }
}

bool IsAscii(std::string_view text) {
    return AsciiPrefix(text) == text.size();
}

}  // namespace

std::string ToCodePage(std::string_view text) {
    if (IsAscii(text)) return std::string(text);
    std::string bytes;
    // Each step consumes at least one byte and writes exactly one, so the result never outgrows
    // this.
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::optional<char32_t> code_point = NextCodePoint(text, i);
        bytes.push_back(code_point ? ByteOf(*code_point) : '?');
    }
    return bytes;
}

bool FitsCodePage(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::optional<char32_t> code_point = NextCodePoint(text, i);
        // ByteOf answers "?" both for a real question mark and for a character it cannot hold, so
        // the real one is let through first.
        if (!code_point || (*code_point != U'?' && ByteOf(*code_point) == '?')) return false;
    }
    return true;
}

std::size_t AsciiPrefix(std::string_view bytes) {
    // Eight bytes at a time: mail is mostly ASCII, and every message's texts pass here.
    constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, sizeof word);
        if ((word & kHighBits) != 0) break;
    }
    while (i < bytes.size() && static_cast<std::uint8_t>(bytes[i]) < 0x80) ++i;
    return i;
}

bool IsUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        i += AsciiPrefix(bytes.substr(i));
        if (i < bytes.size() && !NextCodePoint(bytes, i)) return false;
    }
    return true;
}

std::string FromCodePage(std::string_view bytes) {
    if (IsAscii(bytes)) return std::string(bytes);
    std::string text;
    text.reserve(bytes.size() + bytes.size() / 2);
    for (char c : bytes) {
        auto byte = static_cast<std::uint8_t>(c);
        AppendUtf8(text, byte >= 0x80 && byte < 0xA0 ? kHighControls[byte - 0x80] : byte);
    }
    return text;
}

}  // namespace tarvex::content
