/*
 * Takes a message's text apart and puts it together again: it finds the lone "." that ends typed
 * input, reads addresses out of header values, and holds the header as fields that can be read,
 * removed and added. HeaderBlock splits the text into m_fields, each with its folded lines and
 * line end, and m_rest, the blank line and body; Message joins the two again. Values gives
 * unfolded text in the form HeaderAddresses takes.
 */
#include "host/sendmail_message.h"

#include <algorithm>

#include "content/text_match.h"

namespace tarvex::host {
namespace {

// A header field's first line: a name of printable characters other than ":" and blanks,
// then ":" (RFC 5322 2.2).
bool StartsField(std::string_view line) {
    // "Subject: hi" passes; "Dear Bob: hi" does not, for the blank before its colon, so such a
    // line ends the header.
    std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    return std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon),
                       [](char c) { return c > ' ' && c < 127; });
}

std::string_view WithoutLineEnd(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

std::string_view FieldName(std::string_view field) {
    return field.substr(0, field.find(':'));
}

}  // namespace

// The offset in from has to be the start of a line, or the end of "x." could pass for a lone dot.
// In "a\n.\nb\n" the result is 2, the dot's own offset, so cutting there keeps the line end before
// it.
std::optional<std::size_t> LoneDotLine(std::string_view text, std::size_t from) {
    std::size_t start = from;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // An unfinished line may still grow, so it is not judged yet.
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line == ".") return start;
        start = end + 1;
    }
    return std::nullopt;
}

std::string TakeMessage(std::string input, bool dots_end_input) {
    if (!dots_end_input) return input;
    if (std::optional<std::size_t> dot = LoneDotLine(input)) {
        input.resize(*dot);
    } else if (input == "." || input.ends_with("\n.")) {
        // The input ended on the lone "." itself, without its line end.
        input.resize(input.size() - 1);
    }
    return input;
}

// Collects one mailbox at a time and lets finish store it at each separator and at the end. "Bob
// <b@x>, c@y (home)" gives b@x and c@y: text in angle brackets wins over the text around it, and
// comments are dropped.
std::vector<std::string> HeaderAddresses(std::string_view value) {
    std::vector<std::string> addresses;
    std::string plain;  // the current mailbox without comments and quotes' contents kept
    std::string angle;  // what stands between < and >
    bool in_angle = false;
    bool had_angle = false;
    auto finish = [&] {
        std::string address(content::TrimSpaces(had_angle ? angle : plain));
        // An obsolete route (<@a,@b:user@host>) goes before the address.
        if (had_angle && address.starts_with('@')) {
            std::size_t colon = address.find(':');
            address = colon == std::string::npos ? std::string() : address.substr(colon + 1);
        }
        // Text with a blank inside, such as a name without an address, is left out, as is an exact
        // repeat.
        if (!address.empty() && address.find_first_of(" \t") == std::string::npos &&
            std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
            addresses.push_back(std::move(address));
        }
        plain.clear();
        angle.clear();
        in_angle = had_angle = false;
    };
    for (std::size_t at = 0; at < value.size(); ++at) {
        char c = value[at];
        if (c == '"') {
            // A quoted string: a display name, or a quoted local part.
            std::string quoted(1, c);
            // A comma in quotes does not split: "Smith, Bob" <b@x> is one mailbox. The loop stops
            // on the closing quote, and the outer loop steps past it.
            for (++at; at < value.size() && value[at] != '"'; ++at) {
                if (value[at] == '\\' && at + 1 < value.size()) quoted.push_back(value[at++]);
                quoted.push_back(value[at]);
            }
            quoted.push_back('"');
            (in_angle ? angle : plain) += quoted;
        } else if (c == '(') {
            int depth = 1;
            for (++at; at < value.size() && depth > 0; ++at) {
                if (value[at] == '\\') {
                    ++at;
                } else if (value[at] == '(') {
                    ++depth;
                } else if (value[at] == ')') {
                    --depth;
                }
            }
            // The inner loop has moved one past the closing parenthesis, and the outer loop will
            // add one again.
            --at;
        } else if (c == '<' && !in_angle) {
            in_angle = had_angle = true;
            angle.clear();
        } else if (c == '>' && in_angle) {
            in_angle = false;
        } else if (in_angle) {
            // Has to come before the tests for ",", ";" and ":", which belong to the address or
            // its route while the bracket is open.
            angle.push_back(c);
        } else if (c == ',' || c == ';') {
            finish();
        } else if (c == ':') {
            // A group's name comes before its members.
            plain.clear();
        } else {
            plain.push_back(c);
        }
    }
    finish();
    return addresses;
}

HeaderBlock::HeaderBlock(std::string message) {
    std::size_t start = 0;
    bool first = true;
    while (start < message.size()) {
        std::size_t end = message.find('\n', start);
        std::size_t next = end == std::string::npos ? message.size() : end + 1;
        std::string_view line = std::string_view(message).substr(start, next - start);
        if (first && line.ends_with("\r\n")) m_line_end = "\r\n";
        bool continues = !m_fields.empty() && (line.starts_with(' ') || line.starts_with('\t')) &&
                         !WithoutLineEnd(line).empty();
        if (continues) {
            // A folded field stays one entry, so Remove takes its continuation lines with it.
            m_fields.back().append(line);
        } else if (StartsField(WithoutLineEnd(line))) {
            m_fields.emplace_back(line);
        } else {
            break;
        }
        // A last line without its line end gets one, so that nothing can run on after it.
        if (end == std::string::npos) m_fields.back().append(m_line_end);
        first = false;
        start = next;
    }
    if (start < message.size()) {
        std::string_view rest = std::string_view(message).substr(start);
        // A body straight after the header lines, or a message of no header at all, gets the
        // blank line that tells the two apart.
        if (!WithoutLineEnd(rest.substr(0, rest.find('\n') + 1)).empty()) {
            m_rest = m_line_end;
        }
        m_rest.append(rest);
    } else {
        // Without a body, the blank line that ends the header is still needed.
        m_rest = m_line_end;
    }
}

std::vector<std::string> HeaderBlock::Values(std::string_view name) const {
    std::vector<std::string> values;
    for (const std::string& field : m_fields) {
        if (!content::EqualsCaseless(FieldName(field), name)) continue;
        std::string value;
        std::string_view rest = std::string_view(field).substr(field.find(':') + 1);
        for (char c : rest) {
            // Only the line ends go, which unfolds the value: "a@x,\r\n b@y" becomes "a@x, b@y".
            if (c != '\r' && c != '\n') value.push_back(c);
        }
        values.emplace_back(content::TrimSpaces(value));
    }
    return values;
}

void HeaderBlock::Remove(std::string_view name) {
    std::erase_if(m_fields, [name](const std::string& field) {
        return content::EqualsCaseless(FieldName(field), name);
    });
}

void HeaderBlock::Add(std::string_view name, std::string_view value) {
    // Goes after the fields already there and so just before the blank line in m_rest.
    m_fields.push_back(std::string(name) + ": " + std::string(value) + m_line_end);
}

std::string HeaderBlock::Message() && {
    std::string message;
    std::size_t size = m_rest.size();
    for (const std::string& field : m_fields) size += field.size();
    message.reserve(size);
    for (const std::string& field : m_fields) message.append(field);
    message.append(m_rest);
    return message;
}

}  // namespace tarvex::host
