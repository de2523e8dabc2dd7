#include "content/header_text.h"

#include <algorithm>

#include "content/base64.h"
#include "content/codepage.h"
#include "content/message_constants.h"

namespace tarvex::content {
namespace {

constexpr std::string_view kWordEnd = "?=";
// The longest line the message format allows, line end not counted (RFC 5322 2.1.1).
constexpr std::size_t kMaxLineOctets = 998;
constexpr std::string_view kBlanks = " \t";
// The tab that begins a folded line takes one column, which is why line lengths below start from
// 1.
constexpr std::string_view kFold = "\r\n\t";
// RFC 5322 specials but ".", which the obsolete phrase syntax allows in a display name and
// every reader takes ("J. Smith").
constexpr std::string_view kSpecials = "()<>[]:;@\\,\"";
// RFC 2045 tspecials, space, "*", "'" and "%": what an RFC 2231 value must percent-encode.
constexpr std::string_view kNotAttributeChar = "()<>@,;:\\\"/[]?= *'%";
constexpr char kHex[] = "0123456789ABCDEF";

std::size_t SequenceLength(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    // F5..FF also get here and count as single bytes, as do stray continuation bytes and the
    // overlong leads C0 and C1 further down.
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC2) return 2;
    return 1;
}

// The length of the character at text[at], whole sequences only; a malformed one counts as
// one byte.
std::size_t CharacterAt(std::string_view text, std::size_t at) {
    std::size_t length = SequenceLength(static_cast<unsigned char>(text[at]));
    if (at + length > text.size()) return 1;
    for (std::size_t k = 1; k < length; ++k) {
        if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return 1;
    }
    return length;
}

std::string WordStart(Charset charset) {
    return "=?" + std::string(CharsetName(charset)) + "?B?";
}

std::size_t WordLength(std::string_view start, std::size_t bytes) {
    return start.size() + (bytes + 2) / 3 * 4 + kWordEnd.size();
}

// The length of the line the text ends with, counted from column for its first line.
std::size_t EndColumn(std::string_view text, std::size_t column) {
    // For a folded text only what follows the last line feed counts, its tab included: "ab", a
    // fold and "cd" end at 3, whatever the column.
    std::size_t line_end = text.rfind('\n');
    return line_end == std::string_view::npos ? column + text.size() : text.size() - line_end - 1;
}

// Sets length whatever the answer, so that the caller can step on by it; a C1 control is two
// bytes, which have to go together or a stray continuation byte would remain.
bool IsControl(std::string_view name, std::size_t at, std::size_t& length) {
    auto c = static_cast<unsigned char>(name[at]);
    length = 1;
    if (c < 0x20 || c == 0x7F) return true;
    // C1 controls, U+0080..U+009F, are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && at + 1 < name.size()) {
        auto next = static_cast<unsigned char>(name[at + 1]);
        if (next >= 0x80 && next <= 0x9F) {
            length = 2;
            return true;
        }
    }
    return false;
}

}  // namespace

std::string EncodedWords(std::string_view text, std::size_t column, Charset charset) {
    // In the code page every character is one byte; in UTF-8 a word holds whole sequences.
    const std::string bytes = ToCharset(text, charset);
    const std::string start = WordStart(charset);
    auto character = [&](std::size_t at) {
        return charset == Charset::Utf8 ? CharacterAt(bytes, at) : std::size_t{1};
    };
    std::string out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (at > 0) {
            out.append(kFold);
            column = 1;
        }
        std::size_t room =
            std::min(kMaxEncodedWord, kMaxHeaderLine - std::min(column, kMaxHeaderLine));
        // Whole characters, as many as fit; at least one so that the text always ends.
        std::size_t end = at + character(at);
        while (end < bytes.size()) {
            std::size_t next = end + character(end);
            if (WordLength(start, next - at) > room) break;
            end = next;
        }
        out.append(start).append(Base64Encode(std::string_view(bytes).substr(at, end - at), false));
        out.append(kWordEnd);
        at = end;
    }
    return out;
}

std::string FoldedText(std::string_view text, std::size_t column, Charset charset) {
    if (column + text.size() <= kMaxLineOctets) return std::string(text);
    std::string out;
    std::size_t line = column;
    bool line_has_word = false;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t word = text.find_first_not_of(kBlanks, at);
        // Blanks that end the text stay on its last line.
        std::size_t end =
            word == std::string_view::npos ? text.size() : text.find_first_of(kBlanks, word);
        if (end == std::string_view::npos) end = text.size();
        std::string_view segment = text.substr(at, end - at);
        // A fold goes in front of a blank, which then begins the next line.
        if (word != std::string_view::npos && word > at && line_has_word &&
            line + segment.size() > kMaxHeaderLine) {
            out.append(kCrLf);
            line = 0;
        }
        out.append(segment);
        line += segment.size();
        line_has_word = true;
        // A run that no fold can bring under the limit is written as encoded-words instead.
        if (line > kMaxLineOctets) return EncodedWords(text, column, charset);
        at = end;
    }
    return out;
}

std::string SubjectValue(std::string_view subject, const MessageOptions& options) {
    constexpr std::size_t kColumn = std::string_view("Subject: ").size();
    if (IsAscii(subject)) return FoldedText(subject, kColumn, options.charset);
    return EncodedWords(subject, kColumn, options.charset);
}

bool NeedsQuoting(std::string_view name) {
    return name.find_first_of(kSpecials) != std::string_view::npos;
}

std::string QuotedString(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string MailboxValue(std::string_view display, std::string_view address,
                         const MessageOptions& options, std::size_t column) {
    std::string angle = "<" + std::string(address) + ">";
    // Without a name the address stands alone; a name that is the address says no more.
    if (display.empty() || display == address) return angle;
    std::string name;
    if (!IsAscii(display)) {
        name = EncodedWords(display, column, options.charset);
    } else if (NeedsQuoting(display)) {
        name = QuotedString(display);
        if (column + name.size() > kMaxLineOctets) {
            name = EncodedWords(display, column, options.charset);
        }
    } else if (column + display.size() + 1 + angle.size() <= kMaxLineOctets) {
        return std::string(display) + " " + angle;
    } else {
        name = FoldedText(display, column, options.charset);
    }
    bool fits = EndColumn(name, column) + 1 + angle.size() <= kMaxHeaderLine;
    return name + (fits ? " " : std::string(kFold)) + angle;
}

void AppendMailbox(std::string& list, std::string_view display, std::string_view address,
                   const MessageOptions& options, std::size_t first_column) {
    bool first = list.empty();
    if (!first) list.append(",").append(kFold);
    list.append(MailboxValue(display, address, options, first ? first_column : 1));
}

std::string SafeFileName(std::string_view name) {
    // A name that is not UTF-8 (a file made under a Latin-1 locale) is read as the code page,
    // which takes every byte.
    std::string text = IsUtf8(name) ? std::string(name) : FromCodePage(name);
    std::string safe;
    safe.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = 1;
        if (!IsControl(text, at, length)) safe.append(text, at, length);
        at += length;
    }
    return safe;
}

std::string NameParameter(std::string_view attribute, std::string_view safe_name,
                          const MessageOptions& options) {
    std::string out = std::string(attribute) + "=";
    std::string quoted = QuotedString(safe_name);
    // The tab, the attribute, "=" and the opening quote come first on the line.
    if (IsAscii(safe_name) && 1 + out.size() + quoted.size() <= kMaxLineOctets) {
        return out + quoted;
    }
    return out + "\"" + EncodedWords(safe_name, 1 + out.size() + 1, options.charset) + "\"";
}

std::string FileNameParameter(std::string_view attribute, std::string_view safe_name,
                              const MessageOptions& options) {
    if (IsAscii(safe_name) &&
        1 + attribute.size() + 1 + QuotedString(safe_name).size() <= kMaxLineOctets) {
        return NameParameter(attribute, safe_name, options);
    }
    std::string encoded;
    for (char c : ToCharset(safe_name, options.charset)) {
        auto byte = static_cast<unsigned char>(c);
        if (byte > 0x20 && byte < 0x7F && kNotAttributeChar.find(c) == std::string_view::npos) {
            encoded.push_back(c);
        } else {
            encoded.push_back('%');
            encoded.push_back(kHex[byte >> 4]);
            encoded.push_back(kHex[byte & 0xF]);
        }
    }
    const std::string prefix = std::string(CharsetName(options.charset)) + "''";
    std::string whole = std::string(attribute) + "*=" + prefix + encoded;
    if (1 + whole.size() <= kMaxHeaderLine) return whole;

    // Sections of whole escapes, each line "\t" + "attribute*N*=" + value + ";".
    std::string out;
    std::size_t at = 0;
    for (int section = 0; at < encoded.size(); ++section) {
        std::string head = std::string(attribute) + "*" + std::to_string(section) + "*=";
        if (section == 0) head += prefix;
        std::size_t room = kMaxHeaderLine - 1 - head.size() - 1;
        std::size_t end = at;
        while (end < encoded.size()) {
            std::size_t step = encoded[end] == '%' ? 3 : 1;
            if (end + step - at > room) break;
            end += step;
        }
        if (section > 0) out.append(";").append(kFold);
        out.append(head).append(encoded, at, end - at);
        at = end;
    }
    return out;
}

}  // namespace tarvex::content
