#include "engine/send_session.h"

#include <array>

#include "content/codepage.h"

namespace tarvex::engine {

namespace {

// clang-format off
constexpr StepRow kSteps[] = {
    {Step::Connecting,    "connecting",        Wait::Connect,   Stage::Greeting},
    {Step::Greeting,      "greeting",          Wait::Greeting,  Stage::Greeting},
    {Step::Handshake,     "TLS handshake",     Wait::Handshake, Stage::Hello},
    {Step::Ehlo,          "EHLO",              Wait::Ehlo,      Stage::Hello},
    {Step::StartTls,      "STARTTLS",          Wait::StartTls,  Stage::Hello},
    {Step::AuthLogin,     "AUTH LOGIN",        Wait::Auth,      Stage::Logon},
    {Step::AuthPlain,     "AUTH PLAIN",        Wait::Auth,      Stage::Logon},
    {Step::AuthToken,     "AUTH with a token", Wait::Auth,      Stage::Logon},
    {Step::Sender,        "sender",            Wait::MailFrom,  Stage::Sender},
    {Step::Recipients,    "recipients",        Wait::RcptTo,    Stage::Recipient},
    {Step::LastRecipient, "last recipient",    Wait::RcptTo,    Stage::Recipient},
    {Step::Data,          "DATA",              Wait::Data,      Stage::Data},
    {Step::Message,       "message",           Wait::EndOfData, Stage::Message},
    {Step::Quit,          "QUIT",              Wait::Quit,      Stage::Quit},
};
// clang-format on

}  // namespace

const StepRow& RowOf(Step step) {
    for (const StepRow& row : kSteps) {
        if (row.step == step) return row;
    }
    return kSteps[0];  // not reached: every step has its row
}

SendSession::SendSession(platform::Platform& platform, Settings settings, platform::Socket socket,
                         EventQueue& events, std::shared_ptr<WireBodies> bodies)
    : m_platform(platform),
      m_settings(std::move(settings)),
      m_options{m_settings.prepared->charset},
      m_bodies(bodies ? std::move(bodies) : std::make_shared<WireBodies>()),
      m_events(events),
      m_link(platform.sockets, std::move(socket)),
      m_tls_use(TlsUseFor(m_settings.security, m_settings.port)) {}

void SendSession::Begin(platform::Registration watch, bool connecting, Fallback fallback) {
    m_watch = std::move(watch);
    m_fallback = std::move(fallback);
    if (connecting) {
        m_step = Step::Connecting;
    } else {
        Connected();
    }
}

void SendSession::Connected() {
    bool implicit = m_tls_use == TlsUse::FromFirstByte;
    SetStep(implicit ? Step::Handshake : Step::Greeting);
    Raise(EngineEvent(EngineEvent::Kind::Connected));
    if (implicit) PushTls(Step::Greeting);
}

bool SendSession::PushTls(Step after) {
    m_after_handshake = after;
    platform::TlsSettings tls{m_settings.server, m_settings.verify_server, m_settings.trust_file};
    if (std::optional<SendOutcome> refused = m_link.PushTls(m_platform.tls, tls)) {
        Finish(*refused);
        return false;
    }
    // The handshake's first step goes out with the next write notification.
    m_watch.RequestWrite();
    return true;
}

bool SendSession::AdvanceHandshake() {
    switch (m_link.Top().Open()) {
        case Flow::Done:
            return HandshakeDone();
        case Flow::WantWrite:
            m_watch.RequestWrite();
            return false;
        case Flow::WantRead:
            return false;
        case Flow::Closed:
        case Flow::Failed:
            break;
    }
    SendOutcome error = m_link.Top().Failure();
    // After STARTTLS, text where the server's handshake should be came behind its 220.
    if (m_after_handshake == Step::Ehlo && error.kind == Kind::TlsFailed &&
        error.tls.kind == platform::TlsFailureKind::PlainText) {
        error = SendOutcome::Of(Kind::DataAfterStartTls);
    }
    Finish(std::move(error));
    return false;
}

bool SendSession::HandshakeDone() {
    const platform::TlsSession& tls = *m_link.Tls();
    platform::TlsVerification verification = tls.Verification();
    Talk(platform::TlsSummary(tls.Protocol(), tls.Cipher(), verification) + "\r\n");
    m_trust =
        TrustAfterHandshake(m_settings.security, m_settings.verify_server, verification.verified);
    if (m_trust == Trust::Nothing) {
        Finish(SendOutcome::UnverifiedServer(false, verification, m_settings.server));
        return false;
    }
    m_unverified = verification;
    if (m_after_handshake == Step::Greeting) {
        SetStep(Step::Greeting);
        return true;
    }
    // Nothing the server said in plain text counts any more: it is asked again (RFC 3207 4.2).
    m_plain_offer = {};
    SendEhloCommand();
    SetStep(Step::Ehlo);
    return true;
}

bool SendSession::ConnectNextAddress() {
    if (!m_fallback.dialer.HasNext() || !m_fallback.watch) return false;
    // The registration goes before its socket, which the loop must not watch once closed.
    m_watch.Cancel();
    m_link.Close();
    Expected<Connection, SendOutcome> next = m_fallback.dialer.ConnectNext(m_platform.sockets);
    if (!next) {
        Finish(std::move(next.error()));
        return true;
    }
    m_link.Reconnect(std::move(next->socket));
    m_watch = m_fallback.watch(m_link.Handle());
    if (!m_watch.IsActive()) {
        Finish(SendOutcome::System(Kind::RegistrationFailed, m_platform.loop.LastError()));
        return true;
    }
    // The new address has the whole connect time-out to answer in.
    ++m_wait_serial;
    if (!next->pending) Connected();
    return true;
}

void SendSession::Expire(Wait wait, int seconds) {
    if (m_step == Step::Connecting && ConnectNextAddress()) return;
    Finish(SendOutcome::TimedOutWaiting(wait, seconds));
}

std::optional<SendSession::Awaiting> SendSession::Awaited() const {
    if (m_finished) return std::nullopt;
    // Something still to be sent waits for the socket; otherwise the step's reply is awaited.
    Wait wait = m_buffer.Empty() ? RowOf(m_step).wait : Wait::Acceptance;
    int seconds = m_settings.timeout > 0 ? m_settings.timeout : DefaultSeconds(wait);
    return Awaiting{wait, seconds, m_wait_serial};
}

bool SendSession::Receive() {
    if (m_finished || m_step == Step::Connecting) return false;
    if (m_step == Step::Handshake && !AdvanceHandshake()) return false;
    bool took = false;
    // Over plain TCP one receive per notification; what is left waits for the next one. Over
    // TLS, decrypted bytes can wait inside the session with the socket empty: receive until
    // the session wants more from the socket.
    do {
        std::array<char, 1024> buffer{};
        Moved moved = m_link.Top().Receive(buffer);
        if (moved.flow == Flow::Closed || moved.flow == Flow::Failed) {
            // What came before the end goes to the dialogue first; the end is found again.
            if (took) break;
            if (moved.flow == Flow::Closed) {
                Finish(SendOutcome::Of(Kind::ClosedByServer));
            } else {
                Finish(m_link.Top().Failure());
            }
            return false;
        }
        if (moved.flow != Flow::Done) break;
        took = true;
        std::string_view bytes(buffer.data(), moved.bytes);
        std::string received = content::FromCodePage(bytes);
        Talk("IN: " + received + "\r\n");
        // What a server sends is held only as far as the reply assembler holds it.
        if (m_reply_log.size() + received.size() > ReplyAssembler::kLimit) m_reply_log.clear();
        m_reply_log += received;
        m_replies.Feed(bytes);
    } while (m_link.Encrypted());
    if (m_send_wants_read) Transmit();
    return took;
}

bool SendSession::HandleNextReply() {
    if (m_finished) return false;
    if (std::optional<Reply> reply = m_replies.Take()) {
        m_last_reply = content::FromCodePage(reply->text);
        HandleReply(*reply);
        return !m_finished;
    }
    if (const std::optional<ReplyFault>& fault = m_replies.Fault()) {
        Finish(SendOutcome::Malformed(*fault, m_replies.FaultyLine()));
    }
    return false;
}

bool SendSession::Flush() {
    if (m_finished) return false;
    if (m_step == Step::Connecting) {
        Flow flow = m_link.Top().Open();
        if (flow == Flow::Failed) {
            if (!ConnectNextAddress()) Finish(m_link.Top().Failure());
        } else if (flow == Flow::Done) {
            Connected();
        }
        return false;
    }
    if (m_step == Step::Handshake) return AdvanceHandshake();
    if (!m_buffer.Empty()) Transmit();
    return false;
}

void SendSession::Abandon() {
    if (!m_finished) Close();
}

void SendSession::Talk(std::string text) {
    if (m_settings.verbose) Raise(EngineEvent(EngineEvent::Kind::Talk, std::move(text)));
}

void SendSession::Close() {
    m_finished = true;
    m_watch.Cancel();
    m_link.Close();
    Raise(EngineEvent(EngineEvent::Kind::Disconnected));
}

void SendSession::Finish(SendOutcome outcome) {
    if (m_finished) return;
    Close();
    // Once QUIT has gone the server has the message, however the connection ends after it.
    if (m_step == Step::Quit) outcome = SendOutcome::Success(m_data_reply);
    outcome.stage = RowOf(m_step).stage;
    Raise(EngineEvent::Finished(std::move(outcome)));
}

bool SendSession::SendText(std::string_view text, bool credential) {
    if (credential) {
        // The line end that closes a credential is no part of it.
        std::string_view line_end = text.ends_with("\r\n") ? "\r\n" : "";
        text.remove_suffix(line_end.size());
        m_buffer.Append(content::ToCharset(text, m_options.charset), true);
        m_buffer.Append(std::string(line_end));
    } else {
        m_buffer.Append(content::ToCharset(text, m_options.charset));
    }
    return Transmit();
}

void SendSession::Send(const Command& command) {
    if (!command.IsCredential()) {
        SendText(command.Line());
        return;
    }
    m_buffer.Append(content::ToCodePage(command.Shown()));
    SendText(command.Secret() + "\r\n", true);
}

void SendSession::Issue(const Command& command) {
    if (!m_pipelined) Send(command);
}

void SendSession::Queue(const Command& command) {
    m_buffer.Append(content::ToCharset(command.Line(), m_options.charset));
}

void SendSession::QueuePart(std::size_t file_part) {
    std::string_view bytes = m_settings.prepared->file_parts[file_part];
    m_buffer.AppendShared(m_settings.prepared, bytes);
}

bool SendSession::Transmit() {
    if (m_buffer.Empty()) return false;
    if (m_settings.verbose)
        Talk("OUT: " + content::FromCharset(m_buffer.Masked(), m_options.charset) + "\r\n");
    // Without a connection the text waits, as it does after any refusal.
    if (!m_link.IsOpen()) return true;

    // A TLS layer takes one record per call; it is offered more until the socket is full, so
    // that a large message does not cost a round of the loop per record.
    bool progress = false;
    for (;;) {
        Moved moved = m_link.Top().Send(m_buffer.Pieces());
        m_send_wants_read = moved.flow == Flow::WantRead;
        switch (moved.flow) {
            case Flow::Done:
                break;
            case Flow::WantWrite:
                m_watch.RequestWrite();
                if (progress) ++m_wait_serial;
                return false;
            case Flow::WantRead:
                // TLS must read first; the next read notification offers the bytes again.
                if (progress) ++m_wait_serial;
                return false;
            case Flow::Closed:
            case Flow::Failed:
                Finish(m_link.Top().Failure());
                return true;
        }
        m_buffer.Consume(moved.bytes);
        progress = progress || moved.bytes > 0;
        if (!m_link.Encrypted() || moved.bytes == 0 || m_buffer.Empty()) break;
    }
    // Progress begins the wait anew: for more room, or, all sent, for the reply.
    if (progress) ++m_wait_serial;
    // A socket that took only part will say when it can take more.
    if (!m_buffer.Empty()) m_watch.RequestWrite();
    return false;
}

}  // namespace tarvex::engine
