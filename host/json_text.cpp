#include "host/json_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "platform/memory.h"

namespace tarvex::host {
namespace {

// From this length on a string literal takes the bulk path; below it the general parser's
// per-character cost does not matter.
constexpr std::size_t kLongString = 64 * 1024;

// Copies from p to o up to the first byte that a string cannot copy as it is ('"', '\\', a
// control character or the start of a multi-byte UTF-8 sequence) or to end, and moves both
// past what it copied. It stores sixteen bytes at a time, some past what it copies: o must
// have room for as many bytes as p has before end.
[[gnu::always_inline]] inline void CopyPlainRun(const char*& p, const char* end, char*& o) {
#if defined(__x86_64__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    // As signed bytes, everything below 0x20 and everything from 0x80 on is less than 0x20.
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i special =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                         _mm_cmplt_epi8(v, space));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
        if (int mask = _mm_movemask_epi8(special)) {
            int plain = __builtin_ctz(static_cast<unsigned>(mask));
            p += plain;
            o += plain;
            return;
        }
        p += 16;
        o += 16;
    }
#endif
    for (; p < end; ++p, ++o) {
        auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return;
        *o = *p;
    }
}

// The escapes of one byte: the byte and the letter written after the backslash for it.
constexpr std::pair<char, char> kShortEscapes[] = {
    {'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}};

// What the byte after a backslash stands for, for the escapes of one byte; 0 for the rest.
// A reader also takes "\/", which a writer never makes.
constexpr auto kUnescaped = [] {
    std::array<char, 256> table{};
    for (auto [byte, letter] : kShortEscapes) table[static_cast<unsigned char>(letter)] = byte;
    table['/'] = '/';
    return table;
}();

// The letter that follows the backslash in a byte's short escape; 0 where it has none (a
// control character written as \u00XX, or a byte that is not escaped).
constexpr auto kEscapeLetter = [] {
    std::array<char, 128> table{};
    for (auto [byte, letter] : kShortEscapes) table[static_cast<unsigned char>(byte)] = letter;
    return table;
}();

// The length of the well-formed UTF-8 sequence (RFC 3629) that starts at p, or 0.
std::size_t Utf8Length(const char* p, const char* end) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
    auto tail = [&](std::size_t i, unsigned char low, unsigned char high) {
        return p + i < end && byte(i) >= low && byte(i) <= high;
    };
    unsigned char c = byte(0);
    if (c >= 0xC2 && c <= 0xDF) return tail(1, 0x80, 0xBF) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        unsigned char low = c == 0xE0 ? 0xA0 : 0x80;
        unsigned char high = c == 0xED ? 0x9F : 0xBF;
        return tail(1, low, high) && tail(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        unsigned char low = c == 0xF0 ? 0x90 : 0x80;
        unsigned char high = c == 0xF4 ? 0x8F : 0xBF;
        return tail(1, low, high) && tail(2, 0x80, 0xBF) && tail(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// Writes the UTF-8 of a code point at o; returns the end of what it wrote. An escape is
// never shorter than what it stands for: \uXXXX (six bytes) is at most three, a pair of them
// (twelve) four.
char* PutUtf8(char* o, std::uint32_t code) {
    if (code < 0x80) {
        *o++ = static_cast<char>(code);
    } else if (code < 0x800) {
        *o++ = static_cast<char>(0xC0 | (code >> 6));
        *o++ = static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        *o++ = static_cast<char>(0xE0 | (code >> 12));
        *o++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (code & 0x3F));
    } else {
        *o++ = static_cast<char>(0xF0 | (code >> 18));
        *o++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        *o++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (code & 0x3F));
    }
    return o;
}

std::optional<std::uint32_t> Hex4(const char* p, const char* end) {
    if (end - p < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        char c = p[i];
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

// The text of the string literal between begin (after its opening quote) and end (its closing
// quote). Nothing for anything the general parser would refuse: the caller then lets it
// decide, and report, itself.
std::optional<std::string> DecodeLiteral(const char* p, const char* end) {
    // The text is never longer than its literal: it is written straight into its place, and
    // cut to its length at the end.
    std::string out;
    out.reserve(static_cast<std::size_t>(end - p));
    platform::PreferLargePages(out.data(), out.capacity());
    out.resize(static_cast<std::size_t>(end - p));
    char* o = out.data();
    while (p < end) {
        // The text written never runs ahead of the literal read.
        CopyPlainRun(p, end, o);
        if (p == end) break;
        auto c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            std::size_t length = Utf8Length(p, end);
            if (length == 0) return std::nullopt;
            std::memcpy(o, p, length);
            o += length;
            p += length;
            continue;
        }
        if (c != '\\' || end - p < 2) return std::nullopt;
        char escaped = p[1];
        p += 2;
        // The short escapes by table: text alternates between them, and a switch would
        // guess wrong at every other one.
        if (char plain = kUnescaped[static_cast<unsigned char>(escaped)]) {
            *o++ = plain;
            continue;
        }
        switch (escaped) {
            case 'u': {
                std::optional<std::uint32_t> code = Hex4(p, end);
                if (!code) return std::nullopt;
                p += 4;
                if (*code >= 0xDC00 && *code <= 0xDFFF) return std::nullopt;
                if (*code >= 0xD800 && *code <= 0xDBFF) {
                    if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return std::nullopt;
                    std::optional<std::uint32_t> low = Hex4(p + 2, end);
                    if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
                    p += 6;
                    *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
                }
                o = PutUtf8(o, *code);
                break;
            }
            default:
                return std::nullopt;
        }
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
}

// The closing quote of the literal whose opening quote is at `open`, or nullptr: the first
// '"' that no backslash escapes.
const char* ClosingQuote(const char* open, const char* end) {
    const char* p = open + 1;
#if defined(__x86_64__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    // Whether the first byte of the next block is escaped by the last one of this block.
    bool escaped = false;
    for (; end - p >= 16; p += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
        auto slashes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash)));
        if (escaped) {
            quotes &= ~1u;
            slashes &= ~1u;
            escaped = false;
        }
        if ((quotes | slashes) == 0) continue;
        // The block's special bytes in order: a backslash takes the byte after it.
        unsigned special = quotes | slashes;
        while (special != 0) {
            unsigned bit = special & -special;
            if (quotes & bit) return p + __builtin_ctz(bit);
            unsigned next = bit << 1;
            if (next == 1u << 16) {
                escaped = true;
            } else {
                quotes &= ~next;
                slashes &= ~next;
            }
            special = (quotes | slashes) & ~((bit << 1) - 1);
        }
    }
    if (escaped) {
        if (p == end) return nullptr;
        ++p;
    }
#endif
    while (p < end) {
        if (*p == '"') return p;
        p += *p == '\\' ? 2 : 1;
    }
    return nullptr;
}

bool IsJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A long string value: where its literal is, quotes included.
struct LongLiteral {
    std::size_t begin;
    std::size_t end;
};

struct Survey {
    std::vector<LongLiteral> literals;
    std::optional<JsonRefusal> refusal;
};

// One pass over the line that checks the limits and finds the long string values. It follows
// only brackets and quotes: whatever else is wrong is the parser's to find.
Survey SurveyLine(std::string_view line, const JsonLimits& limits) {
    Survey survey;
    const char* begin = line.data();
    const char* end = begin + line.size();
    std::size_t depth = 0;
    std::size_t values = 0;
    for (const char* p = begin; p < end; ++p) {
        switch (*p) {
            case '[':
            case '{':
                if (++depth > limits.max_depth) {
                    survey.refusal = JsonRefusal{
                        JsonRefusal::Kind::TooDeep,
                        "nested deeper than " + std::to_string(limits.max_depth) + " levels"};
                    return survey;
                }
                ++values;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            case ',':
                ++values;
                break;
            case '"': {
                const char* close = ClosingQuote(p, end);
                if (close == nullptr) return survey;
                ++values;
                if (static_cast<std::size_t>(close - p) >= kLongString) {
                    const char* next = close + 1;
                    while (next < end && IsJsonSpace(*next)) ++next;
                    // A name stays with the parser; only values are taken out.
                    if (next == end || *next != ':') {
                        survey.literals.push_back({static_cast<std::size_t>(p - begin),
                                                   static_cast<std::size_t>(close - begin) + 1});
                    }
                }
                p = close;
                break;
            }
            default:
                break;
        }
        if (values > limits.max_values) {
            survey.refusal =
                JsonRefusal{JsonRefusal::Kind::TooMany,
                            "more than " + std::to_string(limits.max_values) + " values"};
            return survey;
        }
    }
    return survey;
}

std::variant<Json, JsonRefusal> ParseWhole(std::string_view line) {
    try {
        return Json::parse(line.begin(), line.end());
    } catch (const Json::exception& e) {
        return JsonRefusal{JsonRefusal::Kind::Syntax, e.what()};
    }
}

// A long value's stand-in in the rest of the line: a string no request can hold there, as the
// only way to write a NUL into one is the escape that the rest is checked not to contain.
constexpr std::string_view kStandInEscape = "\\u0000";

std::string StandIn(std::size_t index) {
    return std::string("\"") + std::string(kStandInEscape) + std::to_string(index) + "\"";
}

void PutBack(Json& value, std::vector<std::string>& texts) {
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (text.empty() || text[0] != '\0') return;
        std::size_t index = 0;
        std::from_chars(text.data() + 1, text.data() + text.size(), index);
        if (index < texts.size()) value = std::move(texts[index]);
    } else if (value.is_structured()) {
        for (Json& element : value) PutBack(element, texts);
    }
}

// How many bytes from p the general serializer takes as one piece of text when the UTF-8
// there is not well formed: a byte that cannot begin a sequence alone, else the valid start
// of the sequence, up to the byte that breaks it (which is read again as the next piece's
// first). Each piece becomes one U+FFFD. `at_end` tells that the text ended inside it.
std::size_t InvalidPiece(const char* p, const char* end, bool& at_end) {
    auto c = static_cast<unsigned char>(*p);
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    std::size_t length = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;
    }
    at_end = false;
    if (length == 0) return 1;
    std::size_t valid = 1;
    for (; valid < length; ++valid) {
        if (p + valid == end) {
            at_end = true;
            return valid;
        }
        auto next = static_cast<unsigned char>(p[valid]);
        if (next < low || next > high) break;
        low = 0x80;
        high = 0xBF;
    }
    return valid;
}

// Text made in bounded parts: with a writer, each time the buffer holds a part's worth it is
// handed on and refilled, so a long value is never held escaped whole.
class TextOut {
  public:
    TextOut(std::size_t part_size, const JsonParts* parts)
        : m_part_size(part_size), m_parts(parts) {}

    // Room for n more bytes at the end; Advance tells how many were written there.
    char* Room(std::size_t n) {
        if (m_used + n > m_text.size() || (m_parts && m_used >= m_part_size)) MakeRoom(n);
        return m_text.data() + m_used;
    }
    void Advance(std::size_t n) { m_used += n; }
    void Append(std::string_view bytes) {
        std::memcpy(Room(bytes.size()), bytes.data(), bytes.size());
        m_used += bytes.size();
    }
    void Push(char c) {
        *Room(1) = c;
        ++m_used;
    }
    std::string Take() {
        m_text.resize(m_used);
        return std::move(m_text);
    }

  private:
    void MakeRoom(std::size_t n) {
        if (m_parts && m_used >= m_part_size) {
            (*m_parts)(std::string_view(m_text.data(), m_used));
            m_used = 0;
        }
        if (m_used + n <= m_text.size()) return;
        std::string grown;
        grown.resize(
            std::max(m_used + n, std::min(2 * m_text.size() + 256, m_used + n + m_part_size)));
        platform::PreferLargePages(grown.data(), grown.size());
        std::memcpy(grown.data(), m_text.data(), m_used);
        m_text = std::move(grown);
    }

    std::size_t m_part_size;
    const JsonParts* m_parts;
    std::string m_text;  // bytes from m_used on are room, not text
    std::size_t m_used = 0;
};

// A long text escaped as the general serializer escapes it, a slice at a time.
void AppendEscaped(TextOut& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    // An escape is at most six bytes for one; the room for a slice is asked for once.
    constexpr std::size_t kSlice = 16 * 1024;
    constexpr std::size_t kMostPerByte = 6;
    out.Push('"');
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        // A sequence may run up to three bytes past the slice.
        const char* slice_end = p + std::min<std::size_t>(kSlice, end - p);
        char* o = out.Room(kMostPerByte * static_cast<std::size_t>(slice_end - p) + 8);
        char* const o_begin = o;
        while (p < slice_end) {
            CopyPlainRun(p, slice_end, o);
            if (p == slice_end) break;
            auto c = static_cast<unsigned char>(*p);
            if (c >= 0x80) {
                if (std::size_t length = Utf8Length(p, end)) {
                    std::memcpy(o, p, length);
                    o += length;
                    p += length;
                    continue;
                }
                // Not UTF-8: replaced, as the general serializer does.
                bool at_end = false;
                p += InvalidPiece(p, end, at_end);
                if (at_end) p = end;
                std::memcpy(o, "\xEF\xBF\xBD", 3);
                o += 3;
                continue;
            }
            ++p;
            *o++ = '\\';
            if (char letter = kEscapeLetter[c]) {
                *o++ = letter;
            } else {
                *o++ = 'u';
                *o++ = '0';
                *o++ = '0';
                *o++ = kHex[c >> 4];
                *o++ = kHex[c & 15];
            }
        }
        out.Advance(static_cast<std::size_t>(o - o_begin));
    }
    out.Push('"');
}

void AppendDump(TextOut& out, const Json& value) {
    auto general = [&out](const Json& part) {
        out.Append(part.dump(-1, ' ', false, Json::error_handler_t::replace));
    };
    switch (value.type()) {
        case Json::value_t::object: {
            out.Push('{');
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out.Push(',');
                first = false;
                general(Json(it.key()));
                out.Push(':');
                AppendDump(out, it.value());
            }
            out.Push('}');
            break;
        }
        case Json::value_t::array: {
            out.Push('[');
            bool first = true;
            for (const Json& element : value) {
                if (!first) out.Push(',');
                first = false;
                AppendDump(out, element);
            }
            out.Push(']');
            break;
        }
        case Json::value_t::string: {
            const std::string& text = value.get_ref<const std::string&>();
            if (text.size() >= kLongString) {
                AppendEscaped(out, text);
            } else {
                general(value);
            }
            break;
        }
        default:
            general(value);
    }
}

}  // namespace

std::variant<Json, JsonRefusal> ParseJsonLine(std::string_view line, const JsonLimits& limits) {
    Survey survey = SurveyLine(line, limits);
    if (survey.refusal) return std::move(*survey.refusal);
    if (survey.literals.empty()) return ParseWhole(line);
    std::vector<std::string> texts;
    std::string rest;
    std::size_t from = 0;
    // Only what the parser reads could be mistaken for a stand-in; no escape spans the
    // pieces between long values, as each piece begins and ends outside any string.
    auto clean = [](std::string_view piece) {
        return piece.find(kStandInEscape) == std::string_view::npos;
    };
    for (const LongLiteral& literal : survey.literals) {
        if (!clean(line.substr(from, literal.begin - from))) return ParseWhole(line);
        std::optional<std::string> text =
            DecodeLiteral(line.data() + literal.begin + 1, line.data() + literal.end - 1);
        if (!text) return ParseWhole(line);
        rest.append(line.substr(from, literal.begin - from)).append(StandIn(texts.size()));
        texts.push_back(std::move(*text));
        from = literal.end;
    }
    if (!clean(line.substr(from))) return ParseWhole(line);
    rest.append(line.substr(from));
    std::variant<Json, JsonRefusal> parsed = ParseWhole(rest);
    // The parser's message must point into the line as the client sent it.
    if (std::holds_alternative<JsonRefusal>(parsed)) return ParseWhole(line);
    PutBack(std::get<Json>(parsed), texts);
    return parsed;
}

std::string DumpJson(const Json& value) {
    TextOut out(0, nullptr);
    AppendDump(out, value);
    return out.Take();
}

std::string DumpJson(const Json& value, std::size_t part_size, const JsonParts& parts) {
    TextOut out(part_size, &parts);
    AppendDump(out, value);
    return out.Take();
}

}  // namespace tarvex::host
