#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sockets.h"

namespace tarvex::engine {

// The parameters MAIL FROM carries after the address: BODY=8BITMIME (RFC 6152) for a message
// with an 8bit part, SMTPUTF8 (RFC 6531) for an envelope or header with UTF-8 addresses.
struct MailParameters {
    bool eight_bit_mime = false;
    bool smtp_utf8 = false;
    // SIZE= (RFC 1870) where the server offers it: at least the octets the message takes.
    std::optional<std::uint64_t> size = {};
    // Where the server offers DSN (RFC 3461): RET=FULL or HDRS ("" for none) and ENVID=,
    // already xtext.
    std::string ret = {};
    std::string envid = {};
};

// What RCPT TO carries after the address where the server offers DSN: NOTIFY= ("" for none)
// and ORCPT=, the original recipient with its address type (OriginalRecipient).
struct RcptParameters {
    std::string notify = {};
    std::string orcpt = {};
};

// Text as RFC 3461 4 writes it in a parameter: "+", "=", controls, blanks and bytes above 126
// become "+" and two upper-case hex digits.
std::string Xtext(std::string_view text);

// ORCPT='s value for an address: "rfc822;" and the address as xtext; for one beyond ASCII,
// which goes only where SMTPUTF8 is used, "utf-8;" and the address as RFC 6533 writes it there
// (utf-8-addr-unitext): its UTF-8 as it is, "+", "=", "\", blanks and controls as "\x{HEX}".
// An rfc822 ORCPT must be an ASCII address, which a server checks.
std::string OriginalRecipient(std::string_view address);

// One client command as text: what it carries, and whether that is a credential the traffic
// report must hide. Its wire line is the text with CR LF.
class Command {
  public:
    static Command Ehlo(std::string_view domain) { return Command("EHLO " + std::string(domain)); }
    static Command AuthLogin() { return Command("AUTH LOGIN"); }
    static Command AuthPlain() { return Command("AUTH PLAIN"); }
    static Command StartTls() { return Command("STARTTLS"); }
    // AUTH for a mechanism whose first word comes from the server's challenge.
    static Command Auth(std::string_view mechanism) {
        return Command("AUTH " + std::string(mechanism));
    }
    // Ends a sign-in exchange the client cannot go on with (RFC 4954 4).
    static Command CancelAuth() { return Command("*"); }
    // One AUTH command that signs in with a token: the mechanism shows, the initial response
    // (Base64) is the credential.
    static Command AuthWithToken(std::string_view mechanism, std::string_view base64) {
        Command command("AUTH " + std::string(mechanism) + " ", true);
        command.m_secret = base64;
        return command;
    }
    // The empty line that answers a challenge the client will not meet (RFC 4954 4).
    static Command EmptyLine() { return Command(""); }
    // The user-name or password answer to an AUTH LOGIN challenge, the PLAIN token, or the
    // response to a challenge of a SASL mechanism.
    static Command Credential(std::string_view base64) {
        Command command("", true);
        command.m_secret = base64;
        return command;
    }
    static Command MailFrom(std::string_view address, MailParameters parameters = {}) {
        std::string text = "MAIL FROM: <" + std::string(address) + ">";
        if (parameters.eight_bit_mime) text += " BODY=8BITMIME";
        if (parameters.smtp_utf8) text += " SMTPUTF8";
        if (parameters.size) text += " SIZE=" + std::to_string(*parameters.size);
        if (!parameters.ret.empty()) text += " RET=" + parameters.ret;
        if (!parameters.envid.empty()) text += " ENVID=" + parameters.envid;
        return Command(std::move(text));
    }
    static Command RcptTo(std::string_view address, const RcptParameters& parameters = {}) {
        std::string text = "RCPT TO: <" + std::string(address) + ">";
        if (!parameters.notify.empty()) text += " NOTIFY=" + parameters.notify;
        if (!parameters.orcpt.empty()) text += " ORCPT=" + parameters.orcpt;
        return Command(std::move(text));
    }
    static Command Data() { return Command("DATA"); }
    // One chunk of the message (RFC 3030): its size, and LAST on the final one.
    static Command Bdat(std::uint64_t size, bool last) {
        return Command("BDAT " + std::to_string(size) + (last ? " LAST" : ""));
    }
    static Command Quit() { return Command("QUIT"); }
    static Command Reset() { return Command("RSET"); }

    bool IsCredential() const { return m_credential; }
    std::string Line() const { return m_text + m_secret + "\r\n"; }
    // A credential command's text in two: what the traffic report may show, and the secret.
    const std::string& Shown() const { return m_text; }
    const std::string& Secret() const { return m_secret; }

  private:
    explicit Command(std::string text, bool credential = false)
        : m_text(std::move(text)), m_credential(credential) {}

    std::string m_text;
    std::string m_secret;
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
    bool xoauth2 = false;
    bool oauthbearer = false;
    bool plain = false;
    bool cram_md5 = false;
    bool scram_sha_1 = false;
    bool scram_sha_1_plus = false;
    bool scram_sha_256 = false;
    bool scram_sha_256_plus = false;
};

// The other service extensions of an EHLO reply the dialogue uses.
struct ExtensionOffer {
    bool smtp_utf8 = false;       // SMTPUTF8
    bool eight_bit_mime = false;  // 8BITMIME
};

// The extensions that shape a transaction beyond its addresses and body type.
struct TransactionOffer {
    bool dsn = false;       // DSN (RFC 3461)
    bool chunking = false;  // CHUNKING (RFC 3030)
    // SIZE (RFC 1870): offered at all, and its limit in octets (0: none declared).
    bool size = false;
    std::uint64_t size_limit = 0;
};

// What an EHLO reply offers, read once when it comes; every later decision asks this value.
struct ServerOffer {
    bool starttls = false;    // STARTTLS (RFC 3207)
    bool pipelining = false;  // PIPELINING (RFC 2920)
    AuthOffer auth;
    ExtensionOffer extensions;
    TransactionOffer transaction = {};
};
ServerOffer ParseOffer(std::string_view ehlo_reply);

}  // namespace tarvex::engine
