/*
 * Checks, against a scripted server, how the mail client sends its commands with and without
 * PIPELINING and how it matches the replies to them. WholeSend lists the replies in the order of
 * the commands, Answering puts them into a PeerScript, and ReadySend joins that script to a
 * mailer. Settings have to be made before the send starts; send.Send() then returns the outcome,
 * while the peer keeps the bytes, commands and writes it saw and send.events what was reported.
 * Offsets in a script count the server's bytes from the start of the greeting, so sums of reply
 * lengths begin with the greeting's size.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "automation/runtime.h"
#include "engine/engine.h"
#include "support/ready_send.h"
#include "support/scripted_peer.h"

namespace tarvex::testing {
namespace {

using Recipient = RecordingSink::Recipient;

// Neither EHLO reply offers AUTH, so the dialogue goes straight on to MAIL FROM and WholeSend
// needs no replies for a sign-in.
const std::string kPlainEhlo = "250 peer.test\r\n";
// A hyphen after the code means that more lines follow, a space marks the last one. PIPELINING
// stands on that last line, so the client has to read the whole reply to find it.
const std::string kPipeliningEhlo = "250-peer.test\r\n250-8BITMIME\r\n250 PIPELINING\r\n";
const std::string kSenderOk = "250 2.1.0 Sender ok\r\n";
const std::string kOk = "250 2.1.5 Recipient ok\r\n";
const std::string kGoAhead = "354 go ahead\r\n";
const std::string kQueued = "250 2.0.0 Ok: queued\r\n";
const std::string kBye = "221 2.0.0 Bye\r\n";
const std::string kNoUser = "550 5.1.1 No such user\r\n";

// The replies of a whole send after EHLO's, for the recipients' replies given.
std::vector<std::string> WholeSend(const std::string& ehlo, std::vector<std::string> rcpt) {
    // The order is EHLO, MAIL FROM, one RCPT TO for each entry of rcpt, DATA, the end of the data,
    // QUIT: seven replies for two recipients. If rcpt and the mailer's recipients differ in
    // number, the later replies answer the wrong commands.
    std::vector<std::string> replies{ehlo, kSenderOk};
    replies.insert(replies.end(), rcpt.begin(), rcpt.end());
    replies.insert(replies.end(), {kGoAhead, kQueued, kBye});
    return replies;
}

PeerScript Answering(std::vector<std::string> replies) {
    // The greeting stays PeerScript's default, which the tests that compute offsets rely on when
    // they start from PeerScript{}.greeting.size().
    PeerScript script;
    script.replies = std::move(replies);
    return script;
}

// Verbose is on for the traffic report checked in the second half. It also splits the message into
// several writes, hence a lower bound on their number and not an exact one.
TEST(Pipelining, TheTransactionGoesInOneWriteAndTheEndOfDataWithQuitInAnother) {
    ReadySend send(Answering(WholeSend(kPipeliningEhlo, {kOk, kOk})));
    send.mailer->ToEmail("a@example.org*b@example.org");
    ASSERT_TRUE(send.Put("Verbose", automation::Variant(true)));
    RecordingSink::Finish outcome = send.Send();
    ASSERT_TRUE(outcome.success) << outcome.error;

    const std::vector<std::string>& writes = send.peer.Writes();
    ASSERT_GE(writes.size(), 4u);
    EXPECT_EQ(writes[0], "EHLO [127.0.0.1]\r\n");
    // DATA leaves in the same write as the recipients, so it is sent before the client knows
    // whether one of them is accepted.
    EXPECT_EQ(writes[1],
              "MAIL FROM: <me@example.org>\r\nRCPT TO: <a@example.org>\r\n"
              "RCPT TO: <b@example.org>\r\nDATA\r\n");
    EXPECT_TRUE(writes.back().ends_with("\r\n.\r\nQUIT\r\n")) << writes.back();
    EXPECT_EQ(std::count_if(writes.begin(), writes.end(),
                            [](const std::string& w) { return w.find("QUIT") != w.npos; }),
              1);

    // The traffic report follows the bytes: what went out and what came in, in that order.
    std::string out, in;
    std::vector<char> order;
    for (const std::string& item : send.events->talk) {
        ASSERT_TRUE(item.ends_with("\r\n"));
        // An item is a prefix, the bytes and one more CRLF. With "IN: " in front, two bytes of
        // traffic make an item of eight, and substr(4, 2) gives them back; "OUT: " is one longer,
        // hence 5 and 7 below.
        std::string bytes = item.substr(4, item.size() - 6);
        if (item.starts_with("OUT: ")) {
            out += item.substr(5, item.size() - 7);
            order.push_back('C');
        } else {
            ASSERT_TRUE(item.starts_with("IN: ")) << item;
            in += bytes;
            order.push_back('S');
        }
    }
    EXPECT_EQ(out, send.peer.Client());
    EXPECT_EQ(in, send.peer.Server());
    // Greeting, EHLO, its reply, the transaction, its replies, the message, its replies.
    ASSERT_GE(order.size(), 7u);
    // The comparison stops at the replies to the transaction, because the message after them is
    // reported in pieces.
    EXPECT_EQ(std::string(order.begin(), order.begin() + 5), "SCSCS");
}

// A server that offers PIPELINING yet lets each reply out on its own, or all at once: the
// outcome is the same, and each wait names the command whose reply it awaits.
TEST(Pipelining, RepliesTakenOneAtATimeOrAllTogether) {
    std::vector<std::string> replies = WholeSend(kPipeliningEhlo, {kOk, kOk});
    std::vector<std::size_t> boundaries;
    std::size_t at = PeerScript{}.greeting.size();
    // The sum is stored after the addition, so each cut is the end of a reply. The EHLO reply has
    // 45 bytes and the sender's 21, which puts the first two cuts 45 and 66 bytes behind the
    // greeting.
    for (const std::string& reply : replies) boundaries.push_back(at += reply.size());
    for (bool one_at_a_time : {false, true}) {
        SCOPED_TRACE(one_at_a_time);
        PeerScript script = Answering(replies);
        if (one_at_a_time) script.cuts = boundaries;
        ReadySend send(script);
        send.mailer->ToEmail("a@example.org*b@example.org");
        RecordingSink::Finish outcome = send.Send();
        EXPECT_TRUE(outcome.success) << outcome.error;
        EXPECT_EQ(send.peer.Unanswered(), 0);
        EXPECT_EQ(send.events->recipients.size(), 2u);
    }
}

// The message leaves in one write, with QUIT behind it when pipelining; with the traffic
// report on, each piece is offered (and reported) on its own while the socket holds them
// back. The bytes are the same every way.
TEST(Pipelining, TheMessageGoesInOneWriteAndQuitWithItOnlyWhenPipelined) {
    struct Case {
        const std::string& ehlo;
        bool verbose;
        // Compared only when verbose is false; the verbose cases leave it at 0 and are held to a
        // lower bound instead.
        std::size_t writes;  // that the client makes in all
        bool quit_with_message;
    };
    const Case cases[] = {
        {kPipeliningEhlo, false, 3, true},  // EHLO; MAIL to DATA; the message and QUIT
        {kPlainEhlo, false, 6, false},      // EHLO, MAIL, RCPT, DATA, the message, QUIT
        {kPipeliningEhlo, true, 0, true},
        {kPlainEhlo, true, 0, false},
    };
    // Slot 1 belongs to the pipelined cases, slot 0 to the others. The case without Verbose comes
    // first and stores the client's stream; the verbose one is then compared with it, so reporting
    // must not change a byte.
    std::optional<std::string> bytes[2];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ehlo + (c.verbose ? " verbose" : ""));
        ReadySend send(Answering(WholeSend(c.ehlo, {kOk})));
        ASSERT_TRUE(send.Put("Verbose", automation::Variant(c.verbose)));
        RecordingSink::Finish outcome = send.Send();
        ASSERT_TRUE(outcome.success) << outcome.error;

        const std::vector<std::string>& writes = send.peer.Writes();
        const std::vector<std::string>& commands = send.peer.Commands();
        ASSERT_GE(commands.size(), 2u);
        // The peer lists the message as one command, its final dot included, with QUIT after it,
        // however the two were written.
        const std::string& message = commands[commands.size() - 2];
        if (c.verbose) {
            EXPECT_GT(writes.size(), c.quit_with_message ? 3u : 6u) << "a write for each piece";
            // The socket is told to hold the pieces back once and to let go once; a hold without
            // its release would leave a lone true here.
            EXPECT_EQ(send.fakes.fake_sockets.holds, (std::vector<bool>{true, false}));
        } else {
            ASSERT_EQ(writes.size(), c.writes);
            std::string expected = message + (c.quit_with_message ? "QUIT\r\n" : "");
            // Of three pipelined writes the message is in the last, writes[2]; of six plain ones
            // it is writes[4], with QUIT alone behind it.
            EXPECT_EQ(writes[writes.size() - (c.quit_with_message ? 1 : 2)], expected);
            EXPECT_TRUE(send.fakes.fake_sockets.holds.empty()) << "one write needs no holding";
        }
        if (!c.quit_with_message) {
            EXPECT_EQ(writes.back(), "QUIT\r\n");
        }
        std::optional<std::string>& same = bytes[c.quit_with_message ? 1 : 0];
        if (same) {
            EXPECT_EQ(send.peer.Client(), *same);
        } else {
            same = send.peer.Client();
        }
    }
}

// However the server's output is cut into receives, at any one byte or at every byte, the
// pipelined send takes each reply for its command, and ends once.
TEST(Pipelining, RepliesSplitAtAnyByteOrAtEveryByte) {
    // Refusing the second recipient makes a misplaced reply visible: the 550 would land on another
    // command. SkipRejected lets the send go on to success in spite of it.
    const std::vector<std::string> replies = WholeSend(kPipeliningEhlo, {kOk, kNoUser});
    std::size_t total = PeerScript{}.greeting.size();
    for (const std::string& reply : replies) total += reply.size();
    // The cut takes each offset from 0, where nothing is split yet, to the last byte. The value
    // total would split nothing either, so that round is used for receives of one byte.
    for (std::size_t cut = 0; cut <= total; ++cut) {
        SCOPED_TRACE(cut);
        PeerScript script = Answering(replies);
        // The last round splits at every byte.
        if (cut == total) {
            script.read_size = 1;
        } else {
            script.cuts = {cut};
        }
        ReadySend send(script);
        send.mailer->ToEmail("a@example.org*b@example.org");
        ASSERT_TRUE(send.Put("SkipRejected", automation::Variant(true)));
        RecordingSink::Finish outcome = send.Send();
        EXPECT_TRUE(outcome.success) << outcome.error;
        EXPECT_EQ(send.peer.Unanswered(), 0);
        ASSERT_EQ(send.events->recipients.size(), 2u);
        EXPECT_EQ(send.events->recipients[1].code, 550);
    }
}

// Where the server ends the stream decides the outcome: before the reply to the data the
// message is not known to have been taken, after it the send succeeded, QUIT answered or not.
TEST(Pipelining, TheServerClosingAfterEachReply) {
    const std::vector<std::string> replies = WholeSend(kPipeliningEhlo, {kOk});
    std::size_t at = PeerScript{}.greeting.size();
    for (std::size_t n = 0; n < replies.size(); ++n) {
        at += replies[n].size();
        SCOPED_TRACE(n);
        PeerScript script = Answering(replies);
        // Each round adds one reply to the limit, so round n closes the connection right after
        // replies[n] has gone out whole.
        script.hang_up_after = at;
        ReadySend send(script);
        RecordingSink::Finish outcome = send.Send();
        // There are six replies here, and the one to the data is n = 4: 4 + 2 >= 6 holds. For the
        // 354 at n = 3 the sum is 5, and the send must fail.
        bool message_taken = n + 2 >= replies.size();
        EXPECT_EQ(outcome.success, message_taken) << outcome.error;
        if (!message_taken) {
            EXPECT_EQ(outcome.error, "Connection closed by server.");
        }
    }
}

TEST(Pipelining, EachWaitNamesTheCommandWhoseReplyIsAwaited) {
    // The server's replies stop after the first n; the send then waits for the next one.
    const std::vector<std::string> replies = WholeSend(kPipeliningEhlo, {kOk, kOk});
    // Entry n is the command that replies[n] would answer, so it is the one still open when only
    // the first n replies are given. RcptTo stands twice for the two recipients.
    const engine::Wait expected[] = {
        engine::Wait::Ehlo, engine::Wait::MailFrom,  engine::Wait::RcptTo, engine::Wait::RcptTo,
        engine::Wait::Data, engine::Wait::EndOfData, engine::Wait::Quit,
    };
    for (std::size_t n = 0; n < std::size(expected); ++n) {
        SCOPED_TRACE(n);
        PeerScript script =
            Answering(std::vector<std::string>(replies.begin(), replies.begin() + n));
        ReadySend send(script);
        send.mailer->ToEmail("a@example.org*b@example.org");
        // No outcome is expected while the server is silent, so the send is started on the mailer
        // itself and not through send.Send(), which returns one.
        send.mailer->Send();
        Pump(send.fakes.fake_loop, send.peer, [] { return false; });
        const engine::SendSession* latest = send.runtime.AcquireEngine()->LatestSend();
        ASSERT_NE(latest, nullptr);
        std::optional<engine::SendSession::Awaiting> awaited = latest->Awaited();
        ASSERT_TRUE(awaited);
        EXPECT_EQ(awaited->wait, expected[n]);
        // With n = 0 the client has not yet seen the offer of PIPELINING; once it has the EHLO
        // reply, the session counts as pipelined up to QUIT.
        EXPECT_EQ(latest->Pipelined(), n > 0);
        send.mailer->Terminate();
    }
}

// One case of recipients' replies: what the send reports for each, and its outcome.
struct RecipientCase {
    const char* name;
    bool skip_rejected;
    std::vector<std::string> rcpt_replies;  // one per recipient a, b, c
    bool success;
    // Compared as a whole: a refused recipient ends the send with the code alone, even where the
    // reply has two lines.
    std::string error;
    // Below three where a refusal ends the send: the replies after it are not reported, even if a
    // pipelining server gives them.
    std::size_t reported;  // how many OnRecipient come: those whose replies were taken
    // Joined with '*' in the order of the recipients, and filled in also when the send fails.
    std::string rejected;
    // Looked at only when success is true. A skipped recipient is missing from it, and each
    // further one starts a folded line with a tab.
    std::string to_header;  // of the message sent
};

// Two lines but one reply, so it must count for one recipient and be reported whole. It has to
// stay above kRecipientCases, because objects in one source file are initialized in the order of
// their definitions.
const std::string kBusy = "450-4.2.0 Mailbox busy\r\n450 4.2.0 try later\r\n";

const RecipientCase kRecipientCases[] = {
    {"all accepted",
     false,
     {kOk, kOk, kOk},
     true,
     "",
     3,
     "",
     "Ann <a@example.org>,\r\n\tBo <b@example.org>,\r\n\tCy <c@example.org>"},
    {"251 and 252 accept",
     false,
     {"251 2.1.5 User not local; will forward\r\n",
      "252 2.1.5 Cannot verify user, will attempt delivery\r\n", kOk},
     true,
     "",
     3,
     "",
     "Ann <a@example.org>,\r\n\tBo <b@example.org>,\r\n\tCy <c@example.org>"},
    {"second refused ends the send",
     false,
     {kOk, kNoUser, kOk},
     false,
     "550",
     2,
     "b@example.org",
     ""},
    {"second refused is skipped",
     true,
     {kOk, kNoUser, kOk},
     true,
     "",
     3,
     "b@example.org",
     "Ann <a@example.org>,\r\n\tCy <c@example.org>"},
    {"a 4xx is skipped as well",
     true,
     {kBusy, kOk, kOk},
     true,
     "",
     3,
     "a@example.org",
     "Bo <b@example.org>,\r\n\tCy <c@example.org>"},
    {"all refused, the first ends it",
     false,
     {kBusy, kNoUser, kNoUser},
     false,
     "450",
     1,
     "a@example.org",
     ""},
    {"all refused and skipped, the last speaks",
     true,
     {kNoUser, kNoUser, kBusy},
     false,
     "450",
     3,
     "a@example.org*b@example.org*c@example.org",
     ""},
};

TEST(OnRecipient, EachReplyIsReportedForItsRecipientBeforeTheOutcome) {
    const std::string addresses[] = {"a@example.org", "b@example.org", "c@example.org"};
    for (const RecipientCase& c : kRecipientCases) {
        for (bool pipelined : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (pipelined ? ", pipelined" : ""));
            ReadySend send(
                Answering(WholeSend(pipelined ? kPipeliningEhlo : kPlainEhlo, c.rcpt_replies)));
            send.mailer->ToEmail("a@example.org*b@example.org*c@example.org");
            send.mailer->ToName("Ann*Bo*Cy");
            ASSERT_TRUE(send.Put("SkipRejected", automation::Variant(c.skip_rejected)));
            RecordingSink::Finish outcome = send.Send();
            EXPECT_EQ(outcome.success, c.success);
            EXPECT_EQ(outcome.error, c.error);

            std::vector<Recipient> expected;
            for (std::size_t i = 0; i < c.reported; ++i) {
                const std::string& reply = c.rcpt_replies[i];
                expected.push_back({addresses[i], std::stoi(reply.substr(0, 3)), reply});
            }
            EXPECT_EQ(send.events->recipients, expected);
            const std::vector<std::string>& names = send.events->names;
            // Both searches run from the back, so the smaller distance is the later event:
            // OnFinish at the end and OnRecipient just before it give 0 < 1. Without an OnFinish
            // the distance is names.size() and the check fails.
            auto last_recipient = std::find(names.rbegin(), names.rend(), "OnRecipient");
            auto finish = std::find(names.rbegin(), names.rend(), "OnFinish");
            EXPECT_LT(finish - names.rbegin(), last_recipient - names.rbegin())
                << "every OnRecipient before OnFinish";

            automation::Variant rejected;
            std::vector<automation::Variant> none;
            ASSERT_FALSE(send.mailer->Invoke(*send.mailer->IdOfName("Rejected"),
                                             automation::MemberKind::PropertyGet, none, rejected));
            EXPECT_EQ(*rejected.Get<std::string>(), c.rejected);

            std::string client = send.peer.Client();
            // DATA alone proves nothing, since a pipelined client sends it along with the
            // recipients. Even an empty message would match, as the CRLF after DATA and a lone dot
            // line form these bytes.
            bool sent = client.find("\r\n.\r\n") != std::string::npos;
            EXPECT_EQ(sent, c.success);
            if (c.success) {
                // Subject directly behind the list pins its end, so a skipped recipient cannot go
                // unnoticed after the last accepted one.
                EXPECT_NE(client.find("\r\nTo: " + c.to_header + "\r\nSubject: "),
                          std::string::npos);
            }
        }
    }
}

TEST(OnRecipient, AddedSettingsReadBackAndRefuseWhatIsNoBoolean) {
    ReadySend send;
    auto get = [&](const char* name) {
        automation::Variant result;
        EXPECT_FALSE(GetProperty(*send.mailer, name, result));
        return result;
    };
    EXPECT_EQ(*get("Pipelining").Get<bool>(), true);
    EXPECT_EQ(*get("SkipRejected").Get<bool>(), false);
    EXPECT_EQ(*get("Rejected").Get<std::string>(), "");
    for (const char* name : {"Pipelining", "SkipRejected"}) {
        SCOPED_TRACE(name);
        std::optional<automation::AutomationError> error =
            PutProperty(*send.mailer, name, automation::Variant(std::string("maybe")));
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, (automation::AutomationError{380, "Invalid property value"}));
    }
    // The text False is converted to a boolean, unlike maybe above. Both settings are moved away
    // from their defaults, so the checks below cannot pass on an unchanged value.
    ASSERT_TRUE(send.Put("Pipelining", automation::Variant(std::string("False"))));
    ASSERT_TRUE(send.Put("SkipRejected", automation::Variant(true)));
    EXPECT_EQ(*get("Pipelining").Get<bool>(), false);
    EXPECT_EQ(*get("SkipRejected").Get<bool>(), true);
}

}  // namespace
}  // namespace tarvex::testing
