#include "engine/connection.h"

namespace tarvex::engine {

std::optional<platform::IpAddress> ResolveServer(platform::SocketLayer& sockets,
                                                 std::string_view server) {
    std::uint32_t address = sockets.ParseAddress(server);
    if (address == platform::kNoAddress) {
        address = sockets.LookUp(server).value_or(platform::kNoAddress);
    }
    if (address == platform::kNoAddress) return std::nullopt;
    return platform::IpAddress::FromV4(address);
}

Expected<Connection, SendFailure> OpenConnection(platform::SocketLayer& sockets,
                                                 std::string_view server, int port) {
    platform::SocketHandle handle = sockets.OpenStream();
    if (handle <= 0) {
        return Unexpected(SendFailure{SendRefusal::SocketFailed, {}, sockets.LastError()});
    }
    platform::Socket socket(sockets, handle);
    std::optional<platform::IpAddress> address = ResolveServer(sockets, server);
    if (!address) return Unexpected(SendFailure{SendRefusal::Unresolved});
    auto port16 = static_cast<std::uint16_t>(static_cast<std::uint32_t>(port));
    if (sockets.Connect(handle, *address, port16) == 0) return Connection{std::move(socket)};
    int error = sockets.LastError();
    // A connect that has already ended, as one refused on this machine has, is told at once.
    if (error == sockets.InProgressError()) error = sockets.ConnectResult(handle);
    if (error == 0) return Connection{std::move(socket)};
    if (error == sockets.InProgressError()) return Connection{std::move(socket), true};
    return Unexpected(SendFailure{SendRefusal::ConnectFailed, {}, error});
}

}  // namespace tarvex::engine
