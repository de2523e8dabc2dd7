#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/engine.h"
#include "engine/transmit_buffer.h"
#include "support/fake_platform.h"
#include "support/ready_engine.h"

namespace tarvex::engine {
namespace {

using platform::Notification;
using testing::FakePlatform;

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

struct Recorder : EngineEvents {
    void OnSendComplete(bool success, const std::string& error) override {
        outcomes.emplace_back(success, error);
    }
    void OnDisConnect() override { ++disconnects; }
    void Talk(const std::string& text) override { talk.push_back(text); }
    std::vector<std::pair<bool, std::string>> outcomes;
    std::vector<std::string> talk;
    int disconnects = 0;
};

// An engine connected over fake sockets and a fake loop, where each test plays the server.
class Transmit : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(testing::ReadyToSend(*engine), 100);
        std::string message;
        ASSERT_EQ(engine->ConnectAndSend(message), 100) << message;
    }
    void Receive(std::string text) {
        sockets().incoming.push_back(std::move(text));
        fakes.fake_loop.Deliver(Notification::Read);
    }
    testing::FakeSocketLayer& sockets() { return fakes.fake_sockets; }

    FakePlatform fakes;
    platform::Platform set = fakes.Fake();
    std::shared_ptr<Engine> engine = Engine::Create(set);
    Recorder recorder;
    Binding binding = engine->Bind(recorder);
};

TEST_F(Transmit, NothingToSendMeansNoReportAndNoSendCall) {
    engine->Verbose1(true);
    EXPECT_FALSE(engine->SendText(""));
    fakes.fake_loop.Deliver(Notification::Write);
    EXPECT_EQ(sockets().send_calls, 0);
    EXPECT_TRUE(recorder.talk.empty());
}

TEST_F(Transmit, APartialSendIsFinishedOnWriteNotificationsAndReportedEachTime) {
    engine->Verbose1(true);
    sockets().send_limit = 5;
    EXPECT_FALSE(engine->SendText("HELLO WORLD\r\n"));
    EXPECT_EQ(sockets().sent, "HELLO");
    EXPECT_EQ(fakes.fake_loop.write_requests, 1) << "a partial send asks to hear when to go on";
    fakes.fake_loop.Deliver(Notification::Write);
    fakes.fake_loop.Deliver(Notification::Write);
    EXPECT_EQ(sockets().sent, "HELLO WORLD\r\n");
    EXPECT_EQ(engine->SendBufferSize(), 0u);
    EXPECT_EQ(recorder.talk, (std::vector<std::string>{"OUT: HELLO WORLD\r\n\r\n",
                                                       "OUT:  WORLD\r\n\r\n", "OUT: D\r\n\r\n"}));
    fakes.fake_loop.Deliver(Notification::Write);
    EXPECT_EQ(sockets().send_calls, 3) << "an empty buffer sends nothing";
}

TEST_F(Transmit, WouldBlockKeepsEverythingForOneSendWithAllPieces) {
    sockets().send_limit = 0;
    EXPECT_FALSE(engine->SendText("A\r\n"));
    EXPECT_FALSE(engine->SendText("B\r\n"));
    EXPECT_EQ(sockets().sent, "");
    EXPECT_EQ(engine->SendBufferSize(), 6u);
    EXPECT_EQ(fakes.fake_loop.write_requests, 2);
    EXPECT_TRUE(recorder.outcomes.empty()) << "would-block is no failure";

    sockets().send_limit = -1;
    int calls = sockets().send_calls;
    sockets().offered.clear();
    fakes.fake_loop.Deliver(Notification::Write);
    EXPECT_EQ(sockets().send_calls, calls + 1);
    EXPECT_EQ(sockets().offered.size(), 2u) << "both texts offered in one call";
    EXPECT_EQ(sockets().sent, "A\r\nB\r\n");
}

TEST_F(Transmit, ACredentialIsMaskedForAsLongAsItWaits) {
    engine->Verbose1(true);
    sockets().send_limit = 4;
    engine->SendText("c2VjcmV0\r\n", true);
    fakes.fake_loop.Deliver(Notification::Write);
    fakes.fake_loop.Deliver(Notification::Write);
    EXPECT_EQ(sockets().sent, "c2VjcmV0\r\n") << "the server gets the credential unchanged";
    EXPECT_EQ(recorder.talk, (std::vector<std::string>{"OUT: ********\r\n\r\n",
                                                       "OUT: ********\r\n\r\n", "OUT: \r\n\r\n"}));
}

TEST_F(Transmit, ARefusedSendEndsTheSendWithOneOutcome) {
    sockets().send_error = 32;
    EXPECT_TRUE(engine->SendText("QUIT\r\n"));
    EXPECT_EQ(recorder.outcomes, (std::vector<std::pair<bool, std::string>>{
                                     {false, "Winsock error - Failed to send. Error number: 32"}}));
    EXPECT_EQ(recorder.disconnects, 1);
    EXPECT_FALSE(engine->SelectActive());
    EXPECT_TRUE(engine->SendText("MORE\r\n")) << "no socket: the text waits";
    EXPECT_EQ(recorder.outcomes.size(), 1u);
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
        std::string message;
        ASSERT_EQ(engine->ConnectAndSend(message), 100);
        recorder.outcomes.clear();
        sockets().incoming.clear();
        sockets().receive_error = c.error;
        fakes.fake_loop.Deliver(Notification::Read);
        fakes.fake_loop.Deliver(Notification::Read);
        EXPECT_EQ(recorder.outcomes, (std::vector<std::pair<bool, std::string>>{{false, c.text}}));
        EXPECT_FALSE(engine->SelectActive());
    }
}

TEST_F(Transmit, AShortReadIsReportedAndLoggedButAnswersNothing) {
    engine->Verbose1(true);
    Receive("22");
    EXPECT_EQ(recorder.talk, std::vector<std::string>{"IN: 22\r\n"});
    EXPECT_EQ(engine->State().ReplyLog, "22");
    EXPECT_EQ(sockets().send_calls, 0);
    Receive("0 ready\r\n");
    EXPECT_TRUE(sockets().sent.starts_with("EHLO ")) << "the greeting was assembled";
}

TEST_F(Transmit, TheResetClearsTheBufferAndTheUnfinishedReply) {
    sockets().send_limit = 0;
    engine->SendText("LEFT OVER\r\n");
    Receive("250-half a reply\r\n");
    std::string message;
    ASSERT_EQ(engine->ConnectAndSend(message), 100);
    EXPECT_EQ(engine->SendBufferSize(), 0u);
    sockets().send_limit = -1;
    Receive("220 ready\r\n");
    EXPECT_TRUE(sockets().sent.starts_with("EHLO ")) << sockets().sent;
}

TEST_F(Transmit, FilePartsGoOutFromWhereTheyAreStoredWithoutACopy) {
    std::filesystem::path file = std::filesystem::temp_directory_path() /
                                 ("transmit_" + std::to_string(::getpid()) + ".bin");
    std::ofstream(file, std::ios::binary) << std::string(100000, 'z');
    engine->PrepareEmail1("Hello", file.string());
    std::filesystem::remove(file);
    const std::string& part = engine->State().Prepared->FileParts.at(1);

    std::string message;
    ASSERT_EQ(engine->ConnectAndSend(message), 100);
    for (std::string reply :
         {"220 hi\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n"}) {
        Receive(reply);
    }
    EXPECT_EQ(engine->State().SmtpStep, step::kMessage);
    EXPECT_NE(std::find(sockets().offered.begin(), sockets().offered.end(), part.data()),
              sockets().offered.end());
    EXPECT_NE(sockets().sent.find(part), std::string::npos);
}

// A handler that starts a new send in the middle of the message: the new send's reset ends the
// old one, whose remaining pieces must not go on being reported or offered.
TEST_F(Transmit, ASendStartedInsideTheMessageStopsWhatIsLeftOfIt) {
    struct Restarter : EngineEvents {
        void Talk(const std::string& text) override {
            ++items;
            if (text.starts_with("OUT: To: ") && engine) {
                engine->ToEmail1("nobody");
                std::string message;
                result = engine->ConnectAndSend(message);
            }
        }
        Engine* engine = nullptr;
        int items = 0;
        int result = 0;
    } restarter;
    restarter.engine = engine.get();
    Binding bound = engine->Bind(restarter);
    engine->Verbose1(true);
    for (const char* reply : {"220 hi\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n"}) {
        Receive(reply);
    }
    int before = restarter.items;
    std::size_t sent = sockets().sent.size();
    Receive("354 go ahead\r\n");
    EXPECT_EQ(restarter.result, 112);
    EXPECT_EQ(restarter.items - before, 3) << "IN: 354, OUT: From, OUT: To, and nothing after";
    EXPECT_LT(sockets().sent.size() - sent, 100u);
    EXPECT_NE(engine->State().SmtpStep, 9) << "the ended send does not move on";
}

}  // namespace
}  // namespace tarvex::engine
