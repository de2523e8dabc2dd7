#include <gtest/gtest.h>

#include "support/postfix_peer.h"
#include "support/ready_send.h"

namespace tarvex::testing {
namespace {

TEST(PostfixServer, EachSendArrivesWithItsEnvelopeOnAConnectionOfItsOwn) {
    PostfixPeer peer;
    TARVEX_POSTFIX_OR_SKIP(peer);
    for (int n = 1; n <= 2; ++n) {
        ReadySend session{kRealSockets};
        session.mailer->UserName(kPeerUser);
        session.mailer->Password(kPeerPassword);
        session.mailer->ToEmail("a@example.org*b@example.org");
        session.Prepare("Dear all,\n.\nregards");
        RecordingSink::Finish outcome = session.SendTo(peer.Port());
        ASSERT_TRUE(outcome.success) << outcome.error;
    }
    ASSERT_TRUE(peer.WaitForMessages(2));
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE(n);
        nlohmann::json envelope = peer.Envelope(n);
        EXPECT_EQ(envelope["mail_from"], "me@example.org");
        EXPECT_EQ(envelope["rcpt_tos"], nlohmann::json({"a@example.org", "b@example.org"}));
        for (const nlohmann::json& recipient : envelope["recipients"])
            EXPECT_TRUE(recipient["notify"].is_null()) << recipient.dump();
        EXPECT_EQ(peer.Summary(n)["defects"], 0);
    }
    nlohmann::json sessions = peer.Sessions(2);
    ASSERT_EQ(sessions.size(), 2u) << sessions.dump();
    for (const nlohmann::json& session : sessions) {
        EXPECT_EQ(session["accepted"]["ehlo"], 1) << session.dump();
        EXPECT_EQ(session["accepted"]["auth"], 1) << session.dump();
        EXPECT_EQ(session["accepted"]["mail"], 1) << session.dump();
        EXPECT_EQ(session["accepted"], session["given"]);
    }
}

}  // namespace
}  // namespace tarvex::testing
