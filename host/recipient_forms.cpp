/*
 * Turns the --to values into the "*"-separated address and name lists the component takes. A
 * single value without header punctuation is passed on unchanged; in other cases every value is
 * broken into entries, which are then joined again. Header forms are first split at their commas
 * by ParseHeaderForm and each piece is then read by ParseEntry, so both follow the same quoting
 * rules. The first error ends the work and is returned in place of the lists.
 */
#include "host/recipient_forms.h"

#include "content/text_match.h"

namespace tarvex::host {
namespace {

struct Entry {
    std::string address;
    std::optional<std::string> name;
};

using content::TrimSpaces;

// A value in the component's own form: nothing a header form would need.
bool IsBareList(std::string_view value) {
    return value.find_first_of("<>,\"") == std::string_view::npos;
}

// One comma-separated entry: `address`, `Name <address>` or `"Name" <address>`.
std::variant<Entry, std::string> ParseEntry(std::string_view text) {
    // Everything before an unquoted < is collected as the name, with quotes removed. If no < turns
    // up, that collection is dropped and the whole text is taken as the address.
    std::size_t open = std::string_view::npos;
    std::string name;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            // Inside quotes a backslash makes the next character literal, so "a\"b" gives the name
            // a"b.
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
            open = i;
            break;
        } else {
            name.push_back(c);
        }
    }
    Entry entry;
    if (open == std::string_view::npos) {
        entry.address = std::string(TrimSpaces(text));
    } else {
        std::size_t close = text.find('>', open);
        if (close == std::string_view::npos) return std::string("a < without its >");
        if (!TrimSpaces(text.substr(close + 1)).empty()) {
            return "text after the > of " + std::string(text.substr(open, close - open + 1));
        }
        entry.address = std::string(TrimSpaces(text.substr(open + 1, close - open - 1)));
        std::string_view trimmed = TrimSpaces(name);
        if (!trimmed.empty()) entry.name = std::string(trimmed);
    }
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
    // Runs one step past the end with a made-up comma there, so that the last entry is finished by
    // the same code as the others.
    for (std::size_t i = 0; i <= value.size(); ++i) {
        char c = i < value.size() ? value[i] : ',';
        if (quoted) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
            // Still inside quotes at the end of the value means the closing quote is missing. A
            // backslash as the last character leads here too, because skipping past it moves i to
            // the end.
            if (i < value.size()) continue;
            return std::string("a \" without its closing \"");
        }
        if (c == '"')
            quoted = true;
        else if (c == '<')
            angled = true;
        else if (c == '>')
            angled = false;
        // A comma inside angle brackets does not split. At the end of the value the piece is cut
        // even with a < open, so that ParseEntry can report the missing >.
        if (c != ',' || (angled && i < value.size())) continue;
        std::string_view piece = TrimSpaces(value.substr(start, i - start));
        start = i + 1;
        if (piece.empty()) continue;
        auto entry = ParseEntry(piece);
        if (entry.index() == 1) return std::get<1>(entry);
        entries.push_back(std::move(std::get<0>(entry)));
    }
    return entries;
}

}  // namespace

std::variant<RecipientLists, std::string> SplitRecipients(const std::vector<std::string>& values) {
    RecipientLists lists;
    if (values.size() == 1 && IsBareList(values.front())) {
        // Today's form goes on untouched, whatever the component makes of it.
        lists.addresses = values.front();
        // Here the split only fills the report list; the pieces are not checked for being
        // addresses.
        std::string_view rest = values.front();
        while (true) {
            std::size_t star = rest.find('*');
            std::string_view piece = TrimSpaces(rest.substr(0, star));
            if (!piece.empty()) lists.each.emplace_back(piece);
            if (star == std::string_view::npos) break;
            rest.remove_prefix(star + 1);
        }
        return lists;
    }
    std::vector<Entry> entries;
    for (const std::string& value : values) {
        // Both forms may be mixed among several values, so bare addresses become nameless entries
        // and keep their place in the order.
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
        auto parsed = ParseHeaderForm(value);
        if (parsed.index() == 1) return "--to " + value + ": " + std::get<1>(parsed);
        for (Entry& entry : std::get<0>(parsed)) {
            // The component splits its lists at "*", so neither part may hold one.
            if (entry.address.find('*') != std::string::npos ||
                (entry.name && entry.name->find('*') != std::string::npos)) {
                return "--to " + value + ": a * cannot be part of an address or a name";
            }
            entries.push_back(std::move(entry));
        }
    }
    bool named = false;
    std::string names;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) {
            lists.addresses.push_back('*');
            names.push_back('*');
        }
        lists.addresses += entries[i].address;
        lists.each.push_back(entries[i].address);
        // "-" is the component's "no name": the address stands in for it.
        names += entries[i].name ? *entries[i].name : std::string("-");
        named = named || entries[i].name.has_value();
    }
    // If no entry had a name, the list would be nothing but "-" marks, so it is left unset.
    if (named) lists.names = std::move(names);
    return lists;
}

}  // namespace tarvex::host
