#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

#include "platform/local_identity.h"

namespace tarvex::platform {
namespace {

std::string FindHostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    std::string host(name);
    if (host.empty() || host.find('.') != std::string::npos) return host;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* results = nullptr;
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

    std::optional<std::uint32_t> LocalAddress(SocketHandle socket) override {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            address.sin_family != AF_INET) {
            return std::nullopt;
        }
        return address.sin_addr.s_addr;
    }
};

}  // namespace

LocalIdentity& LinuxLocalIdentity() {
    static LinuxIdentity identity;
    return identity;
}

}  // namespace tarvex::platform
