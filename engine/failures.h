#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/reply_assembler.h"
#include "platform/tls.h"

namespace tarvex::engine {

// Why the socket layer would not start. The platform reports these as numbers of its own.
enum class StartupRefusal {
    SystemNotReady,
    VersionNotSupported,
    BlockingInUse,
    TaskLimit,
    BadParameter,
    Unexplained,  // a refusal without a text of its own
};

// The refusal behind a platform error number of a failed start-up.
StartupRefusal StartupRefusalFor(int platform_error);
// The result code (101..105; 0 when unexplained) and the text ("" when unexplained).
int Code(StartupRefusal refusal);
std::string_view Text(StartupRefusal refusal);

// Why a Send did not begin. Nothing went over the wire.
enum class SendRefusal {
    NotStarted,
    Offline,
    ViaProxy,
    NoServer,
    NoSender,
    InvalidSender,
    NoRecipient,
    NoBody,
    SocketFailed,
    Unresolved,
    ConnectFailed,
    RegistrationFailed,
};

struct SendFailure {
    SendRefusal refusal;
    StartupRefusal startup = StartupRefusal::Unexplained;  // with NotStarted
    int error_number = 0;  // with SocketFailed, ConnectFailed and RegistrationFailed

    bool operator==(const SendFailure&) const = default;
};

// The result code (106..118, or the start-up refusal's) and the whole text.
int Code(const SendFailure& failure);
std::string Text(const SendFailure& failure);

// What a send waits for; each wait has a time limit of its own (RFC 5321 4.5.3.2).
enum class Wait {
    Connect,
    Greeting,
    Ehlo,
    StartTls,
    Handshake,  // a TLS handshake, after the connect or after STARTTLS
    Auth,
    MailFrom,
    RcptTo,
    Data,
    EndOfData,
    Quit,
    Acceptance,  // the socket to take more of what waits to be sent
};
// The limit of a wait when the Timeout setting leaves it to the default.
int DefaultSeconds(Wait wait);

// Why a running send ended before the server took the message and its QUIT.
enum class DialogueFailure {
    PasswordRequired,
    ClosedByServer,
    SendFailed,         // with the error number
    ReceiveFailed,      // with the error number
    RefusedCode,        // the reply's code alone is the text
    RefusedReply,       // the reply's whole text
    Replaced,           // a new Send began before this one ended
    ConnectFailed,      // with the error number; the refusal tells which step of it failed
    TimedOut,           // the wait, and its limit in seconds as the number
    MalformedReply,     // the fault, and the faulty line as the reply
    NoStartTls,         // STARTTLS required, and the server does not offer it
    DataAfterStartTls,  // bytes behind the 220 to STARTTLS, before the handshake
    TlsFailed,          // the TLS failure
    Unverified,         // the certificate's reason as the reply, the server's name
    UnverifiedSignIn,   // the same, found before credentials would go to the server
    TokenNotOffered,    // an access token set, and neither token mechanism offered
    // An address the server cannot take (a UTF-8 one without SMTPUTF8): why, as the reply.
    UnsendableAddress,
    // A ready message, sent as it stands, that SMTP cannot carry unchanged: a line over 998
    // octets (its number), or 8-bit bytes to a server without 8BITMIME.
    MessageLineTooLong,
    EightBitNotOffered,
};

struct DialogueError {
    DialogueError(DialogueFailure failure_, int number_ = 0, std::string reply_ = {})
        : failure(failure_), number(number_), reply(std::move(reply_)) {}
    static DialogueError TimedOut(Wait wait, int seconds) {
        DialogueError error(DialogueFailure::TimedOut, seconds);
        error.wait = wait;
        return error;
    }
    // A later address of the server could not be tried either: the refusal it would have given
    // had it been the first.
    static DialogueError Unconnected(const SendFailure& failure) {
        DialogueError error(DialogueFailure::ConnectFailed, failure.error_number);
        error.refusal = failure.refusal;
        return error;
    }
    static DialogueError Malformed(ReplyFault fault, std::string line) {
        DialogueError error(DialogueFailure::MalformedReply, 0, std::move(line));
        error.fault = fault;
        return error;
    }
    static DialogueError Tls(platform::TlsFailure failure) {
        DialogueError error(DialogueFailure::TlsFailed);
        error.tls = std::move(failure);
        return error;
    }
    // A certificate that failed verification, found right after the handshake or, with
    // sign_in, when credentials were about to go out.
    static DialogueError Unverified(bool sign_in, std::string reason, std::string server) {
        DialogueError error(
            sign_in ? DialogueFailure::UnverifiedSignIn : DialogueFailure::Unverified, 0,
            std::move(reason));
        error.server = std::move(server);
        return error;
    }

    DialogueFailure failure;
    int number = 0;     // the error number, the reply code, or the seconds waited
    std::string reply;  // with RefusedReply: the reply as text; with MalformedReply the line
    Wait wait = Wait::Connect;
    ReplyFault fault = ReplyFault::TooLong;
    platform::TlsFailure tls;  // with TlsFailed
    std::string server;        // with Unverified and UnverifiedSignIn: the name verified for
    SendRefusal refusal = SendRefusal::ConnectFailed;  // with ConnectFailed

    std::string Text() const;
};

}  // namespace tarvex::engine
