#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sockets.h"

namespace tarvex::engine {

// One client command as text: what it carries, and whether that is a credential the traffic
// report must hide. Its wire line is the text with CR LF.
class Command {
  public:
    static Command Ehlo(std::string_view domain) { return Command("EHLO " + std::string(domain)); }
    static Command AuthLogin() { return Command("AUTH LOGIN"); }
    static Command AuthPlain() { return Command("AUTH PLAIN"); }
    // The user-name or password answer to an AUTH LOGIN challenge, or the PLAIN token.
    static Command Credential(std::string_view base64) {
        return Command(std::string(base64), true);
    }
    static Command MailFrom(std::string_view address) {
        return Command("MAIL FROM: <" + std::string(address) + ">");
    }
    static Command RcptTo(std::string_view address) {
        return Command("RCPT TO: <" + std::string(address) + ">");
    }
    static Command Data() { return Command("DATA"); }
    static Command Quit() { return Command("QUIT"); }

    bool IsCredential() const { return m_credential; }
    std::string Line() const { return m_text + "\r\n"; }

  private:
    explicit Command(std::string text, bool credential = false)
        : m_text(std::move(text)), m_credential(credential) {}

    std::string m_text;
    bool m_credential = false;
};

// The EHLO argument: the host name when it is fully qualified (a dot, and only letters,
// digits, hyphens and dots), otherwise the address literal of the local end (RFC 5321 4.1.3),
// such as "[127.0.0.1]" or "[IPv6:2001:db8::25]", and "[127.0.0.1]" when that is unknown.
std::string EhloDomain(std::string_view host_name,
                       const std::optional<platform::IpAddress>& local_address);

// What the AUTH keyword lines of an EHLO reply offer; its first line only names the server.
struct AuthOffer {
    bool offered = false;
    bool login = false;  // LOGIN is among the mechanisms of an AUTH line
};
AuthOffer FindAuthOffer(std::string_view ehlo_reply);

// Whether a keyword line of an EHLO reply offers PIPELINING (RFC 2920).
bool OffersPipelining(std::string_view ehlo_reply);

}  // namespace tarvex::engine
