#include "engine/failures.h"

#include "engine/reply_assembler.h"

namespace tarvex::engine {
namespace {

// One row serves two lookups: from the platform's number to the refusal, and from the refusal to
// its code and text. The text views a string literal, so it stays valid after a function returns
// it.
struct StartupRow {
    StartupRefusal refusal;
    int platform_error;
    int code;
    std::string_view text;
};

constexpr StartupRow kStartupRows[] = {
    {StartupRefusal::SystemNotReady, 10091, 101, "System not ready for network communication."},
    {StartupRefusal::VersionNotSupported, 10092, 102, "Winsock version 1.1 not supported."},
    {StartupRefusal::BlockingInUse, 10036, 103, "A blocking winsock is already in use."},
    {StartupRefusal::TaskLimit, 10067, 104,
     "The limit on number of winsock tasks has been reached."},
    {StartupRefusal::BadParameter, 10014, 105, "Error with parameter of WSAStartup call."},
};

struct SendRow {
    SendRefusal refusal;
    int code;
    std::string_view text;  // those with an error number end in ": " before it
};

constexpr SendRow kSendRows[] = {
    {SendRefusal::Offline, 106,
     "No Internet connection available. You must be online to send email."},
    {SendRefusal::ViaProxy, 107,
     "Internet connection is via proxy server. Unable to send email via proxy."},
    {SendRefusal::NoServer, 108, "Server address string missing."},
    {SendRefusal::NoSender, 110, "From email address missing."},
    {SendRefusal::InvalidSender, 111, "Invalid From email address."},
    {SendRefusal::NoRecipient, 112, "To email address missing."},
    {SendRefusal::NoBody, 114, "Text of email is missing."},
    {SendRefusal::SocketFailed, 115, "Winsock error - Failed to create socket. Error number: "},
    {SendRefusal::Unresolved, 116, "Failed to resolve server IP address."},
    {SendRefusal::ConnectFailed, 117,
     "Winsock error - Failed to connect to server. Error number: "},
    {SendRefusal::RegistrationFailed, 118,
     "Winsock err - Failure with WSAAsyncSelect. Error number: "},
};

// Gives null for Unexplained, which has no row, so callers must test the result before reading it.
const StartupRow* FindStartup(StartupRefusal refusal) {
    for (const StartupRow& row : kStartupRows) {
        if (row.refusal == refusal) return &row;
    }
    return nullptr;
}

const SendRow& FindSend(SendRefusal refusal) {
    for (const SendRow& row : kSendRows) {
        if (row.refusal == refusal) return row;
    }
    // NotStarted has no row: its text is the start-up refusal's.
    static constexpr SendRow kNone{SendRefusal::NotStarted, 0, ""};
    // The row is static because a reference to it leaves the function. Its code 0 and empty text
    // also serve an enumerator added without a row.
    return kNone;
}

// Must agree with the texts in kSendRows that end in ": ". A refusal missing here would end its
// sentence without a number; one listed wrongly would get digits stuck to its full stop.
bool CarriesErrorNumber(SendRefusal refusal) {
    return refusal == SendRefusal::SocketFailed || refusal == SendRefusal::ConnectFailed ||
           refusal == SendRefusal::RegistrationFailed;
}

struct WaitRow {
    Wait wait;
    int seconds;
    std::string_view before;  // the text before the seconds
    std::string_view after;
};

// The seconds are defaults only; the message shows the limit stored in the error. Each Wait
// enumerator has its row here, and a new one needs its own.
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
};

const WaitRow& FindWait(Wait wait) {
    for (const WaitRow& row : kWaitRows) {
        if (row.wait == wait) return row;
    }
    // Reached only by a value without a row, which then takes the 60 seconds and the wording of
    // Connect.
    return kWaitRows[0];
}

// The line is quoted for NoCode and MixedCodes only; TooLong names the assembler's limit instead,
// so that the text follows the constant if it changes.
std::string MalformedText(ReplyFault fault, const std::string& line) {
    switch (fault) {
        case ReplyFault::TooLong:
            return "Reply from server longer than " + std::to_string(ReplyAssembler::kLimit) +
                   " bytes without an end.";
        case ReplyFault::NoCode:
            return "The server sent a line without a reply code: '" + line + "'.";
        case ReplyFault::MixedCodes:
            return "The server's reply changed its code within one reply: '" + line + "'.";
    }
    return {};
}

// What a TLS failure means to the dialogue: the platform's words, and for a plain-text answer
// to a handshake what to do about it.
std::string TlsText(const platform::TlsFailure& failure) {
    if (failure.kind == platform::TlsFailureKind::PlainText) {
        return "The server answered in plain text ('" + failure.subject +
               "'): it does not expect TLS from the first byte. Use Security 1 or 2, or port "
               "465 for TLS.";
    }
    return platform::TlsFailureText(failure);
}

// The reason OpenSSL gives for a name the certificate does not carry.
constexpr std::string_view kNameMismatch = "hostname mismatch";

// Builds the sentence in parts: the parenthesis opened with the reason is closed by the sign_in
// choice. With "hostname mismatch" and server mail.example.org it reads "(hostname mismatch: it is
// not for mail.example.org)". The comparison is exact, so a reason worded differently gets the
// TrustFile advice.
std::string UnverifiedText(bool sign_in, const std::string& reason, const std::string& server) {
    std::string cause = "The server's certificate could not be verified (" + reason;
    if (reason == kNameMismatch) cause += ": it is not for " + server;
    cause += sign_in ? "), so the sign-in was not sent." : ").";
    if (reason == kNameMismatch) {
        return cause +
               " Set Server to a name the certificate carries, or set VerifyServer to False to "
               "accept it.";
    }
    return cause + " Set VerifyServer to False to accept it, or add its issuer to TrustFile.";
}

}  // namespace

int DefaultSeconds(Wait wait) {
    return FindWait(wait).seconds;
}

// A number outside the table becomes Unexplained, whose code is 0 and text empty. 10067, for
// example, gives TaskLimit and so code 104.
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

std::string_view Text(StartupRefusal refusal) {
    const StartupRow* row = FindStartup(refusal);
    return row ? row->text : std::string_view();
}

// The startup field counts only with NotStarted. An Unexplained start-up refusal yields 0 here, so
// a code of 0 can still belong to a failure.
int Code(const SendFailure& failure) {
    if (failure.refusal == SendRefusal::NotStarted) return Code(failure.startup);
    return FindSend(failure.refusal).code;
}

// A ConnectFailed with error number 10061 ends in "Error number: 10061"; for refusals that carry
// no number, error_number is ignored.
std::string Text(const SendFailure& failure) {
    if (failure.refusal == SendRefusal::NotStarted) return std::string(Text(failure.startup));
    std::string text(FindSend(failure.refusal).text);
    if (CarriesErrorNumber(failure.refusal)) text += std::to_string(failure.error_number);
    return text;
}

std::string DialogueError::Text() const {
    switch (failure) {
        case DialogueFailure::PasswordRequired:
            return "Password required.";
        case DialogueFailure::ClosedByServer:
            return "Connection closed by server.";
        case DialogueFailure::SendFailed:
            return "Winsock error - Failed to send. Error number: " + std::to_string(number);
        case DialogueFailure::ReceiveFailed:
            return "Winsock error - Failed to receive. Error number: " + std::to_string(number);
        case DialogueFailure::RefusedCode:
            return std::to_string(number);
        case DialogueFailure::RefusedReply:
            return reply;
        case DialogueFailure::Replaced:
            return "The send was replaced by a new Send before it finished.";
        case DialogueFailure::ConnectFailed:
            return engine::Text(SendFailure{refusal, {}, number});
        case DialogueFailure::TimedOut: {
            const WaitRow& row = FindWait(wait);
            return std::string(row.before) + std::to_string(number) + std::string(row.after);
        }
        case DialogueFailure::MalformedReply:
            return MalformedText(fault, reply);
        case DialogueFailure::UnsendableAddress:
            return reply;
        case DialogueFailure::MessageLineTooLong:
            return "Line " + std::to_string(number) +
                   " of the message is longer than 998 octets, more than SMTP carries; the "
                   "message is sent as it stands, so it was not sent.";
        case DialogueFailure::EightBitNotOffered:
            return "The message has 8-bit bytes and the server does not offer 8BITMIME; the "
                   "message is sent as it stands, so it was not sent.";
        case DialogueFailure::NoStartTls:
            return "The server does not offer STARTTLS.";
        case DialogueFailure::DataAfterStartTls:
            return "The server sent data after its 220 reply to STARTTLS, before the TLS "
                   "handshake: a protocol error, and a way to slip commands into the encrypted "
                   "session.";
        case DialogueFailure::TlsFailed:
            return TlsText(tls);
        case DialogueFailure::Unverified:
        case DialogueFailure::UnverifiedSignIn:
            return UnverifiedText(failure == DialogueFailure::UnverifiedSignIn, reply, server);
        case DialogueFailure::TokenNotOffered:
            return "The server offers no sign-in with an access token (XOAUTH2 or OAUTHBEARER); "
                   "the password is not sent instead.";
    }
    return {};
}

}  // namespace tarvex::engine
