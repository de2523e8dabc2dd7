/*
 * Translates the result of a send into what callers see: a result code, a short name, a
 * disposition and a sentence. Constant tables hold the fixed part, one each for startup refusals,
 * kinds of outcome and waits, and small finders search them by enumerator. The public functions
 * take a row and, where the row is not enough, work from the outcome's own values, such as the
 * reply, the seconds or the TLS failure. Nothing here keeps state, so calls may come in any order.
 */
#include "outcome/outcome.h"

namespace tarvex::outcome {
namespace {

// Searched in two directions: by platform_error to classify a startup failure, and by refusal to
// report it. Error 10091 becomes SystemNotReady, which reports code 101.
struct StartupRow {
    StartupRefusal refusal;
    int platform_error;
    int code;
    std::string_view text;
};

// Unexplained has no row on purpose of the lookup: its code is then 0 and its text empty.
constexpr StartupRow kStartupRows[] = {
    {StartupRefusal::SystemNotReady, 10091, 101, "System not ready for network communication."},
    {StartupRefusal::VersionNotSupported, 10092, 102, "Winsock version 1.1 not supported."},
    {StartupRefusal::BlockingInUse, 10036, 103, "A blocking winsock is already in use."},
    {StartupRefusal::TaskLimit, 10067, 104,
     "The limit on number of winsock tasks has been reached."},
    {StartupRefusal::BadParameter, 10014, 105, "Error with parameter of WSAStartup call."},
};

// A null result is an ordinary answer, for a refusal without a row, and callers must test for it.
const StartupRow* FindStartup(StartupRefusal refusal) {
    for (const StartupRow& row : kStartupRows) {
        if (row.refusal == refusal) return &row;
    }
    return nullptr;
}

// Every kind once: its name for the fronts, its result code where a send that did not begin has
// one, what a caller can do about it, and its text where the text is fixed (those with an error
// number end in
// ": " before it; the others' texts are made from the value below).
struct KindRow {
    Kind kind;
    // Not unique: RefusedCode and RefusedReply share "refused", and both unverified kinds share
    // "unverified", so a name cannot be turned back into one kind.
    std::string_view name;
    // A nonzero code also makes BeforeSend() true, so giving a row a code changes more than the
    // number reported.
    int code;
    // DispositionOf uses this unless the outcome is a refusal by the server or a TLS failure,
    // which it judges by their details.
    Disposition disposition;
    // Whole sentence, beginning of one, or template with names in braces, depending on how Text()
    // treats the kind.
    std::string_view text;
    // True makes Text() append the outcome's error_number, so the row's text must end ready for a
    // number.
    bool error_number = false;
};

// A row with an empty text relies on a case of its own in Text(), apart from Success, whose text
// is meant to be empty. The first row is also what FindKind falls back on, so Success has to stay
// there.
constexpr KindRow kKindRows[] = {
    {Kind::Success, "success", 0, Disposition::None, ""},
    {Kind::NotStarted, "not_started", 0, Disposition::Configuration, ""},
    {Kind::Offline, "offline", 106, Disposition::Temporary,
     "No Internet connection available. You must be online to send email."},
    {Kind::ViaProxy, "via_proxy", 107, Disposition::Configuration,
     "Internet connection is via proxy server. Unable to send email via proxy."},
    {Kind::NoServer, "no_server", 108, Disposition::Usage, "Server address string missing."},
    {Kind::NoSender, "no_sender", 110, Disposition::Usage, "From email address missing."},
    {Kind::InvalidSender, "invalid_sender", 111, Disposition::Usage, "Invalid From email address."},
    {Kind::NoRecipient, "no_recipient", 112, Disposition::Usage, "To email address missing."},
    {Kind::NoBody, "no_body", 114, Disposition::Usage, "Text of email is missing."},
    {Kind::SocketFailed, "socket_failed", 115, Disposition::Temporary,
     "Winsock error - Failed to create socket. Error number: ", true},
    {Kind::Unresolved, "unresolved", 116, Disposition::Configuration,
     "Failed to resolve server IP address."},
    {Kind::ConnectFailed, "connect_failed", 117, Disposition::Temporary,
     "Winsock error - Failed to connect to server. Error number: ", true},
    {Kind::RegistrationFailed, "registration_failed", 118, Disposition::Temporary,
     "Winsock err - Failure with WSAAsyncSelect. Error number: ", true},
    {Kind::SendFailed, "send_failed", 0, Disposition::Temporary,
     "Winsock error - Failed to send. Error number: ", true},
    {Kind::ReceiveFailed, "receive_failed", 0, Disposition::Temporary,
     "Winsock error - Failed to receive. Error number: ", true},
    {Kind::ClosedByServer, "closed_by_server", 0, Disposition::Temporary,
     "Connection closed by server."},
    {Kind::PasswordRequired, "password_required", 0, Disposition::Configuration,
     "Password required."},
    {Kind::TokenNotOffered, "token_not_offered", 0, Disposition::Configuration,
     "The server offers no sign-in with an access token (XOAUTH2 or OAUTHBEARER); the password "
     "is not sent instead."},
    {Kind::RefusedCode, "refused", 0, Disposition::Permanent, ""},
    {Kind::RefusedReply, "refused", 0, Disposition::Permanent, ""},
    {Kind::Replaced, "replaced", 0, Disposition::Temporary,
     "The send was replaced by a new Send before it finished."},
    {Kind::TimedOut, "timed_out", 0, Disposition::Temporary, ""},
    {Kind::MalformedReply, "malformed_reply", 0, Disposition::Permanent, ""},
    {Kind::NoStartTls, "no_starttls", 0, Disposition::Configuration,
     "The server does not offer STARTTLS."},
    {Kind::DataAfterStartTls, "data_after_starttls", 0, Disposition::Permanent,
     "The server sent data after its 220 reply to STARTTLS, before the TLS handshake: a protocol "
     "error, and a way to slip commands into the encrypted session."},
    {Kind::TlsFailed, "tls_failed", 0, Disposition::Permanent, ""},
    {Kind::Unverified, "unverified", 0, Disposition::Configuration, ""},
    {Kind::UnverifiedSignIn, "unverified", 0, Disposition::Configuration, ""},
    {Kind::UnsendableAddress, "unsendable_address", 0, Disposition::Permanent, ""},
    {Kind::MessageLineTooLong, "message_line_too_long", 0, Disposition::Permanent, ""},
    {Kind::EightBitNotOffered, "eight_bit_not_offered", 0, Disposition::Permanent,
     "The message has 8-bit bytes and the server does not offer 8BITMIME; the message is sent "
     "as it stands, so it was not sent."},
    {Kind::PlainSignIn, "plain_sign_in", 0, Disposition::Configuration,
     "The connection to the server is not encrypted, so the password or token was not sent."},
    {Kind::TlsForGreeting, "tls_for_greeting", 0, Disposition::Configuration,
     "The server began with TLS where its greeting should be: it expects TLS from the first "
     "byte. Use Security 3, or Security 1 with port 465."},
    {Kind::SaslFailed, "sasl_failed", 0, Disposition::Permanent, "The sign-in could not go on: "},
    {Kind::NoMechanismOffered, "no_mechanism_offered", 0, Disposition::Configuration,
     "The server offers none of the sign-in mechanisms AuthMethods names."},
    // {bytes} and {limit} stand for the outcome's numbers.
    {Kind::MessageTooLarge, "message_too_large", 0, Disposition::Permanent,
     "The message is {bytes} bytes; the server takes at most {limit}."},
    // {path} stands for the file's path.
    {Kind::FileChanged, "file_changed", 0, Disposition::Temporary,
     "The file \"{path}\" changed its size while the message was being sent; the message was "
     "not completed."},
};

// A new kind needs a row in the table: without one it would be reported with the name, code and
// disposition of Success. The reference is to constant data and stays valid.
const KindRow& FindKind(Kind kind) {
    for (const KindRow& row : kKindRows) {
        if (row.kind == kind) return row;
    }
    return kKindRows[0];  // not reached: every kind has its row
}

// The seconds are the default limit only. A time-out's text is built with the seconds stored in
// the outcome, which may differ.
struct WaitRow {
    Wait wait;
    int seconds;
    // Ends in a space, as the text after the number begins with one; the two are joined to the
    // number with nothing added.
    std::string_view before;  // the text before the seconds
    std::string_view after;
};

// The first row serves as the fallback of FindWait, so a wait added without a row would get the 60
// seconds and the wording of Connect.
constexpr WaitRow kWaitRows[] = {
    {Wait::Connect, 60, "No connection to the server within ", " seconds."},
    {Wait::Greeting, 300, "No greeting from the server within ", " seconds."},
    {Wait::Ehlo, 300, "No reply to EHLO within ", " seconds."},
    {Wait::StartTls, 300, "No reply to STARTTLS within ", " seconds."},
    {Wait::Handshake, 60, "No TLS handshake with the server within ", " seconds."},
    {Wait::Auth, 300, "No reply to AUTH within ", " seconds."},
    {Wait::MailFrom, 300, "No reply to MAIL FROM within ", " seconds."},
    {Wait::RcptTo, 300, "No reply to RCPT TO within ", " seconds."},
    {Wait::Data, 120, "No reply to DATA within ", " seconds."},
    {Wait::EndOfData, 600, "No reply to the end of the message within ", " seconds."},
    {Wait::Quit, 300, "No reply to QUIT within ", " seconds."},
    {Wait::Acceptance, 180, "The server took no data for ", " seconds."},
    {Wait::Reset, 300, "No reply to RSET within ", " seconds."},
    // A chunk may be the message's last, which the server takes as it takes the end of data.
    {Wait::Chunk, 600, "No reply to BDAT within ", " seconds."},
};

const WaitRow& FindWait(Wait wait) {
    for (const WaitRow& row : kWaitRows) {
        if (row.wait == wait) return row;
    }
    return kWaitRows[0];
}

// The line is quoted only for the two faults that concern its code; an overlong reply is described
// by the limit alone.
std::string MalformedText(ReplyFault fault, const std::string& line) {
    switch (fault) {
        case ReplyFault::TooLong:
            return "Reply from server longer than " + std::to_string(kReplyLimit) +
                   " bytes without an end.";
        case ReplyFault::NoCode:
            return "The server sent a line without a reply code: '" + line + "'.";
        case ReplyFault::MixedCodes:
            return "The server's reply changed its code within one reply: '" + line + "'.";
    }
    // Reached only by a value that is none of the enumerators. The switch has no default, which
    // lets a compiler warn when a new fault is not handled.
    return {};
}

// What a TLS failure means to the dialogue: the platform's words, and for a plain-text answer
// to a handshake what to do about it.
std::string TlsText(const platform::TlsFailure& failure) {
    // The failure's subject is quoted as the server's answer. The other failure kinds have their
    // wording from the platform.
    if (failure.kind == platform::TlsFailureKind::PlainText) {
        return "The server answered in plain text ('" + failure.subject +
               "'): it does not expect TLS from the first byte. Use Security 1 or 2, or port "
               "465 for TLS.";
    }
    return platform::TlsFailureText(failure);
}

// Builds one sentence on the cause and one on the remedy. With reply "expired" and no name
// mismatch, Unverified begins "The server's certificate could not be verified (expired)."
std::string UnverifiedText(const SendOutcome& outcome) {
    bool sign_in = outcome.kind == Kind::UnverifiedSignIn;
    std::string cause = "The server's certificate could not be verified (" + outcome.reply;
    if (outcome.name_mismatch) cause += ": it is not for " + outcome.server;
    // Both endings close the parenthesis opened with the reply; the sign-in kind also says that
    // nothing of the sign-in went out.
    cause += sign_in ? "), so the sign-in was not sent." : ").";
    // A wrong name is not cured by trusting another issuer, so this advice speaks of Server and
    // leaves TrustFile out.
    if (outcome.name_mismatch) {
        return cause +
               " Set Server to a name the certificate carries, or set VerifyServer to False to "
               "accept it.";
    }
    return cause + " Set VerifyServer to False to accept it, or add its issuer to TrustFile.";
}

// Sorts by who can help: an unusable trust file or a plain-text answer calls for other settings, a
// failed transfer may pass on a later try, and the rest is taken as lasting.
Disposition TlsDisposition(platform::TlsFailureKind kind) {
    switch (kind) {
        case platform::TlsFailureKind::TrustFileUnreadable:
        case platform::TlsFailureKind::TrustFileEmpty:
        case platform::TlsFailureKind::PlainText:
            return Disposition::Configuration;
        case platform::TlsFailureKind::Transfer:
            return Disposition::Temporary;
        case platform::TlsFailureKind::Setup:
        case platform::TlsFailureKind::Handshake:
        case platform::TlsFailureKind::ClosedInHandshake:
            return Disposition::Permanent;
    }
    return Disposition::Permanent;
}

}  // namespace

int DefaultSeconds(Wait wait) {
    return FindWait(wait).seconds;
}

// Compares the number exactly: 10067 gives TaskLimit, and a number outside the table gives
// Unexplained.
StartupRefusal StartupRefusalFor(int platform_error) {
    for (const StartupRow& row : kStartupRows) {
        if (row.platform_error == platform_error) return row.refusal;
    }
    return StartupRefusal::Unexplained;
}

int Code(StartupRefusal refusal) {
    const StartupRow* row = FindStartup(refusal);
    return row ? row->code : 0;
}

// The view points at a string literal in the table, so it may be kept; it is empty for a refusal
// without a row.
std::string_view Text(StartupRefusal refusal) {
    const StartupRow* row = FindStartup(refusal);
    return row ? row->text : std::string_view();
}

std::string_view KindName(Kind kind) {
    return FindKind(kind).name;
}

std::string_view DispositionName(Disposition disposition) {
    switch (disposition) {
        case Disposition::None:
            return "none";
        case Disposition::Temporary:
            return "temporary";
        case Disposition::Permanent:
            return "permanent";
        case Disposition::Configuration:
            return "configuration";
        case Disposition::Usage:
            return "usage";
    }
    return "none";
}

// NotStarted is tested by name because its row has code 0, its real code coming from the startup
// refusal. Offline (106) is true through its code; Success and TimedOut (both 0) are false.
bool SendOutcome::BeforeSend() const {
    return kind == Kind::NotStarted || FindKind(kind).code != 0;
}

// Zero does not prove success: kinds that arise during the send have code 0, and so does
// NotStarted with an Unexplained refusal. The kind has to be looked at as well.
int Code(const SendOutcome& outcome) {
    if (outcome.kind == Kind::NotStarted) return Code(outcome.startup);
    return FindKind(outcome.kind).code;
}

// A refusal goes by its reply code before the table is asked: 450 is Temporary, 550 is Permanent,
// and so is a code outside 400 to 499. The Permanent in the rows for refused kinds does not decide
// then.
Disposition DispositionOf(const SendOutcome& outcome) {
    if (outcome.IsRefusal()) {
        return outcome.code >= 400 && outcome.code < 500 ? Disposition::Temporary
                                                         : Disposition::Permanent;
    }
    if (outcome.kind == Kind::TlsFailed) return TlsDisposition(outcome.tls.kind);
    return FindKind(outcome.kind).disposition;
}

// Kinds whose sentence depends on the outcome's values have a case; the rest leave the switch and
// get their row's text, with the error number where the row asks for it.
std::string Text(const SendOutcome& outcome) {
    const KindRow& row = FindKind(outcome.kind);
    switch (outcome.kind) {
        case Kind::Success:
            return {};
        case Kind::NotStarted:
            return std::string(Text(outcome.startup));
        case Kind::RefusedCode:
            // The text is the bare number, such as "550"; the kind beside it carries the server's
            // reply instead.
            return std::to_string(outcome.code);
        case Kind::RefusedReply:
        case Kind::UnsendableAddress:
            return outcome.reply;
        case Kind::TimedOut: {
            // With Wait::Connect and 5 seconds in the outcome this gives "No connection to the
            // server within 5 seconds.", whatever the default in the row.
            const WaitRow& wait = FindWait(outcome.wait);
            return std::string(wait.before) + std::to_string(outcome.seconds) +
                   std::string(wait.after);
        }
        case Kind::MalformedReply:
            return MalformedText(outcome.fault, outcome.reply);
        case Kind::MessageLineTooLong:
            return "Line " + std::to_string(outcome.line) +
                   " of the message is longer than 998 octets, more than SMTP carries; the "
                   "message is sent as it stands, so it was not sent.";
        case Kind::TlsFailed:
            return TlsText(outcome.tls);
        case Kind::Unverified:
        case Kind::UnverifiedSignIn:
            return UnverifiedText(outcome);
        case Kind::SaslFailed:
            return std::string(row.text) + outcome.reply + ".";
        case Kind::MessageTooLarge: {
            std::string text(row.text);
            // The 7 is the length of "{bytes}" and of "{limit}". Both must stay in the row's text:
            // if one is not found, replace throws std::out_of_range. For 5000 and 1000 the result
            // is "The message is 5000 bytes; the server takes at most 1000."
            text.replace(text.find("{bytes}"), 7, std::to_string(outcome.message_bytes));
            text.replace(text.find("{limit}"), 7, std::to_string(outcome.size_limit));
            return text;
        }
        case Kind::FileChanged: {
            std::string text(row.text);
            // The 6 is the length of "{path}"; for this kind the outcome's reply holds the file's
            // path.
            return text.replace(text.find("{path}"), 6, outcome.reply);
        }
        default:
            break;
    }
    std::string text(row.text);
    // The row's text ends in "Error number: ", so an error number of 111 completes it as "Error
    // number: 111".
    if (row.error_number) text += std::to_string(outcome.error_number);
    return text;
}

}  // namespace tarvex::outcome
