#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "content/text_match.h"

namespace tarvex::engine {

// The "*"-separated recipient lists of ToEmail and ToName. Addresses and names are compacted
// independently and pair by position.
class RecipientList {
  public:
    // "null" stands for "no valid recipient"; "-" for a missing display name.
    static constexpr std::string_view kNoRecipient = "null";
    static constexpr std::string_view kNoName = "-";

    void SetAddresses(std::string_view value);  // ToEmail1
    void SetNames(std::string_view value);      // ToName1
    // The per-send reconciliation: names fitted to the addresses, empty ones made "-".
    void Reconcile();

    const std::vector<std::string>& Addresses() const { return m_addrs; }
    const std::vector<std::string>& Names() const { return m_names; }
    int LastIndex() const { return static_cast<int>(m_addrs.size()) - 1; }
    bool IsEmpty() const { return m_addrs.front() == kNoRecipient; }
    // The texts as they were set, without line breaks: what a script reads back.
    const std::string& AddressesAsSet() const { return m_addrs_text; }
    const std::string& NamesAsSet() const { return m_names_text; }

  private:
    std::vector<std::string> m_addrs{std::string(kNoRecipient)};
    std::vector<std::string> m_names{std::string()};
    std::string m_addrs_text;
    std::string m_names_text;
};

// Which list a recipient of a send comes from: To and Cc are named in their headers, Bcc only
// in the envelope.
enum class RecipientKind { To, Cc, Bcc };

struct Recipient {
    RecipientKind kind;
    std::string address;  // as the script gave it
    std::string name;     // "" or RecipientList::kNoName where it has none
};

// The recipients of a list, in its order, added to every: none while it holds none.
void AppendRecipients(std::vector<Recipient>& every, const RecipientList& list, RecipientKind kind);

// Every CR, LF and NUL removed: none of them may reach a command or a header.
std::string WithoutLineBreaks(std::string_view value);
using content::TrimSpaces;
// Line breaks removed, then trimmed: what a header or command value is stored as.
std::string Cleaned(std::string_view value);

}  // namespace tarvex::engine
