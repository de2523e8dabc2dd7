#include "engine/send_session.h"

#include <array>

#include "content/codepage.h"

namespace tarvex::engine {

std::string_view StepName(Step step) {
    switch (step) {
        case Step::Connecting:
            return "connecting";
        case Step::Greeting:
            return "greeting";
        case Step::Ehlo:
            return "EHLO";
        case Step::AuthLogin:
            return "AUTH LOGIN";
        case Step::AuthPlain:
            return "AUTH PLAIN";
        case Step::Sender:
            return "sender";
        case Step::Recipients:
            return "recipients";
        case Step::LastRecipient:
            return "last recipient";
        case Step::Data:
            return "DATA";
        case Step::Message:
            return "message";
        case Step::Quit:
            return "QUIT";
    }
    return "?";
}

SendSession::SendSession(platform::Platform& platform, Settings settings, platform::Socket socket,
                         EventQueue& events)
    : m_platform(platform),
      m_settings(std::move(settings)),
      m_events(events),
      m_socket(std::move(socket)) {}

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
    SetStep(Step::Greeting);
    Raise({EngineEvent::Kind::Connected});
}

bool SendSession::ConnectNextAddress() {
    if (!m_fallback.dialer.HasNext() || !m_fallback.watch) return false;
    // The registration goes before its socket, which the loop must not watch once closed.
    m_watch.Cancel();
    m_socket.Close();
    Expected<Connection, SendFailure> next = m_fallback.dialer.ConnectNext(m_platform.sockets);
    if (!next) {
        Finish(DialogueError::Unconnected(next.error()));
        return true;
    }
    m_socket = std::move(next->socket);
    m_watch = m_fallback.watch(m_socket.Handle());
    if (!m_watch.IsActive()) {
        Finish(DialogueError::Unconnected(
            {SendRefusal::RegistrationFailed, {}, m_platform.loop.LastError()}));
        return true;
    }
    // The new address has the whole connect time-out to answer in.
    ++m_wait_serial;
    if (!next->pending) Connected();
    return true;
}

void SendSession::Expire(Wait wait, int seconds) {
    if (m_step == Step::Connecting && ConnectNextAddress()) return;
    Finish(DialogueError::TimedOut(wait, seconds));
}

std::optional<SendSession::Awaiting> SendSession::Awaited() const {
    if (m_finished) return std::nullopt;
    Wait wait = Wait::Acceptance;
    if (m_buffer.Empty()) {
        switch (m_step) {
            case Step::Connecting:
                wait = Wait::Connect;
                break;
            case Step::Greeting:
                wait = Wait::Greeting;
                break;
            case Step::Ehlo:
                wait = Wait::Ehlo;
                break;
            case Step::AuthLogin:
            case Step::AuthPlain:
                wait = Wait::Auth;
                break;
            case Step::Sender:
                wait = Wait::MailFrom;
                break;
            case Step::Recipients:
            case Step::LastRecipient:
                wait = Wait::RcptTo;
                break;
            case Step::Data:
                wait = Wait::Data;
                break;
            case Step::Message:
                wait = Wait::EndOfData;
                break;
            case Step::Quit:
                wait = Wait::Quit;
                break;
        }
    }
    int seconds = m_settings.timeout > 0 ? m_settings.timeout : DefaultSeconds(wait);
    return Awaiting{wait, seconds, m_wait_serial};
}

bool SendSession::Receive() {
    if (m_finished || m_step == Step::Connecting) return false;
    // One receive per notification; what is left waits for the next one.
    std::array<char, 1024> buffer{};
    platform::SocketLayer& sockets = m_platform.sockets;
    long n = sockets.Receive(m_socket.Handle(), buffer);
    if (n == 0) {
        Finish({DialogueFailure::ClosedByServer});
        return false;
    }
    if (n < 0) {
        int error = sockets.LastError();
        // Readiness can be reported for data that is gone by the time it is asked for.
        if (error != sockets.WouldBlockError()) Finish({DialogueFailure::ReceiveFailed, error});
        return false;
    }
    std::string_view bytes(buffer.data(), static_cast<std::size_t>(n));
    std::string received = content::FromCodePage(bytes);
    Talk("IN: " + received + "\r\n");
    // What a server sends is held only as far as the reply assembler holds it.
    if (m_reply_log.size() + received.size() > ReplyAssembler::kLimit) m_reply_log.clear();
    m_reply_log += received;
    m_replies.Feed(bytes);
    return true;
}

bool SendSession::HandleNextReply() {
    if (m_finished) return false;
    if (std::optional<Reply> reply = m_replies.Take()) {
        m_last_reply = content::FromCodePage(reply->text);
        HandleReply(*reply);
        return !m_finished;
    }
    if (const std::optional<ReplyFault>& fault = m_replies.Fault()) {
        Finish(DialogueError::Malformed(*fault, m_replies.FaultyLine()));
    }
    return false;
}

void SendSession::Flush() {
    if (m_finished) return;
    if (m_step == Step::Connecting) {
        int error = m_platform.sockets.ConnectResult(m_socket.Handle());
        if (error == m_platform.sockets.InProgressError()) return;
        if (error != 0) {
            if (!ConnectNextAddress()) Finish({DialogueFailure::ConnectFailed, error});
            return;
        }
        Connected();
        return;
    }
    if (!m_buffer.Empty()) Transmit();
}

void SendSession::Abandon() {
    if (!m_finished) Close();
}

void SendSession::Talk(std::string text) {
    if (m_settings.verbose) Raise({EngineEvent::Kind::Talk, false, std::move(text)});
}

void SendSession::Close() {
    m_finished = true;
    m_watch.Cancel();
    m_socket.Close();
    Raise({EngineEvent::Kind::Disconnected});
}

void SendSession::Finish(const DialogueError& error) {
    if (m_finished) return;
    Close();
    bool success = m_step == Step::Quit;
    Raise({EngineEvent::Kind::Finished, success, success ? std::string() : error.Text()});
}

void SendSession::Finish() {
    if (m_finished) return;
    Close();
    Raise({EngineEvent::Kind::Finished, m_step == Step::Quit, {}});
}

bool SendSession::SendText(std::string_view text, bool credential) {
    if (credential) {
        // The line end that closes a credential is no part of it.
        std::string_view line_end = text.ends_with("\r\n") ? "\r\n" : "";
        text.remove_suffix(line_end.size());
        m_buffer.Append(content::ToCodePage(text), true);
        m_buffer.Append(std::string(line_end));
    } else {
        m_buffer.Append(content::ToCodePage(text));
    }
    return Transmit();
}

void SendSession::Send(const Command& command) {
    SendText(command.Line(), command.IsCredential());
}

void SendSession::Issue(const Command& command) {
    if (!m_pipelined) Send(command);
}

void SendSession::Queue(const Command& command) {
    m_buffer.Append(content::ToCodePage(command.Line()));
}

void SendSession::QueuePart(std::size_t file_part) {
    std::string_view bytes = m_settings.prepared->FileParts[file_part];
    m_buffer.AppendShared(m_settings.prepared, bytes);
}

bool SendSession::Transmit() {
    if (m_buffer.Empty()) return false;
    if (m_settings.verbose) Talk("OUT: " + content::FromCodePage(m_buffer.Masked()) + "\r\n");
    // Without a socket the text waits, as it does after any refusal.
    if (!m_socket.IsOpen()) return true;

    platform::SocketLayer& sockets = m_platform.sockets;
    long accepted = sockets.Send(m_socket.Handle(), m_buffer.Pieces());
    if (accepted < 0) {
        int error = sockets.LastError();
        if (error == sockets.WouldBlockError()) {
            m_watch.RequestWrite();
            return false;
        }
        Finish({DialogueFailure::SendFailed, error});
        return true;
    }
    m_buffer.Consume(static_cast<std::size_t>(accepted));
    // Progress begins the wait anew: for more room, or, all sent, for the reply.
    if (accepted > 0) ++m_wait_serial;
    // A socket that took only part will say when it can take more.
    if (!m_buffer.Empty()) m_watch.RequestWrite();
    return false;
}

}  // namespace tarvex::engine
