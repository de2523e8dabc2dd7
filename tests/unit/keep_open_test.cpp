#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ready_send.h"
#include "support/scripted_peer.h"

namespace tarvex::testing {
namespace {

using automation::Variant;

const std::vector<std::string> kSignedIn = {"250-peer.test\r\n250 AUTH PLAIN\r\n", "334 \r\n",
                                            "235 2.7.0 ok\r\n"};
const std::vector<std::string> kTransaction = {"250 sender ok\r\n", "250 rcpt ok\r\n", "354 go\r\n",
                                               "250 queued\r\n"};
const std::string kUnanswered;  // a QUIT on a connection given up, closed at once

// The peer's replies, part after part.
PeerScript Script(const std::vector<std::vector<std::string>>& parts) {
    PeerScript script;
    for (const auto& part : parts)
        script.replies.insert(script.replies.end(), part.begin(), part.end());
    return script;
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

TEST(KeepOpen, TakesZeroToThreeHundredSecondsAndRefusesTheRestWith380) {
    ReadySend send;
    Variant value;
    ASSERT_FALSE(GetProperty(*send.mailer, "KeepOpen", value).has_value());
    EXPECT_EQ(value, Variant(std::int32_t{0}));
    struct Case {
        Variant put;
        int error;  // 0: taken
        int held;   // what it holds afterwards
    };
    const Case cases[] = {
        {Variant(std::int32_t{300}), 0, 300},
        {Variant(std::int32_t{301}), 380, 300},
        {Variant(std::int32_t{-1}), 380, 300},
        {Variant("12"), 0, 12},
        {Variant("soon"), 380, 12},
        {Variant(std::int32_t{0}), 0, 0},
    };
    for (const Case& c : cases) {
        std::optional<automation::AutomationError> error =
            PutProperty(*send.mailer, "KeepOpen", c.put);
        EXPECT_EQ(error ? error->number : 0, c.error);
        EXPECT_EQ(send.State().keep_open, c.held);
    }
}

// Many sends on one connection: one greeting, one EHLO, one AUTH, and QUIT only when the
// object goes.
TEST(KeepOpen, EverySendAfterTheFirstGoesOutOnTheSameSignedInConnection) {
    for (int sends : {2, 10, 100}) {
        SCOPED_TRACE(sends);
        std::vector<std::vector<std::string>> parts = {kSignedIn};
        for (int n = 0; n < sends; ++n) parts.push_back(kTransaction);
        ReadySend send(Script(parts));
        ASSERT_TRUE(send.Put("Password", Variant("secret")));
        ASSERT_TRUE(send.Put("KeepOpen", Variant(std::int32_t{30})));
        for (int n = 0; n < sends; ++n) {
            RecordingSink::Finish outcome = send.Send();
            ASSERT_TRUE(outcome.success) << n << ": " << outcome.error;
            // The sign-in the connection had is every send's on it, as the fronts report it.
            ASSERT_TRUE(send.mailer->LastOutcome());
            EXPECT_EQ(send.mailer->LastOutcome()->facts.auth_mechanism, "PLAIN") << n;
            EXPECT_EQ(send.mailer->LastOutcome()->facts.login, send.State().user) << n;
            EXPECT_FALSE(send.mailer->LastOutcome()->facts.message_id.empty()) << n;
        }
        EXPECT_EQ(send.fakes.fake_sockets.connects.size(), 1u);
        EXPECT_EQ(Count(send.peer.Client(), "EHLO "), 1u);
        EXPECT_EQ(Count(send.peer.Client(), "AUTH PLAIN"), 1u);
        EXPECT_EQ(Count(send.peer.Client(), "MAIL FROM:"), static_cast<std::size_t>(sends));
        EXPECT_EQ(Count(send.peer.Client(), "QUIT"), 0u);
        EXPECT_EQ(send.events->recipients.size(), static_cast<std::size_t>(sends));
        send.mailer.reset();
        EXPECT_EQ(Count(send.peer.Client(), "QUIT"), 1u);
        EXPECT_FALSE(send.fakes.fake_loop.HasWatches());
    }
}

// What the connection is bound to decides; everything else is for the message.
TEST(KeepOpen, ASettingOfTheConnectionOrSignInChangedMakesANewConnection) {
    struct Case {
        const char* name;
        Variant value;
        bool reused;
    };
    const Case cases[] = {
        {"Server", Variant("127.0.0.2"), false},
        {"Port", Variant(std::int32_t{587}), false},
        {"Security", Variant(std::int32_t{0}), false},
        {"VerifyServer", Variant(false), false},
        {"UserName", Variant("someone"), false},
        {"Password", Variant("other"), false},
        {"FromEmail", Variant("other@example.org"), true},  // the user stays the first send's
        {"Subject", Variant("Again"), true},
        {"ToEmail", Variant("them@example.org"), true},
        {"KeepOpen", Variant(std::int32_t{60}), true},
        {"Timeout", Variant(std::int32_t{5}), true},
        {"Pipelining", Variant(false), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerScript script =
            c.reused ? Script({kSignedIn, kTransaction, kTransaction})
                     : Script({kSignedIn, kTransaction, {kUnanswered}, kSignedIn, kTransaction});
        ReadySend send(std::move(script));
        ASSERT_TRUE(send.Put("Password", Variant("secret")));
        ASSERT_TRUE(send.Put("KeepOpen", Variant(std::int32_t{30})));
        ASSERT_TRUE(send.Send().success);
        ASSERT_TRUE(send.Put(c.name, c.value));
        // Once the round of calls is over, a connection the settings no longer fit says QUIT.
        send.fakes.fake_loop.Elapse(0);
        EXPECT_EQ(Count(send.peer.Client(), "QUIT"), c.reused ? 0u : 1u);
        RecordingSink::Finish outcome = send.Send();
        EXPECT_TRUE(outcome.success) << outcome.error;
        EXPECT_EQ(send.fakes.fake_sockets.connects.size(), c.reused ? 1u : 2u);
        EXPECT_EQ(Count(send.peer.Client(), "QUIT"), c.reused ? 0u : 1u);
        EXPECT_EQ(send.peer.Unanswered(), 0);
    }
}

// The kept connection waits KeepOpen's seconds to the millisecond, then says QUIT and waits for
// its reply, within QUIT's own limit, before it closes.
TEST(KeepOpen, WhenItsTimeRunsOutQuitGoesAndTheConnectionClosesAtTheReply) {
    struct Case {
        std::string quit_reply;  // empty: the server never answers
        int then_ms;             // how long after QUIT the connection is gone
    };
    const Case cases[] = {{"221 bye\r\n", 0}, {"", 300'000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quit_reply);
        ReadySend send(Script({{"250 peer.test\r\n"}, kTransaction, {c.quit_reply}}));
        ASSERT_TRUE(send.Put("KeepOpen", Variant(std::int32_t{10})));
        ASSERT_TRUE(send.Send().success);
        FakeMessageLoop& loop = send.fakes.fake_loop;
        loop.Elapse(9'999);
        EXPECT_EQ(Count(send.peer.Client(), "QUIT"), 0u);
        loop.Elapse(1);
        EXPECT_EQ(Count(send.peer.Client(), "QUIT"), 1u);
        Pump(loop, send.peer, [&] { return !loop.HasWatches(); });
        if (c.then_ms > 0) {
            loop.Elapse(c.then_ms - 1);
            EXPECT_TRUE(loop.HasWatches()) << "waits for the reply to QUIT";
            loop.Elapse(1);
        }
        EXPECT_FALSE(loop.HasWatches());
        EXPECT_FALSE(send.runtime.AcquireEngine()->KeepsConnection());
        EXPECT_EQ(send.events->finishes.size(), 1u);
    }
}

// The server closes or resets the kept connection, or says 421 on it: the next send connects
// anew, once, and succeeds; a second failure on the new connection is the send's own.
TEST(KeepOpen, AKeptConnectionTheServerLetGoIsReplacedOnce) {
    PeerScript closed = Script({{"250 peer.test\r\n"},
                                kTransaction,
                                {"421 4.4.2 bye\r\n"},
                                {"250 peer.test\r\n"},
                                kTransaction,
                                {"221 bye\r\n"}});
    ReadySend send(closed);
    ASSERT_TRUE(send.Put("KeepOpen", Variant(std::int32_t{30})));
    ASSERT_TRUE(send.Put("Verbose", Variant(true)));
    ASSERT_TRUE(send.Send().success);
    ASSERT_TRUE(send.Put("KeepOpen", Variant(std::int32_t{0})));
    RecordingSink::Finish outcome = send.Send();
    EXPECT_TRUE(outcome.success) << outcome.error;
    EXPECT_EQ(send.fakes.fake_sockets.connects.size(), 2u);
    // The traffic report shows both connections.
    std::string talk;
    for (const std::string& item : send.events->talk) talk += item;
    EXPECT_EQ(Count(talk, "IN: 421 4.4.2 bye"), 1u);
    EXPECT_EQ(Count(talk, "IN: 220 peer.test"), 2u);
    EXPECT_EQ(Count(talk, "OUT: MAIL FROM:"), 3u);
}

}  // namespace
}  // namespace tarvex::testing
