#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/ready_send.h"
#include "support/scripted_peer.h"

namespace tarvex::testing {
namespace {

// A send in line whose file changes while its one chunk is read ends at once, and nothing of
// what it had handed over reaches the server: a part of a BDAT chunk there would make the
// next send's commands the rest of it. The sends around it keep their connection and outcomes.
TEST(SendsInLine, OneThatFailsWhileItGoesBehindLeavesNothingOfItOnTheWire) {
    std::filesystem::path file =
        std::filesystem::temp_directory_path() /
        ("tarvex_send_line_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         ".txt");
    std::ofstream(file) << std::string(2000, 'a');

    PeerScript script;
    // EHLO; the first send's MAIL FROM, RCPT TO and chunk; then the third's RSET, MAIL FROM,
    // RCPT TO and chunk, after which every reply comes, in order.
    script.replies = {"250-peer.test\r\n250-PIPELINING\r\n250 CHUNKING\r\n",
                      "",
                      "",
                      "",
                      "",
                      "",
                      "",
                      "250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n250 2.0.0 Ok: queued as 1\r\n"
                      "250 2.0.0 Ok\r\n250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n"
                      "250 2.0.0 Ok: queued as 3\r\n"};
    ReadySend send(script);
    ASSERT_TRUE(send.Put("KeepOpen", automation::Variant(std::int32_t{30})));
    std::shared_ptr<engine::Engine> engine = send.runtime.AcquireEngine();
    engine->SetSendsInLine(true);
    send.Prepare("First");
    send.mailer->Send();
    ASSERT_TRUE(Pump(send.fakes.fake_loop, send.peer, [&] { return engine->TakesNextInLine(); }));

    send.mailer->StreamFiles(true);
    send.Prepare("Second", file.string());
    std::filesystem::resize_file(file, 1000);
    send.mailer->Send();
    ASSERT_EQ(send.events->finishes.size(), 1u) << "the second ends at once";
    EXPECT_FALSE(send.events->finishes[0].success);
    EXPECT_NE(send.events->finishes[0].error.find("changed its size"), std::string::npos)
        << send.events->finishes[0].error;

    send.mailer->StreamFiles(false);
    send.Prepare("Third");
    ASSERT_TRUE(engine->TakesNextInLine());
    send.mailer->Send();
    Pump(send.fakes.fake_loop, send.peer, [&] { return send.events->finishes.size() == 3; });
    ASSERT_EQ(send.events->finishes.size(), 3u);
    EXPECT_TRUE(send.events->finishes[1].success);
    EXPECT_TRUE(send.events->finishes[2].success);
    const std::vector<std::string>& commands = send.peer.Commands();
    ASSERT_EQ(commands.size(), 8u);
    EXPECT_EQ(commands[4], "RSET\r\n");
    EXPECT_EQ(send.peer.Client().find("Second"), std::string::npos);
    EXPECT_EQ(send.peer.Unanswered(), 0);
    std::filesystem::remove(file);
}

}  // namespace
}  // namespace tarvex::testing
