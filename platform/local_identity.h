#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sockets.h"

namespace tarvex::platform {

// How this machine names itself to a peer.
class LocalIdentity {
  public:
    virtual ~LocalIdentity() = default;
    // The machine's host name, fully qualified where the system knows it; "" when unknown.
    virtual std::string HostName() = 0;
    // The address of the local end of a connected socket, IPv4 or IPv6.
    virtual std::optional<IpAddress> LocalAddress(SocketHandle socket) = 0;
};

// gethostname, completed by the resolver's canonical name when it has no dot (asked once per
// process); getsockname.
LocalIdentity& LinuxLocalIdentity();

}  // namespace tarvex::platform
