#include <ifaddrs.h>
#include <net/if.h>
#include <sys/random.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/linux.h"

namespace tarvex::platform {

ConnectionState LinuxConnectionProbe::Query() {
    ConnectionState state;
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) == 0) {
        for (ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
            unsigned flags = entry->ifa_flags;
            if (entry->ifa_addr == nullptr || (flags & IFF_LOOPBACK)) continue;
            if ((flags & IFF_UP) && (flags & IFF_RUNNING)) {
                state.connected = true;
                break;
            }
        }
        ::freeifaddrs(interfaces);
    }
    for (const char* name : {"all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') state.via_proxy = true;
    }
    return state;
}

std::optional<UtcTime> LinuxClock::NowUtc() {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return std::nullopt;
    std::tm parts{};
    if (::gmtime_r(&now.tv_sec, &parts) == nullptr) return std::nullopt;
    return UtcTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_wday,
                   parts.tm_hour,        parts.tm_min,     parts.tm_sec};
}

std::optional<Guid> RandomGuidSource::NewGuid() {
    Guid guid{};
    std::size_t filled = 0;
    while (filled < guid.size()) {
        ssize_t got = ::getrandom(guid.data() + filled, guid.size() - filled, 0);
        if (got <= 0) return std::nullopt;
        filled += static_cast<std::size_t>(got);
    }
    return guid;
}

}  // namespace tarvex::platform
