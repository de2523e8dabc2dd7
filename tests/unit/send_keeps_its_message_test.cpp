#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/peer_send.h"
#include "support/scripted_peer.h"

namespace tarvex::testing {
namespace {

PeerScript TwoSends() {
    PeerScript script;
    const std::vector<std::string> one = {"250 peer.test\r\n",    "250 sender ok\r\n",
                                          "250 recipient ok\r\n", "354 go ahead\r\n",
                                          "250 queued\r\n",       "221 bye\r\n"};
    script.replies = one;
    script.replies.insert(script.replies.end(), one.begin(), one.end());
    return script;
}

// What a script sets and prepares while a send is under way is for the next send: the one
// under way goes out as it was when Send was called.
TEST(SendKeepsItsMessage, SettingsAndPreparationsAfterSendAreForTheNextSend) {
    PeerSend send(TwoSends());
    send.mailer->ToEmail("alice@example.org");
    send.mailer->ToName("Alice");
    send.mailer->Subject("For Alice");
    send.Prepare("BODY-FOR-ALICE");
    send.mailer->Send();
    // The greeting is in and EHLO has gone out: the send is under way.
    Pump(send.fakes.fake_loop, send.peer, [&] { return send.peer.Commands().size() == 1; });
    ASSERT_TRUE(send.events->finishes.empty());

    send.mailer->FromEmail("other@example.org");
    send.mailer->ToEmail("bob@example.org");
    send.mailer->ToName("Bob");
    send.mailer->Subject("For Bob");
    send.Prepare("BODY-FOR-BOB");
    Pump(send.fakes.fake_loop, send.peer, [&] { return !send.events->finishes.empty(); });
    ASSERT_EQ(send.events->finishes.size(), 1u);
    EXPECT_TRUE(send.events->finishes[0].success) << send.events->finishes[0].error;

    const std::vector<std::string>& commands = send.peer.Commands();
    ASSERT_EQ(commands.size(), 6u);
    EXPECT_EQ(commands[1], "MAIL FROM: <me@example.org>\r\n");
    EXPECT_EQ(commands[2], "RCPT TO: <alice@example.org>\r\n");
    const std::string& first = commands[4];
    EXPECT_NE(first.find("To: Alice <alice@example.org>\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find("Subject: For Alice\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find("BODY-FOR-ALICE"), std::string::npos) << first;
    for (const char* later : {"bob", "Bob", "other@"}) {
        EXPECT_EQ(first.find(later), std::string::npos) << later;
    }

    RecordingSink::Finish next = send.Send();
    EXPECT_TRUE(next.success) << next.error;
    ASSERT_EQ(commands.size(), 12u);
    EXPECT_EQ(commands[7], "MAIL FROM: <other@example.org>\r\n");
    EXPECT_EQ(commands[8], "RCPT TO: <bob@example.org>\r\n");
    EXPECT_NE(commands[10].find("Subject: For Bob\r\n"), std::string::npos);
    EXPECT_NE(commands[10].find("BODY-FOR-BOB"), std::string::npos);
}

}  // namespace
}  // namespace tarvex::testing
