#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "content/message_options.h"
#include "engine/commands.h"
#include "engine/failures.h"
#include "engine/outgoing.h"
#include "engine/reply_assembler.h"
#include "engine/security.h"
#include "engine/settings.h"
#include "engine/sign_in.h"
#include "platform/idna.h"
#include "platform/sasl.h"
#include "platform/tls.h"

namespace tarvex::engine {

// Where the dialogue waits: the reply it takes next. One command at a time, that is the reply to
// the last command sent; with pipelining (RFC 2920) MAIL FROM, every RCPT TO and DATA have
// gone in one write, the end of data and QUIT in another (on a kept connection, a message of
// one BDAT chunk to one recipient goes in the first), and the steps take the replies in the
// order of their commands.
enum class Step {
    Connecting,     // the connect is under way
    Greeting,       // connected, waiting for the greeting
    Handshake,      // the TLS handshake is under way (no command)
    Ehlo,           // EHLO
    StartTls,       // STARTTLS
    AuthLogin,      // AUTH LOGIN, or an answer to one of its challenges
    AuthPlain,      // AUTH PLAIN, or the PLAIN token
    AuthToken,      // AUTH XOAUTH2 or OAUTHBEARER with the token, or the answer to a refusal
    AuthSasl,       // AUTH with a mechanism of the SASL library, or a response to its challenge
    AuthCancel,     // the "*" that ends an exchange the client cannot go on with
    Sender,         // MAIL FROM
    Recipients,     // a RCPT TO that was not the last
    LastRecipient,  // the last RCPT TO
    Data,           // DATA
    Message,        // the message and its end-of-data line
    Chunk,          // a BDAT chunk of the message that was not the last (RFC 3030)
    LastChunk,      // the BDAT chunk marked LAST
    Quit,           // QUIT
    Reset,          // RSET, before MAIL FROM on a kept connection
    Owed,           // the replies to commands sent with one the server refused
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

// What the dialogue asks of the connection, in the order given. The dialogue itself does no
// I/O: the send session carries these out, and stops at the first that ends the send.
namespace act {
struct Send {  // the command goes with what waits, offered to the socket at once
    Command command;
};
struct Queue {  // the command waits, to go with the next offer
    Command command;
};
struct Offer {};     // what waits goes to the socket
struct StartTls {};  // TLS is pushed onto the connection, its handshake to follow
// The message after DATA, with its To and Cc headers; with pipelining QUIT goes behind its
// end.
struct Message {
    AddressHeaders headers;
    bool quit_behind = false;
};
// BDAT chunks of the message, count of them from first, of total in all; the first carries
// the header lines, with these To and Cc. With pipelining QUIT goes behind the last.
struct Chunks {
    AddressHeaders headers;
    std::size_t first = 0;
    std::size_t count = 1;
    std::size_t total = 1;
    bool quit_behind = false;
};
struct Note {  // a line for the traffic report alone
    std::string text;
};
struct Recipient {  // the reply to one RCPT TO, for OnRecipient
    std::string address;
    int code = 0;
    std::string text;
};
struct Enter {  // the step to wait in, once what came before it is done
    Step step;
};
struct Finish {
    SendOutcome outcome;
    // The connection stays open, signed in, for the next send (KeepOpen).
    bool keep_connection = false;
};
}  // namespace act

using Action = std::variant<act::Send, act::Queue, act::Offer, act::StartTls, act::Message,
                            act::Chunks, act::Note, act::Recipient, act::Enter, act::Finish>;
using Actions = std::vector<Action>;

// What the dialogue may ask about the connection while it decides.
class ConnectionState {
  public:
    virtual ~ConnectionState() = default;
    // Whether bytes have come that no reply has taken, or wait in the socket.
    virtual bool BytesBehind() const = 0;
};

// How a send signs in on a server with this offer: the settings' user and secret, or none.
// Fails where the settings cannot sign in there, so that such a send makes its own
// connection and finds its own failure.
struct SignIn {
    enum class Way { None, Password, Token, Fails };
    Way way = Way::None;
    std::string user;
    std::string secret;
    bool operator==(const SignIn&) const = default;
};
SignIn SignInFor(const Settings& settings, const ServerOffer& offer);

// What a dialogue learnt of its connection up to MAIL FROM, which a later send on the same
// connection starts from instead of greeting, EHLO, STARTTLS and AUTH again.
struct ConnectionFacts {
    ServerOffer offer;
    bool encrypted = false;
    Trust trust = Trust::Everything;
    platform::TlsVerification verification;
    bool peer_is_loopback = false;
    // The last transaction on it was refused before its end: RSET goes before MAIL FROM.
    bool needs_reset = false;
    // What the outcomes report of the connection (its TLS, the sign-in on it), for every send
    // that goes on it after the one that made it.
    outcome::SendFacts reported = {};
};

// The SMTP dialogue of one send as a table of steps and replies (dialogue.cpp): it answers
// the connect, each complete reply and the end of a TLS handshake with the actions to take.
// It keeps what the dialogue has learnt: the server's offer, the envelope, the recipients
// accepted and refused.
class Dialogue {
  public:
    // settings, bodies, idna and sasl outlive the dialogue.
    Dialogue(const Settings& settings, WireBodies& bodies, platform::IdnaConverter& idna,
             platform::SaslService& sasl);

    // The connection is up; ehlo_domain is what EHLO names the client as, and whether the
    // server is on this machine, where nobody else sees the bytes.
    Actions Connected(std::string ehlo_domain, bool peer_is_loopback);
    // A connection that an earlier send left open after a completed transaction (RFC 5321
    // 4.1.4): the dialogue starts from what that one learnt, at MAIL FROM.
    Actions Resume(const ConnectionFacts& facts);
    // The same, for a send that goes behind the last one on the connection before its replies
    // are in (RFC 2920): RSET, MAIL FROM, RCPT TO and the message's one chunk or DATA all go
    // at once, since that transaction may yet be refused with its MAIL FROM standing.
    Actions ResumeBehind(const ConnectionFacts& facts);
    // Whether everything this send sends before its last reply has gone to the connection, so
    // that the next send may go behind it.
    bool SendsNoMore() const;
    // Where the connection ends while the replies owed after a refusal are taken: the refusal,
    // which speaks for the send, back in the step it came in.
    std::optional<SendOutcome> EndOwed();
    // Forgets everything learnt, for a new connection in place of a kept one that ended.
    void Restart();
    ConnectionFacts Facts() const;
    Actions Answer(const Reply& reply, const ConnectionState& connection);
    // The TLS handshake is over, with what it found of the certificate and the session's
    // channel binding.
    Actions TlsReady(const platform::TlsVerification& verification,
                     platform::ChannelBinding binding = {});
    // What a handshake that failed means here.
    SendOutcome TlsFailed(SendOutcome failure) const;

    // SetStep alone changes the step, and with it begins a new wait.
    void SetStep(Step next);
    Step CurrentStep() const { return m_step; }
    // A number that changes whenever the dialogue begins a new wait.
    std::uint64_t Serial() const { return m_serial; }

    // How the message is written: in the charset it was prepared in, with what the server
    // offers once its EHLO reply is in.
    const content::MessageOptions& Options() const { return m_learnt.options; }
    const Envelope& ChosenEnvelope() const { return m_learnt.envelope; }
    const std::shared_ptr<const WireBody>& Body() const { return m_learnt.body; }
    bool Pipelined() const { return m_learnt.pipelined; }
    bool Chunked() const { return m_learnt.chunked; }
    const std::vector<std::string>& Rejected() const { return m_learnt.rejected; }
    const std::string& ToHeader() const { return m_learnt.headers.to; }
    const std::string& CcHeader() const { return m_learnt.headers.cc; }
    // The reply to the end of data, once it has come.
    const std::string& DataReply() const { return m_learnt.data_reply; }
    // The mechanism the send signed in with; nothing before AUTH or without it.
    std::optional<Mechanism> SignedInWith() const { return m_learnt.mechanism; }

  private:
    struct Transition;
    static const Transition kTable[];

    Actions SendEhlo(const Reply& reply);
    Actions NegotiateTls(const Reply& reply);
    Actions BeginTls(const Reply& reply);
    Actions GoOnWithoutTls(const Reply& reply);
    Actions DecideAuthentication();
    // What the server's offer decides for the whole send: pipelining and the message options.
    void UseOffer();
    Actions SignInWithToken(Mechanism mechanism);
    Actions SignIn(Mechanism mechanism);
    Actions StartSasl(Mechanism mechanism);
    Actions AnswerSaslChallenge(const Reply& reply);
    Actions CompleteSasl(const Reply& reply);
    Actions FailSasl(const Reply& reply);
    Actions AnswerTokenRefusal(const Reply& reply);
    Actions FailTokenSignIn(const Reply& reply);
    Actions AnswerLoginChallenge(const Reply& reply);
    Actions SendPlainToken(const Reply& reply);
    Actions SendMailFrom(const Reply& reply);
    // The reply to RSET: MAIL FROM goes, unless it went with it.
    Actions AfterReset(const Reply& reply);
    // One of the replies owed after a refusal; the last ends the send.
    Actions TakeOwed(const Reply& reply);
    Actions AnnounceRecipient(const Reply& reply);
    Actions AcceptRecipient(const Reply& reply);
    Actions AcceptLastRecipient(const Reply& reply);
    Actions SkipRecipient(const Reply& reply);
    Actions SkipLastRecipient(const Reply& reply);
    Actions RefuseRecipient(const Reply& reply);
    Actions SendData(const Reply& reply);
    // Whether the message goes as one BDAT LAST chunk in the write of its envelope.
    bool WithEnvelope() const;
    Actions TransmitMessage(const Reply& reply);
    Actions StartChunks();
    Actions SendNextChunk(const Reply& reply);
    // The step that takes the reply to the chunk awaited next.
    Step ChunkStep() const;
    Actions SendQuit(const Reply& reply);
    Actions Succeed(const Reply& reply);
    Actions FailWithCode(const Reply& reply);
    Actions FailWithReply(const Reply& reply);
    // Ends a transaction the server refused; with KeepOpen and one command at a time the
    // connection stays, as the server still waits for the next command.
    Actions Refused(SendOutcome outcome, int code);

    // Sends a command of the dialogue unless it went with the pipelined ones already.
    void Issue(Actions& actions, Command command) const;
    // Keeps the reply to the latest recipient announced, reported as an action.
    void RecordRecipient(Actions& actions, const Reply& reply, bool accepted);
    // The To and Cc headers that name these recipients, by position.
    AddressHeaders BuildHeaders(const std::vector<std::size_t>& accepted) const;

    const Settings& m_settings;
    WireBodies& m_bodies;
    platform::IdnaConverter& m_idna;
    platform::SaslService& m_sasl;
    const ConnectionState* m_connection = nullptr;  // while a reply is answered
    const TlsUse m_tls_use;
    const std::vector<Recipient> m_recipients;  // To, Cc and Bcc, as the envelope's recipients
    Step m_step = Step::Greeting;
    std::uint64_t m_serial = 0;

    // What the dialogue learns and builds from the connect on. A new connection in place of a
    // kept one that ended starts it over whole.
    struct Learnt {
        explicit Learnt(content::Charset charset) : options{charset} {}

        std::string ehlo_domain;
        bool peer_is_loopback = false;
        content::MessageOptions options;
        ServerOffer offer;        // what the latest EHLO reply offers
        ServerOffer plain_offer;  // the offer before STARTTLS, for going on without TLS
        bool encrypted = false;
        Step after_handshake = Step::Greeting;
        // How far the server's certificate is trusted, and what its check found.
        Trust trust = Trust::Everything;
        platform::TlsVerification verification;
        Envelope envelope;  // chosen once the server's offer is known
        std::shared_ptr<const WireBody> body;
        std::size_t next_recipient = 0;
        bool pipelined = false;
        // BDAT in place of DATA: how many chunks, and the one whose reply comes next.
        bool chunked = false;
        std::size_t chunk_count = 0;
        std::size_t chunk = 0;
        bool chunks_with_envelope = false;  // the chunk went in the envelope's write
        std::vector<std::size_t> accepted;  // the recipients accepted, by position
        std::vector<std::string> rejected;
        AddressHeaders headers;
        std::string token_error;  // the JSON of a refusal of the token
        bool token_refused = false;
        std::string data_reply;
        platform::ChannelBinding binding;  // the TLS session's, once there is one
        std::optional<Mechanism> mechanism;
        std::unique_ptr<platform::SaslClient> sasl_client;  // while AuthSasl
        SendOutcome sasl_failure;                           // told once the cancel is answered
        bool in_transaction = false;  // from MAIL FROM to the reply to the end of data
        bool reset_ahead = false;     // RSET went with the transaction's commands
        // After a refusal whose commands' replies are still to come: how many, the outcome
        // they end in and the step it was refused in.
        std::size_t owed = 0;
        SendOutcome refusal;
        Step refused_in = Step::Sender;
    };
    Learnt m_learnt;
};

}  // namespace tarvex::engine
