#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ready_send.h"

namespace tarvex::testing {
namespace {

using automation::MemberKind;
using automation::Variant;

// LastReply read as a script reads it, through the dispatch interface.
std::string LastReply(ReadySend& send) {
    std::vector<Variant> none;
    Variant result;
    EXPECT_FALSE(send.mailer->Invoke(*send.mailer->IdOfName("LastReply"), MemberKind::PropertyGet,
                                     none, result));
    const std::string* text = result.Get<std::string>();
    EXPECT_NE(text, nullptr) << "LastReply is a text";
    return text ? *text : std::string();
}

PeerScript Answering(std::vector<std::string> replies) {
    PeerScript script;
    script.replies = std::move(replies);
    return script;
}

const std::string kEhlo = "250 peer.test\r\n";
const std::string kOk = "250 ok\r\n";

TEST(LastReply, IsTheWholeLastReplyOfTheLatestSendWhileOnFinishKeepsItsText) {
    struct Case {
        const char* name;
        PeerScript script;
        std::string error;  // OnFinish's, exactly as without LastReply
        std::string last_reply;
    };
    PeerScript closed;
    closed.greeting.clear();
    closed.hang_up_after = 0;
    const Case cases[] = {
        {"sent: the reply to QUIT", Answering({kEhlo, kOk, kOk, "354 go\r\n", kOk, "221 bye\r\n"}),
         "", "221 bye\r\n"},
        {"a bare code: every line of the reply, line ends as they came",
         Answering({kEhlo, kOk, "550-5.1.1 No such user\n550 5.1.1 here\r\n"}), "550",
         "550-5.1.1 No such user\n550 5.1.1 here\r\n"},
        {"a reply already in the error text",
         Answering({kEhlo, kOk, kOk, "354 go\r\n", "554 5.6.0 refused\r\n"}),
         "554 5.6.0 refused\r\n", "554 5.6.0 refused\r\n"},
        {"the server's bytes in the code page, as OnTalk shows them",
         Answering({"550 Caf\xe9 closed\r\n"}), "550 Caf\xc3\xa9 closed\r\n",
         "550 Caf\xc3\xa9 closed\r\n"},
        {"closed before any reply", closed, "Connection closed by server.", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadySend send(c.script);
        EXPECT_EQ(LastReply(send), "") << "empty before any send";
        RecordingSink::Finish outcome = send.Send();
        EXPECT_EQ(outcome.success, c.error.empty());
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(LastReply(send), c.last_reply);
    }
}

TEST(LastReply, BelongsToTheLatestSendAndCannotBeSet) {
    ReadySend send(Answering({kEhlo, kOk, "550 5.1.1 No such user\r\n"}));
    ASSERT_EQ(send.Send().error, "550");
    ASSERT_EQ(LastReply(send), "550 5.1.1 No such user\r\n");

    // A send refused before it connects has heard nothing.
    send.mailer->Server("");
    ASSERT_EQ(send.Send().error, "Server address string missing.");
    EXPECT_EQ(LastReply(send), "");

    std::vector<Variant> value{Variant(std::string("250 ok\r\n"))};
    Variant result;
    std::optional<automation::AutomationError> error = send.mailer->Invoke(
        *send.mailer->IdOfName("LastReply"), MemberKind::PropertyPut, value, result);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->number, 438);
}

}  // namespace
}  // namespace tarvex::testing
