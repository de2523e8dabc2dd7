#include "content/user_headers.h"

#include "content/header_text.h"
#include "content/text_match.h"

namespace tarvex::content {
namespace {

// What the message writes itself; Content-* goes by its prefix.
constexpr std::string_view kOwnHeaders[] = {"From",    "To",   "Cc",         "Bcc",
                                            "Subject", "Date", "Message-ID", "MIME-Version"};
constexpr std::string_view kContentPrefix = "Content-";

// A longer name leaves its value no room on a line of 78 characters.
constexpr std::size_t kMaxFieldName = 76;

bool IsFieldName(std::string_view name) {
    if (name.empty() || name.size() > kMaxFieldName) return false;
    for (char c : name) {
        if (c <= ' ' || c > '~' || c == ':') return false;
    }
    return true;
}

std::string WithoutLineBreaks(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
        if (c != '\r' && c != '\n' && c != '\0') clean.push_back(c);
    }
    return clean;
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string HeaderLineError::Description() const {
    std::string why;
    switch (refusal) {
        case HeaderRefusal::NoColon:
            why = "is not a header line (Name: value)";
            break;
        case HeaderRefusal::BadName:
            why =
                "does not begin with a header name (up to 76 characters of printable ASCII "
                "without spaces or \":\")";
            break;
        case HeaderRefusal::OwnedByMailer:
            why = "names a header the message writes itself";
            break;
    }
    return "Header line " + std::to_string(line) + " \"" + text + "\" " + why + ".";
}

bool IsOwnHeader(std::string_view name) {
    for (std::string_view own : kOwnHeaders) {
        if (EqualsCaseless(name, own)) return true;
    }
    return name.size() >= kContentPrefix.size() &&
           EqualsCaseless(name.substr(0, kContentPrefix.size()), kContentPrefix);
}

Expected<std::vector<UserHeader>, HeaderLineError> ParseUserHeaders(std::string_view text) {
    std::vector<UserHeader> headers;
    std::size_t number = 0;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        std::string clean = WithoutLineBreaks(line);
        if (TrimBlanks(clean).empty()) continue;
        // A line that begins with a blank continues the header before it, as a fold does.
        if ((clean.front() == ' ' || clean.front() == '\t') && !headers.empty()) {
            std::string& value = headers.back().value;
            value.append(value.empty() ? "" : " ").append(TrimBlanks(clean));
            continue;
        }
        std::size_t colon = clean.find(':');
        auto refuse = [&](HeaderRefusal refusal) {
            return Unexpected(HeaderLineError{refusal, number, clean});
        };
        if (colon == std::string::npos) return refuse(HeaderRefusal::NoColon);
        std::string_view name = std::string_view(clean).substr(0, colon);
        if (!IsFieldName(name)) return refuse(HeaderRefusal::BadName);
        if (IsOwnHeader(name)) return refuse(HeaderRefusal::OwnedByMailer);
        headers.push_back(UserHeader{
            std::string(name), std::string(TrimBlanks(std::string_view(clean).substr(colon + 1)))});
    }
    return headers;
}

std::string UserHeaderLine(const UserHeader& header, const MessageOptions& options) {
    const std::size_t column = header.name.size() + 2;
    std::string value = IsAscii(header.value) ? FoldedText(header.value, column, options.charset)
                                              : EncodedWords(header.value, column, options.charset);
    return header.name + ": " + value;
}

}  // namespace tarvex::content
