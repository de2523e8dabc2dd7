#include <array>

#include "engine/engine.h"

namespace tarvex::engine {

// Until the dialogue lands: receive and drop, and let a close end the connection.
void Engine::OnNotification(platform::Notification notification) {
    if (notification != platform::Notification::Read) return;
    std::array<char, 1024> buffer{};
    long n = m_platform.sockets.Receive(m_socket.Handle(), buffer);
    if (n <= 0) DisConnect();
}

}  // namespace tarvex::engine
