#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/reply_assembler.h"
#include "support/ready_send.h"
#include "support/scripted_peer.h"

namespace tarvex::testing {
namespace {

using engine::Step;

// What the server says, in order: the greeting, then the reply to each command.
using Dialogue = std::vector<std::string>;

// A send that logs on with AUTH LOGIN and names two recipients: every wait there is.
const Dialogue kLoginDialogue = {
    "220 peer.test ESMTP\r\n", "250-peer.test\r\n250 AUTH LOGIN\r\n",
    "334 VXNlcm5hbWU6\r\n",  // "Username:"
    "334 UGFzc3dvcmQ6\r\n",  // "Password:"
    "235 2.7.0 ok\r\n",        "250 2.1.0 sender ok\r\n",
    "250 2.1.5 first ok\r\n",  "250 2.1.5 second ok\r\n",
    "354 go ahead\r\n",        "250 2.0.0 queued\r\n",
    "221 2.0.0 bye\r\n",
};
// The same with PIPELINING offered: MAIL FROM, the RCPT TOs and DATA go out together, and
// QUIT with the end of the data.
const Dialogue kPipelinedDialogue = [] {
    Dialogue dialogue = kLoginDialogue;
    dialogue[1] = "250-peer.test\r\n250-PIPELINING\r\n250 AUTH LOGIN\r\n";
    return dialogue;
}();
const Dialogue kPlainDialogue = {
    "220 peer.test ESMTP\r\n",
    "250-peer.test\r\n250 AUTH PLAIN\r\n",
    "334 \r\n",
};

// How the dialogue reports a reply that is no go-ahead in a state.
enum class Refusal {
    Code,   // the code alone
    Reply,  // the whole reply
    None,   // QUIT was sent: whatever comes, the message was accepted
};

struct State {
    const char* name;
    const Dialogue* dialogue;
    std::size_t awaited;  // the entry of the dialogue the client waits for
    Step step;
    std::string wait;  // the time-out's text, up to " within"
    Refusal refusal;
    std::size_t sent = awaited;  // commands gone out by then
};

const State kStates[] = {
    {"greeting", &kLoginDialogue, 0, Step::Greeting, "No greeting from the server", Refusal::Code},
    {"EHLO", &kLoginDialogue, 1, Step::Ehlo, "No reply to EHLO", Refusal::Reply},
    {"AUTH LOGIN", &kLoginDialogue, 2, Step::AuthLogin, "No reply to AUTH", Refusal::Reply},
    {"the password", &kLoginDialogue, 4, Step::AuthLogin, "No reply to AUTH", Refusal::Reply},
    {"AUTH PLAIN", &kPlainDialogue, 2, Step::AuthPlain, "No reply to AUTH", Refusal::Reply},
    {"MAIL FROM", &kLoginDialogue, 5, Step::Sender, "No reply to MAIL FROM", Refusal::Code},
    {"first RCPT TO", &kLoginDialogue, 6, Step::Recipients, "No reply to RCPT TO", Refusal::Code},
    {"last RCPT TO", &kLoginDialogue, 7, Step::LastRecipient, "No reply to RCPT TO", Refusal::Code},
    {"DATA", &kLoginDialogue, 8, Step::Data, "No reply to DATA", Refusal::Code},
    {"end of data", &kLoginDialogue, 9, Step::Message, "No reply to the end of the message",
     Refusal::Reply},
    {"QUIT", &kLoginDialogue, 10, Step::Quit, "", Refusal::None},
    {"pipelined MAIL FROM", &kPipelinedDialogue, 5, Step::Sender, "No reply to MAIL FROM",
     Refusal::Code, 8},
    {"pipelined first RCPT TO", &kPipelinedDialogue, 6, Step::Recipients, "No reply to RCPT TO",
     Refusal::Code, 8},
    {"pipelined last RCPT TO", &kPipelinedDialogue, 7, Step::LastRecipient, "No reply to RCPT TO",
     Refusal::Code, 8},
    {"pipelined DATA", &kPipelinedDialogue, 8, Step::Data, "No reply to DATA", Refusal::Code, 8},
    {"pipelined end of data", &kPipelinedDialogue, 9, Step::Message,
     "No reply to the end of the message", Refusal::Reply, 10},
    {"pipelined QUIT", &kPipelinedDialogue, 10, Step::Quit, "", Refusal::None, 10},
};

enum class Fault { Close, Reset, Stall, ServiceClosing, Garbage, MixedCodes, CodeLessLine };

struct FaultRow {
    const char* name;
    Fault fault;
    std::string bytes;  // what the server sends in place of the awaited reply
};

const FaultRow kFaults[] = {
    {"close", Fault::Close, ""},
    {"reset", Fault::Reset, ""},
    {"stall", Fault::Stall, ""},
    {"421", Fault::ServiceClosing, "421 4.3.2 closing down\r\n"},
    // The start of a TLS client hello, NUL included, as from a port that speaks TLS.
    {"garbage", Fault::Garbage, std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\r\n", 11)},
    {"mixed codes", Fault::MixedCodes, "250-peer.test\r\n554 5.0.0 no\r\n"},
    {"code-less line", Fault::CodeLessLine, "hello there\r\n"},
};

constexpr int kTimeout = 2;

RecordingSink::Finish Expected(const State& state, const FaultRow& row) {
    if (state.refusal == Refusal::None) return {true, ""};
    std::string line = row.bytes.substr(0, row.bytes.find("\r\n"));
    switch (row.fault) {
        case Fault::Close:
            return {false, "Connection closed by server."};
        case Fault::Reset:
            return {false, "Winsock error - Failed to receive. Error number: 104"};
        case Fault::Stall:
            return {false, state.wait + " within " + std::to_string(kTimeout) + " seconds."};
        case Fault::ServiceClosing:
            return {false, state.refusal == Refusal::Code ? "421" : row.bytes};
        case Fault::Garbage:
            // Bytes of a TLS record where the greeting should be tell that the port expects TLS
            // from the first byte; anywhere later they are a line without a code.
            if (state.step == engine::Step::Greeting) {
                return {false,
                        "The server began with TLS where its greeting should be: it expects TLS "
                        "from the first byte. Use Security 3, or Security 1 with port 465."};
            }
            [[fallthrough]];
        case Fault::CodeLessLine:
            return {false, "The server sent a line without a reply code: '" + line + "'."};
        case Fault::MixedCodes:
            return {false, "The server's reply changed its code within one reply: '554 5.0.0 no'."};
    }
    return {false, "?"};
}

// The server follows the dialogue up to the awaited entry; there the fault happens instead.
PeerScript ScriptFor(const State& state, const FaultRow& row) {
    Dialogue said(state.dialogue->begin(), state.dialogue->begin() + state.awaited);
    bool replies = !row.bytes.empty();
    if (replies) said.push_back(row.bytes);
    PeerScript script;
    script.greeting = said.empty() ? std::string() : said.front();
    if (said.size() > 1) script.replies.assign(said.begin() + 1, said.end());
    if (row.fault == Fault::Close || row.fault == Fault::Reset) {
        script.hang_up_after = std::accumulate(
            said.begin(), said.end(), std::size_t{0},
            [](std::size_t total, const std::string& entry) { return total + entry.size(); });
        script.reset = row.fault == Fault::Reset;
    }
    return script;
}

// Two recipients and a sign-in, so that the dialogue passes through every state, and the
// time-out a stall ends at; false when the time-out is refused.
bool ReadyForEveryState(ReadySend& send) {
    send.mailer->ToEmail("a@example.org*b@example.org");
    send.mailer->UserName("me");
    send.mailer->Password("secret");
    return send.Put("Timeout", kTimeout);
}

// Every state of the dialogue meets every fault a server can commit there: the send ends at
// once (or, stalled, at its time-out) in exactly one outcome, sends nothing more, and leaves
// nothing registered. Once QUIT has gone out, every one of them is success.
TEST(FaultMatrix, EveryStateMeetsEveryFaultWithOneOutcome) {
    for (const State& state : kStates) {
        for (const FaultRow& row : kFaults) {
            SCOPED_TRACE(std::string(state.name) + " x " + row.name);
            ReadySend send(ScriptFor(state, row));
            ASSERT_TRUE(ReadyForEveryState(send));
            std::vector<RecordingSink::Finish>& finishes = send.events->finishes;
            FakeMessageLoop& loop = send.fakes.fake_loop;

            send.mailer->Send();
            Pump(loop, send.peer, [&] { return !finishes.empty(); });
            if (row.fault == Fault::Stall) {
                const engine::SendSession* session = send.runtime.AcquireEngine()->LatestSend();
                ASSERT_NE(session, nullptr);
                EXPECT_EQ(session->CurrentStep(), state.step);
                loop.Elapse(kTimeout * 1000 - 1);
                EXPECT_TRUE(finishes.empty());
                loop.Elapse(1);
            }
            ASSERT_EQ(finishes.size(), 1u) << "exactly one outcome";
            RecordingSink::Finish expected = Expected(state, row);
            EXPECT_EQ(finishes[0].success, expected.success);
            EXPECT_EQ(finishes[0].error, expected.error);
            EXPECT_EQ(send.peer.Commands().size(), state.sent) << "nothing sent after it";
            EXPECT_FALSE(loop.HasWatches()) << "nothing stays registered";
            loop.Elapse(3600 * 1000);
            EXPECT_EQ(finishes.size(), 1u);
        }
    }
}

// A Send while another is under way ends the running one first, with an outcome of its own,
// in whichever state it is; the new send then has its own outcome.
TEST(FaultMatrix, ANewSendInEveryStateEndsTheRunningOneFirst) {
    const FaultRow& stall = kFaults[2];
    ASSERT_EQ(stall.fault, Fault::Stall);
    for (const State& state : kStates) {
        SCOPED_TRACE(state.name);
        ReadySend send(ScriptFor(state, stall));
        ASSERT_TRUE(ReadyForEveryState(send));
        std::vector<RecordingSink::Finish>& finishes = send.events->finishes;
        FakeMessageLoop& loop = send.fakes.fake_loop;

        send.mailer->Send();
        Pump(loop, send.peer, [&] { return !finishes.empty(); });
        ASSERT_TRUE(finishes.empty());
        send.mailer->Send();
        ASSERT_EQ(finishes.size(), 1u) << "the running send ends before the new one begins";
        if (state.refusal == Refusal::None) {
            EXPECT_TRUE(finishes[0].success) << finishes[0].error;
        } else {
            EXPECT_FALSE(finishes[0].success);
            EXPECT_EQ(finishes[0].error, "The send was replaced by a new Send before it finished.");
        }
        Pump(loop, send.peer, [&] { return finishes.size() > 1; });
        loop.Elapse(3600 * 1000);
        EXPECT_EQ(finishes.size(), 2u);
        EXPECT_FALSE(loop.HasWatches());
    }
}

// The two waits that are not for a reply: the connect, and the server taking what is sent.
TEST(FaultMatrix, TheWaitsForTheConnectAndForRoomEndAtAShortTimeout) {
    struct Case {
        const char* name;
        bool connect_pending;
        long send_limit;
        std::string text;
    };
    const Case cases[] = {
        {"connect", true, -1, "No connection to the server within 2 seconds."},
        {"room", false, 0, "The server took no data for 2 seconds."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadySend send;
        ASSERT_TRUE(send.Put("Timeout", kTimeout));
        send.fakes.fake_sockets.connect_pending = c.connect_pending;
        send.fakes.fake_sockets.connect_result = 115;
        send.fakes.fake_sockets.send_limit = c.send_limit;
        FakeMessageLoop& loop = send.fakes.fake_loop;
        send.mailer->Send();
        // Still connecting, or the greeting came and EHLO waits for room.
        loop.Deliver(platform::Notification::Write);
        loop.Deliver(platform::Notification::Read);
        loop.Elapse(kTimeout * 1000 - 1);
        EXPECT_TRUE(send.events->finishes.empty());
        loop.Elapse(1);
        ASSERT_EQ(send.events->finishes.size(), 1u);
        EXPECT_FALSE(send.events->finishes[0].success);
        EXPECT_EQ(send.events->finishes[0].error, c.text);
        EXPECT_FALSE(loop.HasWatches());
    }
}

// A server that sends tens of MiB before its greeting is found out within its first receives:
// the send ends at once, and what it read stays within what one reply may hold.
TEST(FaultMatrix, FloodsBeforeTheGreetingEndTheSendAtOnce) {
    constexpr std::size_t kFlood = 64 * 1024 * 1024;
    struct Case {
        const char* name;
        std::string line;
        std::string text;
    };
    const Case cases[] = {
        {"lines without a code", "no code here\r\n",
         "The server sent a line without a reply code: 'no code here'."},
        {"one endless line", "x", "Reply from server longer than 65536 bytes without an end."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerScript script;
        script.greeting.clear();
        script.greeting.reserve(kFlood);
        while (script.greeting.size() < kFlood) script.greeting += c.line;
        ReadySend send(std::move(script));
        RecordingSink::Finish outcome = send.Send();
        EXPECT_FALSE(outcome.success);
        EXPECT_EQ(outcome.error, c.text);
        EXPECT_LE(send.peer.Server().size(), engine::ReplyAssembler::kLimit + 1024);
        EXPECT_TRUE(send.peer.Commands().empty());
    }
}

}  // namespace
}  // namespace tarvex::testing
