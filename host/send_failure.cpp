/*
 * Turns the outcome of a send into what the command line reports: an exit status, a headline and
 * further cause lines. Diagnose sorts the outcome three ways: a refusal by the server is judged by
 * reply code and stage, a TLS failure by its own table, and the rest by the row for its kind, with
 * a switch afterwards that adjusts a few. Headlines in the tables are patterns, and Filled puts
 * the send's host, port, login, seconds and the like in their place. The tables are constant and
 * nothing is kept between calls.
 */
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
    // Only a capital followed by a lowercase letter, or standing alone, is lowered, so words that
    // open with an abbreviation keep their capitals. "No route to host" becomes "no route to
    // host", while a text starting with "RPC" stays as it is. The unsigned char casts are needed
    // because a negative char is undefined behaviour for the cctype functions.
    if (!words.empty() && std::isupper(static_cast<unsigned char>(words[0])) != 0 &&
        (words.size() < 2 || std::islower(static_cast<unsigned char>(words[1])) != 0)) {
        words[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(words[0])));
    }
    return words;
}

// The address is given only when it adds something to the host: a host mx with an empty address,
// or with mx again as its address, gives "mx port 25".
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
        // A two-line reply, 550-No and 550 Sorry, gives two entries, "the server replied: 550-No"
        // and "the server replied: 550 Sorry"; a blank line gives none.
        if (!line.empty()) lines.emplace_back("the server replied: " + std::string(line));
        if (end == std::string_view::npos) break;
        reply.remove_prefix(end + 1);
    }
    return lines;
}

// Order decides here. 421 must come before the 4xx test, which would otherwise take it as
// temporary; the 4xx test comes before the stage, so 450 for a recipient gives kExitTemporary and
// 550 there gives kExitNoRecipient. The four sign-in codes count at whatever stage they come, and
// another code at the sign-in, say 550, ends as kExitNoPermission too. What is left, such as 550
// at Stage::Sender, is kExitUnavailable.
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

// What each kind of outcome means on the command line: the status, the first line (with
// {where} for the server and its port, {host} for --server as given, {system} for the system's
// words for the error number) and a fixed cause line where one helps; the causes made from the
// outcome's values follow in Diagnose. Refusals, TLS failures and time-outs take their first
// lines from the tables after this one.
struct KindRow {
    Kind kind;
    int status;
    std::string_view headline;
    // Added to the causes as it stands: unlike headline it does not pass through Filled, so a
    // placeholder here would stay in the text.
    std::string_view cause;
};

// RowOf finds rows by kind, so their order is free except for the first, which it falls back on. A
// new Kind needs a row of its own here, or it would be reported with kExitSuccess and an empty
// headline. A status here can still change in Diagnose: ConnectFailed becomes kExitTemporary for
// ETIMEDOUT.
constexpr KindRow kKinds[] = {
    {Kind::Success, kExitSuccess, "", ""},
    {Kind::NotStarted, kExitUnavailable, "the system's network layer would not start", ""},
    {Kind::Offline, kExitUnavailable, "not sent: this machine is offline",
     "no network interface other than loopback is up (tarvex probe shows it)"},
    {Kind::ViaProxy, kExitUnavailable, "not sent: a proxy is set, and tarvex sends only directly",
     ""},
    {Kind::NoServer, kExitUsage, "--server is needed", ""},
    {Kind::NoSender, kExitUsage, "--from is needed", ""},
    {Kind::InvalidSender, kExitUsage, "--from is no address", ""},
    {Kind::NoRecipient, kExitUsage, "--to is needed", ""},
    {Kind::NoBody, kExitUsage, "the message has no text: give --body or --body-file", ""},
    {Kind::Unresolved, kExitNoHost, "--server {host}: no address is known for this name", ""},
    {Kind::SocketFailed, kExitTemporary, "could not open a connection to {where}: {system}", ""},
    {Kind::ConnectFailed, kExitUnavailable, "could not connect to {where}: {system}", ""},
    {Kind::RegistrationFailed, kExitUnavailable,
     "could not watch the connection to {where}: {system}", ""},
    {Kind::SendFailed, kExitTemporary, "the connection to {where} failed: {system}", ""},
    {Kind::ReceiveFailed, kExitTemporary, "the connection to {where} failed: {system}", ""},
    {Kind::ClosedByServer, kExitTemporary, "{where} closed the connection {stage}", ""},
    {Kind::PasswordRequired, kExitNoPermission,
     "{where} asks for a sign-in, and no password was given",
     "the server asks for a logon: give --user NAME with --password-env VAR or --password-file "
     "FILE (or an account's password-file or password-command); on a terminal, --user alone "
     "asks for the password"},
    {Kind::TokenNotOffered, kExitNoPermission,
     "{where} offers no sign-in with an access token (--token-env, --token-file)", ""},
    {Kind::RefusedCode, kExitUnavailable, "", ""},
    {Kind::RefusedReply, kExitUnavailable, "", ""},
    {Kind::Replaced, kExitUnavailable, "the send was replaced by another", ""},
    {Kind::TimedOut, kExitTemporary, "", ""},
    {Kind::MalformedReply, kExitUnavailable, "{where} sent something that is no SMTP reply {stage}",
     ""},
    {Kind::NoStartTls, kExitUnavailable,
     "{where} does not offer STARTTLS, which --tls starttls needs",
     "--tls starttls sends nothing without it; --tls auto would go on in plain text, with the "
     "password in the clear"},
    {Kind::DataAfterStartTls, kExitUnavailable,
     "{where} sent data behind its reply to STARTTLS; the send stopped before TLS", ""},
    {Kind::TlsFailed, kExitUnavailable, "", ""},
    // Who the server is could not be told: a matter of setting up trust, not of retrying.
    {Kind::Unverified, kExitConfig, "the certificate of {where} could not be verified",
     "trust its authority with --trust-file FILE, or accept it unchecked with --no-verify"},
    {Kind::UnverifiedSignIn, kExitConfig,
     "the certificate of {where} could not be verified, so the password or token was not sent",
     "trust its authority with --trust-file FILE, or accept it unchecked with --no-verify"},
    {Kind::UnsendableAddress, kExitUnavailable, "{where} cannot take an address as it is given",
     ""},
    // A message sent as it stands that SMTP cannot carry so: a fault of the message.
    {Kind::MessageLineTooLong, kExitDataRefused,
     "not sent: a line of the message is longer than SMTP carries (998 octets)", ""},
    {Kind::EightBitNotOffered, kExitDataRefused,
     "not sent: the message has 8-bit bytes and {where} does not take them (no 8BITMIME)", ""},
    {Kind::PlainSignIn, kExitNoPermission,
     "the password or token was not sent: the connection to {where} is not encrypted",
     "use --tls starttls, or port 465 for TLS from the first byte; --allow-plain-auth sends it "
     "in the clear to a server you trust"},
    {Kind::TlsForGreeting, kExitConfig,
     "{where} expects TLS from the first byte: use --tls implicit (port 465 usually does)", ""},
    {Kind::SaslFailed, kExitNoPermission, "the sign-in to {where} could not go on", ""},
    {Kind::NoMechanismOffered, kExitNoPermission,
     "{where} offers none of the sign-in mechanisms --auth names",
     "--auth auto uses whichever of SCRAM-SHA-256, SCRAM-SHA-1, PLAIN, LOGIN and CRAM-MD5 the "
     "server offers; tarvex send --verbose shows its AUTH line"},
    {Kind::MessageTooLarge, kExitDataError, "not sent: the message is larger than {where} takes",
     ""},
    // The server got a message cut off, which it drops; the file must be left alone to send it.
    {Kind::FileChanged, kExitNoInput, "not sent: an attached file changed while it was read",
     "send it again once nothing writes to the file"},
};

// What a refusal by the server means, by the part of the dialogue it answered.
struct StageRow {
    Stage stage;
    std::string_view refused;  // the first line of a refusal there
    std::string_view during;   // where a connection that ended there ended
};

// A refused text is a whole headline, while during is a phrase that completes another one: with
// Stage::Data, "closed the connection {stage}" becomes "closed the connection after DATA". The
// first row is also what StageRowOf returns for a stage not listed.
constexpr StageRow kStages[] = {
    {Stage::Greeting, "{where} refused the connection", "before its greeting"},
    {Stage::Hello, "{where} refused EHLO or STARTTLS", "during EHLO or STARTTLS"},
    {Stage::Logon, "{where} refused the sign-in as {login} ({source})", "during the sign-in"},
    {Stage::Sender, "{where} refused the sender {sender} (--from)", "after MAIL FROM"},
    {Stage::Recipient, "{where} refused the recipient {recipient} (--to)", "after RCPT TO"},
    {Stage::Data, "{where} refused to take the message (DATA)", "after DATA"},
    {Stage::Message, "{where} refused the message after it was sent", "during the message"},
    {Stage::Quit, "{where} refused QUIT", "after the message"},
};

// Replies whose code alone says what happened, wherever they came.
struct CodeRow {
    int code;
    std::string_view headline;
};

// These win over the stage's own refusal line in Diagnose, except at the sign-in. A 530 after RCPT
// TO reads "wants a sign-in before it takes the message" rather than "refused the recipient". They
// set only the headline; the status still comes from ReplyStatus.
constexpr CodeRow kCodes[] = {
    {421, "{where} is closing the connection (421): try again later"},
    {530, "{where} wants a sign-in before it takes the message"},
};

// The first line of a time-out, by what the send waited for.
struct WaitRow {
    outcome::Wait wait;
    std::string_view headline;
};

constexpr WaitRow kWaits[] = {
    {outcome::Wait::Connect, "could not connect to {where}: no answer within {seconds} seconds"},
    {outcome::Wait::Greeting, "no greeting from {where} within {seconds} seconds"},
    {outcome::Wait::Ehlo, "no reply to EHLO from {where} within {seconds} seconds"},
    {outcome::Wait::StartTls, "no reply to STARTTLS from {where} within {seconds} seconds"},
    {outcome::Wait::Handshake, "no TLS handshake with {where} within {seconds} seconds"},
    {outcome::Wait::Auth, "no reply to the sign-in from {where} within {seconds} seconds"},
    {outcome::Wait::MailFrom, "no reply to MAIL FROM from {where} within {seconds} seconds"},
    {outcome::Wait::RcptTo, "no reply to RCPT TO from {where} within {seconds} seconds"},
    {outcome::Wait::Data, "no reply to DATA from {where} within {seconds} seconds"},
    {outcome::Wait::EndOfData,
     "no reply to the end of the message from {where} within {seconds} seconds"},
    {outcome::Wait::Quit, "no reply to QUIT from {where} within {seconds} seconds"},
    {outcome::Wait::Acceptance, "{where} took no data for {seconds} seconds"},
    {outcome::Wait::Chunk, "no reply to BDAT from {where} within {seconds} seconds"},
};

// The same for each kind of TLS failure.
struct TlsRow {
    platform::TlsFailureKind kind;
    int status;
    std::string_view headline;
    std::string_view cause;
};

// Trouble with the trust file and a plain-text answer give kExitConfig, a failed transfer gives
// kExitTemporary, and the rest give kExitUnavailable.
constexpr TlsRow kTlsKinds[] = {
    {platform::TlsFailureKind::TrustFileUnreadable, kExitConfig,
     "--trust-file cannot be used: it cannot be read", ""},
    {platform::TlsFailureKind::TrustFileEmpty, kExitConfig,
     "--trust-file cannot be used: it holds no certificate", ""},
    {platform::TlsFailureKind::PlainText, kExitConfig,
     "{where} answered a TLS handshake in plain text: it does not expect TLS from the first byte",
     "this port expects STARTTLS or no TLS: use --tls auto or --tls starttls, or port 465 for "
     "TLS from the first byte"},
    {platform::TlsFailureKind::Handshake, kExitUnavailable, "the TLS handshake with {where} failed",
     ""},
    {platform::TlsFailureKind::ClosedInHandshake, kExitUnavailable,
     "{where} closed the connection during the TLS handshake", ""},
    {platform::TlsFailureKind::Setup, kExitUnavailable, "TLS could not be set up", ""},
    {platform::TlsFailureKind::Transfer, kExitTemporary, "the TLS connection to {where} failed",
     ""},
};

const KindRow& RowOf(Kind kind) {
    for (const KindRow& row : kKinds) {
        if (row.kind == kind) return row;
    }
    return kKinds[0];  // not reached: every kind has its row
}

// Returns null for a kind with no row, unlike RowOf and StageRowOf, which fall back on their first
// row, so the caller has to test it.
const TlsRow* TlsRowOf(platform::TlsFailureKind kind) {
    for (const TlsRow& row : kTlsKinds) {
        if (row.kind == kind) return &row;
    }
    return nullptr;
}

}  // namespace

namespace {

const StageRow& StageRowOf(Stage stage) {
    for (const StageRow& row : kStages) {
        if (row.stage == stage) return row;
    }
    return kStages[0];
}

// Gives an empty view for a wait not listed, which leaves the headline of that time-out empty.
std::string_view WaitHeadline(outcome::Wait wait) {
    for (const WaitRow& row : kWaits) {
        if (row.wait == wait) return row.headline;
    }
    return {};
}

// A first line with its placeholders filled from the send.
std::string Filled(std::string_view pattern, const FailedSend& failed) {
    const outcome::SendOutcome& outcome = failed.outcome;
    // Works through the pattern from the left, one placeholder a round, and appends to a separate
    // text. Values put in are not searched again, so a brace in a login or an address stays as it
    // is. For "no greeting from {where} within {seconds} seconds" with host mx, port 25 and 30
    // seconds, the rounds add "no greeting from mx port 25", then " within 30", then " seconds".
    std::string text;
    while (!pattern.empty()) {
        std::size_t open = pattern.find('{');
        std::size_t close = open == std::string_view::npos ? open : pattern.find('}', open);
        // Covers both a pattern with no more placeholders and an opening brace that is not closed;
        // either way the rest is copied unchanged.
        if (close == std::string_view::npos) {
            text += pattern;
            break;
        }
        text += pattern.substr(0, open);
        std::string_view name = pattern.substr(open + 1, close - open - 1);
        pattern.remove_prefix(close + 1);
        // A name that matches none of these adds nothing, so a misspelt placeholder vanishes from
        // the headline without an error.
        if (name == "where") {
            text += Where(failed);
        } else if (name == "host") {
            text += failed.host;
        } else if (name == "system") {
            text += SystemWords(outcome.error_number);
        } else if (name == "stage") {
            text += StageRowOf(outcome.stage).during;
        } else if (name == "seconds") {
            text += std::to_string(outcome.seconds);
        } else if (name == "login") {
            text += "`" + outcome.facts.login + "`";
        } else if (name == "source") {
            text +=
                failed.login_source.empty() ? std::string("the login name") : failed.login_source;
        } else if (name == "sender") {
            // Without a sender, "the sender {sender} (--from)" still reads as a sentence: "the
            // sender address (--from)". The recipient is treated the same way.
            text += failed.sender.empty() ? std::string("address") : "`" + failed.sender + "`";
        } else if (name == "recipient") {
            text +=
                failed.recipient.empty() ? std::string("address") : "`" + failed.recipient + "`";
        }
    }
    return text;
}

}  // namespace

// Refusals and TLS failures are settled first and return, so whatever reaches the lookup in kKinds
// is neither. The environment is consulted only for Kind::ViaProxy.
Diagnosis Diagnose(const FailedSend& failed, const EnvironmentLookup& environment) {
    const outcome::SendOutcome& outcome = failed.outcome;
    if (outcome.IsRefusal()) {
        Diagnosis diagnosis{ReplyStatus(outcome.code, outcome.stage), {}};
        const StageRow& stage = StageRowOf(outcome.stage);
        const CodeRow* code = nullptr;
        for (const CodeRow& row : kCodes) {
            // At the sign-in the code lines give way to the stage's, since a 530 there answers the
            // sign-in itself and "wants a sign-in" would mislead.
            if (row.code == outcome.code && outcome.stage != Stage::Logon) code = &row;
        }
        // A refusal at the sign-in names the login only when one was sent.
        if (code != nullptr) {
            diagnosis.headline = Filled(code->headline, failed);
        } else if (outcome.stage == Stage::Logon && outcome.facts.login.empty()) {
            diagnosis.headline = Filled("{where} refused the sign-in", failed);
        } else {
            diagnosis.headline = Filled(stage.refused, failed);
        }
        // A bare code says nothing of why; the server's own words do.
        if (outcome.kind == Kind::RefusedCode) diagnosis.causes = ReplyLines(failed.last_reply);
        // Has to follow the assignment above, which replaces the whole list. For a RefusedCode
        // with 535 the server's lines come first and this advice last; another code at the
        // sign-in, such as 530, gets no such advice.
        if (outcome.stage == Stage::Logon && (outcome.code == 535 || outcome.code == 534)) {
            diagnosis.causes.emplace_back(
                "check the login name (--user) and the password (--password-env, "
                "--password-file, or the account's password-file or password-command)");
        }
        return diagnosis;
    }
    if (outcome.kind == Kind::TlsFailed) {
        const TlsRow* row = TlsRowOf(outcome.tls.kind);
        // A kind missing from kTlsKinds still gets kExitUnavailable, with no headline or causes
        // set.
        Diagnosis diagnosis{row ? row->status : kExitUnavailable, {}};
        if (row) diagnosis.headline = Filled(row->headline, failed);
        if (row && !row->cause.empty()) diagnosis.causes.emplace_back(row->cause);
        return diagnosis;
    }
    const KindRow& row = RowOf(outcome.kind);
    Diagnosis diagnosis{row.status, {}, Filled(row.headline, failed)};
    if (!row.cause.empty()) diagnosis.causes.emplace_back(row.cause);
    switch (outcome.kind) {
        case Kind::ConnectFailed:
            // A connection attempt that timed out in the system may work later, so this overrides
            // the row's kExitUnavailable; a refused connection keeps that status and gains a hint
            // instead.
            if (outcome.error_number == ETIMEDOUT) diagnosis.status = kExitTemporary;
            if (outcome.error_number == ECONNREFUSED) {
                diagnosis.causes.emplace_back(
                    "nothing listens there: check --server and --port (25, 587 for submission, "
                    "465 for TLS from the first byte)");
            }
            break;
        case Kind::Unverified:
        case Kind::UnverifiedSignIn:
            if (outcome.name_mismatch) {
                diagnosis.headline += ": it is not for " + outcome.server;
                // Replaces the row's advice rather than adding to it: trusting the authority does
                // not help when the certificate names another host.
                diagnosis.causes = {
                    "give --server a name the certificate carries, or accept it unchecked with "
                    "--no-verify"};
            } else if (!outcome.reply.empty()) {
                diagnosis.headline += " (" + outcome.reply + ")";
            }
            break;
        case Kind::ViaProxy:
            // Both spellings are looked up, and each one that is set gets its own line. Only null
            // counts as unset, so a variable found with an empty value is reported too.
            for (const char* name : {"all_proxy", "ALL_PROXY"}) {
                if (environment(name) != nullptr) {
                    diagnosis.causes.push_back(
                        std::string("the environment variable ") + name +
                        " is set, and the component does not send through a proxy; unset it "
                        "to send directly, or name the server in no_proxy");
                }
            }
            break;
        case Kind::TimedOut:
            // The row for TimedOut has an empty headline, so it is made here from what the send
            // waited for. Wait::Ehlo with 60 seconds gives "no reply to EHLO from mx port 25
            // within 60 seconds".
            diagnosis.headline = Filled(WaitHeadline(outcome.wait), failed);
            // A port that expects TLS from the first byte waits for the client's handshake
            // while the client waits for the greeting: neither ever speaks.
            if (outcome.wait == outcome::Wait::Greeting && outcome.facts.tls_protocol.empty()) {
                diagnosis.causes.emplace_back(
                    "the port may expect TLS from the first byte: try --tls implicit (port 465 "
                    "usually does)");
            }
            break;
        default:
            break;
    }
    return diagnosis;
}

}  // namespace tarvex::host
