#include "engine/send_session.h"

#include <algorithm>
#include <array>

#include "content/codepage.h"

namespace tarvex::engine {

namespace {

// The message's pieces leave the socket together, released however the step ends.
class HeldBack {
  public:
    explicit HeldBack(Link& link) : m_link(link) { m_link.HoldBack(true); }
    HeldBack(const HeldBack&) = delete;
    HeldBack& operator=(const HeldBack&) = delete;
    ~HeldBack() { m_link.HoldBack(false); }

  private:
    Link& m_link;
};

template <typename... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

// Whether bytes that begin a server's side of a connection are the start of a TLS record (a
// handshake or an alert, protocol version 3.x) rather than a greeting, which begins with a digit.
bool IsTlsRecord(std::string_view bytes) {
    if (bytes.empty() || (bytes[0] != '\x16' && bytes[0] != '\x15')) return false;
    return bytes.size() < 2 || bytes[1] == '\x03';
}

}  // namespace

SendSession::SendSession(platform::Platform& platform, Settings settings,
                         std::shared_ptr<Wire> wire, std::unique_ptr<Link> link, EventQueue& events,
                         std::shared_ptr<WireBodies> bodies)
    : m_platform(platform),
      m_settings(std::move(settings)),
      m_bodies(bodies ? std::move(bodies) : std::make_shared<WireBodies>()),
      m_dialogue(m_settings, *m_bodies, platform.idna, platform.sasl),
      m_events(events),
      m_wire(wire ? std::move(wire)
                  : std::make_shared<Wire>(std::move(link), events, m_settings.verbose,
                                           m_dialogue.Options())),
      m_link(m_wire->link),
      m_out(m_wire->out),
      m_replies(m_wire->replies) {}

SendSession::SendSession(platform::Platform& platform, Settings settings, platform::Socket socket,
                         EventQueue& events, std::shared_ptr<WireBodies> bodies)
    : SendSession(platform, std::move(settings), nullptr,
                  std::make_unique<Link>(platform.sockets, std::move(socket)), events,
                  std::move(bodies)) {
    BeginEarlyReader();
}

SendSession::SendSession(platform::Platform& platform, Settings settings,
                         std::unique_ptr<KeptConnection> kept, EventQueue& events,
                         std::shared_ptr<WireBodies> bodies)
    : SendSession(platform, std::move(settings), nullptr, kept->TakeLink(), events,
                  std::move(bodies)) {
    m_replies = kept->TakeReplies();
    m_resumed = kept->Facts();
    // The TLS and the sign-in the connection has had are this send's too.
    m_facts = m_resumed->reported;
    m_facts.message_id.clear();
    m_facts.size = 0;
    BeginEarlyReader();
}

SendSession::SendSession(platform::Platform& platform, Settings settings, const SendSession& ahead,
                         EventQueue& events, std::shared_ptr<WireBodies> bodies)
    : SendSession(platform, std::move(settings), ahead.m_wire, nullptr, events, std::move(bodies)) {
    m_behind = true;
    m_ahead_options = &ahead.m_dialogue.Options();
    ConnectionFacts facts = ahead.m_dialogue.Facts();
    facts.reported = ahead.Stamped(SendOutcome::Success({}), ahead.CurrentStep()).facts;
    m_resumed = std::move(facts);
    m_facts = m_resumed->reported;
    m_facts.message_id.clear();
    m_facts.size = 0;
}

bool SendSession::TakesBehind(const Settings& next) const {
    if (m_finished || m_fresh_reuse || !m_link->IsOpen() || !m_dialogue.SendsNoMore()) return false;
    // Its bytes go after all of this one's; the traffic report shows each send's own.
    if (m_out.Size() >= kFeedAhead / 2 || (m_feed && m_feed->Pending()) || m_settings.verbose ||
        next.verbose) {
        return false;
    }
    if (!next.pipelining || next.keep_open == 0) return false;
    const ServerOffer& offer = m_dialogue.Facts().offer;
    return KeyOf(next, offer) == KeyOf(m_settings, offer);
}

void SendSession::GoBehind() {
    ConnectionFacts facts = std::move(*m_resumed);
    m_resumed.reset();
    m_out.UseOptions(m_dialogue.Options());
    // Its bytes wait for the write notification of the next round of the loop, so that the
    // sends that go behind it in this round leave with them in one write.
    m_gather = true;
    m_gathered_from = m_out.Size();
    Carry(m_dialogue.ResumeBehind(facts));
    m_gather = false;
    if (!m_finished && !m_out.Empty()) m_out.RequestWrite();
}

bool SendSession::TakeOver(platform::Registration watch, const SendOutcome& ahead_ended) {
    m_behind = false;
    if (m_finished) return true;
    if (!m_link->IsOpen()) {
        // The connection ended before this send's replies came: what ended it ends this send
        // too, but the one ahead's own success or refusal says nothing of this message.
        m_finished = true;
        m_feed.reset();
        SendOutcome outcome = SendOutcome::Of(Kind::ClosedByServer);
        switch (ahead_ended.kind) {
            case Kind::SendFailed:
            case Kind::ReceiveFailed:
            case Kind::TimedOut:
            case Kind::MalformedReply:
            case Kind::TlsFailed:
            case Kind::Replaced:
                outcome = ahead_ended;
                break;
            case Kind::RefusedCode:
            case Kind::RefusedReply:
                if (ahead_ended.code == 421) outcome = ahead_ended;
                break;
            default:
                break;
        }
        m_ended = Stamped(std::move(outcome), CurrentStep());
        Raise(EngineEvent::Finished(*m_ended));
        return false;
    }
    m_out.Watch(std::move(watch));
    m_out.UseOptions(m_dialogue.Options());
    return true;
}

void SendSession::BeginEarlyReader() {
    // The traffic report shows each part whole, which a reader would only have to wait for.
    if (m_settings.verbose || m_settings.ready) return;
    const std::vector<content::FilePart>& parts = m_settings.prepared->file_parts;
    for (std::size_t n = 1; n < parts.size(); ++n) {
        if (parts[n].IsStreamed()) {
            m_early_reader = std::make_unique<content::PartReader>(parts[n]);
            m_early_part = n;
            return;
        }
    }
}

content::PieceReader SendSession::CursorOver(std::shared_ptr<const WireBody> body) {
    const std::vector<content::Piece>& pieces = body->pieces;
    return content::PieceReader(pieces, m_settings.prepared->file_parts, std::move(body),
                                std::move(m_early_reader), m_early_part);
}

void SendSession::Resume(platform::Registration watch, Fallback fallback) {
    m_out.Watch(std::move(watch));
    m_fallback = std::move(fallback);
    m_fresh_reuse = true;
    ConnectionFacts facts = std::move(*m_resumed);
    m_resumed.reset();
    Carry(m_dialogue.Resume(facts));
}

bool SendSession::Redialable(const SendOutcome& outcome) const {
    if (!m_fresh_reuse) return false;
    switch (outcome.kind) {
        case Kind::ClosedByServer:
        case Kind::SendFailed:
        case Kind::ReceiveFailed:
            return true;
        case Kind::RefusedCode:
        case Kind::RefusedReply:
            return outcome.code == 421;
        default:
            return false;
    }
}

void SendSession::Redial() {
    m_fresh_reuse = false;
    ++m_redials;
    m_out.Cancel();
    m_link->Close();
    Raise(EngineEvent(EngineEvent::Kind::Disconnected));
    m_replies.Clear();
    m_out.Clear();
    m_feed.reset();
    m_dialogue.Restart();
    m_fallback.dialer =
        Dialer(ResolveServer(m_platform.sockets, m_settings.server), m_settings.port);
    m_dialogue.SetStep(Step::Connecting);
    if (!ConnectNextAddress()) Finish(SendOutcome::Of(Kind::Unresolved));
}

void SendSession::Begin(platform::Registration watch, bool connecting, Fallback fallback) {
    m_out.Watch(std::move(watch));
    m_fallback = std::move(fallback);
    if (connecting) {
        m_dialogue.SetStep(Step::Connecting);
    } else {
        Connected();
    }
}

void SendSession::Connected() {
    Raise(EngineEvent(EngineEvent::Kind::Connected));
    std::string domain = EhloDomain(m_platform.identity.HostName(),
                                    m_platform.identity.LocalAddress(m_link->Handle()));
    const platform::IpAddress* peer = m_fallback.dialer.Current();
    Carry(m_dialogue.Connected(std::move(domain), peer != nullptr && IsLoopback(*peer)));
}

void SendSession::Carry(Actions actions) {
    // A kept connection that ended starts the dialogue over: what was asked for it is void.
    std::uint64_t connection = m_redials;
    for (Action& action : actions) {
        if (m_finished || connection != m_redials) return;
        std::visit(Overloaded{
                       [this](act::Send& send) {
                           if (std::optional<SendOutcome> failure = m_out.Send(send.command)) {
                               Finish(std::move(*failure));
                           }
                       },
                       [this](act::Queue& queue) { m_out.Queue(queue.command); },
                       [this](act::Offer&) { Offer(); },
                       [this](act::StartTls&) { PushTls(); },
                       [this](act::Message& message) { SendMessage(message); },
                       [this](act::Chunks& chunks) { SendChunks(chunks); },
                       [this](act::Note& note) { m_out.Report(std::move(note.text)); },
                       [this](act::Recipient& recipient) {
                           Raise(EngineEvent::Recipient(std::move(recipient.address),
                                                        recipient.code, std::move(recipient.text)));
                       },
                       [this](act::Enter& enter) { m_dialogue.SetStep(enter.step); },
                       [this](act::Finish& finish) {
                           Finish(std::move(finish.outcome), finish.keep_connection);
                       },
                   },
                   action);
    }
}

void SendSession::Offer() {
    // More of the message whenever the socket has taken most of what waits; before the first
    // write too, so that the message goes in the write of the commands queued before it.
    auto wants_more = [this] {
        return m_feed && m_feed->Pending() && m_out.Size() < kFeedAhead / 2;
    };
    do {
        if (wants_more()) {
            if (std::optional<SendOutcome> failure = m_feed->TopUp(m_out, kFeedAhead)) {
                Finish(std::move(*failure));
                return;
            }
        }
        if (m_gather) continue;
        if (std::optional<SendOutcome> failure = m_out.Offer()) {
            Finish(std::move(*failure));
            return;
        }
    } while (wants_more());
}

void SendSession::SendMessage(const act::Message& message) {
    const content::MessageOptions& options = m_dialogue.Options();
    const std::shared_ptr<const WireBody>& body = m_dialogue.Body();
    if (!m_settings.verbose) {
        std::vector<std::string> lines = HeaderBytes(message.headers);
        m_facts.size = body->bytes;
        for (const std::string& line : lines) m_facts.size += line.size();
        m_feed =
            MessageFeed::Data(CursorOver(body), std::move(lines), body->bytes, message.quit_behind);
        Offer();
        return;
    }

    std::vector<content::Piece> header =
        ComposeHeader(m_settings, m_dialogue.ChosenEnvelope().from, message.headers, m_platform,
                      options, &m_facts.message_id);

    std::size_t count = header.size() + body->pieces.size();
    m_facts.size = 0;
    // The body's bytes are the wire body's own, shared by every send of the message.
    auto queue = [&](std::size_t n) {
        if (n < header.size()) {
            std::string line = content::ToCharset(header[n].text, options.charset);
            m_facts.size += line.size();
            m_out.Append(std::move(line));
            return;
        }
        const content::Piece& piece = body->pieces[n - header.size()];
        if (piece.file_part > 0) {
            std::string_view bytes = m_settings.prepared->file_parts[piece.file_part].Bytes();
            m_facts.size += bytes.size();
            m_out.AppendShared(m_settings.prepared, bytes);
        } else {
            m_facts.size += piece.text.size();
            m_out.AppendShared(body, piece.text);
        }
    };

    // The report shows each piece as it is offered; the socket holds them back meanwhile.
    HeldBack held(*m_link);
    for (std::size_t n = 0; n < count && !m_finished; ++n) {
        queue(n);
        // With pipelining QUIT leaves with the end of the data.
        if (message.quit_behind && n + 1 == count) m_out.Queue(Command::Quit());
        Offer();
    }
}

std::vector<std::string> SendSession::HeaderBytes(const AddressHeaders& headers) {
    const content::MessageOptions& options = m_dialogue.Options();
    std::vector<std::string> bytes;
    for (const content::Piece& piece :
         ComposeHeader(m_settings, m_dialogue.ChosenEnvelope().from, headers, m_platform, options,
                       &m_facts.message_id)) {
        bytes.push_back(content::ToCharset(piece.text, options.charset));
    }
    return bytes;
}

void SendSession::SendChunks(const act::Chunks& chunks) {
    const std::shared_ptr<const WireBody>& body = m_dialogue.Body();
    const std::vector<content::FilePart>& files = m_settings.prepared->file_parts;
    std::vector<std::string> header;
    std::uint64_t header_bytes = 0;
    if (chunks.first == 0) {
        header = HeaderBytes(chunks.headers);
        for (const std::string& line : header) header_bytes += line.size();
        m_facts.size = header_bytes + body->bytes;
    }
    const std::uint64_t step = std::max<std::size_t>(m_settings.chunk_bytes, 1);
    std::size_t stop = chunks.first + chunks.count;
    // Without the traffic report nobody sees the chunks offered one by one: they go as the
    // socket takes them, QUIT behind the last when pipelining.
    if (!m_settings.verbose) {
        if (chunks.first == 0) {
            m_feed = MessageFeed::Chunks(CursorOver(body), std::move(header), body->bytes, step,
                                         chunks.total);
        }
        if (m_feed) m_feed->Allow(stop, chunks.quit_behind);
        Offer();
        return;
    }

    // Chunk n carries the body's octets from n * step: step of them, and the last what remains.
    // They are slices of the wire body's own pieces and of the prepared file parts, not copies.
    auto queue = [&](std::size_t n) {
        bool last = n + 1 == chunks.total;
        std::uint64_t begin = n * step;
        std::uint64_t end = last ? body->bytes : begin + step;
        m_out.Queue(Command::Bdat(end - begin + (n == 0 ? header_bytes : 0), last));
        if (n == 0) {
            for (std::string& line : header) m_out.Append(std::move(line));
        }
        std::uint64_t at = 0;
        for (const content::Piece& piece : body->pieces) {
            std::string_view bytes =
                piece.file_part > 0 ? std::string_view(files[piece.file_part].Bytes()) : piece.text;
            std::uint64_t piece_end = at + bytes.size();
            if (!bytes.empty() && piece_end > begin && at < end) {
                std::uint64_t from = std::max(begin, at) - at;
                std::uint64_t to = std::min(end, piece_end) - at;
                std::string_view slice = bytes.substr(from, to - from);
                if (piece.file_part > 0) {
                    m_out.AppendShared(m_settings.prepared, slice);
                } else {
                    m_out.AppendShared(body, slice);
                }
            }
            at = piece_end;
            if (at >= end) break;
        }
        if (last && chunks.quit_behind) m_out.Queue(Command::Quit());
    };

    // The report shows each BDAT line with its chunk as it is offered.
    HeldBack held(*m_link);
    for (std::size_t n = chunks.first; n < stop && !m_finished; ++n) {
        queue(n);
        Offer();
    }
}

void SendSession::PushTls() {
    platform::TlsSettings tls{m_settings.server, m_settings.verify_server, m_settings.trust_file};
    if (std::optional<SendOutcome> refused = m_link->PushTls(m_platform.tls, tls)) {
        Finish(std::move(*refused));
        return;
    }
    // The handshake's first step goes out with the next write notification.
    m_out.RequestWrite();
}

bool SendSession::AdvanceHandshake() {
    switch (m_link->Top().Open()) {
        case Flow::Done:
            return HandshakeDone();
        case Flow::WantWrite:
            m_out.RequestWrite();
            return false;
        case Flow::WantRead:
            return false;
        case Flow::Closed:
        case Flow::Failed:
            break;
    }
    Finish(m_dialogue.TlsFailed(m_link->Top().Failure()));
    return false;
}

bool SendSession::HandshakeDone() {
    const platform::TlsSession& tls = *m_link->Tls();
    platform::TlsVerification verification = tls.Verification();
    m_facts.tls_protocol = tls.Protocol();
    m_facts.tls_cipher = tls.Cipher();
    m_facts.tls_verified = verification.verified;
    m_facts.tls_detail = verification.text;
    m_out.Report(platform::TlsSummary(tls.Protocol(), tls.Cipher(), verification) + "\r\n");
    Carry(m_dialogue.TlsReady(verification, tls.Binding()));
    return !m_finished;
}

bool SendSession::BytesBehind() const {
    return m_replies.HasPending() || m_link->Waiting();
}

bool SendSession::ConnectNextAddress() {
    if (!m_fallback.dialer.HasNext() || !m_fallback.watch) return false;
    // The registration goes before its socket, which the loop must not watch once closed.
    m_out.Cancel();
    m_link->Close();
    Expected<Connection, SendOutcome> next = m_fallback.dialer.ConnectNext(m_platform.sockets);
    if (!next) {
        Finish(std::move(next.error()));
        return true;
    }
    m_link->Reconnect(std::move(next->socket));
    m_out.Watch(m_fallback.watch(m_link->Handle()));
    if (!m_out.Watched()) {
        Finish(SendOutcome::System(Kind::RegistrationFailed, m_platform.loop.LastError()));
        return true;
    }
    // The new address has the whole connect time-out to answer in.
    ++m_connect_serial;
    if (!next->pending) Connected();
    return true;
}

void SendSession::Expire(Wait wait, int seconds) {
    if (CurrentStep() == Step::Connecting && ConnectNextAddress()) return;
    Finish(SendOutcome::TimedOutWaiting(wait, seconds));
}

std::optional<SendSession::Awaiting> SendSession::Awaited() const {
    if (m_finished) return std::nullopt;
    // Something still to be sent waits for the socket; otherwise the step's reply is awaited.
    Wait wait = m_out.Empty() ? RowOf(CurrentStep()).wait : Wait::Acceptance;
    int seconds = m_settings.timeout > 0 ? m_settings.timeout : outcome::DefaultSeconds(wait);
    return Awaiting{wait, seconds, m_connect_serial + m_dialogue.Serial() + m_out.Serial()};
}

bool SendSession::Receive() {
    m_holds_input = false;
    if (m_finished || CurrentStep() == Step::Connecting) return false;
    if (CurrentStep() == Step::Handshake && !AdvanceHandshake()) return false;
    bool took = false;
    std::size_t taken = 0;
    // A layer that holds nothing back gets one receive per notification; what is left waits
    // for the next one. From one that does, such as TLS, whose decrypted bytes can wait with
    // the socket empty, receive until it wants more from the socket, a round's worth at most.
    do {
        std::array<char, 1024> buffer{};
        Moved moved = m_link->Top().Receive(buffer);
        if (moved.flow == Flow::Closed || moved.flow == Flow::Failed) {
            // What came before the end goes to the dialogue first; the end is found again.
            if (took) break;
            if (moved.flow == Flow::Closed) {
                Finish(SendOutcome::Of(Kind::ClosedByServer));
            } else {
                Finish(m_link->Top().Failure());
            }
            return false;
        }
        if (moved.flow != Flow::Done) break;
        std::string_view bytes(buffer.data(), moved.bytes);
        if (!took && m_reply_log.empty() && CurrentStep() == Step::Greeting && IsTlsRecord(bytes)) {
            Finish(SendOutcome::Of(Kind::TlsForGreeting));
            return false;
        }
        took = true;
        taken += moved.bytes;
        std::string received = content::FromCodePage(bytes);
        if (m_out.Reporting()) m_out.Report("IN: " + received + "\r\n");
        // What a server sends is held only as far as the reply assembler holds it.
        if (m_reply_log.size() + received.size() > ReplyAssembler::kLimit) m_reply_log.clear();
        m_reply_log += received;
        m_replies.Feed(bytes);
        if (taken >= kReceiveRound) {
            m_holds_input = m_link->Top().Buffers();
            break;
        }
    } while (m_link->Top().Buffers());
    if (m_out.WantsRead()) Offer();
    return took;
}

bool SendSession::HandleNextReply() {
    if (m_finished) return false;
    if (std::optional<Reply> reply = m_replies.Take()) {
        m_last_reply = content::FromCodePage(reply->text);
        Carry(m_dialogue.Answer(*reply, *this));
        // A reply answered: the kept connection was alive, whatever comes after.
        m_fresh_reuse = false;
        return !m_finished;
    }
    if (const std::optional<ReplyFault>& fault = m_replies.Fault()) {
        Finish(SendOutcome::Malformed(*fault, m_replies.FaultyLine()));
    }
    return false;
}

bool SendSession::Flush() {
    if (m_finished) return false;
    if (CurrentStep() == Step::Connecting) {
        Flow flow = m_link->Top().Open();
        if (flow == Flow::Failed) {
            if (!ConnectNextAddress()) Finish(m_link->Top().Failure());
        } else if (flow == Flow::Done) {
            Connected();
        }
        return false;
    }
    if (CurrentStep() == Step::Handshake) return AdvanceHandshake();
    if (!m_out.Empty() || (m_feed && m_feed->Pending())) Offer();
    return false;
}

void SendSession::Abandon() {
    if (m_finished) return;
    // The connection is the sends' ahead, which close it.
    if (m_behind) {
        m_finished = true;
        m_feed.reset();
        return;
    }
    Close();
}

void SendSession::Close() {
    m_finished = true;
    m_feed.reset();
    m_early_reader.reset();
    m_out.Cancel();
    m_link->Close();
    Raise(EngineEvent(EngineEvent::Kind::Disconnected));
}

void SendSession::Finish(SendOutcome outcome, bool keep_connection) {
    if (m_finished) return;
    if (m_behind) {
        // Ended before its bytes went, such as on a file that changed while its chunk was
        // read: what it had handed over goes, so that the server never sees a part of it.
        // The connection is the sends' ahead, which find out for themselves should it fail.
        if (m_gather) {
            m_out.TakeBack(m_gathered_from);
            // The transmitter outlives this send, the one ahead of it too.
            m_out.UseOptions(*m_ahead_options);
        }
        m_finished = true;
        m_feed.reset();
        m_ended = Stamped(std::move(outcome), CurrentStep());
        Raise(EngineEvent::Finished(*m_ended));
        return;
    }
    // The server had refused the message; what ended the connection afterwards does not
    // change that.
    if (std::optional<SendOutcome> refusal = m_dialogue.EndOwed()) {
        outcome = std::move(*refusal);
        keep_connection = false;
    }
    if (Redialable(outcome)) {
        m_out.Report("The kept connection has ended; connecting anew.\r\n");
        Redial();
        return;
    }
    Step step = CurrentStep();
    if (m_carries && keep_connection && m_link->IsOpen() && !m_replies.Fault()) {
        // The send behind takes the connection over, with the replies that are its own.
        m_finished = true;
        m_feed.reset();
        m_ended = Stamped(std::move(outcome), step);
        Raise(EngineEvent::Finished(*m_ended));
        return;
    }
    // Only a connection with nothing unanswered on it is kept, after a completed transaction
    // or one the server refused; the send's transmitter is done with it, so its registration
    // goes first.
    if (keep_connection && m_link->IsOpen() && !m_replies.HasPending() && !m_replies.Fault()) {
        m_finished = true;
        m_feed.reset();
        m_out.Cancel();
        SendOutcome stamped = Stamped(std::move(outcome), step);
        m_ended = stamped;
        ConnectionFacts facts = m_dialogue.Facts();
        facts.reported = stamped.facts;
        m_kept = std::make_unique<KeptConnection>(
            std::move(m_link), std::move(m_replies), std::move(facts),
            KeyOf(m_settings, m_dialogue.Facts().offer), m_settings.keep_open, m_settings.verbose,
            m_events);
        m_link = std::make_unique<Link>(m_platform.sockets, platform::Socket());
        m_out.Relink(*m_link);
        Raise(EngineEvent::Finished(std::move(stamped)));
        return;
    }
    Close();
    // Once QUIT has gone the server has the message, however the connection ends after it.
    if (step == Step::Quit) outcome = SendOutcome::Success(m_dialogue.DataReply());
    m_ended = Stamped(std::move(outcome), step);
    Raise(EngineEvent::Finished(*m_ended));
}

SendOutcome SendSession::Stamped(SendOutcome outcome, Step step) const {
    outcome.stage = RowOf(step).stage;
    outcome.facts = m_facts;
    if (std::optional<Mechanism> mechanism = m_dialogue.SignedInWith()) {
        outcome.facts.auth_mechanism = std::string(MechanismName(*mechanism));
    }
    if (!outcome.facts.auth_mechanism.empty()) outcome.facts.login = m_settings.user;
    return outcome;
}

bool SendSession::SendText(std::string_view text, bool credential) {
    if (std::optional<SendOutcome> failure = m_out.SendText(text, credential)) {
        Finish(std::move(*failure));
        return true;
    }
    return !m_link->IsOpen();
}

}  // namespace tarvex::engine
