#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvex::host {

// The component's two "*"-separated lists, made from the --to values.
struct RecipientLists {
    std::string addresses;               // for ToEmail
    std::optional<std::string> names;    // for ToName; nothing when no value gave a name
    std::vector<std::string> each;       // the addresses one by one, for reports
    std::vector<std::string> each_name;  // their names, "" where none was given
};

// Each value is either the component's own form, "*"-separated addresses, which is passed on
// as it is, or addresses as a mail header writes them: `Bob <b@example.org>`,
// `"Smith, John" <j@example.org>`, comma-separated. The error says which value of which
// option is wrong.
std::variant<RecipientLists, std::string> SplitRecipients(const std::vector<std::string>& values,
                                                          std::string_view option = "--to");

// What keeps an address from being a Mailbox as RFC 5321 writes one (a dot-string or quoted
// local part, an "@", then a host name or an address literal), or nothing when it is one.
// With utf8 (the message goes in UTF-8 mode) the local part and the domain's labels may also
// hold non-ASCII UTF-8, as SMTPUTF8 (RFC 6531) and international domains allow.
std::optional<std::string> MailboxProblem(std::string_view address, bool utf8);

}  // namespace tarvex::host
