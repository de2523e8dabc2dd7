#include "engine/kept_connection.h"

#include <array>

#include "content/codepage.h"
#include "engine/commands.h"

namespace tarvex::engine {

ConnectionKey KeyOf(const Settings& settings, const ServerOffer& offer) {
    return {settings.server,           settings.port,       settings.security,
            settings.verify_server,    settings.trust_file, settings.sign_in_needs_tls,
            SignInFor(settings, offer)};
}

KeptConnection::KeptConnection(std::unique_ptr<Link> link, ReplyAssembler replies,
                               ConnectionFacts facts, ConnectionKey key, int seconds, bool report,
                               EventQueue& events)
    : m_link(std::move(link)),
      m_replies(std::move(replies)),
      m_facts(std::move(facts)),
      m_key(std::move(key)),
      m_seconds(seconds),
      m_report(report),
      m_events(events) {}

bool KeptConnection::Serves(const Settings& settings) const {
    if (m_quitting || !m_link || !m_link->IsOpen()) return false;
    ConnectionKey wanted = KeyOf(settings, m_facts.offer);
    return wanted.sign_in.way != SignIn::Way::Fails && wanted == m_key;
}

void KeptConnection::Report(std::string text) {
    if (m_report) m_events.push_back(EngineEvent(EngineEvent::Kind::Talk, std::move(text)));
}

bool KeptConnection::Listen() {
    if (!m_link || !m_link->IsOpen()) return false;
    for (;;) {
        std::array<char, 1024> buffer{};
        Moved moved = m_link->Top().Receive(buffer);
        if (moved.flow == Flow::Closed || moved.flow == Flow::Failed) return false;
        if (moved.flow != Flow::Done) break;
        std::string_view bytes(buffer.data(), moved.bytes);
        Report("IN: " + content::FromCodePage(bytes) + "\r\n");
        m_replies.Feed(bytes);
        if (!m_link->Top().Buffers()) break;
    }
    if (m_quitting) return !m_replies.Take() && !m_replies.Fault();
    // Nothing is asked of a connection that waits: whatever comes is the server going.
    return !m_replies.HasPending() && !m_replies.Fault();
}

void KeptConnection::Quit() {
    if (m_quitting || !m_link || !m_link->IsOpen()) return;
    m_quitting = true;
    std::string line = Command::Quit().Line();
    Report("OUT: " + line + "\r\n");
    std::string_view piece = line;
    // A few bytes on a connection that has been idle: the socket takes them at once, and a
    // connection that would not is closed all the same.
    m_link->Top().Send(std::span<const std::string_view>(&piece, 1));
}

void KeptConnection::Close() {
    if (!m_link) return;
    bool open = m_link->IsOpen();
    m_link->Close();
    m_link.reset();
    if (open) m_events.push_back(EngineEvent(EngineEvent::Kind::Disconnected));
}

}  // namespace tarvex::engine
