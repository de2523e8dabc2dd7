#include <array>

#include "content/codepage.h"
#include "engine/engine.h"

namespace tarvex::engine {

void Engine::OnNotification(platform::Notification notification) {
    if (!m_socket.IsOpen()) return;
    if (notification == platform::Notification::Read) {
        OnReadable();
    } else if (notification == platform::Notification::Write) {
        if (!m_buffer.Empty()) Transmit();
    }
}

void Engine::OnReadable() {
    // One receive per notification; what is left waits for the next one.
    std::array<char, 1024> buffer{};
    platform::SocketLayer& sockets = m_platform.sockets;
    long n = sockets.Receive(m_socket.Handle(), buffer);
    if (n == 0) {
        FinishSession("Connection closed by server.");
        return;
    }
    if (n < 0) {
        int error = sockets.LastError();
        // Readiness can be reported for data that is gone by the time it is asked for.
        if (error == sockets.WouldBlockError()) return;
        FinishSession("Winsock error - Failed to receive. Error number: " + std::to_string(error));
        return;
    }

    std::uint64_t session = m_session;
    std::string_view bytes(buffer.data(), static_cast<std::size_t>(n));
    std::string received = content::FromCodePage(bytes);
    if (m_state.IsVerbose) {
        std::string item = "IN: " + received + "\r\n";
        Raise([&item](EngineEvents& events) { events.Talk(item); });
        if (session != m_session) return;
    }
    m_state.ReplyLog += received;
    m_replies.Feed(bytes);

    // Each complete reply goes to the dialogue once; one that ends the send ends the loop.
    while (session == m_session && m_socket.IsOpen()) {
        std::optional<Reply> reply = m_replies.Take();
        if (reply) {
            HandleReply(*reply);
            continue;
        }
        if (m_replies.Overflowed()) {
            FinishSession("Reply from server longer than " +
                          std::to_string(ReplyAssembler::kLimit) + " bytes without an end.");
        }
        break;
    }
}

}  // namespace tarvex::engine
