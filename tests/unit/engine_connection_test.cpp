/*
 * Drives the engine's connect, disconnect and start-up and checks what its caller sees. The
 * connection tests use real loopback sockets through a counting wrapper: the fixture makes the
 * engine ready to send, a test picks a port or server address, and ConnectAndSend's status and
 * message are compared with the events raised and the sockets opened and closed. The start-up test
 * runs over fake sockets instead, where it can count start-ups and clean-ups and make a start
 * fail.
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
    void OnConnect() override { ++connects; }
    void OnDisConnect() override { ++disconnects; }
    int connects = 0;
    int disconnects = 0;
};

// Passes every call to the real layer and counts the sockets made and closed.
class CountingSockets final : public platform::SocketLayer {
  public:
    int Startup() override { return real.Startup(); }
    void Cleanup() override {}
    platform::SocketHandle OpenStream() override {
        // Counted before the call, so an attempt that yields no socket counts too.
        ++opened;
        return real.OpenStream();
    }
    std::uint32_t ParseAddress(std::string_view text) override { return real.ParseAddress(text); }
    std::optional<std::uint32_t> LookUp(std::string_view name) override {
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
    void HoldBack(platform::SocketHandle s, bool hold) override { real.HoldBack(s, hold); }
    void Close(platform::SocketHandle s) override {
        ++closed;
        real.Close(s);
    }
    int LastError() const override { return real.LastError(); }
    int WouldBlockError() const override { return real.WouldBlockError(); }

    platform::LinuxSocketLayer real;
    int opened = 0;
    int closed = 0;
};

class EngineConnection : public ::testing::Test {
  protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs on an engine that
    // is not ready.
    void SetUp() override { ASSERT_EQ(testing::ReadyToSend(*engine), 100); }

    FakePlatform fakes;
    CountingSockets sockets;
    // Members are built in this order and destroyed in reverse: set needs fakes and sockets, the
    // engine needs set, and binding goes before the counter and the engine it ties together.
    platform::Platform set{sockets,     fakes.real_loop,  fakes.connection,
                           fakes.os,    fakes.real_files, fakes.clock,
                           fakes.guids, fakes.real_mime,  fakes.identity};
    std::shared_ptr<Engine> engine = Engine::Create(set);
    Counter counter;
    Binding binding = engine->Bind(counter);
};

TEST_F(EngineConnection, ReachableListenerConnectsAndRegisters) {
    LoopbackListener listener;
    engine->Port1(listener.Port());
    // Old text shows that a successful send empties the message.
    std::string message = "left over";
    EXPECT_EQ(engine->ConnectAndSend(message), 100);
    EXPECT_EQ(message, "");
    EXPECT_EQ(counter.connects, 1);
    EXPECT_TRUE(engine->SelectActive());
    EXPECT_GT(engine->hSocket(), 0);
    EXPECT_EQ(engine->State().SmtpStep, 0);
    EXPECT_EQ(engine->State().ErrorCode, 0);
    EXPECT_TRUE(fakes.real_loop.HasWatches());

    engine->DisConnect();
    // The second call finds nothing open and must raise no second event.
    engine->DisConnect();
    EXPECT_EQ(counter.disconnects, 1);
    EXPECT_FALSE(engine->SelectActive());
    EXPECT_FALSE(fakes.real_loop.HasWatches());
}

TEST_F(EngineConnection, PortAbove65535UsesItsLow16Bits) {
    LoopbackListener listener;
    // For port 40000 this gives 105536, whose low 16 bits are 40000 again, so the listener is
    // reached.
    engine->Port1(65536 + listener.Port());
    std::string message;
    EXPECT_EQ(engine->ConnectAndSend(message), 100) << message;
}

TEST_F(EngineConnection, ClosedPortIsRefusedWithTheErrorNumber) {
    int port;
    {
        // Lives in an inner block so that it is gone before the connect, leaving a port where
        // nothing listens.
        LoopbackListener listener;
        port = listener.Port();
    }
    engine->Port1(port);
    std::string message;
    EXPECT_EQ(engine->ConnectAndSend(message), 117);
    EXPECT_EQ(message, "Winsock error - Failed to connect to server. Error number: 111");
    EXPECT_EQ(sockets.opened, sockets.closed);
    EXPECT_EQ(counter.disconnects, 0) << "a failed connect closes directly";
    EXPECT_FALSE(engine->SelectActive());
}

TEST_F(EngineConnection, BroadcastAddressCountsAsUnresolvable) {
    // Its 32 bits are all ones, the value inet_addr also returns for text that is no address, and
    // the engine reports it as unresolved.
    engine->Server1("255.255.255.255");
    std::string message;
    EXPECT_EQ(engine->ConnectAndSend(message), 116);
    EXPECT_EQ(message, "Failed to resolve server IP address.");
    EXPECT_EQ(sockets.opened, 1) << "the socket exists before the name is looked up";
    EXPECT_EQ(sockets.closed, 1);
}

TEST_F(EngineConnection, ANewSendEndsTheConnectionLeftOpen) {
    LoopbackListener listener;
    engine->Port1(listener.Port());
    std::string message;
    ASSERT_EQ(engine->ConnectAndSend(message), 100);
    ASSERT_EQ(engine->ConnectAndSend(message), 100);
    EXPECT_EQ(counter.disconnects, 1);
    EXPECT_EQ(counter.connects, 2);
    // The difference is the number of sockets still open: the second connection's alone.
    EXPECT_EQ(sockets.opened - sockets.closed, 1);
}

TEST(EngineStartUp, StartsOnceAndCleansUpOnlyAfterASuccessfulStart) {
    FakePlatform fakes;
    platform::Platform set = fakes.Fake();
    auto engine = Engine::Create(set);
    std::string message;
    EXPECT_EQ(engine->StartUp(message), 100);
    // Succeeds again without reaching the socket layer, as the count of one start-up shows.
    EXPECT_EQ(engine->StartUp(message), 100);
    EXPECT_EQ(fakes.fake_sockets.startups, 1);
    engine->CloseDown();
    engine->CloseDown();
    EXPECT_EQ(fakes.fake_sockets.cleanups, 1);

    FakePlatform refused;
    refused.fake_sockets.startup_error = 10092;
    platform::Platform refused_set = refused.Fake();
    auto other = Engine::Create(refused_set);
    std::string why;
    // A refused start gives status 2 and a text, while the state keeps 102; the layer's own 10092
    // appears in neither.
    EXPECT_EQ(other->StartUp(why), 2);
    EXPECT_EQ(why, "Winsock version 1.1 not supported.");
    EXPECT_EQ(other->State().ErrorCode, 102);
    other->CloseDown();
    EXPECT_EQ(refused.fake_sockets.cleanups, 0);
}

}  // namespace
}  // namespace tarvex::engine
