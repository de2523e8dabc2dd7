/*
 * Turns recipient options into the lists the component takes, and explains what is wrong with a
 * single address. SplitRecipients accepts plain addresses parted by * or a mail header's form;
 * ParseHeaderForm cuts the latter at its commas and ParseEntry takes each piece apart.
 * MailboxProblem is a separate, stricter check that SplitRecipients does not call: it finds the @
 * and passes the two halves to the local part and domain checks. The parsers return a variant
 * whose second alternative is the error text, while the checks return the reason, or nothing when
 * they find no problem.
 */
#include "host/recipient_forms.h"

#include "content/text_match.h"

#include <arpa/inet.h>

#include <cstdio>

namespace tarvex::host {
namespace {

struct Entry {
    std::string address;
    // Never an empty string: a missing or blank name leaves this unset, which SplitRecipients
    // relies on when it decides whether to give a list of names.
    std::optional<std::string> name;
};

using content::TrimSpaces;

// A value in the component's own form: nothing a header form would need.
bool IsBareList(std::string_view value) {
    // One of these characters is enough. A value with only a comma is therefore read as a header
    // form and split there, while spaces and * leave it a bare list.
    return value.find_first_of("<>,\"") == std::string_view::npos;
}

// One comma-separated entry: `address`, `Name <address>` or `"Name" <address>`.
std::variant<Entry, std::string> ParseEntry(std::string_view text) {
    std::size_t open = std::string_view::npos;
    std::string name;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            // Inside quotes a backslash makes the next character literal, so "a\"b" gives the name
            // a"b and the inner quote does not end it.
            if (c == '\\' && i + 1 < text.size()) {
                name.push_back(text[++i]);
            } else if (c == '"') {
                quoted = false;
            } else {
                name.push_back(c);
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == '<') {
            // Only a < outside quotes gets here; one inside the quotes is part of the name.
            open = i;
            break;
        } else {
            name.push_back(c);
        }
    }
    Entry entry;
    if (open == std::string_view::npos) {
        // Taken from the text and not from name, so quote marks stay in and are refused by the
        // check below.
        entry.address = std::string(TrimSpaces(text));
    } else {
        std::size_t close = text.find('>', open);
        if (close == std::string_view::npos) return std::string("a < without its >");
        // Only spaces may follow the closing bracket.
        if (!TrimSpaces(text.substr(close + 1)).empty()) {
            return "text after the > of " + std::string(text.substr(open, close - open + 1));
        }
        entry.address = std::string(TrimSpaces(text.substr(open + 1, close - open - 1)));
        std::string_view trimmed = TrimSpaces(name);
        if (!trimmed.empty()) entry.name = std::string(trimmed);
    }
    // A light check that also refuses an address with a quoted local part; the full rules for the
    // two halves are MailboxProblem's.
    if (entry.address.find('@') == std::string::npos ||
        entry.address.find_first_of("<>\" ") != std::string::npos) {
        return "`" + std::string(TrimSpaces(text)) + "` holds no address";
    }
    return entry;
}

// A header-form value split at the commas outside quotes and angle brackets.
std::variant<std::vector<Entry>, std::string> ParseHeaderForm(std::string_view value) {
    std::vector<Entry> entries;
    bool quoted = false, angled = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= value.size(); ++i) {
        // The loop runs one step past the end with a comma of its own, so the last entry is closed
        // by the same code as the others.
        char c = i < value.size() ? value[i] : ',';
        if (quoted) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
            // Still inside quotes with the value used up, either at the added comma or because a
            // final backslash stepped past the end: the quote was never closed.
            if (i < value.size()) continue;
            return std::string("a \" without its closing \"");
        }
        if (c == '"')
            quoted = true;
        else if (c == '<')
            angled = true;
        else if (c == '>')
            angled = false;
        // A comma inside angle brackets does not split, but the added one at the end does, so a <
        // that was never closed still reaches ParseEntry, which reports it.
        if (c != ',' || (angled && i < value.size())) continue;
        std::string_view piece = TrimSpaces(value.substr(start, i - start));
        start = i + 1;
        // Empty pieces are dropped without an error, so a trailing comma does no harm and a value
        // of commas alone gives no entries.
        if (piece.empty()) continue;
        auto entry = ParseEntry(piece);
        // The first bad entry ends the parse, and the entries read before it are not returned.
        if (entry.index() == 1) return std::get<1>(entry);
        entries.push_back(std::move(std::get<0>(entry)));
    }
    return entries;
}

// RFC 5321's limits (4.5.3.1): a path is at most 256 octets with its angle brackets.
constexpr std::size_t kMaxLocalPart = 64;
constexpr std::size_t kMaxDomain = 255;
constexpr std::size_t kMaxLabel = 63;
// The 256 octets less the two angle brackets, which the address checked here does not include.
constexpr std::size_t kMaxMailbox = 254;

constexpr std::string_view kNeedsUtf8 =
    "non-ASCII characters need UTF-8 mode (--charset utf-8 or auto)";

bool IsLetterOrDigit(unsigned char c) {
    // Plain ASCII ranges, independent of the locale; a byte from 0x80 up is never a letter here.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsAtext(unsigned char c) {
    return IsLetterOrDigit(c) ||
           std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
               std::string_view::npos;
}

// The length of the well-formed UTF-8 sequence (RFC 3629: no overlong forms, no surrogates)
// that starts at text[at], or 0 when none does.
std::size_t Utf8Length(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) {
        // Past the end this reads as 0, which is no continuation byte, so a sequence cut short
        // fails without a length check of its own.
        return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0;
    };
    auto follows = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
        unsigned char c = byte(i);
        return c >= low && c <= high;
    };
    unsigned char lead = byte(0);
    // 0xC0 and 0xC1 could only begin overlong forms, so they match no branch, and neither do stray
    // continuation bytes. An ASCII byte gives 0 too, which is why callers ask only from 0x80 up.
    if (lead >= 0xC2 && lead <= 0xDF) return follows(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // After 0xE0 a second byte under 0xA0 would be an overlong form; after 0xED one over 0x9F
        // would be a surrogate.
        unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return follows(1, low, high) && follows(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // After 0xF0 a second byte under 0x90 would be overlong; after 0xF4 one over 0x8F would
        // pass U+10FFFF, the last code point.
        unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return follows(1, low, high) && follows(2) && follows(3) ? 4 : 0;
    }
    return 0;
}

// A non-ASCII character at text[at]: its length, or why it cannot stand there.
std::variant<std::size_t, std::string> NonAscii(std::string_view text, std::size_t at, bool utf8) {
    std::size_t length = Utf8Length(text, at);
    // Comes before the mode test, so malformed bytes are reported as such even when UTF-8 is off,
    // and nobody is sent to a mode that would refuse them as well.
    if (length == 0) return std::string("it holds bytes that are not UTF-8");
    if (!utf8) return std::string(kNeedsUtf8);
    return length;
}

// A character as an error shows it.
std::string Shown(unsigned char c) {
    if (c == ' ') return "a space";
    // Control characters are shown by number, a tab as 0x09, because written as they are they
    // would upset the line the error stands on.
    if (c < 0x20 || c == 0x7F) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", c);
        return "the control character " + std::string(hex);
    }
    return "`" + std::string(1, static_cast<char>(c)) + "`";
}

std::optional<std::string> DotStringProblem(std::string_view local, bool utf8) {
    // front() and back() need at least one character; MailboxProblem has already refused an empty
    // local part.
    if (local.front() == '.' || local.back() == '.') {
        return std::string("the part before the @ begins or ends with a dot");
    }
    if (local.find("..") != std::string_view::npos) {
        return std::string("two dots stand together before the @");
    }
    for (std::size_t i = 0; i < local.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(local[i]);
        if (c >= 0x80) {
            auto length = NonAscii(local, i, utf8);
            if (std::string* problem = std::get_if<std::string>(&length)) return *problem;
            // The loop adds the last step itself: a character of 3 bytes moves i by 2 here.
            i += std::get<std::size_t>(length) - 1;
        } else if (c != '.' && !IsAtext(c)) {
            return Shown(c) + " cannot stand before the @ unless that part is quoted";
        }
    }
    return std::nullopt;
}

// The quoted local part, its quotes included.
std::optional<std::string> QuotedStringProblem(std::string_view quoted, bool utf8) {
    // Runs from after the opening quote to before the closing one, so neither is judged as
    // content.
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(quoted[i]);
        if (c == '\\') {
            // Steps onto the escaped character, which must be a space or printable ASCII. It
            // cannot be the closing quote, since MailboxProblem found that one by skipping escaped
            // pairs in the same way.
            unsigned char next = static_cast<unsigned char>(quoted[++i]);
            if (next < 0x20 || next > 0x7E) return Shown(next) + " cannot be quoted with \\";
        } else if (c >= 0x80) {
            auto length = NonAscii(quoted, i, utf8);
            if (std::string* problem = std::get_if<std::string>(&length)) return *problem;
            i += std::get<std::size_t>(length) - 1;
        } else if (c < 0x20 || c == 0x7F) {
            return Shown(c) + " cannot stand in an address, even quoted";
        }
    }
    return std::nullopt;
}

// RFC 5321's Snum: one to three digits, at most 255.
bool IsIpv4(std::string_view text) {
    int parts = 0;
    while (true) {
        std::size_t digits = 0;
        int value = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
            value = value * 10 + (text[digits] - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        text.remove_prefix(digits);
        // Nothing may follow the fourth number. Too few numbers fail at the next test: "1.2.3" has
        // run out where a dot is needed.
        if (++parts == 4) return text.empty();
        if (text.empty() || text.front() != '.') return false;
        text.remove_prefix(1);
    }
}

std::optional<std::string> AddressLiteralProblem(std::string_view literal) {
    std::string shown = "`" + std::string(literal) + "` ";
    // The caller has seen the opening [, so the literal is not empty. A lone "[" fails here, which
    // leaves at least two characters for the substr below.
    if (literal.back() != ']') return shown + "has no closing ]";
    std::string_view inner = literal.substr(1, literal.size() - 2);
    std::size_t colon = inner.find(':');
    // Both other kinds of literal need a colon after their tag, so without one only IPv4 is
    // possible.
    if (colon == std::string_view::npos) {
        if (IsIpv4(inner)) return std::nullopt;
        return shown + "is not an IPv4 address (four numbers from 0 to 255)";
    }
    std::string_view tag = inner.substr(0, colon);
    std::string_view value = inner.substr(colon + 1);
    if (content::EqualsCaseless(tag, "IPv6")) {
        in6_addr address{};
        // inet_pton wants a terminated string, which a view does not promise, hence the copy.
        if (inet_pton(AF_INET6, std::string(value).c_str(), &address) == 1) return std::nullopt;
        return shown + "is not an IPv6 address";
    }
    // A general literal: a registered tag, a colon and printable characters but [ \ ].
    bool tag_ok = !tag.empty() && tag.back() != '-';
    // The tag may hold letters, digits and hyphens but not end in a hyphen, so "x-y:abc" passes
    // and "x-:abc" does not.
    for (char c : tag) tag_ok = tag_ok && (IsLetterOrDigit(c) || c == '-');
    bool value_ok = !value.empty();
    for (char c : value)
        value_ok = value_ok && c >= 33 && c <= 126 && c != '[' && c != '\\' && c != ']';
    if (tag_ok && value_ok) return std::nullopt;
    return shown + "is neither an IPv4 nor an IPv6 address";
}

std::optional<std::string> DomainProblem(std::string_view domain, bool utf8) {
    if (domain.empty()) return std::string("nothing follows the @");
    if (domain.front() == '[') return AddressLiteralProblem(domain);
    bool ascii = true;
    std::string_view rest = domain;
    while (true) {
        std::size_t dot = rest.find('.');
        // For the last label dot is npos and substr takes all that is left. After a final dot that
        // is nothing, so the loop's last turn finds the empty label.
        std::string_view label = rest.substr(0, dot);
        if (label.empty()) {
            return std::string("the domain has an empty label (a dot at an end, or two together)");
        }
        bool label_ascii = true;
        for (std::size_t i = 0; i < label.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(label[i]);
            if (c >= 0x80) {
                auto length = NonAscii(label, i, utf8);
                if (std::string* problem = std::get_if<std::string>(&length)) return *problem;
                i += std::get<std::size_t>(length) - 1;
                label_ascii = false;
            } else if (c == '@') {
                // MailboxProblem cuts an unquoted address at its first @, so a further one ends up
                // in the domain.
                return std::string("it holds a second @ (quote the part before the last one)");
            } else if (!IsLetterOrDigit(c) && c != '-') {
                return Shown(c) + " cannot be part of a domain name";
            }
        }
        if (label.front() == '-' || label.back() == '-') {
            return "the domain's label `" + std::string(label) + "` begins or ends with -";
        }
        // A U-label's own length says little: its A-label is what must fit, and the
        // conversion that makes it answers for that.
        if (label_ascii && label.size() > kMaxLabel) {
            return "the domain's label `" + std::string(label) + "` is " +
                   std::to_string(label.size()) + " octets long, over the " +
                   std::to_string(kMaxLabel) + " allowed";
        }
        // One non-ASCII label is enough to lift the limit on the whole domain below, since its
        // length in UTF-8 is not the length of its ASCII form.
        ascii = ascii && label_ascii;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (ascii && domain.size() > kMaxDomain) {
        return "the domain is " + std::to_string(domain.size()) + " octets long, over the " +
               std::to_string(kMaxDomain) + " allowed";
    }
    return std::nullopt;
}

}  // namespace

std::variant<RecipientLists, std::string> SplitRecipients(const std::vector<std::string>& values,
                                                          std::string_view option) {
    RecipientLists lists;
    if (values.size() == 1 && IsBareList(values.front())) {
        // Today's form goes on untouched, whatever the component makes of it.
        lists.addresses = values.front();
        // The string is passed on as given, with its spaces and empty pieces, while each gets the
        // trimmed, non-empty ones: "a * * b" gives two. Each item gets an empty name, so that each
        // and each_name stay the same length.
        std::string_view rest = values.front();
        while (true) {
            std::size_t star = rest.find('*');
            std::string_view piece = TrimSpaces(rest.substr(0, star));
            if (!piece.empty()) {
                lists.each.emplace_back(piece);
                lists.each_name.emplace_back();
            }
            if (star == std::string_view::npos) break;
            rest.remove_prefix(star + 1);
        }
        return lists;
    }
    std::vector<Entry> entries;
    for (const std::string& value : values) {
        // With several values, bare lists and header forms may be mixed; all become entries in the
        // order given, and the joined string is built anew from them.
        if (IsBareList(value)) {
            std::string_view rest = value;
            while (true) {
                std::size_t star = rest.find('*');
                std::string_view piece = TrimSpaces(rest.substr(0, star));
                if (!piece.empty()) entries.push_back({std::string(piece), std::nullopt});
                if (star == std::string_view::npos) break;
                rest.remove_prefix(star + 1);
            }
            continue;
        }
        // One bad value fails the whole call, and the message names the option and the value it
        // came from.
        auto parsed = ParseHeaderForm(value);
        if (parsed.index() == 1)
            return std::string(option) + " " + value + ": " + std::get<1>(parsed);
        for (Entry& entry : std::get<0>(parsed)) {
            // The component splits its lists at "*", so neither part may hold one.
            if (entry.address.find('*') != std::string::npos ||
                (entry.name && entry.name->find('*') != std::string::npos)) {
                return std::string(option) + " " + value +
                       ": a * cannot be part of an address or a name";
            }
            entries.push_back(std::move(entry));
        }
    }
    bool named = false;
    std::string names;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Addresses and names grow in step, so the item at a given place in one list belongs to
        // the same place in the other.
        if (i > 0) {
            lists.addresses.push_back('*');
            names.push_back('*');
        }
        lists.addresses += entries[i].address;
        lists.each.push_back(entries[i].address);
        lists.each_name.push_back(entries[i].name.value_or(std::string()));
        // "-" is the component's "no name": the address stands in for it.
        names += entries[i].name ? *entries[i].name : std::string("-");
        named = named || entries[i].name.has_value();
    }
    // Given only when at least one recipient has a name: a first one named Sales and a second
    // without a name make "Sales*-". With no names at all the field stays unset.
    if (named) lists.names = std::move(names);
    return lists;
}

std::optional<std::string> MailboxProblem(std::string_view address, bool utf8) {
    if (address.empty()) return std::string("the address is empty");
    // The local part ends at the first @ outside its quotes.
    std::size_t at = std::string_view::npos;
    if (address.front() == '"') {
        // Starts after the opening quote and takes a backslash together with the character after
        // it, so an escaped quote does not end the part. A final backslash carries i past the
        // size, hence the >= below.
        std::size_t i = 1;
        while (i < address.size() && address[i] != '"') i += address[i] == '\\' ? 2 : 1;
        if (i >= address.size()) return std::string("its quoted part has no closing \"");
        if (i + 1 < address.size() && address[i + 1] != '@') {
            return std::string("something other than the @ follows the quoted part");
        }
        // An address that ends with its closing quote has no @, and the shared test below reports
        // that.
        at = i + 1 < address.size() ? i + 1 : std::string_view::npos;
    } else {
        // A header's form given where only the address belongs.
        if (address.find_first_of("<>") != std::string_view::npos) {
            return std::string(
                "< and > cannot be part of an address: give the address alone (the name has an "
                "option of its own)");
        }
        // Several addresses run together is the likely mistake behind a space.
        std::size_t space = address.find(' ');
        if (space != std::string_view::npos) {
            return std::string(
                "a space cannot be part of an address (separate addresses with * or commas)");
        }
        at = address.find('@');
    }
    if (at == std::string_view::npos) return std::string("it has no @ followed by a domain");
    std::string_view local = address.substr(0, at);
    if (local.empty()) return std::string("nothing stands before the @");
    // Counted in bytes, so a non-ASCII character takes up two to four of the 64.
    if (local.size() > kMaxLocalPart) {
        return "the part before the @ is " + std::to_string(local.size()) +
               " octets long, over the " + std::to_string(kMaxLocalPart) + " allowed";
    }
    // Only the first character decides which rules apply. The local part is judged before the
    // domain, so of two problems the one on the left is reported.
    std::optional<std::string> problem =
        local.front() == '"' ? QuotedStringProblem(local, utf8) : DotStringProblem(local, utf8);
    if (problem) return problem;
    if ((problem = DomainProblem(address.substr(at + 1), utf8))) return problem;
    // Both halves can fit while the whole does not: 64 + 1 + 190 is 255, one over. This limit
    // holds for non-ASCII domains too.
    if (address.size() > kMaxMailbox) {
        return "the address is " + std::to_string(address.size()) + " octets long, over the " +
               std::to_string(kMaxMailbox) + " a mail path allows";
    }
    return std::nullopt;
}

}  // namespace tarvex::host
