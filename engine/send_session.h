#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/connection.h"
#include "engine/dialogue.h"
#include "engine/events.h"
#include "engine/failures.h"
#include "engine/kept_connection.h"
#include "engine/link.h"
#include "engine/message_feed.h"
#include "engine/outgoing.h"
#include "engine/reply_assembler.h"
#include "engine/settings.h"
#include "engine/transmitter.h"
#include "platform/platform.h"

namespace tarvex::engine {

// What a connect that fails falls back on: the server's further addresses, and the
// registration that watches a socket opened for one of them.
struct Fallback {
    Dialer dialer;
    std::function<platform::Registration(platform::SocketHandle)> watch;
};

// What goes and comes on one connection: shared by the sends that go on it one behind the
// other before the replies to the one ahead are in, each taking its replies in turn.
struct Wire {
    Wire(std::unique_ptr<Link> link_, EventQueue& events, bool report,
         const content::MessageOptions& options)
        : link(std::move(link_)), out(*link, events, report, options) {}
    // On the heap, so that a connection kept open moves on to the next send whole.
    std::unique_ptr<Link> link;
    Transmitter out;
    ReplyAssembler replies;
};

// One send, from the connect to its outcome: the glue between its connection (the link, the
// transmitter and the reply assembler) and its dialogue, which decides every step, with the
// settings as they were when the send began and the fallback to further addresses. Its events
// go to the engine's queue; the engine delivers them once the call into the session has
// returned.
class SendSession final : private ConnectionState {
  public:
    // bodies keeps the wire bodies for the sends after this one; without it the send builds
    // its own.
    SendSession(platform::Platform& platform, Settings settings, platform::Socket socket,
                EventQueue& events, std::shared_ptr<WireBodies> bodies = {});
    // A send on a connection an earlier one kept open.
    SendSession(platform::Platform& platform, Settings settings,
                std::unique_ptr<KeptConnection> kept, EventQueue& events,
                std::shared_ptr<WireBodies> bodies = {});
    SendSession(const SendSession&) = delete;
    SendSession& operator=(const SendSession&) = delete;

    // Starts the dialogue on the registration that watches this session's socket; with
    // connecting, the connect is still under way. A connect that fails or runs out of time
    // goes on to the fallback's next address, each with a wait of its own.
    void Begin(platform::Registration watch, bool connecting = false, Fallback fallback = {});
    // Starts the dialogue of a send on a kept connection at MAIL FROM. Should the server have
    // closed it or answer 421 before the first reply is in, the send connects anew once,
    // through the fallback's watch.
    void Resume(platform::Registration watch, Fallback fallback);
    // A send that goes behind ahead on its connection before ahead's replies are in; ahead
    // lives until this one has begun.
    SendSession(platform::Platform& platform, Settings settings, const SendSession& ahead,
                EventQueue& events, std::shared_ptr<WireBodies> bodies = {});
    // The connection a send that succeeded leaves open, for the engine to keep; once.
    std::unique_ptr<KeptConnection> TakeKept() { return std::move(m_kept); }

    // Whether a send with these settings may go behind this one on its connection now: this
    // one has put all it sends before its last reply on the wire, and the connection serves
    // the other's settings too.
    bool TakesBehind(const Settings& next) const;
    // Puts this send's commands and message on the connection behind the sends ahead of it.
    // Only a send that ends before it puts anything there ends at once; otherwise its replies
    // are its own once the sends ahead have theirs.
    void GoBehind();
    // A send goes behind this one: its connection passes on to it at the end, not to the
    // engine's keeping.
    void CarryBehind() { m_carries = true; }
    // The sends ahead have their replies: this one takes the connection over, with the
    // registration that watches it. False, with the send ended, when the connection ended
    // first: its outcome is that of the send that ended it.
    bool TakeOver(platform::Registration watch, const SendOutcome& ahead_ended);
    // Whether it began behind another send on its connection.
    bool WentBehind() const { return m_ahead_options != nullptr; }
    // The outcome the send ended with; nothing before.
    const std::optional<SendOutcome>& EndedWith() const { return m_ended; }

    // The most a read notification takes in: a server that sends without pause is not read
    // whole in one go, so the loop gets to its timers and other connections in between.
    static constexpr std::size_t kReceiveRound = 64 * 1024;

    // A read notification: a step of the TLS handshake while one is under way, otherwise
    // receives (once over a layer that holds nothing back, until it wants more from the
    // socket or a round's worth has come over one that does) and reports it. False when
    // nothing was taken in, for instance because the send ended.
    bool Receive();
    // Whether received bytes may wait inside the connection that no notification announces:
    // the caller receives again soon, as on a read notification.
    bool HoldsInput() const { return !m_finished && m_holds_input; }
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
    Step CurrentStep() const { return m_dialogue.CurrentStep(); }
    platform::SocketHandle SocketHandle() const {
        return m_link ? m_link->Handle() : platform::kNoSocket;
    }
    bool Watched() const { return m_out.Watched(); }
    std::size_t Waiting() const { return m_out.Size(); }
    // How far the message's bytes are handed to the transmitter ahead of the socket.
    static constexpr std::size_t kFeedAhead = std::size_t{4} << 20;
    const std::string& ReplyLog() const { return m_reply_log; }
    const std::string& ToHeader() const { return m_dialogue.ToHeader(); }
    // The whole text of the last complete reply, all its lines with their line ends; empty
    // until one has come.
    const std::string& LastReply() const { return m_last_reply; }
    // The whole reply to the end of data, once it has come; empty until then.
    const std::string& DataReply() const { return m_dialogue.DataReply(); }
    // The recipients the server refused, as announced, in the order of their replies.
    const std::vector<std::string>& Rejected() const { return m_dialogue.Rejected(); }
    // The sign-in mechanism the send used; nothing before AUTH or without it.
    std::optional<Mechanism> SignedInWith() const { return m_dialogue.SignedInWith(); }
    // Whether the commands from MAIL FROM to DATA went in one write.
    bool Pipelined() const { return m_dialogue.Pipelined(); }
    const Settings& SendSettings() const { return m_settings; }

    // Appends text to what waits and offers it all to the socket. True only when the socket
    // refused it with an error other than would-block, which ends the send, or when there
    // is no connection to offer it to.
    bool SendText(std::string_view text, bool credential = false);

  private:
    // On the wire given, or on a wire of its own over link.
    SendSession(platform::Platform& platform, Settings settings, std::shared_ptr<Wire> wire,
                std::unique_ptr<Link> link, EventQueue& events, std::shared_ptr<WireBodies> bodies);
    void Connected();
    void BeginEarlyReader();
    // Carries out what the dialogue asked for, in order, until one of them ends the send.
    void Carry(Actions actions);
    void SendMessage(const act::Message& message);
    void SendChunks(const act::Chunks& chunks);
    // The header lines of the message as bytes of its charset, made now.
    std::vector<std::string> HeaderBytes(const AddressHeaders& headers);
    // Leaves the address being connected to for the next one; false when there is none.
    bool ConnectNextAddress();
    // TLS: pushes it onto the connection and drives its handshake; true once it is over
    // and the dialogue goes on.
    void PushTls();
    bool AdvanceHandshake();
    bool HandshakeDone();
    void Offer();
    bool BytesBehind() const override;

    // Closes the connection and reports the outcome: success once QUIT has been sent
    // (whatever ended the connection after it), otherwise the outcome given.
    void Finish(SendOutcome outcome, bool keep_connection = false);
    void Close();
    // The outcome with the stage of the step it ended in and what the send learnt.
    SendOutcome Stamped(SendOutcome outcome, Step step) const;
    // Whether this outcome on a kept connection means the server had let it go, so that the
    // send connects anew instead; and that connect.
    bool Redialable(const SendOutcome& outcome) const;
    void Redial();
    void Raise(EngineEvent event) { m_events.push_back(std::move(event)); }

    platform::Platform& m_platform;
    const Settings m_settings;
    std::shared_ptr<WireBodies> m_bodies;
    Dialogue m_dialogue;
    EventQueue& m_events;
    std::shared_ptr<Wire> m_wire;
    std::unique_ptr<Link>& m_link;
    Transmitter& m_out;
    ReplyAssembler& m_replies;
    Fallback m_fallback;
    // Behind other sends on the connection, until it takes it over: it touches the connection
    // only to put its own bytes on it.
    bool m_behind = false;
    bool m_gather = false;            // what it hands the transmitter waits for the next write
    std::size_t m_gathered_from = 0;  // the transmitter's size before it
    const content::MessageOptions* m_ahead_options = nullptr;  // the send's it went behind
    bool m_carries = false;                                    // another send goes behind this one
    std::optional<SendOutcome> m_ended;
    std::uint64_t m_connect_serial = 0;  // a new address begins a new wait
    std::string m_reply_log;
    std::string m_last_reply;
    outcome::SendFacts m_facts;  // what the outcome reports of the connection and message
    bool m_holds_input = false;
    bool m_finished = false;
    std::optional<ConnectionFacts> m_resumed;  // of a kept connection, until the dialogue starts
    bool m_fresh_reuse = false;  // on a kept connection, and no reply answered on it yet
    std::uint64_t m_redials = 0;
    std::unique_ptr<KeptConnection> m_kept;
    // The message on its way, while some of it is still to be handed to the transmitter.
    std::optional<MessageFeed> m_feed;
    // The first streamed file part's reader, begun with the send, so that its first stretches
    // are encoded while the dialogue comes to the message.
    std::unique_ptr<content::PartReader> m_early_reader;
    std::size_t m_early_part = 0;
    // A cursor over the message's body, with the early reader where there is one.
    content::PieceReader CursorOver(std::shared_ptr<const WireBody> body);
};

}  // namespace tarvex::engine
