#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "automation/dry_run.h"
#include "support/ready_send.h"

namespace tarvex::testing {
namespace {

// The data of a DATA command as the server keeps it: the closing "." line gone and the
// period the client put in front of each line that began with one taken away again
// (RFC 5321 4.5.2).
std::string Received(std::string data) {
    EXPECT_TRUE(data.ends_with("\r\n.\r\n"));
    data.resize(data.size() - 3);
    std::string message;
    bool line_start = true;
    for (char c : data) {
        if (line_start && c == '.') {
            line_start = false;
            continue;
        }
        message.push_back(c);
        line_start = c == '\n';
    }
    return message;
}

// The server a dry run writes for: one that offers 8BITMIME and SMTPUTF8.
PeerScript Greeted() {
    PeerScript script;
    script.replies = {"250-peer.test\r\n250-8BITMIME\r\n250 SMTPUTF8\r\n", "250 ok\r\n"};
    return script;
}

// A file to attach, its own to this process, gone with the test.
class Attachment {
  public:
    Attachment() { std::ofstream(m_path, std::ios::binary) << "a,b\r\n.1,2\n"; }
    ~Attachment() { std::filesystem::remove(m_path); }
    const std::string& Path() const { return m_path; }

  private:
    std::string m_path = (std::filesystem::temp_directory_path() /
                          ("tarvex-dry-run-" + std::to_string(::getpid()) + ".csv"))
                             .string();
};

TEST(DryRun, GivesTheEnvelopeAndTheMessageThatTheSendThenTransmits) {
    Attachment attachment;
    struct Case {
        const char* name;
        std::string to;
        std::string to_names;
        bool html;
        std::string body;
        bool attachment;
        std::string charset = "iso-8859-1";
        std::string cc = {};
        std::string bcc = {};
    };
    const Case cases[] = {
        {"plain, a line that begins with a period", "you@example.org", "You", false,
         "Hello\n.hidden\n..two\n", false},
        {"names paired and missing, 8-bit text", "a@example.org*b@example.org*c@example.org",
         "Ann**Cy", false, "Caf\xc3\xa9 au lait", false},
        {"html", "you@example.org", "", true, "<p>Hi</p>", false},
        {"an attachment", "you@example.org", "You", false, "See the file", true},
        {"utf-8, a UTF-8 address and a name with specials",
         "zo\xc3\xab@b\xc3\xbc"
         "cher.example",
         "Zo\xc3\xab, Smith", false, "Caf\xc3\xa9 \xe2\x82\xac", true, "utf-8"},
        {"Cc and Bcc beside To", "you@example.org", "You", true, "<p>Hi</p>", true, "iso-8859-1",
         "a@example.org*b@example.org", "hidden@example.org*secret@example.org"},
        {"Bcc alone", "", "", false, "Hello", false, "utf-8", "", "hidden@example.org"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerScript answers = Greeted();
        std::size_t recipients = 0;
        for (const std::string* list : {&c.to, &c.cc, &c.bcc}) {
            if (!list->empty()) recipients += std::count(list->begin(), list->end(), '*') + 1;
        }
        for (std::size_t i = 0; i < recipients; ++i) answers.replies.push_back("250 ok\r\n");
        answers.replies.insert(answers.replies.end(), {"354 go\r\n", "250 ok\r\n", "221 bye\r\n"});
        ReadySend send(answers);
        send.mailer->ToEmail(c.to);
        send.mailer->ToName(c.to_names);
        ASSERT_FALSE(PutProperty(*send.mailer, "CcEmail", automation::Variant(c.cc)));
        ASSERT_FALSE(PutProperty(*send.mailer, "BccEmail", automation::Variant(c.bcc)));
        send.mailer->Subject(
            "Gr\xc3\xbc\xc3\x9f"
            "e");
        send.mailer->PlainText(!c.html);
        send.mailer->Password("s3cret");
        ASSERT_FALSE(send.mailer->Charset(automation::Variant(c.charset)));
        send.Prepare(c.body, c.attachment ? attachment.Path() : "");

        // The Message-ID comes from the GUID source; both builds start it at the same place.
        send.fakes.guids.next = 0;
        Expected<automation::Rehearsal, outcome::SendOutcome> rehearsal =
            automation::DryRun(send.runtime);
        ASSERT_TRUE(rehearsal) << outcome::Text(rehearsal.error());
        EXPECT_EQ(send.peer.Client(), "") << "a dry run connects to nothing";
        send.fakes.guids.next = 0;
        ASSERT_TRUE(send.Send().success);

        const std::vector<std::string>& commands = send.peer.Commands();
        // EHLO, then AUTH went unoffered: MAIL FROM, the RCPT TOs, DATA, the data, QUIT.
        std::size_t count = rehearsal->envelope.size();
        ASSERT_EQ(commands.size(), count + 4);
        EXPECT_EQ(rehearsal->envelope,
                  std::vector<std::string>(commands.begin() + 1, commands.begin() + 1 + count));
        EXPECT_EQ(rehearsal->message, Received(commands[count + 2]));
        EXPECT_EQ(rehearsal->message.find("s3cret"), std::string::npos);
        // Blind copies are in the envelope alone.
        EXPECT_EQ(count, 1 + recipients);
        EXPECT_EQ(rehearsal->message.find("hidden@"), std::string::npos);
        EXPECT_EQ(rehearsal->message.find("secret@"), std::string::npos);
        EXPECT_EQ(rehearsal->message.find("Bcc"), std::string::npos);
    }
}

TEST(DryRun, SendsToCcOrBccWithoutToButNotToNobody) {
    ReadySend send(Greeted());
    send.mailer->ToEmail("");
    Expected<automation::Rehearsal, outcome::SendOutcome> refused =
        automation::DryRun(send.runtime);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, outcome::Kind::NoRecipient);
    EXPECT_EQ(outcome::Text(refused.error()), "To email address missing.");
    for (const char* member : {"CcEmail", "BccEmail"}) {
        SCOPED_TRACE(member);
        ASSERT_FALSE(PutProperty(*send.mailer, member, automation::Variant("c@example.org")));
        Expected<automation::Rehearsal, outcome::SendOutcome> rehearsal =
            automation::DryRun(send.runtime);
        ASSERT_TRUE(rehearsal);
        EXPECT_EQ(rehearsal->envelope.back(), "RCPT TO: <c@example.org>\r\n");
        EXPECT_NE(rehearsal->message.find("\r\nTo: undisclosed-recipients:;\r\n"),
                  std::string::npos);
        ASSERT_FALSE(PutProperty(*send.mailer, member, automation::Variant("")));
    }
}

// ReplyTo's entries: an address, or a name before it in angle brackets, quoted or not; what
// holds no "@" is passed over as in ToEmail.
TEST(DryRun, WritesReplyToFromEachFormOfItsEntries) {
    struct Case {
        const char* reply_to;
        const char* line;  // "" for none
    };
    const Case cases[] = {
        {"desk@example.org", "Reply-To: <desk@example.org>\r\n"},
        {"Front Desk <desk@example.org>", "Reply-To: Front Desk <desk@example.org>\r\n"},
        {"\"Smith, John\" <j@example.org> * bare@example.org * nobody",
         "Reply-To: \"Smith, John\" <j@example.org>,\r\n\t<bare@example.org>\r\n"},
        {"nobody", ""},
        // A domain beyond ASCII as its A-label, which no reader misreads.
        {"desk@b\xc3\xbc"
         "cher.example",
         "Reply-To: <desk@xn--bcher-kva.example>\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply_to);
        ReadySend send(Greeted());
        ASSERT_FALSE(PutProperty(*send.mailer, "ReplyTo", automation::Variant(c.reply_to)));
        Expected<automation::Rehearsal, outcome::SendOutcome> rehearsal =
            automation::DryRun(send.runtime);
        ASSERT_TRUE(rehearsal);
        const std::string& message = rehearsal->message;
        if (*c.line == '\0') {
            EXPECT_EQ(message.find("Reply-To"), std::string::npos);
        } else {
            // Right after From.
            EXPECT_NE(message.find(">\r\n" + std::string(c.line) + "To: "), std::string::npos)
                << message;
        }
    }
}

TEST(DryRun, RefusesAsTheSendWouldButNotForTheNetwork) {
    ReadySend send(Greeted());
    send.fakes.connection.state = {false, true};  // offline, and behind a proxy
    EXPECT_TRUE(automation::DryRun(send.runtime)) << "no network is needed to build a message";

    send.mailer->FromEmail("me");
    Expected<automation::Rehearsal, outcome::SendOutcome> refused =
        automation::DryRun(send.runtime);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, outcome::Kind::InvalidSender);
    EXPECT_EQ(outcome::Text(refused.error()), "Invalid From email address.");
    send.fakes.connection.state = {true, false};
    EXPECT_EQ(send.Send().error, outcome::Text(refused.error()));
}

}  // namespace
}  // namespace tarvex::testing
