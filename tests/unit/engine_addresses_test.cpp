#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/connection.h"
#include "engine/engine.h"
#include "support/fake_platform.h"
#include "support/ready_engine.h"

namespace tarvex::engine {
namespace {

using platform::IpAddress;
using platform::Notification;
using Outcome = std::pair<bool, std::string>;
using Outcomes = std::vector<Outcome>;

IpAddress Address(const char* text) {
    IpAddress address;
    if (std::string_view(text).find(':') != std::string_view::npos) {
        address.family = IpAddress::Family::V6;
        EXPECT_EQ(::inet_pton(AF_INET6, text, address.bytes.data()), 1) << text;
    } else {
        EXPECT_EQ(::inet_pton(AF_INET, text, address.bytes.data()), 1) << text;
    }
    return address;
}

struct Recorder : EngineEvents {
    void Connected() override { ++connects; }
    void Finished(const SendOutcome& outcome) override {
        outcomes.emplace_back(outcome.Succeeded(), outcome::Text(outcome));
    }
    int connects = 0;
    Outcomes outcomes;
};

// How one address of the name behaves when it is connected to.
enum class Peer {
    Answers,      // connects at once
    Refuses,      // the connect fails at once, with 111
    Unreachable,  // the connect goes on, then fails with 113
    Silent,       // the connect goes on and never ends
};

// A name of the fake resolver whose addresses behave as each test says, on a fake loop whose
// clock the test moves.
class EngineAddresses : public ::testing::Test {
  protected:
    void Resolve(const std::vector<std::pair<const char*, Peer>>& peers) {
        auto& sockets = fakes.fake_sockets;
        sockets.lookup_result.clear();
        sockets.refusing.clear();
        sockets.unanswered.clear();
        for (const auto& [text, peer] : peers) {
            IpAddress address = Address(text);
            sockets.lookup_result.push_back(address);
            if (peer == Peer::Refuses) sockets.refusing.emplace_back(address, 111);
            if (peer == Peer::Unreachable) sockets.unanswered.emplace_back(address, 113);
            if (peer == Peer::Silent) sockets.unanswered.emplace_back(address, 115);
        }
    }
    // Lets every connect under way run its course: a write notification tells a failed one,
    // the connect time-out ends a silent one.
    void Settle(int limit) {
        for (int round = 0; round < 8; ++round) {
            const SendSession* send = engine->LatestSend();
            if (send == nullptr || send->Finished() || send->CurrentStep() != Step::Connecting) {
                return;
            }
            fakes.fake_loop.Deliver(Notification::Write);
            send = engine->LatestSend();
            if (send->Finished() || send->CurrentStep() != Step::Connecting) return;
            fakes.fake_loop.Elapse(limit * 1000);
        }
    }
    std::vector<IpAddress> Tried() const {
        std::vector<IpAddress> tried;
        for (const auto& call : fakes.fake_sockets.connects) tried.push_back(call.address);
        return tried;
    }

    testing::FakePlatform fakes;
    platform::Platform set = fakes.Fake();
    std::shared_ptr<Engine> engine = Engine::Create(set);
    Recorder recorder;
    Binding binding = engine->Bind(recorder);
};

// Every address of the name is tried in the resolver's order until one answers; a send that
// none answers names the last cause.
TEST_F(EngineAddresses, EachAddressIsTriedInTurnUntilOneAnswers) {
    const char* kFirst = "2001:db8::25";
    const char* kSecond = "192.0.2.25";
    const char* kThird = "2001:db8::26";
    struct Case {
        std::vector<std::pair<const char*, Peer>> peers;
        int timeout;
        std::size_t tried;
        Outcomes outcomes;    // none: connected, waiting for the greeting
        std::string refusal;  // the text of a Send that could not begin; "" when it began
    };
    const std::string kRefused = "Winsock error - Failed to connect to server. Error number: ";
    const Case cases[] = {
        {{{kFirst, Peer::Answers}, {kSecond, Peer::Answers}}, 0, 1, {}, ""},
        {{{kFirst, Peer::Refuses}, {kSecond, Peer::Answers}}, 0, 2, {}, ""},
        {{{kFirst, Peer::Unreachable}, {kSecond, Peer::Answers}}, 0, 2, {}, ""},
        {{{kFirst, Peer::Silent}, {kSecond, Peer::Answers}}, 0, 2, {}, ""},
        {{{kFirst, Peer::Silent}, {kSecond, Peer::Unreachable}, {kThird, Peer::Answers}},
         5,
         3,
         {},
         ""},
        {{{kFirst, Peer::Refuses}, {kSecond, Peer::Refuses}}, 0, 2, {}, kRefused + "111"},
        {{{kFirst, Peer::Silent}, {kSecond, Peer::Refuses}}, 0, 2, {{false, kRefused + "111"}}, ""},
        {{{kFirst, Peer::Refuses}, {kSecond, Peer::Unreachable}},
         0,
         2,
         {{false, kRefused + "113"}},
         ""},
        {{{kFirst, Peer::Unreachable}, {kSecond, Peer::Silent}},
         7,
         2,
         {{false, "No connection to the server within 7 seconds."}},
         ""},
        {{{kFirst, Peer::Silent}},
         0,
         1,
         {{false, "No connection to the server within 60 seconds."}},
         ""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        fakes.fake_sockets.connects.clear();
        recorder = Recorder{};
        Resolve(c.peers);
        ASSERT_TRUE(testing::ReadyToSend(*engine));
        engine->NextSettings().server = "mail.test";
        engine->NextSettings().timeout = c.timeout;
        Expected<void, SendOutcome> begun = engine->Send();
        EXPECT_EQ(fakes.fake_sockets.lookups.back(), "mail.test");
        if (!c.refusal.empty()) {
            ASSERT_FALSE(begun.has_value());
            EXPECT_EQ(outcome::Text(begun.error()), c.refusal);
        } else {
            ASSERT_TRUE(begun.has_value());
            Settle(c.timeout > 0 ? c.timeout : 60);
        }
        std::vector<IpAddress> expected;
        for (std::size_t n = 0; n < c.tried; ++n) expected.push_back(Address(c.peers[n].first));
        EXPECT_EQ(Tried(), expected);
        for (std::size_t n = 0; n < c.tried; ++n) {
            EXPECT_EQ(fakes.fake_sockets.connects[n].port, 25);
            EXPECT_EQ(fakes.fake_sockets.families[fakes.fake_sockets.families.size() - c.tried + n],
                      expected[n].family)
                << "a socket of the address's own family";
        }
        EXPECT_EQ(recorder.outcomes, c.outcomes);
        if (c.refusal.empty() && c.outcomes.empty()) {
            EXPECT_EQ(recorder.connects, 1);
            EXPECT_EQ(engine->LatestSend()->CurrentStep(), Step::Greeting);
            EXPECT_EQ(fakes.fake_loop.watches.size(), 1u) << "only the answering socket watched";
        } else {
            EXPECT_EQ(recorder.connects, 0);
            EXPECT_FALSE(fakes.fake_loop.HasWatches()) << "nothing left registered";
        }
        engine->Disconnect();
    }
}

// Every address has the whole connect time-out to answer in, not what the one before left.
TEST_F(EngineAddresses, EachAddressHasAConnectTimeOutOfItsOwn) {
    Resolve({{"2001:db8::25", Peer::Silent}, {"192.0.2.25", Peer::Silent}});
    ASSERT_TRUE(testing::ReadyToSend(*engine));
    engine->NextSettings().server = "mail.test";
    engine->NextSettings().timeout = 10;
    ASSERT_TRUE(engine->Send().has_value());
    fakes.fake_loop.Elapse(9000);
    EXPECT_EQ(Tried().size(), 1u);
    fakes.fake_loop.Elapse(1000);
    EXPECT_EQ(Tried().size(), 2u);
    fakes.fake_loop.Elapse(9000);
    EXPECT_TRUE(recorder.outcomes.empty());
    fakes.fake_loop.Elapse(1000);
    EXPECT_EQ(recorder.outcomes,
              (Outcomes{{false, "No connection to the server within 10 seconds."}}));
}

// The address literal of the local end goes into EHLO when the host name is not qualified.
TEST_F(EngineAddresses, EhloGivesTheIpv6LocalEndAsATaggedLiteral) {
    Resolve({{"2001:db8::25", Peer::Answers}});
    fakes.fake_identity.local_address = Address("2001:db8::7");
    ASSERT_TRUE(testing::ReadyToSend(*engine));
    engine->NextSettings().server = "mail.test";
    ASSERT_TRUE(engine->Send().has_value());
    fakes.fake_sockets.incoming.push_back("220 hi\r\n");
    fakes.fake_loop.Deliver(Notification::Read);
    EXPECT_EQ(fakes.fake_sockets.sent, "EHLO [IPv6:2001:db8::7]\r\n");
}

// Dotted IPv4 text keeps inet_addr's rules and needs no resolver; an IPv6 literal may stand in
// brackets.
TEST(ResolveServer, DottedTextIsReadAsItAlwaysWasAndBracketsAreDropped) {
    testing::FakeSocketLayer sockets;
    sockets.lookup_result = {Address("::1")};
    EXPECT_EQ(ResolveServer(sockets, "127.0.0.1"), std::vector<IpAddress>{Address("127.0.0.1")});
    EXPECT_EQ(ResolveServer(sockets, "0x7f.1"), std::vector<IpAddress>{Address("127.0.0.1")});
    EXPECT_TRUE(sockets.lookups.empty());
    EXPECT_EQ(ResolveServer(sockets, "[::1]"), std::vector<IpAddress>{Address("::1")});
    EXPECT_EQ(ResolveServer(sockets, "::1").size(), 1u);
    EXPECT_EQ(sockets.lookups, (std::vector<std::string>{"::1", "::1"}));
    ResolveServer(sockets, "[mail.test]");
    EXPECT_EQ(sockets.lookups.back(), "[mail.test]") << "brackets stay around a name";
}

}  // namespace
}  // namespace tarvex::engine
