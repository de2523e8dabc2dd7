/*
 * Drives the engine's connect path over real loopback sockets and checks the events, outcomes and
 * socket counts that result. The fixture puts CountingSockets in front of the Linux socket layer,
 * takes the other platform parts from FakePlatform and binds a Counter, so a test changes the next
 * settings, calls Send and then compares the counters with the state of the latest send. The
 * start-up test at the end leaves the fixture aside and runs two engines on fully fake platforms,
 * one that starts and one that is refused.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "content/prepared_message.h"
#include "engine/engine.h"
#include "support/fake_platform.h"
#include "support/loopback_listener.h"
#include "support/ready_engine.h"

namespace tarvex::engine {
namespace {

using ::tarvex::testing::LoopbackListener;

using testing::FakePlatform;

// Counts the engine's events.
struct Counter : EngineEvents {
    void Connected() override { ++connects; }
    void Disconnected() override { ++disconnects; }
    int connects = 0;
    int disconnects = 0;
};

// Passes every call to the real layer and counts the sockets made and closed.
class CountingSockets final : public platform::SocketLayer {
  public:
    int Startup() override { return real.Startup(); }
    // Cleanup stops here and is not passed on, so closing the engine down leaves the real layer as
    // it is.
    void Cleanup() override {}
    platform::SocketHandle OpenStream(platform::IpAddress::Family family) override {
        // Counted before the real call, so an attempt that yields no socket counts as well.
        ++opened;
        return real.OpenStream(family);
    }
    std::uint32_t ParseAddress(std::string_view text) override { return real.ParseAddress(text); }
    std::vector<platform::IpAddress> LookUp(std::string_view name) override {
        // A list set by a test stands in for the look-up of any name, so no resolver is asked.
        // With an empty list the real layer answers.
        if (!names.empty()) return names;
        return real.LookUp(name);
    }
    int Connect(platform::SocketHandle s, const platform::IpAddress& a, std::uint16_t p) override {
        return real.Connect(s, a, p);
    }
    long Send(platform::SocketHandle s, std::span<const std::string_view> p) override {
        return real.Send(s, p);
    }
    long Receive(platform::SocketHandle s, std::span<char> b) override {
        return real.Receive(s, b);
    }
    bool Waiting(platform::SocketHandle s) override { return real.Waiting(s); }
    void HoldBack(platform::SocketHandle s, bool hold) override { real.HoldBack(s, hold); }
    void Close(platform::SocketHandle s) override {
        ++closed;
        real.Close(s);
    }
    int LastError() const override { return real.LastError(); }
    int WouldBlockError() const override { return real.WouldBlockError(); }
    int InProgressError() const override { return real.InProgressError(); }
    int ConnectResult(platform::SocketHandle s) override { return real.ConnectResult(s); }

    platform::LinuxSocketLayer real;
    std::vector<platform::IpAddress> names;  // when set, what every name resolves to
    int opened = 0;
    int closed = 0;
};

// The order of the members matters, since they are built from top to bottom: set takes its parts
// from fakes and sockets, the engine is made from set, and the binding needs both engine and
// counter. They are destroyed in reverse, so the binding goes before the counter it reports to.
class EngineConnection : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test's body from running with an engine that is not ready.
    void SetUp() override { ASSERT_TRUE(testing::ReadyToSend(*engine)); }

    FakePlatform fakes;
    CountingSockets sockets;
    platform::Platform set{sockets,          fakes.real_loop, fakes.connection, fakes.os,
                           fakes.real_files, fakes.clock,     fakes.guids,      fakes.real_mime,
                           fakes.identity,   fakes.real_tls,  fakes.real_hmac,  fakes.real_idna,
                           fakes.real_sasl};
    std::shared_ptr<Engine> engine = Engine::Create(set);
    Counter counter;
    Binding binding = engine->Bind(counter);
};

TEST_F(EngineConnection, ReachableListenerConnectsAndRegisters) {
    LoopbackListener listener;
    engine->NextSettings().port = listener.Port();
    // A value means only that the send has begun. The step checked below is still Greeting, so
    // nothing of the message has gone out yet.
    EXPECT_TRUE(engine->Send().has_value());
    EXPECT_EQ(counter.connects, 1);
    const SendSession* send = engine->LatestSend();
    ASSERT_NE(send, nullptr);
    EXPECT_TRUE(send->Watched());
    EXPECT_GT(send->SocketHandle(), 0);
    EXPECT_EQ(send->CurrentStep(), Step::Greeting);
    EXPECT_TRUE(fakes.real_loop.HasWatches());

    engine->Disconnect();
    // The second call finds nothing left to end and must raise no second event.
    engine->Disconnect();
    EXPECT_EQ(counter.disconnects, 1);
    // The session is still read after Disconnect, so ending the connection must not destroy it.
    EXPECT_FALSE(send->Watched());
    EXPECT_FALSE(fakes.real_loop.HasWatches());
}

TEST_F(EngineConnection, PortAbove65535UsesItsLow16Bits) {
    LoopbackListener listener;
    // If the listener has port 40000, the setting is 105536, and its low 16 bits are 40000 again.
    engine->NextSettings().port = 65536 + listener.Port();
    Expected<void, SendOutcome> begun = engine->Send();
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(begun.has_value()) << Text(begun.error());
}

TEST_F(EngineConnection, ClosedPortIsRefusedWithTheErrorNumber) {
    int port;
    {
        // The listener lives only in this block. Once it is gone, its port number is one where
        // nothing listens.
        LoopbackListener listener;
        port = listener.Port();
    }
    engine->NextSettings().port = port;
    Expected<void, SendOutcome> begun = engine->Send();
    ASSERT_FALSE(begun.has_value());
    // 111 is ECONNREFUSED on Linux. The outcome keeps it beside the kind: Code turns the kind into
    // 117, and Text prints the system number.
    EXPECT_EQ(begun.error(), SendOutcome::System(Kind::ConnectFailed, 111));
    EXPECT_EQ(Code(begun.error()), 117);
    EXPECT_EQ(Text(begun.error()),
              "Winsock error - Failed to connect to server. Error number: 111");
    EXPECT_EQ(sockets.opened, sockets.closed);
    EXPECT_EQ(counter.disconnects, 0) << "a failed connect closes directly";
    EXPECT_EQ(engine->LatestSend(), nullptr);
}

TEST_F(EngineConnection, BroadcastAddressCountsAsUnresolvable) {
    // This address has all 32 bits set, which is also what inet_addr returns for text it cannot
    // parse. ParseAddress gives back a bare 32-bit number, which has no room to tell the two
    // apart.
    engine->NextSettings().server = "255.255.255.255";
    Expected<void, SendOutcome> begun = engine->Send();
    ASSERT_FALSE(begun.has_value());
    EXPECT_EQ(Code(begun.error()), 116);
    EXPECT_EQ(Text(begun.error()), "Failed to resolve server IP address.");
    EXPECT_EQ(sockets.opened, 0) << "the socket's family comes from the address it is for";
    EXPECT_EQ(sockets.closed, 0);
}

TEST_F(EngineConnection, ANewSendEndsTheConnectionLeftOpen) {
    LoopbackListener listener;
    engine->NextSettings().port = listener.Port();
    ASSERT_TRUE(engine->Send().has_value());
    ASSERT_TRUE(engine->Send().has_value());
    EXPECT_EQ(counter.disconnects, 1);
    EXPECT_EQ(counter.connects, 2);
    // Two sockets opened less one closed leaves the second send's socket, so the first was not
    // leaked.
    EXPECT_EQ(sockets.opened - sockets.closed, 1);
}

// Sets only the last of the sixteen bytes, and so relies on a new IpAddress starting with the
// others at zero.
platform::IpAddress Ipv6Loopback() {
    platform::IpAddress address;
    address.family = platform::IpAddress::Family::V6;
    address.bytes[15] = 1;
    return address;
}

TEST_F(EngineConnection, AnIpv6LiteralConnectsWithOrWithoutBrackets) {
    LoopbackListener listener{LoopbackListener::OnIpv6{}};
    if (!listener.Listening()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
    engine->NextSettings().port = listener.Port();
    // Three spellings of one address. Each pass ends with Disconnect, so the next begins without
    // an open connection, and the total of three connects shows that each spelling got through.
    for (const char* server : {"::1", "[::1]", "0:0:0:0:0:0:0:1"}) {
        SCOPED_TRACE(server);
        engine->NextSettings().server = server;
        Expected<void, SendOutcome> begun = engine->Send();
        ASSERT_TRUE(begun.has_value()) << Text(begun.error());
        EXPECT_EQ(engine->LatestSend()->CurrentStep(), Step::Greeting);
        std::optional<platform::IpAddress> local =
            fakes.identity.LocalAddress(engine->LatestSend()->SocketHandle());
        ASSERT_TRUE(local.has_value());
        EXPECT_EQ(*local, Ipv6Loopback()) << "the local end is IPv6 too";
        // With an IPv6 local address at hand, the greeting name is the address literal and the
        // host name "vm" is not used.
        EXPECT_EQ(EhloDomain("vm", local), "[IPv6:::1]");
        engine->Disconnect();
    }
    EXPECT_EQ(counter.connects, 3);
}

// A name whose first address refuses (nothing listens on its port at ::1) and whose second
// answers: the send goes on at the second, and only the first socket is closed.
TEST_F(EngineConnection, ANameGoesOnToItsNextAddressWhenOneRefuses) {
    LoopbackListener listener;
    // The probe only tells whether IPv6 loopback works here; its own port is not used. Without
    // that address the first attempt would not end in the refusal this test is about.
    LoopbackListener probe{LoopbackListener::OnIpv6{}};
    if (!probe.Listening()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
    probe.Close();
    sockets.names = {Ipv6Loopback(), platform::IpAddress::FromV4(htonl(INADDR_LOOPBACK))};
    engine->NextSettings().server = "mail.test";
    engine->NextSettings().port = listener.Port();
    Expected<void, SendOutcome> begun = engine->Send();
    ASSERT_TRUE(begun.has_value()) << Text(begun.error());
    // The refusal on ::1 may come at once or through the loop; either way the next address
    // is tried.
    for (int round = 0; round < 100 && engine->LatestSend()->CurrentStep() == Step::Connecting;
         ++round) {
        // The number of rounds is limited, so a connect that never settles ends at the step check
        // below.
        fakes.real_loop.RunOnce(50);
    }
    EXPECT_EQ(engine->LatestSend()->CurrentStep(), Step::Greeting);
    // Only the address that answered raises the event; the refused attempt raises none.
    EXPECT_EQ(counter.connects, 1);
    EXPECT_EQ(sockets.opened, 2);
    EXPECT_EQ(sockets.closed, 1);
}

TEST(EngineStartUp, StartsOnceAndCleansUpOnlyAfterASuccessfulStart) {
    FakePlatform fakes;
    platform::Platform set = fakes.Fake();
    auto engine = Engine::Create(set);
    EXPECT_TRUE(engine->StartUp().has_value());
    // Starting again succeeds without a second call to the socket layer, as the count below shows.
    EXPECT_TRUE(engine->StartUp().has_value());
    EXPECT_EQ(fakes.fake_sockets.startups, 1);
    engine->CloseDown();
    engine->CloseDown();
    EXPECT_EQ(fakes.fake_sockets.cleanups, 1);

    FakePlatform refused;
    // 10092 is Winsock's WSAVERNOTSUPPORTED, which the engine turns into the VersionNotSupported
    // refusal.
    refused.fake_sockets.startup_error = 10092;
    platform::Platform refused_set = refused.Fake();
    auto other = Engine::Create(refused_set);
    Expected<void, StartupRefusal> started = other->StartUp();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), StartupRefusal::VersionNotSupported);
    EXPECT_EQ(Code(started.error()), 102);
    EXPECT_EQ(Text(started.error()), "Winsock version 1.1 not supported.");
    Expected<void, SendOutcome> begun = other->Send();
    ASSERT_FALSE(begun.has_value());
    EXPECT_EQ(Text(begun.error()), "Winsock version 1.1 not supported.");
    // The start was refused, so there is nothing to undo and the cleanup count must stay at zero.
    other->CloseDown();
    EXPECT_EQ(refused.fake_sockets.cleanups, 0);
}

}  // namespace
}  // namespace tarvex::engine
