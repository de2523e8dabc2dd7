#include "content/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "content/codepage.h"

namespace tarvex::content {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kLineChars = 76;
constexpr std::size_t kLineBytes = kLineChars / 4 * 3;  // 57

// Two output characters per 12 input bits: one lookup per half group halves the work of the
// inner loop compared with four 6-bit lookups.
constexpr std::array<char, 8192> kPairs = [] {
    std::array<char, 8192> pairs{};
    for (std::size_t i = 0; i < 4096; ++i) {
        pairs[2 * i] = kAlphabet[i >> 6];
        pairs[2 * i + 1] = kAlphabet[i & 63];
    }
    return pairs;
}();

// Every byte outside the alphabet, the pad character included, decodes as 64.
constexpr std::array<std::uint8_t, 256> kReverse = [] {
    std::array<std::uint8_t, 256> reverse{};
    reverse.fill(64);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        reverse[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return reverse;
}();

inline char* EncodeGroup(const unsigned char* in, char* out) {
    std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    std::memcpy(out, &kPairs[2 * (v >> 12)], 2);
    std::memcpy(out + 2, &kPairs[2 * (v & 0xFFF)], 2);
    return out + 4;
}

// The last one or two bytes, padded with "=".
char* EncodeTail(const unsigned char* in, std::size_t count, char* out) {
    unsigned char group[3] = {in[0], count > 1 ? in[1] : std::uint8_t{0}, 0};
    EncodeGroup(group, out);
    out[3] = '=';
    if (count == 1) out[2] = '=';
    return out + 4;
}

}  // namespace

std::size_t Base64Length(std::size_t n, bool wrap) {
    if (n == 0) return 0;
    std::size_t chars = (n + 2) / 3 * 4;
    return wrap ? chars + 2 * ((chars - 1) / kLineChars) : chars;
}

void AppendBase64(std::string& out, std::string_view bytes, bool wrap) {
    std::size_t start = out.size();
    out.resize(start + Base64Length(bytes.size(), wrap));
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    char* cursor = out.data() + start;

    std::size_t lines = bytes.size() / kLineBytes;
    std::size_t rest = bytes.size() % kLineBytes;
    for (std::size_t line = 0; line < lines; ++line) {
        for (std::size_t group = 0; group < kLineBytes / 3; ++group) {
            cursor = EncodeGroup(in, cursor);
            in += 3;
        }
        // No break after the text's last character.
        if (wrap && (line + 1 < lines || rest > 0)) {
            *cursor++ = '\r';
            *cursor++ = '\n';
        }
    }
    for (; rest >= 3; rest -= 3, in += 3) cursor = EncodeGroup(in, cursor);
    if (rest > 0) EncodeTail(in, rest, cursor);
}

std::string Base64Encode(std::string_view bytes, bool wrap) {
    std::string encoded;
    AppendBase64(encoded, bytes, wrap);
    return encoded;
}

std::string Base64EncodeText(std::string_view text, bool wrap) {
    return Base64Encode(ToCodePage(text), wrap);
}

std::string Base64EncodeFile(platform::FileSystem& files, const std::string& path, bool wrap) {
    std::optional<std::string> bytes = files.ReadAll(path);
    return bytes ? Base64Encode(*bytes, wrap) : std::string();
}

std::string Base64Decode(std::string_view text) {
    std::string bytes = ToCodePage(text);
    std::size_t groups = bytes.size() / 4;
    if (groups == 0) return {};
    std::string decoded(3 * groups, '\0');
    for (std::size_t g = 0; g < groups; ++g) {
        std::uint32_t s[4];
        for (std::size_t k = 0; k < 4; ++k)
            s[k] = kReverse[static_cast<std::uint8_t>(bytes[4 * g + k])];
        decoded[3 * g] = static_cast<char>(((s[0] << 2) | (s[1] >> 4)) & 0xFF);
        decoded[3 * g + 1] = static_cast<char>((((s[1] & 15) << 4) | (s[2] >> 2)) & 0xFF);
        decoded[3 * g + 2] = static_cast<char>((((s[2] & 3) << 6) | s[3]) & 0xFF);
    }
    std::size_t n = bytes.size();
    std::size_t pad = n >= 2 && bytes[n - 2] == '=' ? 2 : bytes[n - 1] == '=' ? 1 : 0;
    decoded.resize(decoded.size() - pad);
    return FromCodePage(decoded);
}

}  // namespace tarvex::content
