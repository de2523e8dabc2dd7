/*
 * Finds the machine's host name, with its domain where the resolver knows it, and the local
 * address of a socket. The name is looked up once and then reused, while the address is asked of
 * the kernel at each call.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "platform/local_identity.h"

namespace tarvex::platform {
namespace {

std::string FindHostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // One byte less than the zeroed array is offered, so even a name that fills it stays
    // terminated.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    std::string host(name);
    // A dot marks a name as already qualified: "box.lan" is returned at once, while "box" goes to
    // the resolver.
    if (host.empty() || host.find('.') != std::string::npos) return host;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* results = nullptr;
    // If the lookup fails, the short name stands.
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &results) == 0 && results != nullptr) {
        if (results->ai_canonname != nullptr) host = results->ai_canonname;
        ::freeaddrinfo(results);
    }
    return host;
}

class LinuxIdentity final : public LocalIdentity {
  public:
    std::string HostName() override {
        // The name does not change while the process runs, and the lookup may be slow.
        static const std::string name = FindHostName();
        return name;
    }

    std::optional<IpAddress> LocalAddress(SocketHandle socket) override {
        sockaddr_storage storage{};
        socklen_t length = sizeof storage;
        // sockaddr_storage has room for either family; ss_family then tells which layout was
        // filled in.
        if (::getsockname(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
            return std::nullopt;
        }
        if (storage.ss_family == AF_INET) {
            return IpAddress::FromV4(
                reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr);
        }
        if (storage.ss_family != AF_INET6) return std::nullopt;
        IpAddress address;
        address.family = IpAddress::Family::V6;
        std::memcpy(address.bytes.data(),
                    &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, 16);
        return address;
    }
};

}  // namespace

LocalIdentity& LinuxLocalIdentity() {
    static LinuxIdentity identity;
    return identity;
}

}  // namespace tarvex::platform
