#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "content/message_options.h"
#include "platform/expected.h"

// Header lines a user adds to a message (List-Unsubscribe, In-Reply-To, X-Priority).

namespace tarvex::content {

struct UserHeader {
    std::string name;   // as given, a field name
    std::string value;  // blanks around it trimmed; CR, LF and NUL taken out
};

// Why a line cannot be a header of the user's own.
enum class HeaderRefusal {
    NoColon,       // "Name: value" has no ":"
    BadName,       // empty, over 76 characters, or not printable ASCII without ":" and space
                   // (RFC 5322 3.6.8)
    OwnedByMailer  // a header the message writes itself (From, To, Subject, Content-*, ...)
};

struct HeaderLineError {
    HeaderRefusal refusal;
    std::size_t line = 0;  // from 1, among the lines as given
    std::string text;      // the line, CR, LF and NUL taken out
    // What a user is told: the line by number and text, and why it is refused.
    std::string Description() const;
};

// The lines of text, CR LF-separated (a bare LF also ends a line); empty lines are passed
// over, and a line that begins with a blank continues the one before. The first line that
// cannot be a header of the user's own refuses them all.
Expected<std::vector<UserHeader>, HeaderLineError> ParseUserHeaders(std::string_view text);

// Whether the message writes a header of this name itself, in any letter case.
bool IsOwnHeader(std::string_view name);

// "Name: value" without a line end, the value written as a subject is: a non-ASCII one as
// encoded-words in the message's charset, a long one folded, so that no line passes 998.
std::string UserHeaderLine(const UserHeader& header, const MessageOptions& options);

}  // namespace tarvex::content
