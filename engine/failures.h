#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// Why a running send ended before the server took the message and its QUIT.
enum class DialogueFailure {
    PasswordRequired,
    ClosedByServer,
    SendFailed,     // with the error number
    ReceiveFailed,  // with the error number
    ReplyTooLong,
    RefusedCode,   // the reply's code alone is the text
    RefusedReply,  // the reply's whole text
    Replaced,      // a new Send began before this one ended
};

struct DialogueError {
    DialogueError(DialogueFailure failure_, int number_ = 0, std::string reply_ = {})
        : failure(failure_), number(number_), reply(std::move(reply_)) {}

    DialogueFailure failure;
    int number = 0;     // the error number, or the reply code
    std::string reply;  // with RefusedReply: the reply as text

    std::string Text() const;
};

}  // namespace tarvex::engine
