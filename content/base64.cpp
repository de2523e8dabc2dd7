#include "content/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "content/codepage.h"
#include "platform/memory.h"

namespace tarvex::content {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kLineChars = 76;
constexpr std::size_t kLineBytes = kBase64LineBytes;
static_assert(kLineBytes == kLineChars / 4 * 3);

// Two output characters per 12 input bits, as one 16-bit store in memory order: one lookup
// per half group instead of four 6-bit lookups per group.
constexpr std::array<std::uint16_t, 4096> kPairs = [] {
    std::array<std::uint16_t, 4096> pairs{};
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        auto first = static_cast<std::uint8_t>(kAlphabet[i >> 6]);
        auto second = static_cast<std::uint8_t>(kAlphabet[i & 63]);
        pairs[i] = std::endian::native == std::endian::little
                       ? static_cast<std::uint16_t>(first | (second << 8))
                       : static_cast<std::uint16_t>((first << 8) | second);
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
    std::uint16_t pair[2] = {kPairs[v >> 12], kPairs[v & 0xFFF]};
    std::memcpy(out, pair, 4);
    return out + 4;
}

// Two groups at once: six bytes in, eight characters out in one store. Reads eight bytes, so
// the caller keeps two more readable bytes behind the six.
inline char* EncodeTwoGroups(const unsigned char* in, char* out) {
    std::uint64_t word;
    std::memcpy(&word, in, 8);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    word >>= 16;
    std::uint16_t pairs[4] = {kPairs[(word >> 36) & 0xFFF], kPairs[(word >> 24) & 0xFFF],
                              kPairs[(word >> 12) & 0xFFF], kPairs[word & 0xFFF]};
    std::memcpy(out, pairs, 8);
    return out + 8;
}

// One line of 57 bytes; the fast path wherever eight bytes can be read.
inline char* EncodeLineScalar(const unsigned char* in, const unsigned char* end, char* out) {
    const unsigned char* line_end = in + kLineBytes;
    for (; in + 8 <= end && in + 6 <= line_end; in += 6) out = EncodeTwoGroups(in, out);
    for (; in < line_end; in += 3) out = EncodeGroup(in, out);
    return out;
}

#if defined(__x86_64__)
// Twelve bytes to sixteen characters per step with byte shuffles (W. Mula's method): the four
// 16-byte loads of a line all stay inside its 57 bytes, the last 9 bytes go the scalar way.
__attribute__((target("ssse3"))) char* EncodeLineSsse3(const unsigned char* in, char* out) {
    const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
    const __m128i offsets =
        _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    for (int step = 0; step < 4; ++step, in += 12, out += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        v = _mm_shuffle_epi8(v, spread);
        // Move the four 6-bit fields of each 24 bits into four bytes.
        __m128i high = _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0FC0FC00)),
                                       _mm_set1_epi32(0x04000040));
        __m128i low = _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003F03F0)),
                                      _mm_set1_epi32(0x01000010));
        __m128i indices = _mm_or_si128(high, low);
        // Pick the offset that turns each value into its character.
        __m128i range = _mm_subs_epu8(indices, _mm_set1_epi8(51));
        __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), indices);
        range = _mm_or_si128(range, _mm_and_si128(upper, _mm_set1_epi8(13)));
        __m128i chars = _mm_add_epi8(_mm_shuffle_epi8(offsets, range), indices);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chars);
    }
    out = EncodeTwoGroups(in, out);  // reads bytes 48..55 of the 57
    return EncodeGroup(in + 6, out);
}

// Initialised with the other statics, before the feature check would otherwise be ready.
const bool kHaveSsse3 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
}();
#endif

inline char* EncodeLine(const unsigned char* in, const unsigned char* end, char* out) {
#if defined(__x86_64__)
    if (kHaveSsse3) return EncodeLineSsse3(in, out);
#endif
    return EncodeLineScalar(in, end, out);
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
    std::size_t size = start + Base64Length(bytes.size(), wrap);
    if (out.capacity() < size) {
        out.reserve(size);
        platform::PreferLargePages(out.data() + start, out.capacity() - start);
    }
    out.resize(size);
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    char* cursor = out.data() + start;

    std::size_t lines = bytes.size() / kLineBytes;
    std::size_t rest = bytes.size() % kLineBytes;
    const unsigned char* end = in + bytes.size();
    for (std::size_t line = 0; line < lines; ++line) {
        cursor = EncodeLine(in, end, cursor);
        in += kLineBytes;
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
    std::string encoded;
    files.ReadPieces(
        path, kLineBytes * 2048,
        [&encoded, wrap](std::uint64_t size) {
            encoded.reserve(Base64Length(static_cast<std::size_t>(size), wrap));
            platform::PreferLargePages(encoded.data(), encoded.capacity());
        },
        [&encoded, wrap](std::string_view bytes) {
            if (wrap && !encoded.empty()) encoded.append("\r\n");
            AppendBase64(encoded, bytes, wrap);
        });
    return encoded;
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
