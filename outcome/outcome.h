#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Spelled from this file's own folder, so that it is found the same way in the build's
// layer roots and in the installed tree, where the platform headers sit beside this folder.
#include "../platform/tls.h"

// How a send ended, as one typed value: the engine raises it, the facade turns it into
// OnFinish's text, and every front decides from its kind and disposition, never from the
// text. The texts are made here alone, from the value.

namespace tarvex::outcome {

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
    Reset,       // RSET, on a kept connection whose last transaction was refused
    Chunk,       // the reply to a BDAT chunk (RFC 3030)
};
// The limit of a wait when the Timeout setting leaves it to the default.
int DefaultSeconds(Wait wait);

// What makes the server's bytes no reply at all (RFC 5321 4.2.1).
enum class ReplyFault {
    TooLong,     // an unfinished reply grew past the limit
    NoCode,      // a line that does not begin with three digits
    MixedCodes,  // the lines of one reply carry different codes
};
// How much of an unfinished reply a send holds before the server counts as misbehaving.
inline constexpr std::size_t kReplyLimit = 64 * 1024;

// The part of the dialogue a send had reached: what a reply that ended it answered.
enum class Stage {
    Greeting,   // connecting, or waiting for the greeting
    Hello,      // EHLO, STARTTLS and the TLS handshake
    Logon,      // AUTH and its answers
    Sender,     // MAIL FROM
    Recipient,  // RCPT TO
    Data,       // DATA
    Message,    // the message and its end
    Quit,
};

enum class Kind {
    Success,  // the server took the message, and QUIT went
    // The send did not begin; nothing went over the wire.
    NotStarted,  // the socket layer would not start: startup says why
    Offline,
    ViaProxy,
    NoServer,
    NoSender,
    InvalidSender,
    NoRecipient,
    NoBody,
    Unresolved,
    // A socket call failed, with the system's error number; at the first address these
    // refuse the send, at a later one they end it.
    SocketFailed,
    ConnectFailed,
    RegistrationFailed,
    // A running send ended before the server took the message and its QUIT.
    SendFailed,     // with the error number
    ReceiveFailed,  // with the error number
    ClosedByServer,
    PasswordRequired,
    TokenNotOffered,    // an access token set, and neither token mechanism offered
    RefusedCode,        // a refusal whose code alone is the text
    RefusedReply,       // a refusal whose whole reply is the text
    Replaced,           // a new Send began before this one ended
    TimedOut,           // the wait, and its limit in seconds
    MalformedReply,     // the fault, and the faulty line
    NoStartTls,         // STARTTLS required, and the server does not offer it
    DataAfterStartTls,  // bytes behind the 220 to STARTTLS, before the handshake
    TlsFailed,          // the TLS failure, with the library's own detail
    Unverified,         // the certificate failed verification right after the handshake
    UnverifiedSignIn,   // the same, found before credentials would go to the server
    // An address the server cannot take (a UTF-8 one without SMTPUTF8): why, as the detail.
    UnsendableAddress,
    // A ready message, sent as it stands, that SMTP cannot carry unchanged: a line over 998
    // octets (line its number), or 8-bit bytes to a server without 8BITMIME.
    MessageLineTooLong,
    EightBitNotOffered,
    // Credentials would have gone without TLS to a server off this machine, and the settings
    // ask for TLS before any sign-in.
    PlainSignIn,
    // The server's first bytes were a TLS record where its greeting should be: the port
    // expects TLS from the first byte.
    TlsForGreeting,
    // The sign-in mechanism could not go on: the mechanism and the library's words are the
    // detail, such as a server that failed to prove it knows the password.
    SaslFailed,
    // The server offers none of the mechanisms AuthMethods names.
    NoMechanismOffered,
    // The message is larger than the SIZE the server declared (RFC 1870): message_bytes and
    // size_limit; found before MAIL FROM, so nothing of it was sent.
    MessageTooLarge,
    // A file part read as the message went out did not keep the length it had when the
    // message was prepared (reply: the file's path); the message was cut off unfinished, so
    // the server discards what it received.
    FileChanged,
};

// What a caller can do about an outcome.
enum class Disposition {
    None,           // success: nothing to do
    Temporary,      // the same send may succeed later
    Permanent,      // the server or the network will not take it as it is
    Configuration,  // the settings or the machine's set-up must change first
    Usage,          // the send lacks something it must be given
};

// What a send that got as far as the server had come to when it ended, for the fronts' reports:
// facts of the connection, none of them a secret, and none of them part of OnFinish's text.
struct SendFacts {
    std::string tls_protocol;  // empty without TLS
    std::string tls_cipher;
    bool tls_verified = false;
    std::string tls_detail;      // the name verified, or why it was not
    std::string auth_mechanism;  // the mechanism of the AUTH sent; empty without one
    std::string login;           // the login name that AUTH sent, with a mechanism that has one
    std::string message_id;      // with its angle brackets, once the header has been composed
    std::uint64_t size = 0;      // the message's bytes after DATA, its end-of-data line left out

    bool operator==(const SendFacts&) const = default;
};

struct SendOutcome {
    SendOutcome() = default;
    explicit SendOutcome(Kind kind_) : kind(kind_) {}

    Kind kind = Kind::Success;
    Stage stage = Stage::Greeting;  // where the send was when it ended
    int code = 0;                   // the reply's code, with RefusedCode and RefusedReply
    // The server's whole reply with RefusedReply, the reply to the end of data with Success,
    // the faulty line with MalformedReply, the reason with Unverified*, why with
    // UnsendableAddress, the mechanism and the library's words with SaslFailed.
    std::string reply;
    int error_number = 0;  // the system's, with the socket failures
    StartupRefusal startup = StartupRefusal::Unexplained;
    Wait wait = Wait::Connect;  // with TimedOut, and seconds its limit
    int seconds = 0;
    ReplyFault fault = ReplyFault::TooLong;
    platform::TlsFailure tls;
    std::string server;               // with Unverified*: the name verified for
    bool name_mismatch = false;       // with Unverified*: the certificate is for another name
    std::size_t line = 0;             // with MessageLineTooLong
    SendFacts facts;                  // filled in as the send ends
    std::uint64_t message_bytes = 0;  // with MessageTooLarge
    std::uint64_t size_limit = 0;

    static SendOutcome Of(Kind kind) { return SendOutcome(kind); }
    static SendOutcome Success(std::string data_reply) {
        SendOutcome outcome(Kind::Success);
        outcome.reply = std::move(data_reply);
        return outcome;
    }
    static SendOutcome System(Kind kind, int error_number) {
        SendOutcome outcome(kind);
        outcome.error_number = error_number;
        return outcome;
    }
    static SendOutcome Startup(StartupRefusal refusal) {
        SendOutcome outcome(Kind::NotStarted);
        outcome.startup = refusal;
        return outcome;
    }
    static SendOutcome RefusedWithCode(int code) {
        SendOutcome outcome(Kind::RefusedCode);
        outcome.code = code;
        return outcome;
    }
    static SendOutcome RefusedWithReply(int code, std::string reply) {
        SendOutcome outcome(Kind::RefusedReply);
        outcome.code = code;
        outcome.reply = std::move(reply);
        return outcome;
    }
    static SendOutcome TimedOutWaiting(Wait wait, int seconds) {
        SendOutcome outcome(Kind::TimedOut);
        outcome.wait = wait;
        outcome.seconds = seconds;
        return outcome;
    }
    static SendOutcome Malformed(ReplyFault fault, std::string line) {
        SendOutcome outcome(Kind::MalformedReply);
        outcome.fault = fault;
        outcome.reply = std::move(line);
        return outcome;
    }
    static SendOutcome Tls(platform::TlsFailure failure) {
        SendOutcome outcome(Kind::TlsFailed);
        outcome.tls = std::move(failure);
        return outcome;
    }
    // A certificate that failed verification, found right after the handshake or, with
    // sign_in, when credentials were about to go out.
    static SendOutcome UnverifiedServer(bool sign_in, const platform::TlsVerification& result,
                                        std::string server) {
        SendOutcome outcome(sign_in ? Kind::UnverifiedSignIn : Kind::Unverified);
        outcome.reply = result.text;
        outcome.name_mismatch = result.name_mismatch;
        outcome.server = std::move(server);
        return outcome;
    }
    static SendOutcome Sasl(std::string_view mechanism, std::string_view why) {
        SendOutcome outcome(Kind::SaslFailed);
        outcome.reply = std::string(mechanism) + ": " + std::string(why);
        return outcome;
    }
    static SendOutcome Unsendable(std::string why) {
        SendOutcome outcome(Kind::UnsendableAddress);
        outcome.reply = std::move(why);
        return outcome;
    }

    static SendOutcome LongLine(std::size_t line) {
        SendOutcome outcome(Kind::MessageLineTooLong);
        outcome.line = line;
        return outcome;
    }

    static SendOutcome TooLarge(std::uint64_t message_bytes, std::uint64_t size_limit) {
        SendOutcome outcome(Kind::MessageTooLarge);
        outcome.message_bytes = message_bytes;
        outcome.size_limit = size_limit;
        return outcome;
    }

    static SendOutcome ChangedFile(std::string path) {
        SendOutcome outcome(Kind::FileChanged);
        outcome.reply = std::move(path);
        return outcome;
    }

    bool operator==(const SendOutcome&) const = default;

    bool Succeeded() const { return kind == Kind::Success; }
    // Whether the send ended on a refusal by the server.
    bool IsRefusal() const { return kind == Kind::RefusedCode || kind == Kind::RefusedReply; }
    // Whether the send was refused before anything went over the wire.
    bool BeforeSend() const;
};

// The whole text of an outcome, OnFinish's error; "" for success.
std::string Text(const SendOutcome& outcome);
// The result code of a send that did not begin (101..118), 0 for any other outcome.
int Code(const SendOutcome& outcome);
Disposition DispositionOf(const SendOutcome& outcome);
// The names fronts report them by ("refused", "timed_out", "temporary", ...); a refusal by
// the server is "refused" whether its text is the code alone or the whole reply.
std::string_view KindName(Kind kind);
std::string_view DispositionName(Disposition disposition);

}  // namespace tarvex::outcome
