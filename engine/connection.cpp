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

Expected<platform::Socket, SendFailure> OpenConnection(platform::SocketLayer& sockets,
                                                       std::string_view server, int port) {
    platform::SocketHandle handle = sockets.OpenStream();
    if (handle <= 0) {
        return Unexpected(SendFailure{SendRefusal::SocketFailed, {}, sockets.LastError()});
    }
    platform::Socket socket(sockets, handle);
    std::optional<platform::IpAddress> address = ResolveServer(sockets, server);
    if (!address) return Unexpected(SendFailure{SendRefusal::Unresolved});
    auto port16 = static_cast<std::uint16_t>(static_cast<std::uint32_t>(port));
    if (sockets.Connect(handle, *address, port16) == -1) {
        return Unexpected(SendFailure{SendRefusal::ConnectFailed, {}, sockets.LastError()});
    }
    return socket;
}

}  // namespace tarvex::engine
