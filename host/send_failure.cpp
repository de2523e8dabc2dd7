#include "host/send_failure.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "host/exit_status.h"

namespace tarvex::host {
namespace {

using outcome::Kind;
using outcome::Stage;

// "Connection refused" as a sentence goes on: "connection refused".
std::string SystemWords(int number) {
    std::string words = std::strerror(number);
    if (!words.empty() && std::isupper(static_cast<unsigned char>(words[0])) != 0 &&
        (words.size() < 2 || std::islower(static_cast<unsigned char>(words[1])) != 0)) {
        words[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(words[0])));
    }
    return words;
}

std::string Where(const FailedSend& failed) {
    std::string where = failed.host;
    if (!failed.address.empty() && failed.address != failed.host) {
        where += " (" + failed.address + ")";
    }
    return where + " port " + std::to_string(failed.port);
}

// Each line of the reply, its line end dropped.
std::vector<std::string> ReplyLines(std::string_view reply) {
    std::vector<std::string> lines;
    while (!reply.empty()) {
        std::size_t end = reply.find('\n');
        std::string_view line = reply.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) lines.emplace_back("the server replied: " + std::string(line));
        if (end == std::string_view::npos) break;
        reply.remove_prefix(end + 1);
    }
    return lines;
}

int ReplyStatus(int code, Stage stage) {
    if (code == 421) return kExitUnavailable;
    if (code >= 400 && code < 500) return kExitTemporary;
    if (code == 530 || code == 534 || code == 535 || code == 538 || stage == Stage::Logon) {
        return kExitNoPermission;
    }
    if (stage == Stage::Recipient) return kExitNoRecipient;
    if (stage == Stage::Data || stage == Stage::Message) return kExitDataRefused;
    return kExitUnavailable;
}

// What each kind of outcome means on the command line: the status, and a fixed cause line
// where one helps (the causes made from the outcome's values follow in Diagnose).
struct KindRow {
    Kind kind;
    int status;
    std::string_view cause;
};

constexpr KindRow kKinds[] = {
    {Kind::Success, kExitSuccess, ""},
    {Kind::NotStarted, kExitUnavailable, ""},
    {Kind::Offline, kExitUnavailable,
     "no network interface other than loopback is up (tarvex probe shows it)"},
    {Kind::ViaProxy, kExitUnavailable, ""},
    {Kind::NoServer, kExitUsage, ""},
    {Kind::NoSender, kExitUsage, ""},
    {Kind::InvalidSender, kExitUsage, ""},
    {Kind::NoRecipient, kExitUsage, ""},
    {Kind::NoBody, kExitUsage, ""},
    {Kind::Unresolved, kExitNoHost, ""},
    {Kind::SocketFailed, kExitTemporary, ""},
    {Kind::ConnectFailed, kExitUnavailable, ""},
    {Kind::RegistrationFailed, kExitUnavailable, ""},
    {Kind::SendFailed, kExitTemporary, ""},
    {Kind::ReceiveFailed, kExitTemporary, ""},
    {Kind::ClosedByServer, kExitTemporary, ""},
    {Kind::PasswordRequired, kExitNoPermission,
     "the server asks for a logon: give --user NAME with --password-env VAR or --password-file "
     "FILE (or an account's password-file or password-command); on a terminal, --user alone "
     "asks for the password"},
    {Kind::TokenNotOffered, kExitNoPermission, ""},
    {Kind::RefusedCode, kExitUnavailable, ""},
    {Kind::RefusedReply, kExitUnavailable, ""},
    {Kind::Replaced, kExitUnavailable, ""},
    {Kind::TimedOut, kExitTemporary, ""},
    {Kind::MalformedReply, kExitUnavailable, ""},
    {Kind::NoStartTls, kExitUnavailable,
     "--tls starttls sends nothing without it; --tls auto would go on in plain text, with the "
     "password in the clear"},
    {Kind::DataAfterStartTls, kExitUnavailable, ""},
    {Kind::TlsFailed, kExitUnavailable, ""},
    // Who the server is could not be told: a matter of setting up trust, not of retrying.
    {Kind::Unverified, kExitConfig,
     "trust its authority with --trust-file FILE, or accept it unchecked with --no-verify"},
    {Kind::UnverifiedSignIn, kExitConfig,
     "trust its authority with --trust-file FILE, or accept it unchecked with --no-verify"},
    {Kind::UnsendableAddress, kExitUnavailable, ""},
    {Kind::PlainSignIn, kExitNoPermission,
     "use --tls starttls, or port 465 for TLS from the first byte; --allow-plain-auth sends it "
     "in the clear to a server you trust"},
    {Kind::SaslFailed, kExitNoPermission, ""},
    {Kind::NoMechanismOffered, kExitNoPermission,
     "--auth auto uses whichever of SCRAM-SHA-256, SCRAM-SHA-1, PLAIN, LOGIN and CRAM-MD5 the "
     "server offers; tarvex send --verbose shows its AUTH line"},
};

// The same for each kind of TLS failure.
struct TlsRow {
    platform::TlsFailureKind kind;
    int status;
    std::string_view cause;
};

constexpr TlsRow kTlsKinds[] = {
    {platform::TlsFailureKind::TrustFileUnreadable, kExitConfig, ""},
    {platform::TlsFailureKind::TrustFileEmpty, kExitConfig, ""},
    {platform::TlsFailureKind::PlainText, kExitConfig,
     "this port expects STARTTLS or no TLS: use --tls auto or --tls starttls, or port 465 for "
     "TLS from the first byte"},
    {platform::TlsFailureKind::Handshake, kExitUnavailable, ""},
    {platform::TlsFailureKind::ClosedInHandshake, kExitUnavailable, ""},
    {platform::TlsFailureKind::Setup, kExitUnavailable, ""},
    {platform::TlsFailureKind::Transfer, kExitTemporary, ""},
};

const KindRow& RowOf(Kind kind) {
    for (const KindRow& row : kKinds) {
        if (row.kind == kind) return row;
    }
    return kKinds[0];  // not reached: every kind has its row
}

const TlsRow* TlsRowOf(platform::TlsFailureKind kind) {
    for (const TlsRow& row : kTlsKinds) {
        if (row.kind == kind) return &row;
    }
    return nullptr;
}

}  // namespace

Diagnosis Diagnose(const FailedSend& failed, const EnvironmentLookup& environment) {
    const outcome::SendOutcome& outcome = failed.outcome;
    if (outcome.IsRefusal()) {
        Diagnosis diagnosis{ReplyStatus(outcome.code, outcome.stage), {}};
        // A bare code says nothing of why; the server's own words do.
        if (outcome.kind == Kind::RefusedCode) diagnosis.causes = ReplyLines(failed.last_reply);
        return diagnosis;
    }
    if (outcome.kind == Kind::TlsFailed) {
        const TlsRow* row = TlsRowOf(outcome.tls.kind);
        Diagnosis diagnosis{row ? row->status : kExitUnavailable, {}};
        if (row && !row->cause.empty()) diagnosis.causes.emplace_back(row->cause);
        return diagnosis;
    }
    const KindRow& row = RowOf(outcome.kind);
    Diagnosis diagnosis{row.status, {}};
    if (!row.cause.empty()) diagnosis.causes.emplace_back(row.cause);
    switch (outcome.kind) {
        case Kind::ConnectFailed: {
            if (outcome.error_number == ETIMEDOUT) diagnosis.status = kExitTemporary;
            diagnosis.causes.push_back("could not connect to " + Where(failed) + ": " +
                                       SystemWords(outcome.error_number));
            break;
        }
        case Kind::SocketFailed:
        case Kind::SendFailed:
        case Kind::ReceiveFailed:
            // Sending or receiving failed on a connection that was up: worth another try.
            diagnosis.causes.push_back("the connection to " + Where(failed) +
                                       " failed: " + SystemWords(outcome.error_number));
            break;
        case Kind::Unresolved:
            diagnosis.causes.push_back("no address is known for the name " + failed.host);
            break;
        case Kind::ViaProxy:
            for (const char* name : {"all_proxy", "ALL_PROXY"}) {
                if (environment(name) != nullptr) {
                    diagnosis.causes.push_back(
                        std::string("the environment variable ") + name +
                        " is set, and the component does not send through a proxy; unset it "
                        "to send directly");
                }
            }
            break;
        case Kind::TimedOut:
            if (outcome.wait == outcome::Wait::Connect) {
                diagnosis.causes.push_back("could not connect to " + Where(failed) + ": no answer");
            }
            break;
        default:
            break;
    }
    return diagnosis;
}

}  // namespace tarvex::host
