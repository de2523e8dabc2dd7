#include "engine/transmitter.h"

#include "content/codepage.h"

namespace tarvex::engine {

void Transmitter::Report(std::string text) {
    if (m_report) m_events.push_back(EngineEvent(EngineEvent::Kind::Talk, std::move(text)));
}

std::optional<SendOutcome> Transmitter::SendText(std::string_view text, bool credential) {
    if (credential) {
        // The line end that closes a credential is no part of it.
        std::string_view line_end = text.ends_with("\r\n") ? "\r\n" : "";
        text.remove_suffix(line_end.size());
        m_buffer.Append(content::ToCharset(text, m_options->charset), true);
        m_buffer.Append(std::string(line_end));
    } else {
        m_buffer.Append(content::ToCharset(text, m_options->charset));
    }
    return Offer();
}

std::optional<SendOutcome> Transmitter::Send(const Command& command) {
    if (!command.IsCredential()) return SendText(command.Line());
    m_buffer.Append(content::ToCodePage(command.Shown()));
    return SendText(command.Secret() + "\r\n", true);
}

void Transmitter::Queue(const Command& command) {
    m_buffer.Append(content::ToCharset(command.Line(), m_options->charset));
}

std::optional<SendOutcome> Transmitter::Offer() {
    if (m_buffer.Empty()) return std::nullopt;
    if (m_report)
        Report("OUT: " + content::FromCharset(m_buffer.Masked(), m_options->charset) + "\r\n");
    // Without a connection the text waits, as it does after any refusal.
    if (!m_link->IsOpen()) return std::nullopt;

    // A layer that takes one record per call is offered more until the socket is full, so
    // that a large message does not cost a round of the loop per record.
    bool progress = false;
    for (;;) {
        Moved moved = m_link->Top().Send(m_buffer.Pieces());
        m_wants_read = moved.flow == Flow::WantRead;
        switch (moved.flow) {
            case Flow::Done:
                break;
            case Flow::WantWrite:
                m_watch.RequestWrite();
                if (progress) ++m_serial;
                return std::nullopt;
            case Flow::WantRead:
                // TLS must read first; the next read notification offers the bytes again.
                if (progress) ++m_serial;
                return std::nullopt;
            case Flow::Closed:
            case Flow::Failed:
                return m_link->Top().Failure();
        }
        m_buffer.Consume(moved.bytes);
        progress = progress || moved.bytes > 0;
        if (!m_link->Top().Buffers() || moved.bytes == 0 || m_buffer.Empty()) break;
    }
    // Progress begins the wait anew: for more room, or, all sent, for the reply.
    if (progress) ++m_serial;
    // A socket that took only part will say when it can take more.
    if (!m_buffer.Empty()) m_watch.RequestWrite();
    return std::nullopt;
}

}  // namespace tarvex::engine
