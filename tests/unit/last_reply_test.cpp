/*
 * Runs whole sends against a scripted server and checks what can be read once they end: the last
 * reply, the reply to the end of data, and the typed outcome with its facts. A case describes the
 * server as a PeerScript, hands it to a ReadySend and calls Send, which returns the recorded
 * finish. The reply texts are then read by name through Invoke, as a script would, and the typed
 * outcome directly from the mailer. The results belong to the latest send, so they must be read
 * before the next one starts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ready_send.h"

namespace tarvex::testing {
namespace {

using automation::MemberKind;
using automation::Variant;

// A reply member read as a script reads it, through the dispatch interface.
std::string ReplyMember(ReadySend& send, const char* member) {
    std::vector<Variant> none;
    Variant result;
    EXPECT_FALSE(
        send.mailer->Invoke(*send.mailer->IdOfName(member), MemberKind::PropertyGet, none, result));
    // Get yields null when the result holds another type. The check records the failure, and the
    // empty string returned below lets the test go on without dereferencing null.
    const std::string* text = result.Get<std::string>();
    EXPECT_NE(text, nullptr) << member << " is a text";
    return text ? *text : std::string();
}

std::string LastReply(ReadySend& send) {
    return ReplyMember(send, "LastReply");
}
std::string DataReply(ReadySend& send) {
    return ReplyMember(send, "DataReply");
}

// Sets the replies alone, so the greeting and the hang-up keep PeerScript's defaults. In a full
// conversation the six replies answer EHLO, MAIL, RCPT, DATA, the end of data and QUIT, in that
// order; a shorter list ends at the reply that makes the send fail.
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
        std::string data_reply;  // the reply to the end of data, where one came
    };
    // With no greeting and a hang-up after zero replies, the client hears nothing at all, so both
    // reply texts must stay empty although the send fails with an error.
    PeerScript closed;
    closed.greeting.clear();
    closed.hang_up_after = 0;
    const Case cases[] = {
        {"sent: the reply to QUIT", Answering({kEhlo, kOk, kOk, "354 go\r\n", kOk, "221 bye\r\n"}),
         "", "221 bye\r\n", kOk},
        {"sent, the end of data answered in several lines",
         Answering({kEhlo, kOk, kOk, "354 go\r\n", "250-2.0.0 Ok\r\n250 queued as 7DE\r\n",
                    "221 bye\r\n"}),
         "", "221 bye\r\n", "250-2.0.0 Ok\r\n250 queued as 7DE\r\n"},
        {"a bare code: every line of the reply, line ends as they came",
         Answering({kEhlo, kOk, "550-5.1.1 No such user\n550 5.1.1 here\r\n"}), "550",
         "550-5.1.1 No such user\n550 5.1.1 here\r\n", ""},
        {"a reply already in the error text",
         Answering({kEhlo, kOk, kOk, "354 go\r\n", "554 5.6.0 refused\r\n"}),
         "554 5.6.0 refused\r\n", "554 5.6.0 refused\r\n", ""},
        {"the server's bytes in the code page, as OnTalk shows them",
         Answering({"550 Caf\xe9 closed\r\n"}), "550 Caf\xc3\xa9 closed\r\n",
         "550 Caf\xc3\xa9 closed\r\n", ""},
        {"closed before any reply", closed, "Connection closed by server.", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new ReadySend for every case gives the check before the send a mailer that has heard
        // nothing.
        ReadySend send(c.script);
        EXPECT_EQ(LastReply(send), "") << "empty before any send";
        RecordingSink::Finish outcome = send.Send();
        // An empty expected error doubles as the mark of success, so the table needs no separate
        // flag.
        EXPECT_EQ(outcome.success, c.error.empty());
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(LastReply(send), c.last_reply);
        EXPECT_EQ(DataReply(send), c.data_reply);
    }
}

TEST(LastReply, BelongsToTheLatestSendAndCannotBeSet) {
    // The third reply answers the recipient, so the send ends before any data. OnFinish gets the
    // bare code 550, while LastReply holds the full line with its line end.
    ReadySend send(Answering({kEhlo, kOk, "550 5.1.1 No such user\r\n"}));
    ASSERT_EQ(send.Send().error, "550");
    ASSERT_EQ(LastReply(send), "550 5.1.1 No such user\r\n");
    EXPECT_EQ(DataReply(send), "") << "no end of data was answered";

    // A send refused before it connects has heard nothing.
    send.mailer->Server("");
    ASSERT_EQ(send.Send().error, "Server address string missing.");
    // The 550 line of the send before must be gone, even though this send failed without replacing
    // it by another reply.
    EXPECT_EQ(LastReply(send), "");

    // The value is a text, the type the property itself yields, so the refusal cannot come from a
    // failed conversion.
    std::vector<Variant> value{Variant(std::string("250 ok\r\n"))};
    Variant result;
    std::optional<automation::AutomationError> error = send.mailer->Invoke(
        *send.mailer->IdOfName("LastReply"), MemberKind::PropertyPut, value, result);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->number, 438);
    error = send.mailer->Invoke(*send.mailer->IdOfName("DataReply"), MemberKind::PropertyPut, value,
                                result);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->number, 438);
}

// The typed outcome carries what the fronts report of a send; none of it is OnFinish's text.
TEST(SendFacts, ComeWithTheOutcomeOfASendThatReachedTheServer) {
    struct Case {
        const char* name;
        PeerScript script;
        std::string error;
        outcome::Kind kind;
        std::string mechanism;
        bool message = false;  // a header was composed and sent
    };
    PeerScript tls_record;
    // The length is passed because the fourth byte is zero, where a constructor given the bare
    // literal would stop. Ten is the five escaped bytes plus the five letters.
    tls_record.greeting = std::string("\x16\x03\x01\x00\x05hello", 10);
    PeerScript alert;
    alert.greeting = std::string("\x15\x03\x03\x00\x02\x02\x28", 7);
    const Case cases[] = {
        {"sent", Answering({kEhlo, kOk, kOk, "354 go\r\n", kOk, "221 bye\r\n"}), "",
         outcome::Kind::Success, "", true},
        {"signed in with PLAIN, then refused",
         Answering(
             {"250-peer.test\r\n250 AUTH PLAIN\r\n", "334 \r\n", "535 5.7.8 bad credentials\r\n"}),
         "535 5.7.8 bad credentials\r\n", outcome::Kind::RefusedReply, "PLAIN"},
        {"a TLS handshake record where the greeting should be", tls_record,
         "The server began with TLS where its greeting should be: it expects TLS from the first "
         "byte. Use Security 3, or Security 1 with port 465.",
         outcome::Kind::TlsForGreeting, ""},
        {"a TLS alert where the greeting should be", alert,
         "The server began with TLS where its greeting should be: it expects TLS from the first "
         "byte. Use Security 3, or Security 1 with port 465.",
         outcome::Kind::TlsForGreeting, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadySend send(c.script);
        // Credentials are set in every case, but they come into use just where the EHLO reply
        // offers AUTH PLAIN. That is why the plain success expects an empty mechanism and login.
        send.mailer->UserName(Variant(std::string("me")));
        send.mailer->Password(Variant(std::string("secret")));
        RecordingSink::Finish finished = send.Send();
        EXPECT_EQ(finished.error, c.error);
        // The outcome is optional, so its presence is asserted before it is dereferenced.
        const std::optional<outcome::SendOutcome>& typed = send.mailer->LastOutcome();
        ASSERT_TRUE(typed.has_value());
        EXPECT_EQ(typed->kind, c.kind);
        EXPECT_EQ(typed->facts.auth_mechanism, c.mechanism);
        EXPECT_EQ(typed->facts.login, c.mechanism.empty() ? "" : "me");
        EXPECT_EQ(typed->facts.tls_protocol, "");
        if (c.message) {
            EXPECT_TRUE(typed->facts.message_id.starts_with("<")) << typed->facts.message_id;
            EXPECT_TRUE(typed->facts.message_id.ends_with(">"));
            // The identifier in the facts has to be the one the peer received, angle brackets
            // included, so it is looked up in the client's bytes as a whole header line.
            EXPECT_NE(send.peer.Client().find("Message-ID: " + typed->facts.message_id + "\r\n"),
                      std::string::npos);
            EXPECT_GT(typed->facts.size, 0u);
        } else {
            // These sends ended before a header was composed, so neither an identifier nor a size
            // may be reported.
            EXPECT_EQ(typed->facts.message_id, "");
            EXPECT_EQ(typed->facts.size, 0u);
        }
    }
}

}  // namespace
}  // namespace tarvex::testing
