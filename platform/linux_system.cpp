#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/linux.h"

namespace tarvex::platform {

bool CountsAsOnline(unsigned interface_flags, const sockaddr* address) {
    // getifaddrs also lists interfaces that have no address, with a null pointer.
    if (address == nullptr || (interface_flags & IFF_LOOPBACK)) return false;
    // IFF_UP says that the interface is enabled, IFF_RUNNING that it is operational; an enabled
    // port with no cable has only the first.
    if (!(interface_flags & IFF_UP) || !(interface_flags & IFF_RUNNING)) return false;
    if (address->sa_family == AF_INET) return true;
    if (address->sa_family != AF_INET6) return false;
    // Every IPv6 interface has a link-local address, which reaches no server beyond the link.
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    return !IN6_IS_ADDR_LOOPBACK(&v6) && !IN6_IS_ADDR_LINKLOCAL(&v6);
}

void InterfaceChanges::Open() {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    // m_fd stays negative after a failure here or in bind, so the next Since tries again.
    if (fd < 0) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return;
    }
    m_fd = fd;
}

InterfaceChanges::~InterfaceChanges() {
    if (m_fd >= 0) ::close(m_fd);
}

bool InterfaceChanges::Since() {
    // Opened at the first ask, so that a process that never asks makes no socket; until it
    // listens nothing is known.
    if (m_fd < 0) {
        Open();
        return true;
    }
    bool changed = false;
    for (;;) {
        char announcement[4096];
        // Only the arrival counts, so the content is not parsed. Each recv takes one whole
        // datagram, even one longer than the buffer.
        ssize_t got = ::recv(m_fd, announcement, sizeof announcement, MSG_DONTWAIT | MSG_TRUNC);
        if (got > 0) {
            changed = true;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return changed;
        // The queue overflowed (ENOBUFS: what was lost is unknown) or the socket is gone.
        changed = true;
        // After an overflow the socket still works, so draining goes on; other failures end the
        // loop with a yes.
        if (got < 0 && errno == ENOBUFS) continue;
        return changed;
    }
}

ConnectionState LinuxConnectionProbe::Query() {
    ConnectionState state;
    // Drained before the look, so that a change during it is announced to the next query.
    if (m_changes.Since() || !m_known) {
        ifaddrs* interfaces = nullptr;
        m_known = ::getifaddrs(&interfaces) == 0;
        m_connected = false;
        if (m_known) {
            for (ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
                if (CountsAsOnline(entry->ifa_flags, entry->ifa_addr)) {
                    m_connected = true;
                    break;
                }
            }
            ::freeifaddrs(interfaces);
        }
    }
    state.connected = m_connected;
    for (const char* name : {"all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') state.via_proxy = true;
    }
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            state.no_proxy = value;
            break;
        }
    }
    return state;
}

std::optional<UtcTime> LinuxClock::NowUtc() {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return std::nullopt;
    std::tm parts{};
    if (::gmtime_r(&now.tv_sec, &parts) == nullptr) return std::nullopt;
    // tm_year counts from 1900 and tm_mon from 0: March 2024 arrives as 124 and 2. The weekday is
    // passed on as it is, with Sunday as 0.
    return UtcTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_wday,
                   parts.tm_hour,        parts.tm_min,     parts.tm_sec};
}

std::optional<Guid> RandomGuidSource::NewGuid() {
    Guid guid{};
    if (m_used + guid.size() > m_pool.size()) {
        std::size_t filled = 0;
        while (filled < m_pool.size()) {
            ssize_t got = ::getrandom(m_pool.data() + filled, m_pool.size() - filled, 0);
            // Until the kernel's pool is first ready the call waits, and a signal can end the
            // wait.
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return std::nullopt;
            filled += static_cast<std::size_t>(got);
        }
        m_used = 0;
    }
    std::copy_n(m_pool.begin() + static_cast<std::ptrdiff_t>(m_used), guid.size(), guid.begin());
    // Handed out once: the bytes given do not stay behind in the pool.
    std::fill_n(m_pool.begin() + static_cast<std::ptrdiff_t>(m_used), guid.size(), 0);
    m_used += guid.size();
    return guid;
}

}  // namespace tarvex::platform
