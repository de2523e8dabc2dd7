#include "content/base64.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <latch>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

// Writes the Base64 of n bytes at out, as whole lines but perhaps the last, and returns the
// end. With wrap a CR LF follows every line but the text's last; `more` says that the text
// goes on after these bytes, so that their last line is not the text's last.
char* EncodeRun(const unsigned char* in, std::size_t n, char* out, bool wrap, bool more) {
    std::size_t lines = n / kLineBytes;
    std::size_t rest = n % kLineBytes;
    const unsigned char* end = in + n;
    for (std::size_t line = 0; line < lines; ++line) {
        out = EncodeLine(in, end, out);
        in += kLineBytes;
        if (wrap && (line + 1 < lines || rest > 0 || more)) {
            *out++ = '\r';
            *out++ = '\n';
        }
    }
    for (; rest >= 3; rest -= 3, in += 3) out = EncodeGroup(in, out);
    if (rest > 0) out = EncodeTail(in, rest, out);
    return out;
}

// Where each line of the text of a file goes: a line is 57 bytes of the file and has a fixed
// place in the text, so that ranges of whole lines can be encoded apart, in any order.
struct TextLayout {
    TextLayout(std::size_t bytes, bool wrap)
        : bytes(bytes), wrap(wrap), lines((bytes + kLineBytes - 1) / kLineBytes) {}
    // Where the line starts; for the line after the last, the text's length.
    std::size_t Offset(std::size_t line) const {
        return line < lines ? line * (wrap ? kLineChars + 2 : kLineChars)
                            : Base64Length(bytes, wrap);
    }

    std::size_t bytes;
    bool wrap;
    std::size_t lines;
};

// Lines read and encoded at a time: about 57 KiB, so that what a read brings in is still in
// the cache when it is encoded, and few enough reads that their calls cost nothing.
constexpr std::size_t kRunLines = 1024;
constexpr std::size_t kRunBytes = kRunLines * kLineBytes;

// Encodes the file's lines [first, end) into their places in text, reading them through
// buffer. At the first read that comes up short the rest of the range is taken as zeros, and
// where that was is noted in first_short (the least of all ranges' wins).
// After each run, done hears the line the text is final up to, where it is given.
void EncodeLines(char* text, const TextLayout& layout, std::size_t first, std::size_t end,
                 const platform::FileSystem::RangeRead& read, std::span<char> buffer,
                 std::atomic<std::uint64_t>& first_short,
                 const std::function<void(std::size_t)>* done = nullptr) {
    bool came_short = false;
    for (std::size_t line = first; line < end; line += kRunLines) {
        std::size_t count = std::min(kRunLines, end - line);
        std::uint64_t offset = std::uint64_t{line} * kLineBytes;
        std::span<char> piece = buffer.first(static_cast<std::size_t>(
            std::min<std::uint64_t>(count * kLineBytes, layout.bytes - offset)));
        if (came_short) {
            std::fill(piece.begin(), piece.end(), '\0');
        } else if (std::size_t got = read(offset, piece); got < piece.size()) {
            came_short = true;
            std::uint64_t at = offset + got;
            std::uint64_t least = first_short.load(std::memory_order_relaxed);
            while (at < least &&
                   !first_short.compare_exchange_weak(least, at, std::memory_order_relaxed)) {
            }
        }
        EncodeRun(reinterpret_cast<const unsigned char*>(piece.data()), piece.size(),
                  text + layout.Offset(line), layout.wrap, line + count < layout.lines);
        if (done != nullptr) (*done)(line + count);
    }
}

// Appends the text; progress, where given, as AppendBase64 tells it.
void AppendBase64Progressing(std::string& out, std::uint64_t size,
                             const platform::FileSystem::RangeRead& read, bool wrap,
                             std::size_t threads, const std::function<void(std::size_t)>* progress);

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
    EncodeRun(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
              out.data() + start, wrap, false);
}

char* EncodeWrappedLines(std::string_view bytes, char* out, bool more) {
    return EncodeRun(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out, true,
                     more);
}

std::size_t EncodeThreads(std::uint64_t size) {
    if (size < kThreadedFrom) return 1;
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMostThreads);
}

void AppendBase64(std::string& out, std::uint64_t size, const platform::FileSystem::RangeRead& read,
                  bool wrap) {
    AppendBase64(out, size, read, wrap, EncodeThreads(size));
}

void AppendBase64(std::string& out, std::uint64_t size, const platform::FileSystem::RangeRead& read,
                  bool wrap, std::size_t threads) {
    AppendBase64Progressing(out, size, read, wrap, threads, nullptr);
}

void AppendBase64(std::string& out, std::uint64_t size, const platform::FileSystem::RangeRead& read,
                  bool wrap, const std::function<void(std::size_t)>& progress) {
    AppendBase64Progressing(out, size, read, wrap, EncodeThreads(size), &progress);
}

namespace {

void AppendBase64Progressing(std::string& out, std::uint64_t size,
                             const platform::FileSystem::RangeRead& read, bool wrap,
                             std::size_t threads,
                             const std::function<void(std::size_t)>* progress) {
    const std::size_t start = out.size();
    const TextLayout layout(static_cast<std::size_t>(size), wrap);
    const std::size_t length = layout.Offset(layout.lines);
    if (out.capacity() < start + length) {
        out.reserve(start + length);
        platform::PreferLargePages(out.data() + start, out.capacity() - start);
    }
    // Each range of lines is one thread's, and no two write the same byte of the text.
    const std::size_t ranges =
        std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(layout.lines, 1));
    auto lines_of = [&layout, ranges](std::size_t range) {
        return std::pair{layout.lines * range / ranges, layout.lines * (range + 1) / ranges};
    };
    // A read never asks for more than a run, nor for more than the file has.
    const std::size_t buffer_bytes = std::min(kRunBytes, layout.bytes);
    std::vector<char> buffers(ranges * buffer_bytes);
    std::atomic<std::uint64_t> first_short{size};
    // The first range is encoded in order from the text's start: its progress is the text's.
    const std::function<void(std::size_t)> first_done = [&](std::size_t line) {
        (*progress)(start + layout.Offset(line));
    };
    auto encode = [&](std::size_t range) {
        auto [first, end] = lines_of(range);
        EncodeLines(out.data() + start, layout, first, end, read,
                    std::span<char>(buffers).subspan(range * buffer_bytes, buffer_bytes),
                    first_short, range == 0 && progress != nullptr ? &first_done : nullptr);
    };
    if (ranges == 1) {
        out.resize(start + length);
        encode(0);
    } else {
        // The kernel zeroes fresh pages as they are first touched, and the resize below
        // touches them all: each range's thread faults its own in first, so that the zeroing
        // is shared out, and writes its lines only once the resize has made them the text's.
        char* const fresh = out.data() + start;
        auto fault_in = [&](std::size_t range) {
            auto [first, end] = lines_of(range);
            platform::FaultIn(fresh + layout.Offset(first),
                              layout.Offset(end) - layout.Offset(first));
        };
        // Starting a thread maps its stack, which waits for any fault-in under way: the
        // threads are all started before any of them faults its range in.
        std::latch started(1);
        std::latch faulted(static_cast<std::ptrdiff_t>(ranges));
        std::latch resized(1);
        std::vector<std::size_t> here{0};
        std::vector<std::jthread> workers;
        workers.reserve(ranges - 1);
        for (std::size_t range = 1; range < ranges; ++range) {
            try {
                workers.emplace_back([&, range] {
                    started.wait();
                    fault_in(range);
                    faulted.count_down();
                    resized.wait();
                    encode(range);
                });
            } catch (const std::system_error&) {
                here.push_back(range);  // no thread to be had: this one takes the range
            }
        }
        // Nothing from here to the resize throws, so no thread is left waiting for it.
        started.count_down();
        for (std::size_t range : here) {
            fault_in(range);
            faulted.count_down();
        }
        faulted.wait();
        out.resize(start + length);
        resized.count_down();
        for (std::size_t range : here) encode(range);
        workers.clear();  // joins them
    }
    // Read in one pass, a file reads as zeros from its first short read on, whatever the
    // ranges after that one found: their lines are encoded again, from zeros.
    // The first range wrote its zeros itself, and may have been read already: it is left as
    // it is.
    const std::uint64_t short_at = first_short.load(std::memory_order_relaxed);
    if (short_at < size) {
        auto zeros = [](std::uint64_t, std::span<char> into) {
            std::fill(into.begin(), into.end(), '\0');
            return into.size();
        };
        std::atomic<std::uint64_t> unused{size};
        const std::size_t from =
            std::max(static_cast<std::size_t>(short_at / kLineBytes) + 1, lines_of(0).second);
        if (from < layout.lines) {
            EncodeLines(out.data() + start, layout, from, layout.lines, zeros,
                        std::span<char>(buffers).first(buffer_bytes), unused);
        }
    }
    if (progress != nullptr) (*progress)(start + length);
}

}  // namespace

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
    files.ReadRanges(
        path, [&encoded, wrap](std::uint64_t size, const platform::FileSystem::RangeRead& read) {
            AppendBase64(encoded, size, read, wrap);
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
