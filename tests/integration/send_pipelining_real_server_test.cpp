#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/ready_send.h"
#include "support/smtp_peer.h"

namespace tarvex::testing {
namespace {

std::string Rejected(ReadySend& session) {
    std::vector<automation::Variant> none;
    automation::Variant result;
    EXPECT_FALSE(session.mailer->Invoke(*session.mailer->IdOfName("Rejected"),
                                        automation::MemberKind::PropertyGet, none, result));
    return *result.Get<std::string>();
}

// Whether one write carried the sender and DATA together, as the traffic report shows it.
bool WentTogether(const ReadySend& session) {
    return std::any_of(session.events->talk.begin(), session.events->talk.end(),
                       [](const std::string& item) {
                           return item.starts_with("OUT: MAIL FROM:") &&
                                  item.find("\r\nDATA\r\n") != std::string::npos;
                       });
}

// The peer's account, and three recipients, the second of which a peer may refuse.
void SignInAndSendToThree(ReadySend& session) {
    session.mailer->UserName(kPeerUser);
    session.mailer->Password(kPeerPassword);
    session.mailer->ToEmail("a@example.org*b@example.org*c@example.org");
}

TEST(RealServerPipelining, TheMessageArrivesWhetherOrNotCommandsGoTogether) {
    struct Case {
        bool offered;
        bool setting;
    };
    for (Case c : {Case{false, true}, Case{true, true}, Case{true, false}}) {
        SCOPED_TRACE(std::string(c.offered ? "offered" : "not offered") +
                     (c.setting ? ", on" : ", off"));
        std::vector<std::string> arguments{"--mode", "real"};
        if (c.offered) arguments.push_back("--pipelining");
        SmtpPeer peer(arguments);
        ASSERT_TRUE(peer.Started());
        ReadySend session{kRealSockets};
        SignInAndSendToThree(session);
        ASSERT_TRUE(session.Put("Verbose", automation::Variant(true)));
        ASSERT_TRUE(session.Put("Pipelining", automation::Variant(c.setting)));
        RecordingSink::Finish outcome = session.SendTo(peer.Port());
        ASSERT_TRUE(outcome.success) << outcome.error;
        EXPECT_EQ(WentTogether(session), c.offered && c.setting);
        EXPECT_EQ(peer.Envelope(1)["rcpt_tos"],
                  nlohmann::json({"a@example.org", "b@example.org", "c@example.org"}));
        EXPECT_EQ(peer.Envelope(1)["authenticated"], true);
        EXPECT_EQ(session.events->recipients.size(), 3u);
    }
}

TEST(RealServerPipelining, ARefusedRecipientIsReportedAndLeftOutOrEndsTheSend) {
    const std::string refusal = "550 5.1.1 <b@example.org>: Recipient address rejected\r\n";
    for (bool pipelining : {false, true}) {
        for (bool skip : {false, true}) {
            SCOPED_TRACE(std::string(pipelining ? "pipelining" : "one at a time") +
                         (skip ? ", skipped" : ", ends the send"));
            std::vector<std::string> arguments{"--mode", "real", "--reject", "b@example.org"};
            if (pipelining) arguments.push_back("--pipelining");
            SmtpPeer peer(arguments);
            ASSERT_TRUE(peer.Started());
            ReadySend session{kRealSockets};
            SignInAndSendToThree(session);
            session.mailer->ToName("Ann*Bo*Cy");
            ASSERT_TRUE(session.Put("Verbose", automation::Variant(true)));
            ASSERT_TRUE(session.Put("SkipRejected", automation::Variant(skip)));
            RecordingSink::Finish outcome = session.SendTo(peer.Port());
            EXPECT_EQ(WentTogether(session), pipelining);
            EXPECT_EQ(Rejected(session), "b@example.org");

            const std::vector<RecordingSink::Recipient>& reported = session.events->recipients;
            ASSERT_EQ(reported.size(), skip ? 3u : 2u);
            EXPECT_EQ(reported[0], (RecordingSink::Recipient{"a@example.org", 250, "250 OK\r\n"}));
            EXPECT_EQ(reported[1], (RecordingSink::Recipient{"b@example.org", 550, refusal}));
            if (!skip) {
                EXPECT_FALSE(outcome.success);
                EXPECT_EQ(outcome.error, "550");
                EXPECT_FALSE(std::filesystem::exists(peer.MessagePath(1)));
                continue;
            }
            ASSERT_TRUE(outcome.success) << outcome.error;
            EXPECT_EQ(reported[2].address, "c@example.org");
            EXPECT_EQ(peer.Envelope(1)["rcpt_tos"],
                      nlohmann::json({"a@example.org", "c@example.org"}));
            EXPECT_EQ(peer.Summary(1)["to"], "Ann <a@example.org>, Cy <c@example.org>");
        }
    }
}

}  // namespace
}  // namespace tarvex::testing
