#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/linux.h"

namespace tarvex::platform {
namespace {

// One interface address as getifaddrs gives it.
sockaddr_storage AddressOf(const char* text) {
    sockaddr_storage storage{};
    if (std::string_view(text).find(':') != std::string_view::npos) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        EXPECT_EQ(::inet_pton(AF_INET6, text, &v6->sin6_addr), 1) << text;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        EXPECT_EQ(::inet_pton(AF_INET, text, &v4->sin_addr), 1) << text;
    }
    return storage;
}

TEST(ConnectionProbe, AnUpInterfaceCountsByAnIpv4OrAGlobalIpv6Address) {
    constexpr unsigned kUp = IFF_UP | IFF_RUNNING;
    struct Case {
        unsigned flags;
        const char* address;
        bool online;
    };
    const Case cases[] = {
        {kUp, "192.0.2.7", true},
        {kUp, "2001:db8::7", true},
        {kUp, "fd00::2", true},
        {kUp, "fe80::fc:ff:fe00:1", false},  // link-local: every IPv6 interface has one
        {kUp, "::1", false},
        {kUp | IFF_LOOPBACK, "127.0.0.1", false},
        {kUp | IFF_LOOPBACK, "2001:db8::7", false},
        {IFF_UP, "192.0.2.7", false},  // not running
        {IFF_RUNNING, "2001:db8::7", false},
    };
    for (const Case& c : cases) {
        sockaddr_storage address = AddressOf(c.address);
        EXPECT_EQ(CountsAsOnline(c.flags, reinterpret_cast<const sockaddr*>(&address)), c.online)
            << c.address << " flags " << c.flags;
    }
    // A link-layer entry is no address to send from.
    sockaddr packet{};
    packet.sa_family = AF_PACKET;
    EXPECT_FALSE(CountsAsOnline(kUp, &packet));
    EXPECT_FALSE(CountsAsOnline(kUp, nullptr));
}

// The probe keeps its answer until an announcement comes: each one must make it look again,
// however many came together, and none may count twice.
TEST(ConnectionProbe, AnnouncedChangesAreTakenOnceEach) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    InterfaceChanges changes(ends[0]);
    auto announce = [&](int count) {
        for (int i = 0; i < count; ++i) ASSERT_EQ(::send(ends[1], "x", 1, 0), 1);
    };
    EXPECT_FALSE(changes.Since());
    announce(1);
    EXPECT_TRUE(changes.Since());
    EXPECT_FALSE(changes.Since());
    announce(3);
    EXPECT_TRUE(changes.Since());
    EXPECT_FALSE(changes.Since());
    ::close(ends[1]);

    // Before it listens nothing can be known to have stayed the same.
    InterfaceChanges fresh;
    EXPECT_TRUE(fresh.Since());
}

}  // namespace
}  // namespace tarvex::platform
