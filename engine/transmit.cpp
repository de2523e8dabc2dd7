#include "content/codepage.h"
#include "engine/engine.h"

namespace tarvex::engine {

bool Engine::SendText(std::string_view text, bool IsCredential) {
    if (IsCredential) {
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

void Engine::Send(const Command& command) {
    SendText(command.Line(), command.IsCredential());
}

void Engine::SendPrepared(std::shared_ptr<const content::PreparedMessage> prepared,
                          std::size_t file_part) {
    std::string_view bytes = prepared->FileParts[file_part];
    m_buffer.AppendShared(std::move(prepared), bytes);
    Transmit();
}

bool Engine::Transmit() {
    if (m_buffer.Empty()) return false;
    if (m_state.IsVerbose) {
        std::string item = "OUT: " + content::FromCodePage(m_buffer.Masked()) + "\r\n";
        Raise([&item](EngineEvents& events) { events.Talk(item); });
    }
    // Without a socket the text waits, as it does after any refusal.
    if (!m_socket.IsOpen()) return true;

    platform::SocketLayer& sockets = m_platform.sockets;
    long accepted = sockets.Send(m_socket.Handle(), m_buffer.Pieces());
    if (accepted < 0) {
        int error = sockets.LastError();
        if (error == sockets.WouldBlockError()) {
            m_selection.RequestWrite();
            return false;
        }
        FinishSession("Winsock error - Failed to send. Error number: " + std::to_string(error));
        return true;
    }
    m_buffer.Consume(static_cast<std::size_t>(accepted));
    // A socket that took only part will say when it can take more.
    if (!m_buffer.Empty()) m_selection.RequestWrite();
    return false;
}

}  // namespace tarvex::engine
