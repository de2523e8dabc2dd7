#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/failures.h"
#include "platform/expected.h"
#include "platform/sockets.h"

namespace tarvex::engine {

// The server's addresses, in the order to try them: a dotted IPv4 address as inet_addr reads
// it, an IPv6 literal (in brackets or not), otherwise every address the name resolves to.
// Empty when there is none.
std::vector<platform::IpAddress> ResolveServer(platform::SocketLayer& sockets,
                                               std::string_view server);

// A socket connected, or connecting, to the server's port.
struct Connection {
    platform::Socket socket;
    bool pending = false;  // the connect goes on; the socket is writable once it is over
};

// The addresses of one send's server still to be tried, one after another, until one answers.
class Dialer {
  public:
    Dialer() = default;
    // The port is taken modulo 2^16, as a 16-bit port field holds it.
    Dialer(std::vector<platform::IpAddress> addresses, int port);

    bool HasNext() const { return m_next < m_addresses.size(); }
    // The address of the latest connect begun; nothing before the first.
    const platform::IpAddress* Current() const {
        return m_next == 0 ? nullptr : &m_addresses[m_next - 1];
    }
    // Opens a socket for the next address and begins its connect. An address whose socket or
    // connect fails at once is passed over for the one after it; when none is left, the last
    // such failure. On failure whatever was opened is closed again.
    Expected<Connection, SendOutcome> ConnectNext(platform::SocketLayer& sockets);

  private:
    std::vector<platform::IpAddress> m_addresses;
    std::size_t m_next = 0;
    std::uint16_t m_port = 0;
};

}  // namespace tarvex::engine
