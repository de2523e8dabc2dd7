#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "content/message_options.h"
#include "engine/commands.h"
#include "engine/connection.h"
#include "engine/events.h"
#include "engine/failures.h"
#include "engine/link.h"
#include "engine/outgoing.h"
#include "engine/reply_assembler.h"
#include "engine/security.h"
#include "engine/settings.h"
#include "engine/transmit_buffer.h"
#include "platform/platform.h"

namespace tarvex::engine {

// Where the dialogue waits: the reply it takes next. One command at a time, that is the reply to
// the last command sent; with pipelining (RFC 2920) MAIL FROM, every RCPT TO and DATA have
// gone in one write, the end of data and QUIT in another, and the steps take the replies in
// the order of their commands.
enum class Step {
    Connecting,     // the connect is under way
    Greeting,       // connected, waiting for the greeting
    Handshake,      // the TLS handshake is under way (no command)
    Ehlo,           // EHLO
    StartTls,       // STARTTLS
    AuthLogin,      // AUTH LOGIN, or an answer to one of its challenges
    AuthPlain,      // AUTH PLAIN, or the PLAIN token
    AuthToken,      // AUTH XOAUTH2 or OAUTHBEARER with the token, or the answer to a refusal
    Sender,         // MAIL FROM
    Recipients,     // a RCPT TO that was not the last
    LastRecipient,  // the last RCPT TO
    Data,           // DATA
    Message,        // the message and its end-of-data line
    Quit,           // QUIT
};

// The facts of each step, one row apiece: its name, what it waits for, and the stage of the
// dialogue a reply in it answers.
struct StepRow {
    Step step;
    std::string_view name;
    Wait wait;
    Stage stage;
};
const StepRow& RowOf(Step step);
inline std::string_view StepName(Step step) {
    return RowOf(step).name;
}

// Where an action leaves the dialogue: in a step to wait in, or at its end.
using Next = std::variant<Step, SendOutcome>;

// What a connect that fails falls back on: the server's further addresses, and the
// registration that watches a socket opened for one of them.
struct Fallback {
    Dialer dialer;
    std::function<platform::Registration(platform::SocketHandle)> watch;
};

// One send, from the connect to its outcome: the connection and its registration, what waits
// to be sent and what has been received, the dialogue's step, and the settings as they were
// when the send began. Its events go to the engine's queue; the engine delivers them once the
// call into the session has returned.
class SendSession {
  public:
    // bodies keeps the wire bodies for the sends after this one; without it the send builds
    // its own.
    SendSession(platform::Platform& platform, Settings settings, platform::Socket socket,
                EventQueue& events, std::shared_ptr<WireBodies> bodies = {});
    SendSession(const SendSession&) = delete;
    SendSession& operator=(const SendSession&) = delete;

    // Starts the dialogue on the registration that watches this session's socket; with
    // connecting, the connect is still under way. A connect that fails or runs out of time
    // goes on to the fallback's next address, each with a wait of its own.
    void Begin(platform::Registration watch, bool connecting = false, Fallback fallback = {});

    // A read notification: a step of the TLS handshake while one is under way, otherwise
    // receives (once over plain TCP, until nothing is left over TLS) and reports it. False
    // when nothing was taken in, for instance because the send ended.
    bool Receive();
    // Hands the oldest complete reply to the dialogue. False when there was none or the
    // send has ended.
    bool HandleNextReply();
    // A write notification: a step of the connect or the TLS handshake, or offers what waits
    // to the connection. True when a handshake has just ended: the server's next bytes may
    // then wait inside the TLS session, where no read notification announces them.
    bool Flush();

    // What the send waits for now, with its limit and a number that changes whenever a new
    // wait begins; nothing once it has ended. Bytes that trickle in begin no new wait.
    struct Awaiting {
        Wait wait;
        int seconds;
        std::uint64_t serial;
    };
    std::optional<Awaiting> Awaited() const;
    // The wait that was awaited has run out.
    void Expire(Wait wait, int seconds);

    // Ends the send without an outcome of its own, as closing it down does.
    void Abandon();
    // Ends the send because a new one begins: its outcome says so, unless the server had
    // already taken the message.
    void Replace() { Finish(SendOutcome::Of(Kind::Replaced)); }

    bool Finished() const { return m_finished; }
    Step CurrentStep() const { return m_step; }
    platform::SocketHandle SocketHandle() const { return m_link.Handle(); }
    bool Watched() const { return m_watch.IsActive(); }
    std::size_t Waiting() const { return m_buffer.Size(); }
    const std::string& ReplyLog() const { return m_reply_log; }
    const std::string& ToHeader() const { return m_to_header; }
    // The whole text of the last complete reply, all its lines with their line ends; empty
    // until one has come.
    const std::string& LastReply() const { return m_last_reply; }
    // The recipients the server refused, as announced, in the order of their replies.
    const std::vector<std::string>& Rejected() const { return m_rejected; }
    // Whether the commands from MAIL FROM to DATA went in one write.
    bool Pipelined() const { return m_pipelined; }
    const Settings& SendSettings() const { return m_settings; }

    // Appends text to the transmit buffer and offers the whole buffer to the socket. True only
    // when the socket refused it with an error other than would-block, which ends the send.
    bool SendText(std::string_view text, bool credential = false);

  private:
    struct Transition;
    static const Transition kDialogue[];

    // The dialogue (dialogue.cpp). Each action sends what the reply calls for and returns the
    // step to wait in, or the outcome that ends the send; SetStep alone changes the step.
    void HandleReply(const Reply& reply);
    void SetStep(Step next);
    void Connected();
    // Leaves the address being connected to for the next one; false when there is none.
    bool ConnectNextAddress();
    Next SendEhlo(const Reply& reply);
    Next NegotiateTls(const Reply& reply);
    Next BeginTls(const Reply& reply);
    Next GoOnWithoutTls(const Reply& reply);
    Next DecideAuthentication(const ServerOffer& offer);
    Next SignInWithToken(const AuthOffer& offer);
    Next AnswerTokenRefusal(const Reply& reply);
    Next FailTokenSignIn(const Reply& reply);
    Next AnswerLoginChallenge(const Reply& reply);
    Next SendPlainToken(const Reply& reply);
    Next SendMailFrom(const Reply& reply);
    Next AnnounceRecipient(const Reply& reply);
    Next AcceptRecipient(const Reply& reply);
    Next AcceptLastRecipient(const Reply& reply);
    Next SkipRecipient(const Reply& reply);
    Next SkipLastRecipient(const Reply& reply);
    Next RefuseRecipient(const Reply& reply);
    Next SendData(const Reply& reply);
    Next TransmitMessage(const Reply& reply);
    Next SendQuit(const Reply& reply);
    Next Succeed(const Reply& reply);
    Next FailWithCode(const Reply& reply);
    Next FailWithReply(const Reply& reply);

    // TLS: pushes it onto the connection, its handshake to be followed by the step after,
    // and the steps of the handshake; true once it is over and the dialogue goes on.
    bool PushTls(Step after);
    bool AdvanceHandshake();
    bool HandshakeDone();
    void SendEhloCommand();
    // Reports the reply to the latest recipient announced and keeps its outcome.
    void RecordRecipient(const Reply& reply, bool accepted);
    std::string BuildToHeader() const;

    // The transmitter.
    void Send(const Command& command);
    // Sends a command of the dialogue unless it went with the pipelined ones already.
    void Issue(const Command& command);
    // Adds a command to what waits, to go with the next transmission.
    void Queue(const Command& command);
    void QueuePart(std::size_t file_part);
    // Adds a piece of the wire body: a file part where it is stored, a text where the body
    // keeps it.
    void QueueBodyPiece(const content::Piece& piece);
    bool Transmit();

    // Closes the connection and reports the outcome: success once QUIT has been sent
    // (whatever ended the connection after it), otherwise the outcome given.
    void Finish(SendOutcome outcome);
    void Close();
    void Raise(EngineEvent event) { m_events.push_back(std::move(event)); }
    void Talk(std::string text);

    platform::Platform& m_platform;
    const Settings m_settings;
    // How the message is written: in the charset it was prepared in, with what the server
    // offers once its EHLO reply is in.
    content::MessageOptions m_options;
    ServerOffer m_offer;  // what the latest EHLO reply offers
    Envelope m_envelope;  // chosen once the server's offer is known
    std::shared_ptr<WireBodies> m_bodies;
    std::shared_ptr<const WireBody> m_body;  // taken with the envelope
    EventQueue& m_events;
    Link m_link;
    platform::Registration m_watch;
    Fallback m_fallback;
    TransmitBuffer m_buffer;
    ReplyAssembler m_replies;
    Step m_step = Step::Greeting;
    std::size_t m_next_recipient = 0;
    bool m_pipelined = false;
    std::vector<std::size_t> m_accepted;  // the recipients accepted, by position
    std::vector<std::string> m_rejected;
    std::uint64_t m_wait_serial = 0;
    std::string m_to_header;
    std::string m_reply_log;
    TlsUse m_tls_use;
    Step m_after_handshake = Step::Greeting;
    // How far the server's certificate is trusted, and the reason when it failed.
    Trust m_trust = Trust::Everything;
    platform::TlsVerification m_unverified;
    ServerOffer m_plain_offer;  // the offer before STARTTLS, for going on without TLS
    std::string m_token_error;  // the JSON of a refusal of the token
    bool m_token_refused = false;
    bool m_send_wants_read = false;  // TLS needs to read before it can send on
    std::string m_last_reply;
    std::string m_data_reply;  // the reply to the end of data
    bool m_finished = false;
};

}  // namespace tarvex::engine
