/*
 * Plays the server's side of one send over fake sockets and a fake loop, and checks when a wait
 * gives up, what text it leaves and that no watch stays behind. A test starts the send with Begin,
 * feeds it with Reply or moves the clock, and reads the result from the Recorder bound to the
 * engine. How many entries of kDialogue are played decides which wait the send is left in. Tables
 * of cases reuse one engine and one recorder, so a round has to clear the recorded outcomes before
 * it begins.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "support/fake_platform.h"
#include "support/ready_engine.h"

namespace tarvex::engine {
namespace {

using platform::Notification;
using Outcome = std::pair<bool, std::string>;
using Outcomes = std::vector<Outcome>;

// Stores the outcomes in a list rather than the last one alone, so a comparison also catches a
// send that ends twice.
struct Recorder : EngineEvents {
    void Finished(const SendOutcome& outcome) override {
        outcomes.emplace_back(outcome.Succeeded(), outcome::Text(outcome));
    }
    Outcomes outcomes;
};

// A send over fake sockets and a fake loop whose clock the test moves.
class EngineWaits : public ::testing::Test {
  protected:
    // The timeout belongs to the next send's settings, so it is set before Send; 0 leaves the
    // waits their built-in limits. A failing ASSERT here returns from Begin alone, and the calling
    // test runs on.
    void Begin(int timeout = 0) {
        ASSERT_TRUE(testing::ReadyToSend(*engine));
        engine->NextSettings().timeout = timeout;
        ASSERT_TRUE(engine->Send().has_value());
    }
    // The bytes must be queued before the notification that makes the engine read. They need not
    // be a whole reply: one test sends "22" and "0" apart.
    void Reply(const std::string& text) {
        fakes.fake_sockets.incoming.push_back(text);
        fakes.fake_loop.Deliver(Notification::Read);
    }
    // The fake clock counts milliseconds. The product fits an int up to 2147483 seconds, so the
    // test of the longest limit calls the fake loop directly.
    void Elapse(int seconds) { fakes.fake_loop.Elapse(seconds * 1000); }

    testing::FakePlatform fakes;
    platform::Platform set = fakes.Fake();
    std::shared_ptr<Engine> engine = Engine::Create(set);
    Recorder recorder;
    Binding binding = engine->Bind(recorder);
};

// Entry i answers the step reached after i replies: with three played, MAIL FROM is answered and
// the send waits on RCPT TO.
const std::vector<std::string> kDialogue = {"220 hi\r\n",      "250 ok\r\n", "250 sender ok\r\n",
                                            "250 rcpt ok\r\n", "354 go\r\n", "250 queued\r\n"};

// Each wait has its own limit, named in the outcome; the Timeout setting bounds them all.
// After the message is accepted, silence to QUIT is still success.
TEST_F(EngineWaits, EachWaitEndsTheSendOnceWithItsOwnText) {
    struct Case {
        std::size_t replies;  // how far the server gets before it falls silent
        int timeout;
        int limit;
        Outcome outcome;
    };
    // A Timeout above 0 replaces a wait's own limit in both directions: 3 cuts the greeting's 300
    // seconds to 3, and 900 stretches the wait after QUIT from 300 to 900.
    const Case cases[] = {
        {0, 0, 300, {false, "No greeting from the server within 300 seconds."}},
        {1, 0, 300, {false, "No reply to EHLO within 300 seconds."}},
        {2, 0, 300, {false, "No reply to MAIL FROM within 300 seconds."}},
        {3, 0, 300, {false, "No reply to RCPT TO within 300 seconds."}},
        {4, 0, 120, {false, "No reply to DATA within 120 seconds."}},
        {5, 0, 600, {false, "No reply to the end of the message within 600 seconds."}},
        {6, 0, 300, {true, ""}},
        {0, 3, 3, {false, "No greeting from the server within 3 seconds."}},
        {5, 3, 3, {false, "No reply to the end of the message within 3 seconds."}},
        {6, 900, 900, {true, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.replies) + " replies, timeout " + std::to_string(c.timeout));
        recorder.outcomes.clear();
        Begin(c.timeout);
        for (std::size_t i = 0; i < c.replies; ++i) Reply(kDialogue[i]);
        // The replies took no clock time, so the whole limit is still ahead. For DATA nothing may
        // be reported at 119 seconds, and one outcome must stand at 120. The later 1000 seconds
        // would expose a timer left running.
        Elapse(c.limit - 1);
        EXPECT_TRUE(recorder.outcomes.empty());
        Elapse(1);
        EXPECT_EQ(recorder.outcomes, Outcomes{c.outcome});
        EXPECT_FALSE(fakes.fake_loop.HasWatches()) << "nothing left registered";
        Elapse(1000);
        EXPECT_EQ(recorder.outcomes.size(), 1u);
    }
}

// The loop's timers reach some 24 days ahead; the longest Timeout is still kept to the second.
TEST_F(EngineWaits, ALimitBeyondTheLoopsReachEndsTheWaitWhenItIsUp) {
    constexpr int kMost = std::numeric_limits<int>::max();
    Begin(kMost);
    // kMost seconds are exactly 1000 times kMost milliseconds.
    for (int i = 0; i < 999; ++i) fakes.fake_loop.Elapse(kMost);
    // With the 999 rounds before it this makes 1000 * kMost - 1 milliseconds, one short of the
    // limit.
    fakes.fake_loop.Elapse(kMost - 1);
    EXPECT_TRUE(recorder.outcomes.empty());
    fakes.fake_loop.Elapse(1);
    EXPECT_EQ(recorder.outcomes,
              (Outcomes{{false, "No greeting from the server within 2147483647 seconds."}}));
    EXPECT_FALSE(fakes.fake_loop.HasWatches());
}

TEST_F(EngineWaits, BytesThatTrickleInDoNotExtendTheWaitForAReply) {
    // The bytes arrive at 200 and 299 seconds and still form no complete line, so the wait ends at
    // 300 seconds counted from its start.
    Begin();
    Elapse(200);
    Reply("22");
    Elapse(99);
    Reply("0");
    EXPECT_TRUE(recorder.outcomes.empty());
    Elapse(1);
    EXPECT_EQ(recorder.outcomes,
              (Outcomes{{false, "No greeting from the server within 300 seconds."}}));
}

TEST_F(EngineWaits, ASocketThatTakesNoDataEndsTheSendAfterItsOwnLimit) {
    Begin();
    for (std::size_t i = 0; i < 4; ++i) Reply(kDialogue[i]);
    // The limit must be 0 before the reply to DATA comes, because that reply starts the sending of
    // the message.
    fakes.fake_sockets.send_limit = 0;
    Reply(kDialogue[4]);
    Elapse(179);
    // Progress begins the wait anew.
    fakes.fake_sockets.send_limit = 10;
    fakes.fake_loop.Deliver(Notification::Write);
    fakes.fake_sockets.send_limit = 0;
    // By now 358 seconds have passed since the message began, but only 179 since the socket took
    // 10 bytes; the next second completes the 180.
    Elapse(179);
    EXPECT_TRUE(recorder.outcomes.empty());
    Elapse(1);
    EXPECT_EQ(recorder.outcomes, (Outcomes{{false, "The server took no data for 180 seconds."}}));
}

// The connect runs inside the loop: it may end well, fail, or never be answered.
TEST_F(EngineWaits, AConnectUnderWayEndsThroughTheLoop) {
    struct Case {
        int result;  // how the connect stands at the write notification; -1: none comes
        int timeout;
        Outcomes outcomes;
    };
    const Case cases[] = {
        {0, 0, {}},
        {111, 0, {{false, "Winsock error - Failed to connect to server. Error number: 111"}}},
        {-1, 0, {{false, "No connection to the server within 60 seconds."}}},
        {-1, 3, {{false, "No connection to the server within 3 seconds."}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        recorder.outcomes.clear();
        fakes.fake_sockets.connect_pending = true;
        fakes.fake_sockets.connect_result = 115;
        Begin(c.timeout);
        ASSERT_NE(engine->LatestSend(), nullptr);
        EXPECT_EQ(engine->LatestSend()->CurrentStep(), Step::Connecting);
        // The result still says the connect is pending, so this write notification must not be
        // taken for success or failure.
        fakes.fake_loop.Deliver(Notification::Write);
        EXPECT_EQ(engine->LatestSend()->CurrentStep(), Step::Connecting) << "still under way";
        if (c.result >= 0) {
            fakes.fake_sockets.connect_result = c.result;
            fakes.fake_loop.Deliver(Notification::Write);
        } else {
            Elapse(c.timeout > 0 ? c.timeout : 60);
        }
        EXPECT_EQ(recorder.outcomes, c.outcomes);
        if (c.result == 0) {
            EXPECT_EQ(engine->LatestSend()->CurrentStep(), Step::Greeting);
            // The greeting wait starts with its own 300 seconds once the connect is done.
            Elapse(300);
            EXPECT_EQ(recorder.outcomes,
                      (Outcomes{{false, "No greeting from the server within 300 seconds."}}));
        }
    }
}

// A server that breaks the reply rules ends the send at once, naming what was wrong.
TEST_F(EngineWaits, BytesThatAreNoReplyEndTheSend) {
    struct Case {
        std::size_t replies;
        std::string bytes;
        std::string text;
    };
    // In the second case "250-x" opens a reply of several lines with code 250, and 554 on the next
    // line contradicts it. The outcome quotes the offending line without its line end.
    const Case cases[] = {
        {0, "hello there\r\n", "The server sent a line without a reply code: 'hello there'."},
        {5, "250-x\r\n554 y\r\n", "The server's reply changed its code within one reply: '554 y'."},
    };
    for (const Case& c : cases) {
        recorder.outcomes.clear();
        Begin();
        for (std::size_t i = 0; i < c.replies; ++i) Reply(kDialogue[i]);
        Reply(c.bytes);
        EXPECT_EQ(recorder.outcomes, (Outcomes{{false, c.text}}));
        EXPECT_FALSE(fakes.fake_loop.HasWatches());
    }
}

}  // namespace
}  // namespace tarvex::engine

namespace tarvex::engine {
namespace {

// The TLS handshake has a limit of its own, the connect's, after a connect or after STARTTLS.
TEST_F(EngineWaits, AHandshakeThatStallsEndsTheSend) {
    // With 3 the handshake follows the connect directly; with 1 the dialogue first has to reach
    // the go-ahead for STARTTLS, so three replies are played before the clock moves.
    for (int security : {3, 1}) {
        SCOPED_TRACE(security);
        recorder.outcomes.clear();
        engine->NextSettings().security = security;
        fakes.fake_tls.handshake_steps = {platform::TlsStatus::WantRead};
        Begin();
        if (security == 1) {
            Reply("220 hi\r\n");
            Reply("250-peer\r\n250 STARTTLS\r\n");
            Reply("220 go ahead\r\n");
        }
        fakes.fake_loop.Deliver(Notification::Write);
        Elapse(59);
        EXPECT_TRUE(recorder.outcomes.empty());
        Elapse(1);
        EXPECT_EQ(recorder.outcomes,
                  (Outcomes{{false, "No TLS handshake with the server within 60 seconds."}}));
        // A send ended in mid-handshake must also have given up its TLS session.
        EXPECT_EQ(fakes.fake_tls.live_sessions, 0);
    }
}

}  // namespace
}  // namespace tarvex::engine
