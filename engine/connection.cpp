#include "engine/connection.h"

namespace tarvex::engine {
namespace {

// An IPv6 literal may stand in the brackets of a URL's host.
std::string_view WithoutBrackets(std::string_view server) {
    // The colon is required, so "[::1]" becomes "::1" while a bracketed name without one stays as
    // it is.
    if (server.size() > 2 && server.front() == '[' && server.back() == ']' &&
        server.find(':') != std::string_view::npos) {
        return server.substr(1, server.size() - 2);
    }
    return server;
}

// Begins the connect to one address.
Expected<Connection, SendOutcome> Open(platform::SocketLayer& sockets,
                                       const platform::IpAddress& address, std::uint16_t port) {
    platform::SocketHandle handle = sockets.OpenStream(address.family);
    if (handle <= 0) {
        return Unexpected(SendOutcome::System(Kind::SocketFailed, sockets.LastError()));
    }
    platform::Socket socket(sockets, handle);
    if (sockets.Connect(handle, address, port) == 0) return Connection{std::move(socket)};
    int error = sockets.LastError();
    // A connect that has already ended, as one refused on this machine has, is told at once.
    if (error == sockets.InProgressError()) error = sockets.ConnectResult(handle);
    if (error == 0) return Connection{std::move(socket)};
    if (error == sockets.InProgressError()) return Connection{std::move(socket), true};
    return Unexpected(SendOutcome::System(Kind::ConnectFailed, error));
}

}  // namespace

std::vector<platform::IpAddress> ResolveServer(platform::SocketLayer& sockets,
                                               std::string_view server) {
    std::uint32_t address = sockets.ParseAddress(server);
    if (address != platform::kNoAddress) return {platform::IpAddress::FromV4(address)};
    return sockets.LookUp(WithoutBrackets(server));
}

// The unsigned casts keep the low 16 bits: 65561 becomes 25.
Dialer::Dialer(std::vector<platform::IpAddress> addresses, int port)
    : m_addresses(std::move(addresses)),
      m_port(static_cast<std::uint16_t>(static_cast<std::uint32_t>(port))) {}

Expected<Connection, SendOutcome> Dialer::ConnectNext(platform::SocketLayer& sockets) {
    SendOutcome last = SendOutcome::Of(Kind::Unresolved);
    while (HasNext()) {
        Expected<Connection, SendOutcome> connection = Open(sockets, m_addresses[m_next++], m_port);
        if (connection) return connection;
        last = connection.error();
    }
    return Unexpected(last);
}

}  // namespace tarvex::engine
