/*
 * Sends mail over real sockets to a scripted SMTP server and checks both ends: what the server
 * received and what the client reports. A table pairs each server script with the commands the
 * server must see and the outcome, and one test runs all its rows. The other tests look closer at
 * command arguments, the EHLO name, hidden credentials, the traffic report and repeated sends.
 * Each test starts its server first, because SendTo needs the port, and stops it before reading
 * what it recorded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/ready_send.h"
#include "support/scripted_smtp_server.h"

namespace tarvex::testing {
namespace {

using Keys = std::vector<std::string>;

// The commands of a send without login. The period that ends the message text can have a scripted
// reply of its own, but it does not appear among these keys.
const Keys kFullSend = {"EHLO", "MAIL", "RCPT", "DATA", "QUIT"};
// PLAIN stands first in this offer, so a client that simply took the first method would fail the
// rows that expect LOGIN.
const std::string kAuthLoginPlain = "250-scripted.test\r\n250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n";

// One row: a server script, the client's settings, the commands the server must see and the
// outcome.
struct Row {
    // A new row expects success without error text. The setters below return the row itself so
    // that calls can be chained, and the result is copied into the vector while the temporary row
    // still exists.
    Row(std::string name_, SmtpScript script_, Keys keys_)
        : name(std::move(name_)), script(std::move(script_)), keys(std::move(keys_)) {}
    // The text is compared whole with the reported error, so it must be exact, including a line
    // end where the server's reply is passed on.
    Row& Fails(std::string text) {
        success = false;
        error = std::move(text);
        return *this;
    }
    Row& Password(std::string text) {
        password = std::move(text);
        return *this;
    }
    Row& Bypass() {
        bypass = true;
        return *this;
    }
    Row& To(std::string list) {
        to = std::move(list);
        return *this;
    }

    std::string name;
    SmtpScript script;
    Keys keys;
    bool success = true;
    std::string error;
    std::string password;
    bool bypass = false;
    std::string to = "you@example.org";
};

// Reply keys are command words, plus "answer" for the client's lines after AUTH and "." for the
// end of the message text. The second string in a list replies to the second use of its key, and a
// key left out gets the server's own accepting reply.
SmtpScript With(std::map<std::string, std::vector<std::string>> replies,
                std::string greeting = "220 scripted.test ESMTP\r\n") {
    SmtpScript script;
    script.replies = std::move(replies);
    script.greeting = std::move(greeting);
    return script;
}

// Scripts a full login, so that the send can reach whichever command is to be cut off. The
// occurrence picks among repeats: "answer" with 2 closes at the second line of the login.
SmtpScript Closing(std::string key, int occurrence = 1) {
    SmtpScript script = With({{"EHLO", {kAuthLoginPlain}},
                              {"AUTH", {"334 VXNlcm5hbWU6\r\n"}},
                              {"answer", {"334 UGFzc3dvcmQ6\r\n", "235 ok\r\n"}}});
    script.close_at = std::move(key);
    script.close_occurrence = occurrence;
    return script;
}

SmtpScript Split_(SmtpScript script, Split split) {
    script.split = split;
    return script;
}

// Ten lines of 34 bytes and thirty of 35 make 1390 bytes before the line that offers AUTH, so a
// client that read only 1024 bytes would miss the offer.
std::string LongEhloReply() {
    std::string reply;
    for (int i = 0; i < 40; ++i)
        reply += "250-X-EXTENSION-NUMBER-" + std::to_string(i) + "-PADDING\r\n";
    return reply + "250 AUTH LOGIN\r\n";
}

// A multi-line reply that never ends.
std::string EndlessReply() {
    // A hyphen after the code means that more lines follow, so none of these ends the reply. At 66
    // bytes a line the loop stops after 1087 lines, or 71742 bytes, past the client's limit of
    // 65536.
    std::string lines;
    while (lines.size() <= 70 * 1024) lines += "250-" + std::string(60, 'y') + "\r\n";
    return lines;
}

std::vector<Row> Rows() {
    const SmtpScript login = With({{"EHLO", {kAuthLoginPlain}},
                                   {"AUTH", {"334 VXNlcm5hbWU6\r\n"}},
                                   {"answer", {"334 UGFzc3dvcmQ6\r\n", "235 ok\r\n"}}});
    // LOGIN takes two answers, name and password apart, and PLAIN takes one that carries both, so
    // the number of answers shows which method was used.
    const Keys login_keys = {"EHLO", "AUTH", "answer", "answer", "MAIL", "RCPT", "DATA", "QUIT"};
    const Keys plain_keys = {"EHLO", "AUTH", "answer", "MAIL", "RCPT", "DATA", "QUIT"};
    // AUTH must be a keyword of its own to count as an offer; authority.example does not. Errors
    // at the greeting, MAIL and RCPT carry just the code, while those at EHLO, login and the
    // message text carry the full reply. After a failure the keys stop at the failed command,
    // without QUIT.
    std::vector<Row> rows = {
        Row("LoginPreferred", login, login_keys).Password("secret"),
        Row("PlainOnly",
            With({{"EHLO", {"250-scripted.test\r\n250 AUTH PLAIN\r\n"}},
                  {"AUTH", {"334 \r\n"}},
                  {"answer", {"235 ok\r\n"}}}),
            plain_keys)
            .Password("secret"),
        Row("LowerCaseKeyword",
            With({{"EHLO", {"250-scripted.test\r\n250 auth=plain login\r\n"}},
                  {"AUTH", {"334 VXNlcm5hbWU6\r\n"}},
                  {"answer", {"334 UGFzc3dvcmQ6\r\n", "235 ok\r\n"}}}),
            login_keys)
            .Password("secret"),
        Row("AuthInsideAHostNameIsNoOffer",
            With({{"EHLO", {"250-authority.example\r\n250 SIZE 1000000\r\n"}}}), kFullSend)
            .Password("secret"),
        Row("BypassPassword", login, kFullSend).Bypass(),
        Row("PasswordRequired", login, {"EHLO"}).Fails("Password required."),
        Row("NoOfferWithAPassword", With({}), kFullSend).Password("secret"),
        Row("Greeting554", With({}, "554 5.3.2 no service\r\n"), {}).Fails("554"),
        Row("Ehlo502IsNotFollowedByHelo",
            With({{"EHLO", {"502 5.5.1 Command not implemented\r\n"}}}), {"EHLO"})
            .Fails("502 5.5.1 Command not implemented\r\n"),
        Row("Login535",
            With({{"EHLO", {kAuthLoginPlain}},
                  {"AUTH", {"334 VXNlcm5hbWU6\r\n"}},
                  {"answer", {"334 UGFzc3dvcmQ6\r\n", "535 5.7.8 Authentication failed\r\n"}}}),
            {"EHLO", "AUTH", "answer", "answer"})
            .Password("secret")
            .Fails("535 5.7.8 Authentication failed\r\n"),
        Row("SecondOfThreeRecipientsRejected",
            With({{"RCPT", {"250 ok\r\n", "550 5.1.1 No such user\r\n"}}}),
            {"EHLO", "MAIL", "RCPT", "RCPT"})
            .To("a@example.org*b@example.org*c@example.org")
            .Fails("550"),
        Row("RejectedSender", With({{"MAIL", {"553 5.7.1 Sender rejected\r\n"}}}), {"EHLO", "MAIL"})
            .Fails("553"),
        Row("Rcpt354AndData250AreLenient",
            With({{"RCPT", {"354 go ahead\r\n"}}, {"DATA", {"250 ok\r\n"}}}), kFullSend),
        Row("Rcpt251", With({{"RCPT", {"251 2.1.5 User not local; will forward\r\n"}}}), kFullSend),
        Row("Rcpt252", With({{"RCPT", {"252 2.1.5 Cannot verify, will attempt\r\n"}}}), kFullSend),
        Row("RejectedMessageFailsWithoutQuit", With({{".", {"554 5.6.0 Message rejected\r\n"}}}),
            {"EHLO", "MAIL", "RCPT", "DATA"})
            .Fails("554 5.6.0 Message rejected\r\n"),
        Row("QuitReplyOfAnyCodeIsSuccess", With({{"QUIT", {"500 what\r\n"}}}), kFullSend),
        Row("GreetingInTwoReads",
            Split_(With({}, "220-scripted.test first line\r\n220 second line\r\n"), Split::ByLine),
            kFullSend),
        Row("EveryReplyByteByByte",
            Split_(With({{"EHLO", {kAuthLoginPlain}},
                         {"AUTH", {"334 VXNlcm5hbWU6\r\n"}},
                         {"answer", {"334 UGFzc3dvcmQ6\r\n", "235 ok\r\n"}}},
                        "220-scripted.test\r\n220 ESMTP\r\n"),
                   Split::ByByte),
            login_keys)
            .Password("secret"),
        Row("EhloReplyOver1024Bytes",
            With({{"EHLO", {LongEhloReply()}},
                  {"AUTH", {"334 VXNlcm5hbWU6\r\n"}},
                  {"answer", {"334 UGFzc3dvcmQ6\r\n", "235 ok\r\n"}}}),
            login_keys)
            .Password("secret"),
        Row("ReplyWithoutEndPast64KiB", With({{"EHLO", {EndlessReply()}}}), {"EHLO"})
            .Fails("Reply from server longer than 65536 bytes without an end."),
    };
    // A close in every state ends the send with one outcome; after QUIT it is a success.
    struct Close {
        std::string key;
        int occurrence;
        Keys keys;
    };
    // A close at the greeting leaves no commands. A close at "." gives the same keys as one at
    // DATA; the two differ in whether the server holds a message afterwards.
    const Close closes[] = {
        {"greeting", 1, {}},
        {"EHLO", 1, {"EHLO"}},
        {"AUTH", 1, {"EHLO", "AUTH"}},
        {"answer", 1, {"EHLO", "AUTH", "answer"}},
        {"answer", 2, {"EHLO", "AUTH", "answer", "answer"}},
        {"MAIL", 1, {"EHLO", "AUTH", "answer", "answer", "MAIL"}},
        {"RCPT", 1, {"EHLO", "AUTH", "answer", "answer", "MAIL", "RCPT"}},
        {"DATA", 1, {"EHLO", "AUTH", "answer", "answer", "MAIL", "RCPT", "DATA"}},
        {".", 1, {"EHLO", "AUTH", "answer", "answer", "MAIL", "RCPT", "DATA"}},
    };
    for (const Close& c : closes) {
        rows.push_back(Row("CloseAt_" + c.key + std::to_string(c.occurrence),
                           Closing(c.key, c.occurrence), c.keys)
                           .Password("secret")
                           .Fails("Connection closed by server."));
    }
    // By the time of QUIT the server has accepted the message, so losing the last reply must not
    // turn the send into a failure.
    rows.push_back(
        Row("CloseInsteadOfQuitReplyIsSuccess", Closing("QUIT"), login_keys).Password("secret"));
    return rows;
}

TEST(Dialogue, ServerScriptsGiveTheirCommandsAndOutcome) {
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.name);
        // Each row gets its own server and session, so no state passes from one row to the next.
        ScriptedSmtpServer server(row.script);
        ReadySend session{kRealSockets};
        session.mailer->Password(row.password);
        session.mailer->BypassPassword(row.bypass);
        session.mailer->ToEmail(row.to);
        RecordingSink::Finish outcome = session.SendTo(server.Port());
        server.Stop();
        EXPECT_EQ(server.Keys(), row.keys);
        EXPECT_EQ(outcome.success, row.success);
        EXPECT_EQ(outcome.error, row.error);
        EXPECT_FALSE(session.mailer->Busy());
        // A message counts as received once the client could send its text, even if the server
        // then rejects it or hangs up at the period. A close at DATA itself comes too early for
        // that.
        bool data_accepted =
            std::find(row.keys.begin(), row.keys.end(), "DATA") != row.keys.end() &&
            row.script.close_at != "DATA";
        EXPECT_EQ(server.Messages().size(), data_accepted ? 1u : 0u);
    }
}

TEST(Dialogue, CommandsCarryTheirArgumentsAndRecipientsGoInOrder) {
    ScriptedSmtpServer server(With({}));
    ReadySend session{kRealSockets};
    session.mailer->ToEmail("a@example.org*b@example.org*c@example.org");
    session.mailer->ToName("Ann**Cy");
    RecordingSink::Finish outcome = session.SendTo(server.Port());
    server.Stop();
    ASSERT_TRUE(outcome.success) << outcome.error;
    std::vector<std::string> commands = server.Commands();
    // EHLO, MAIL, three RCPT, DATA and QUIT; the count is asserted before the indexes below are
    // used.
    ASSERT_EQ(commands.size(), 7u);
    EXPECT_EQ(commands[1], "MAIL FROM: <me@example.org>");
    EXPECT_EQ(commands[2], "RCPT TO: <a@example.org>");
    EXPECT_EQ(commands[3], "RCPT TO: <b@example.org>");
    EXPECT_EQ(commands[4], "RCPT TO: <c@example.org>");
    EXPECT_EQ(commands[5], "DATA");
    EXPECT_EQ(commands[6], "QUIT");
    // The names compact to Ann, Cy: the second recipient shows its address as its name.
    EXPECT_EQ(session.runtime.AcquireEngine()->LatestSend()->ToHeader(),
              "Ann <a@example.org>,\r\n\tCy <b@example.org>,\r\n\t<c@example.org>");
    ASSERT_EQ(server.Messages().size(), 1u);
    EXPECT_NE(server.Messages()[0].find("To: Ann <a@example.org>,\r\n\tCy <b@example.org>,\r\n\t"
                                        "<c@example.org>\r\n"),
              std::string::npos);
}

TEST(Dialogue, EhloNamesTheHostOrTheLocalAddressNeverTheLogonName) {
    ScriptedSmtpServer server(With({}));
    ReadySend session{kRealSockets};
    session.mailer->UserName("someone@example.com");
    ASSERT_TRUE(session.SendTo(server.Port()).success);
    server.Stop();
    std::string ehlo = server.Commands().at(0);
    EXPECT_EQ(ehlo.find("someone"), std::string::npos);
    std::string host = platform::LinuxLocalIdentity().HostName();
    if (host.find('.') != std::string::npos) {
        EXPECT_EQ(ehlo, "EHLO " + host);
    } else {
        EXPECT_EQ(ehlo, "EHLO [127.0.0.1]");
    }
}

TEST(Dialogue, CredentialsReachTheServerButNeverTheTrafficReport) {
    struct Case {
        std::string ehlo;
        std::string auth_reply;
        std::vector<std::string> answers;
        std::vector<std::string> expected;  // what the server receives after AUTH
    };
    // One case for each method. The expected lines start with the AUTH command, and those after it
    // hold the credentials in base64.
    const Case cases[] = {
        {kAuthLoginPlain,
         "334 VXNlcm5hbWU6\r\n",
         {"334 UGFzc3dvcmQ6\r\n", "235 ok\r\n"},
         {"AUTH LOGIN", "c29tZW9uZUBleGFtcGxlLmNvbQ==", "U2VjcjN0IQ=="}},
        {"250-scripted.test\r\n250 AUTH PLAIN\r\n",
         "334 \r\n",
         {"235 ok\r\n"},
         {"AUTH PLAIN", "c29tZW9uZUBleGFtcGxlLmNvbQBzb21lb25lQGV4YW1wbGUuY29tAFNlY3IzdCE="}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected[0]);
        ScriptedSmtpServer server(
            With({{"EHLO", {c.ehlo}}, {"AUTH", {c.auth_reply}}, {"answer", c.answers}}));
        ReadySend session{kRealSockets};
        session.mailer->Verbose(true);
        session.mailer->UserName("someone@example.com");
        session.mailer->Password("Secr3t!");
        ASSERT_TRUE(session.SendTo(server.Port()).success);
        server.Stop();
        std::vector<std::string> commands = server.Commands();
        // The first command is EHLO, hence the shift by one here and in the loop.
        ASSERT_GE(commands.size(), c.expected.size() + 1);
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(commands[i + 1], c.expected[i]);

        // Each credential line must show up as asterisks instead. LOGIN has two after AUTH and
        // PLAIN has one, so the count is one less than the size of expected.
        int masked = 0;
        for (const std::string& item : session.events->talk) {
            for (const std::string& secret : c.expected) {
                // The AUTH command names only the method, so it may appear in the report.
                if (secret.starts_with("AUTH")) continue;
                EXPECT_EQ(item.find(secret), std::string::npos) << item;
            }
            EXPECT_EQ(item.find("Secr3t!"), std::string::npos) << item;
            if (item == "OUT: ********\r\n\r\n") ++masked;
        }
        EXPECT_EQ(masked, static_cast<int>(c.expected.size()) - 1);
    }
}

TEST(Dialogue, TrafficReportShowsEveryReadAndEveryTransmission) {
    ScriptedSmtpServer server(With({}));
    ReadySend session{kRealSockets};
    session.mailer->Verbose(true);
    ASSERT_TRUE(session.SendTo(server.Port()).success);
    server.Stop();
    const std::vector<std::string>& talk = session.events->talk;
    ASSERT_GE(talk.size(), 4u);
    // Each entry is a direction mark, the text as transferred and one more line end, which is why
    // CR LF appears twice.
    EXPECT_EQ(talk[0], "IN: 220 scripted.test ESMTP\r\n\r\n");
    EXPECT_TRUE(talk[1].starts_with("OUT: EHLO ")) << talk[1];
    EXPECT_TRUE(talk[1].ends_with("\r\n\r\n"));
    EXPECT_EQ(talk[2], "IN: 250 scripted.test\r\n\r\n");
    EXPECT_EQ(talk[3], "OUT: MAIL FROM: <me@example.org>\r\n\r\n");
    EXPECT_EQ(talk.back(), "IN: 221 2.0.0 Bye\r\n\r\n");
    // Everything the server received was reported, piece by piece.
    std::string reported;
    for (const std::string& item : talk) {
        // Removes the 5 characters of the mark and the 2 of the added line end. The entry for QUIT
        // has 13 characters, and 13 - 7 leaves 6: the word and its own CR LF.
        if (item.starts_with("OUT: ")) reported += item.substr(5, item.size() - 7);
    }
    // This send has no login, so nothing is masked and the report can equal the received bytes.
    EXPECT_EQ(reported, server.Received());
}

TEST(Dialogue, NextSendAfterAnOutcomeStartsFresh) {
    ScriptedSmtpServer refusing(With({{"RCPT", {"550 no\r\n"}}}));
    ScriptedSmtpServer accepting(With({}));
    // One session serves all three sends, so state left behind by the refused one would show in
    // the next two.
    ReadySend session{kRealSockets};
    EXPECT_EQ(session.SendTo(refusing.Port()).error, "550");
    EXPECT_TRUE(session.SendTo(accepting.Port()).success);
    EXPECT_TRUE(session.SendTo(accepting.Port()).success) << "a prepared message sends again";
    refusing.Stop();
    accepting.Stop();
    EXPECT_EQ(accepting.Connections(), 2);
    ASSERT_EQ(accepting.Messages().size(), 2u);
    for (const std::string& message : accepting.Messages()) {
        // Subject must follow the single recipient directly, so a recipient carried over from an
        // earlier send would break the match.
        EXPECT_NE(message.find("\r\nTo: You <you@example.org>\r\nSubject: Hi\r\n"),
                  std::string::npos)
            << "the To line is built afresh for each send";
    }
}

}  // namespace
}  // namespace tarvex::testing
