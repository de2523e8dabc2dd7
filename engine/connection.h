#pragma once

#include <string_view>

#include "engine/failures.h"
#include "platform/expected.h"
#include "platform/sockets.h"

namespace tarvex::engine {

// The server's address: a dotted address as it stands, otherwise the name looked up.
std::optional<platform::IpAddress> ResolveServer(platform::SocketLayer& sockets,
                                                 std::string_view server);

// A socket connected, or connecting, to the server's port.
struct Connection {
    platform::Socket socket;
    bool pending = false;  // the connect goes on; the socket is writable once it is over
};

// Begins the connection to the server's port. The port is taken modulo 2^16, as a 16-bit port
// field holds it. On failure whatever was opened is closed again.
Expected<Connection, SendFailure> OpenConnection(platform::SocketLayer& sockets,
                                                 std::string_view server, int port);

}  // namespace tarvex::engine
