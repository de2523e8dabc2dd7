/*
 * Builds header values for subjects, mailboxes and attachment names. With the UTF-8 charset,
 * non-ASCII text becomes RFC 2047 encoded words or, in FileNameParameter, RFC 2231 percent
 * escapes; other text is passed on as it is or as a quoted string. Callers give the column at
 * which a value starts, because the folding counts the characters already on the line. Nothing is
 * converted to another charset here.
 */
#include "content/header_text.h"

#include <algorithm>

#include "content/base64.h"

namespace tarvex::content {
namespace {

constexpr std::string_view kWordStart = "=?utf-8?B?";
constexpr std::string_view kWordEnd = "?=";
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

// Base64 grows in steps of four characters per three bytes begun: 45 bytes make 10 + 60 + 2 = 72,
// and a 46th makes 76.
std::size_t WordLength(std::size_t bytes) {
    return kWordStart.size() + (bytes + 2) / 3 * 4 + kWordEnd.size();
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

std::string EncodedWords(std::string_view text, std::size_t column) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        if (at > 0) {
            out.append(kFold);
            column = 1;
        }
        // The inner min keeps the unsigned subtraction from wrapping when the column is already
        // past the line limit; room is then 0 and the word takes a single character.
        std::size_t room =
            std::min(kMaxEncodedWord, kMaxHeaderLine - std::min(column, kMaxHeaderLine));
        // Whole characters, as many as fit; at least one so that the text always ends.
        std::size_t end = at + CharacterAt(text, at);
        while (end < text.size()) {
            std::size_t next = end + CharacterAt(text, end);
            if (WordLength(next - at) > room) break;
            end = next;
        }
        // Encodes the UTF-8 bytes themselves, as the word's label says; Base64EncodeText would
        // turn them into code page bytes first. Each word holds whole characters, so it can be
        // decoded alone.
        out.append(kWordStart).append(Base64Encode(text.substr(at, end - at), false));
        out.append(kWordEnd);
        at = end;
    }
    return out;
}

std::string SubjectValue(std::string_view subject, const MessageOptions& options) {
    if (options.charset != Charset::Utf8 || IsAscii(subject)) return std::string(subject);
    return EncodedWords(subject, std::string_view("Subject: ").size());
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
    // Comes before the quoting test, so a display name equal to the address stays unquoted
    // although "@" is among kSpecials. An empty name leaves just a space before the angle bracket.
    if (display.empty() || display == address) return std::string(display) + " " + angle;
    std::string name;
    if (options.charset == Charset::Utf8 && !IsAscii(display)) {
        name = EncodedWords(display, column);
    } else if (NeedsQuoting(display)) {
        name = QuotedString(display);
    } else {
        return std::string(display) + " " + angle;
    }
    // The 1 is the space between name and address; if both do not fit on the name's last line, the
    // address moves to a line of its own.
    bool fits = EndColumn(name, column) + 1 + angle.size() <= kMaxHeaderLine;
    return name + (fits ? " " : std::string(kFold)) + angle;
}

std::string SafeFileName(std::string_view name) {
    std::string safe;
    safe.reserve(name.size());
    for (std::size_t at = 0; at < name.size();) {
        std::size_t length = 1;
        if (!IsControl(name, at, length)) safe.append(name.substr(at, length));
        at += length;
    }
    return safe;
}

std::string NameParameter(std::string_view attribute, std::string_view safe_name,
                          const MessageOptions& options) {
    std::string out = std::string(attribute) + "=";
    if (options.charset == Charset::Utf8 && !IsAscii(safe_name)) {
        // The tab, the attribute, "=" and the opening quote come first on the line.
        return out + "\"" + EncodedWords(safe_name, 1 + out.size() + 1) + "\"";
    }
    return out + QuotedString(safe_name);
}

std::string FileNameParameter(std::string_view attribute, std::string_view safe_name,
                              const MessageOptions& options) {
    if (options.charset != Charset::Utf8 || IsAscii(safe_name)) {
        return NameParameter(attribute, safe_name, options);
    }
    std::string encoded;
    for (char c : safe_name) {
        auto byte = static_cast<unsigned char>(c);
        // Works byte by byte, so each byte of a UTF-8 sequence gets its own escape: "é" becomes
        // %C3%A9.
        if (byte > 0x20 && byte < 0x7F && kNotAttributeChar.find(c) == std::string_view::npos) {
            encoded.push_back(c);
        } else {
            encoded.push_back('%');
            encoded.push_back(kHex[byte >> 4]);
            encoded.push_back(kHex[byte & 0xF]);
        }
    }
    const std::string prefix = "utf-8''";
    std::string whole = std::string(attribute) + "*=" + prefix + encoded;
    // The 1 is the tab before the parameter on its line.
    if (1 + whole.size() <= kMaxHeaderLine) return whole;

    // Sections of whole escapes, each line "\t" + "attribute*N*=" + value + ";".
    std::string out;
    std::size_t at = 0;
    for (int section = 0; at < encoded.size(); ++section) {
        std::string head = std::string(attribute) + "*" + std::to_string(section) + "*=";
        if (section == 0) head += prefix;
        // Takes off the leading tab and the closing ";". With "filename" the first head has 12 + 7
        // = 19 characters, so 21 are gone from the line. The attribute must be short enough to
        // leave room for one escape of three characters, since a section has to take something for
        // the loop to move on.
        std::size_t room = kMaxHeaderLine - 1 - head.size() - 1;
        std::size_t end = at;
        while (end < encoded.size()) {
            // A "%" in encoded can only begin an escape, because a literal one was itself written
            // as %25; stepping by three therefore never splits one.
            std::size_t step = encoded[end] == '%' ? 3 : 1;
            if (end + step - at > room) break;
            end += step;
        }
        // The ";" goes in front of each later section, so the value ends without one.
        if (section > 0) out.append(";").append(kFold);
        out.append(head).append(encoded, at, end - at);
        at = end;
    }
    return out;
}

}  // namespace tarvex::content
