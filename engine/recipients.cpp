#include "engine/recipients.h"

namespace tarvex::engine {
namespace {

// Gives at least one piece, and empty ones too: "a**b" gives "a", "" and "b". The pieces are
// views, so the text behind value must outlive them.
std::vector<std::string_view> SplitAtStars(std::string_view value) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t star = value.find('*', start);
        if (star == std::string_view::npos) {
            pieces.push_back(value.substr(start));
            return pieces;
        }
        pieces.push_back(value.substr(start, star - start));
        start = star + 1;
    }
}

}  // namespace

std::string WithoutLineBreaks(std::string_view value) {
    std::string result;
    result.reserve(value.size());
    for (char c : value) {
        if (c != '\r' && c != '\n' && c != '\0') result.push_back(c);
    }
    return result;
}

std::string Cleaned(std::string_view value) {
    // Trimming comes second so that spaces next to a removed line break go too.
    return std::string(TrimSpaces(WithoutLineBreaks(value)));
}

void RecipientList::SetAddresses(std::string_view value) {
    std::string flat = WithoutLineBreaks(value);
    std::vector<std::string> selected;
    for (std::string_view piece : SplitAtStars(flat)) {
        piece = TrimSpaces(piece);
        if (piece.find('@') != std::string_view::npos) selected.emplace_back(piece);
    }
    if (selected.empty()) selected.emplace_back(kNoRecipient);
    m_addrs = std::move(selected);
    m_addrs_text = std::move(flat);
}

void RecipientList::SetNames(std::string_view value) {
    std::string flat = WithoutLineBreaks(value);
    m_names_text = flat;
    if (flat.find('*') == std::string::npos) {
        std::string_view trimmed = TrimSpaces(flat);
        m_names = {trimmed.empty() ? std::string(kNoName) : std::string(trimmed)};
        return;
    }
    std::vector<std::string_view> pieces = SplitAtStars(flat);
    std::vector<std::string> selected;
    for (std::string_view piece : pieces) {
        piece = TrimSpaces(piece);
        if (!piece.empty()) selected.emplace_back(piece);
    }
    if (selected.empty()) selected.resize(pieces.size());
    m_names = std::move(selected);
}

void AppendRecipients(std::vector<Recipient>& every, const RecipientList& list,
                      RecipientKind kind) {
    if (list.IsEmpty()) return;
    const std::vector<std::string>& names = list.Names();
    for (std::size_t i = 0; i < list.Addresses().size(); ++i) {
        every.push_back(
            Recipient{kind, list.Addresses()[i], i < names.size() ? names[i] : std::string()});
    }
}

void RecipientList::Reconcile() {
    // Surplus names are dropped for good: a later, longer address list does not bring them back.
    m_names.resize(m_addrs.size());
    // Names added by the resize are empty, so they become "-" here as well.
    for (std::string& name : m_names) {
        if (TrimSpaces(name).empty()) name = kNoName;
    }
}

}  // namespace tarvex::engine
