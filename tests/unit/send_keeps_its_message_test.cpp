#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ready_send.h"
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
    ReadySend send(TwoSends());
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

std::vector<std::string> OneSend(const std::string& ehlo) {
    return {ehlo,
            "250 sender ok\r\n",
            "250 recipient ok\r\n",
            "354 go ahead\r\n",
            "250 queued\r\n",
            "221 bye\r\n"};
}

// The message from its MIME-Version line on, which holds nothing a send makes anew.
std::string BodyOf(const std::string& data) {
    std::size_t at = data.find("MIME-Version: ");
    return at == std::string::npos ? data : data.substr(at);
}

// The part of a message after its header lines is built once and kept for the next sends; a
// send whose layout or server calls for another one writes that one, as a fresh object would.
TEST(SendKeepsItsMessage, EachSendWritesTheBodyItsLayoutAndServerCallFor) {
    const std::string k8BitMime = "250-peer.test\r\n250 8BITMIME\r\n";
    const std::string kPlain = "250 peer.test\r\n";
    struct Case {
        const char* name;
        bool plain_text;
        const std::string& ehlo;
    };
    const Case cases[] = {
        {"plain text, 8BITMIME", true, k8BitMime}, {"plain text, no 8BITMIME", true, kPlain},
        {"HTML, 8BITMIME", false, k8BitMime},      {"plain text, 8BITMIME again", true, k8BitMime},
        {"HTML, no 8BITMIME", false, kPlain},
    };
    const std::string body = "Caf\xc3\xa9 <b>au lait</b>";
    PeerScript script;
    for (const Case& c : cases) {
        std::vector<std::string> one = OneSend(c.ehlo);
        script.replies.insert(script.replies.end(), one.begin(), one.end());
    }
    ReadySend reused(script);
    reused.Prepare(body);
    std::vector<std::string> bodies;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(reused.Put("PlainText", automation::Variant(c.plain_text)));
        RecordingSink::Finish outcome = reused.Send();
        ASSERT_TRUE(outcome.success) << outcome.error;
        const std::vector<std::string>& commands = reused.peer.Commands();
        ASSERT_GE(commands.size(), 2u);

        PeerScript alone;
        alone.replies = OneSend(c.ehlo);
        ReadySend fresh(alone);
        fresh.Prepare(body);
        ASSERT_TRUE(fresh.Put("PlainText", automation::Variant(c.plain_text)));
        ASSERT_TRUE(fresh.Send().success);
        ASSERT_EQ(fresh.peer.Commands().size(), 6u);
        EXPECT_EQ(commands[commands.size() - 5], fresh.peer.Commands()[1]) << "MAIL FROM";
        EXPECT_EQ(BodyOf(commands[commands.size() - 2]), BodyOf(fresh.peer.Commands()[4]));
        bodies.push_back(BodyOf(commands[commands.size() - 2]));
    }
    // The cases differ: each one's body is its own.
    EXPECT_NE(bodies[0], bodies[1]);
    EXPECT_NE(bodies[0], bodies[2]);
    EXPECT_EQ(bodies[0], bodies[3]);
}

}  // namespace
}  // namespace tarvex::testing
