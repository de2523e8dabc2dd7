/*
 * Follows outgoing bytes from the buffer through a send session to a fake socket, and the
 * session's events back out. The buffer is tested alone first; the fixture then runs one session
 * with the test as server, choosing how much each send call takes and when the loop notifies. The
 * last test goes through the whole engine, where an event handler can start another send while one
 * is running.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "content/prepare.h"
#include "engine/engine.h"
#include "engine/transmit_buffer.h"
#include "support/fake_platform.h"
#include "support/ready_engine.h"

namespace tarvex::engine {
namespace {

using platform::Notification;
using testing::FakePlatform;

// Four appends make 25 bytes, and the cuts fall inside a piece on purpose. Six bytes take the
// first line and two of the credential; 13 more take its last four, the line end and seven of the
// shared text, leaving "PART" and its line end. The mask is eight asterisks whatever the
// credential's length, so neither a six-byte secret nor its four-byte rest shows how long it is.
TEST(TransmitBuffer, KeepsOrderAcrossPartialAcceptanceAndMasksCredentials) {
    auto owner = std::make_shared<const std::string>("SHARED-PART\r\n");
    TransmitBuffer buffer;
    buffer.Append("AB\r\n");
    buffer.Append("secret", true);
    buffer.Append("\r\n");
    buffer.AppendShared(owner, *owner);
    EXPECT_EQ(buffer.Size(), 4u + 6u + 2u + 13u);
    EXPECT_EQ(buffer.Masked(), "AB\r\n********\r\nSHARED-PART\r\n");
    EXPECT_EQ(buffer.Pieces().back().data(), owner->data()) << "shared bytes are not copied";

    buffer.Consume(6);  // "AB\r\n" and "se"
    ASSERT_EQ(buffer.Pieces().size(), 3u);
    EXPECT_EQ(buffer.Pieces()[0], "cret");
    EXPECT_EQ(buffer.Masked(), "********\r\nSHARED-PART\r\n") << "a remainder stays masked";
    buffer.Consume(4 + 2 + 7);
    EXPECT_EQ(buffer.Masked(), "PART\r\n");
    EXPECT_EQ(buffer.Pieces()[0].data(), owner->data() + 7);
    buffer.Consume(6);
    EXPECT_TRUE(buffer.Empty());
    EXPECT_TRUE(buffer.Pieces().empty());
}

// A send over fake sockets and a fake loop, where each test plays the server. The session's
// events are taken from its queue after every step, as the engine delivers them.
class Transmit : public ::testing::Test {
  protected:
    void SetUp() override { Begin(); }

    // Starts a new session with the current value of prepared, so a test that replaces the message
    // must call this again. Only the session is new: outcomes, talk and the fake socket's settings
    // carry over from the one before.
    void Begin(bool verbose = false) {
        Settings settings;
        settings.verbose = verbose;
        settings.server = "127.0.0.1";
        settings.sender = "me@example.org";
        settings.recipients.SetAddresses("you@example.org");
        settings.recipients.Reconcile();
        settings.prepared = prepared;
        session.reset();
        platform::SocketHandle handle = sockets().OpenStream(platform::IpAddress::Family::V4);
        session = std::make_unique<SendSession>(set, settings, platform::Socket(sockets(), handle),
                                                events);
        // The callback stands in for the engine's loop. One read may complete several replies, so
        // they are handled until none is left; a write notification only flushes what waits.
        session->Begin(fakes.fake_loop.Watch(handle, true, [this](Notification notification) {
            if (notification == Notification::Write) {
                session->Flush();
            } else if (session->Receive()) {
                while (session->HandleNextReply()) {
                }
            }
        }));
        Take();
    }
    // Sorts the queued events into the records the tests compare, then clears the queue so that no
    // event is counted twice.
    void Take() {
        for (EngineEvent& event : events) {
            if (event.kind == EngineEvent::Kind::Talk) talk.push_back(event.text);
            if (event.kind == EngineEvent::Kind::Finished) {
                outcomes.emplace_back(event.outcome.Succeeded(), outcome::Text(event.outcome));
            }
            if (event.kind == EngineEvent::Kind::Disconnected) ++disconnects;
        }
        events.clear();
    }
    // True means the text did not go and will not on this connection; a partial or blocked send
    // gives false, since the rest still waits.
    bool SendText(std::string_view text, bool credential = false) {
        bool refused = session->SendText(text, credential);
        Take();
        return refused;
    }
    void Deliver(Notification notification) {
        fakes.fake_loop.Deliver(notification);
        Take();
    }
    // Queues one chunk and announces it, so a reply can be split over reads by calling this twice.
    void Receive(std::string text) {
        sockets().incoming.push_back(std::move(text));
        Deliver(Notification::Read);
    }
    testing::FakeSocketLayer& sockets() { return fakes.fake_sockets; }

    FakePlatform fakes;
    platform::Platform set = fakes.Fake();
    std::shared_ptr<const content::PreparedMessage> prepared =
        std::make_shared<const content::PreparedMessage>(
            content::PrepareMessage("Hello", "", true, set));
    // Declared before the session, which writes into it: members are destroyed in reverse order,
    // so the queue outlives its writer.
    EventQueue events;
    std::unique_ptr<SendSession> session;
    std::vector<std::pair<bool, std::string>> outcomes;
    std::vector<std::string> talk;
    int disconnects = 0;
};

TEST_F(Transmit, NothingToSendMeansNoReportAndNoSendCall) {
    // Verbose, so that a report of an empty send would show up in talk.
    Begin(true);
    EXPECT_FALSE(SendText(""));
    Deliver(Notification::Write);
    EXPECT_EQ(sockets().send_calls, 0);
    EXPECT_TRUE(talk.empty());
}

// With five bytes taken per call, 13 bytes go as 5, 5 and 3. Each report shows what was waiting
// before its call, not what was accepted, so the texts shrink from the front.
TEST_F(Transmit, APartialSendIsFinishedOnWriteNotificationsAndReportedEachTime) {
    Begin(true);
    sockets().send_limit = 5;
    EXPECT_FALSE(SendText("HELLO WORLD\r\n"));
    EXPECT_EQ(sockets().sent, "HELLO");
    EXPECT_EQ(fakes.fake_loop.write_requests, 1) << "a partial send asks to hear when to go on";
    Deliver(Notification::Write);
    Deliver(Notification::Write);
    EXPECT_EQ(sockets().sent, "HELLO WORLD\r\n");
    EXPECT_EQ(session->Waiting(), 0u);
    EXPECT_EQ(talk, (std::vector<std::string>{"OUT: HELLO WORLD\r\n\r\n", "OUT:  WORLD\r\n\r\n",
                                              "OUT: D\r\n\r\n"}));
    Deliver(Notification::Write);
    EXPECT_EQ(sockets().send_calls, 3) << "an empty buffer sends nothing";
}

// A limit of 0 makes the socket take nothing, and -1 lifts the limit. Each blocked try asks again
// for a write notification.
TEST_F(Transmit, WouldBlockKeepsEverythingForOneSendWithAllPieces) {
    sockets().send_limit = 0;
    EXPECT_FALSE(SendText("A\r\n"));
    EXPECT_FALSE(SendText("B\r\n"));
    EXPECT_EQ(sockets().sent, "");
    EXPECT_EQ(session->Waiting(), 6u);
    EXPECT_EQ(fakes.fake_loop.write_requests, 2);
    EXPECT_TRUE(outcomes.empty()) << "would-block is no failure";

    sockets().send_limit = -1;
    int calls = sockets().send_calls;
    // Cleared so that the count below covers the pieces of the last call alone.
    sockets().offered.clear();
    Deliver(Notification::Write);
    EXPECT_EQ(sockets().send_calls, calls + 1);
    EXPECT_EQ(sockets().offered.size(), 2u) << "both texts offered in one call";
    EXPECT_EQ(sockets().sent, "A\r\nB\r\n");
}

// Ten bytes go as 4, 4 and 2. The mask stays while a byte of the credential waits; the third
// report has only the line end left, which is not secret.
TEST_F(Transmit, ACredentialIsMaskedForAsLongAsItWaits) {
    Begin(true);
    sockets().send_limit = 4;
    SendText("c2VjcmV0\r\n", true);
    Deliver(Notification::Write);
    Deliver(Notification::Write);
    EXPECT_EQ(sockets().sent, "c2VjcmV0\r\n") << "the server gets the credential unchanged";
    EXPECT_EQ(talk, (std::vector<std::string>{"OUT: ********\r\n\r\n", "OUT: ********\r\n\r\n",
                                              "OUT: \r\n\r\n"}));
}

// The error closes the connection and is reported once. Text given afterwards is still refused,
// but adds no second outcome.
TEST_F(Transmit, ARefusedSendEndsTheSendWithOneOutcome) {
    sockets().send_error = 32;
    EXPECT_TRUE(SendText("QUIT\r\n"));
    EXPECT_EQ(outcomes, (std::vector<std::pair<bool, std::string>>{
                            {false, "Winsock error - Failed to send. Error number: 32"}}));
    EXPECT_EQ(disconnects, 1);
    EXPECT_FALSE(session->Watched());
    EXPECT_TRUE(SendText("MORE\r\n")) << "no socket: the text waits";
    EXPECT_EQ(outcomes.size(), 1u);
}

TEST_F(Transmit, ReadFailuresAndClosesEndTheSendWithOneOutcome) {
    struct Case {
        int error;
        std::string text;
    };
    const Case cases[] = {
        {0, "Connection closed by server."},
        {104, "Winsock error - Failed to receive. Error number: 104"},
    };
    for (const Case& c : cases) {
        Begin();
        // Begin leaves earlier outcomes in place, so without this the second case would also see
        // the first one's.
        outcomes.clear();
        sockets().incoming.clear();
        sockets().receive_error = c.error;
        Deliver(Notification::Read);
        // The second notification checks that a finished session reports nothing more.
        Deliver(Notification::Read);
        EXPECT_EQ(outcomes, (std::vector<std::pair<bool, std::string>>{{false, c.text}}));
        EXPECT_FALSE(session->Watched());
    }
}

// The reply "220 ready" arrives as "22" and "0 ready". The log and the talk show the first part at
// once, but EHLO goes out only when the line is complete.
TEST_F(Transmit, AShortReadIsReportedAndLoggedButAnswersNothing) {
    Begin(true);
    Receive("22");
    EXPECT_EQ(talk, std::vector<std::string>{"IN: 22\r\n"});
    EXPECT_EQ(session->ReplyLog(), "22");
    EXPECT_EQ(sockets().send_calls, 0);
    Receive("0 ready\r\n");
    EXPECT_TRUE(sockets().sent.starts_with("EHLO ")) << "the greeting was assembled";
}

TEST_F(Transmit, FilePartsGoOutFromWhereTheyAreStoredWithoutACopy) {
    std::filesystem::path file = std::filesystem::temp_directory_path() /
                                 ("transmit_" + std::to_string(::getpid()) + ".bin");
    std::ofstream(file, std::ios::binary) << std::string(100000, 'z');
    prepared = std::make_shared<const content::PreparedMessage>(
        content::PrepareMessage("Hello", file.string(), true, set));
    // Gone before the send starts, so the bytes can only come from the prepared message in memory.
    std::filesystem::remove(file);
    const std::string& part = prepared->file_parts.at(1).Bytes();

    // SetUp began its session with the earlier message; this one takes the message with the file.
    Begin();
    for (std::string reply :
         {"220 hi\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n"}) {
        Receive(reply);
    }
    EXPECT_EQ(session->CurrentStep(), Step::Message);
    // Looks for the address, not the content: equal bytes at another address would mean a copy was
    // sent.
    EXPECT_NE(std::find(sockets().offered.begin(), sockets().offered.end(), part.data()),
              sockets().offered.end());
    EXPECT_NE(sockets().sent.find(part), std::string::npos);
}

// Engine-level: events wait until the step is over, so a handler that begins a new send in
// the middle of the message cannot cut the step short; the old send ends, replaced, and makes
// no more progress.
TEST(EngineEventsAfterTheStep, ASendBegunInsideTheMessageReplacesTheRunningOne) {
    FakePlatform fakes;
    platform::Platform set = fakes.Fake();
    std::shared_ptr<Engine> engine = Engine::Create(set);
    ASSERT_TRUE(testing::ReadyToSend(*engine));
    struct Restarter : EngineEvents {
        void Talk(const std::string& text) override {
            items.push_back(text);
            // The To header is reported while the message itself is being written, which puts the
            // new Send in the middle of that step.
            if (text.starts_with("OUT: To: ") && engine) {
                engine->NextSettings().recipients.SetAddresses("nobody");
                Expected<void, SendOutcome> begun = engine->Send();
                refusal = begun ? std::string() : outcome::Text(begun.error());
                // Restarts only once, or later reports could begin further sends.
                engine = nullptr;
            }
        }
        void Finished(const SendOutcome& outcome) override {
            outcomes.emplace_back(outcome.Succeeded(), outcome::Text(outcome));
        }
        Engine* engine = nullptr;
        std::vector<std::string> items;
        std::vector<std::pair<bool, std::string>> outcomes;
        std::string refusal;
    } restarter;
    Binding bound = engine->Bind(restarter);
    engine->NextSettings().verbose = true;
    ASSERT_TRUE(engine->Send().has_value());
    restarter.engine = engine.get();
    auto receive = [&](const char* reply) {
        fakes.fake_sockets.incoming.emplace_back(reply);
        fakes.fake_loop.Deliver(Notification::Read);
    };
    for (const char* reply : {"220 hi\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n"}) {
        receive(reply);
    }
    receive("354 go ahead\r\n");
    // "nobody" gives no usable recipient, so the new send is refused, yet the running one has
    // already been ended as replaced.
    EXPECT_EQ(restarter.refusal, "To email address missing.");
    EXPECT_EQ(restarter.outcomes,
              (std::vector<std::pair<bool, std::string>>{
                  {false, "The send was replaced by a new Send before it finished."}}));
    // The closing period line went out although the handler called Send, so the events were
    // delivered only after the whole message was handed over.
    EXPECT_TRUE(fakes.fake_sockets.sent.ends_with("\r\n.\r\n")) << "the step ran to its end";
    EXPECT_FALSE(fakes.fake_loop.HasWatches());
    EXPECT_EQ(engine->LatestSend(), nullptr);
}

}  // namespace
}  // namespace tarvex::engine
