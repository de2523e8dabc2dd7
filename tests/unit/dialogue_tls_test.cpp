/*
 * Plays whole sends against a scripted SMTP peer and a fake TLS service, and checks which commands
 * went out, which TLS sessions were opened and with which text the send ended. A test with a send
 * builds its PeerScript first, makes a ReadySend from it, then sets the fake's results and the
 * mailer's properties, and calls Send() last, because the outcome depends on all of these. The
 * offsets hang_up_after and cuts count bytes of the server's output from the greeting on, so they
 * are summed from the same strings that make up the replies. One test calls the decision functions
 * directly, and the last checks property values without a send.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/security.h"
#include "support/ready_send.h"

namespace tarvex::testing {
namespace {

using platform::TlsFailureKind;
using platform::TlsStatus;
using platform::TlsVerification;

const std::string kGreeting = "220 peer.test ESMTP\r\n";
const std::string kReady = "220 2.0.0 Ready to start TLS\r\n";
// Offers sign-in before TLS as well as STARTTLS, so a client that skipped the upgrade would have a
// way to sign in.
const std::string kEhloTls = "250-peer.test\r\n250-STARTTLS\r\n250 AUTH LOGIN PLAIN XOAUTH2\r\n";
const std::string kEhloAuth = "250-peer.test\r\n250 AUTH LOGIN PLAIN XOAUTH2\r\n";
// Without an AUTH line and with no credentials set, a send goes from here straight to MAIL FROM.
const std::string kEhloStartTls = "250-peer.test\r\n250 STARTTLS\r\n";
const std::string kEhloPlain = "250-peer.test\r\n250 AUTH LOGIN\r\n";  // STARTTLS stripped

// The replies answer the client's commands in order, one entry to a command, with STARTTLS and a
// repeated EHLO counting as commands of their own. The greeting is kept apart, since it comes
// before any command, yet its bytes count in the offsets.
PeerScript Script(std::vector<std::string> replies) {
    PeerScript script;
    script.greeting = kGreeting;
    script.replies = std::move(replies);
    return script;
}

// Matches the start of a command, so "AUTH" finds a sign-in with any mechanism while "AUTH LOGIN"
// finds that one alone.
bool Sent(const ScriptedPeer& peer, std::string_view start) {
    const std::vector<std::string>& commands = peer.Commands();
    return std::any_of(commands.begin(), commands.end(),
                       [&](const std::string& command) { return command.starts_with(start); });
}

// Joins the items in the order they were raised, so one search covers the whole traffic, including
// text that runs over from one item to the next.
std::string AllTalk(const RecordingSink& events) {
    std::string all;
    for (const std::string& text : events.talk) all += text;
    return all;
}

// What the server's certificate allows, by the Security setting, how the check went, what
// there is to sign in with and VerifyServer: whether the send got to AUTH and to MAIL FROM,
// or where it ended and with which text.
TEST(TlsDecision, TheCertificateDecidesWhatTheServerIsSent) {
    // The values serve as indexes into kOffers below, so the order here and there must stay the
    // same.
    enum class Credential { None, Password, Token };
    struct Case {
        int security;
        bool verified;
        Credential credential;
        bool verify_server;
        bool auth;  // AUTH sent
        bool mail;  // MAIL FROM sent
        // Compared only in rows where mail is false; the others end with the closed connection and
        // leave it empty.
        const char* error;
    };
    // The reason in parentheses is the one the fake verification is given below; the two must
    // match.
    const char* const kEndsAtOnce =
        "The server's certificate could not be verified (self-signed certificate). Set "
        "VerifyServer to False to accept it, or add its issuer to TrustFile.";
    const char* const kEndsBeforeSignIn =
        "The server's certificate could not be verified (self-signed certificate), so the "
        "sign-in was not sent. Set VerifyServer to False to accept it, or add its issuer to "
        "TrustFile.";
    const Case cases[] = {
        // Verified: everything, in every mode.
        {1, true, Credential::Password, true, true, true, ""},
        {2, true, Credential::Token, true, true, true, ""},
        {3, true, Credential::Password, true, true, true, ""},
        // Mode 1, not verified: on without credentials, to the end before them.
        {1, false, Credential::None, true, false, true, ""},
        {1, false, Credential::Password, true, false, false, kEndsBeforeSignIn},
        {1, false, Credential::Token, true, false, false, kEndsBeforeSignIn},
        // Modes 2 and 3, not verified: nothing after the handshake.
        {2, false, Credential::None, true, false, false, kEndsAtOnce},
        {2, false, Credential::Password, true, false, false, kEndsAtOnce},
        {3, false, Credential::None, true, false, false, kEndsAtOnce},
        {3, false, Credential::Token, true, false, false, kEndsAtOnce},
        // VerifyServer False: nothing checked, everything sent.
        {1, false, Credential::Password, false, true, true, ""},
        {2, false, Credential::Token, false, true, true, ""},
        {3, false, Credential::Password, false, true, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("Security " + std::to_string(c.security) + (c.verified ? " verified" : "") +
                     " credential " + std::to_string(static_cast<int>(c.credential)) +
                     (c.verify_server ? "" : " VerifyServer False"));
        // With Security 3 the session comes before the greeting, so there is no first EHLO and no
        // STARTTLS to answer, and the script starts at the EHLO reply inside TLS.
        bool implicit = c.security == 3;
        std::vector<std::string> replies;
        if (!implicit) replies = {kEhloTls, kReady};
        // Each EHLO reply offers just what the row's credential needs: no AUTH at all without one,
        // PLAIN for the password, XOAUTH2 for the token.
        const char* const kOffers[] = {"250 peer.test\r\n", "250-peer.test\r\n250 AUTH PLAIN\r\n",
                                       "250-peer.test\r\n250 AUTH XOAUTH2\r\n"};
        replies.push_back(kOffers[static_cast<int>(c.credential)]);
        replies.push_back("235 2.7.0 Accepted\r\n");
        // The stream ends after the reply to AUTH when the send may get there, otherwise
        // before it: whatever comes next meets the end.
        PeerScript script = Script(replies);
        std::size_t length = kGreeting.size();
        // With auth true all replies count, otherwise all but the last, the 235. For Security 1
        // there are four replies, so the sum takes in four or three; for Security 3 there are two,
        // so it takes in two or one.
        for (std::size_t i = 0; i + (c.auth ? 0 : 1) < replies.size(); ++i) {
            length += replies[i].size();
        }
        script.hang_up_after = length;
        ReadySend send(script);
        // Rows marked verified leave the fake's own result in place. The unverified result is also
        // set where VerifyServer is False, which shows that the setting overrules it.
        if (!c.verified) {
            send.fakes.fake_tls.verification = TlsVerification{false, "self-signed certificate"};
        }
        ASSERT_TRUE(send.Put("Security", automation::Variant(std::int32_t{c.security})));
        ASSERT_TRUE(send.Put("VerifyServer", automation::Variant(c.verify_server)));
        if (c.credential == Credential::Password) send.Put("Password", automation::Variant("pw"));
        if (c.credential == Credential::Token) send.Put("AccessToken", automation::Variant("tok"));
        RecordingSink::Finish outcome = send.Send();
        EXPECT_EQ(Sent(send.peer, "AUTH"), c.auth);
        EXPECT_EQ(Sent(send.peer, "MAIL FROM"), c.mail);
        // Once MAIL FROM is out the script has nothing left to deliver, so the closed connection
        // is the expected end and shows that nothing stopped the send earlier.
        if (c.mail) {
            EXPECT_EQ(outcome.error, "Connection closed by server.");
        } else {
            EXPECT_EQ(outcome.error, c.error);
        }
        // One session is opened even in rows that end for lack of trust, because that decision
        // comes after the handshake. None may still be alive once the send is over.
        ASSERT_EQ(send.fakes.fake_tls.opened.size(), 1u);
        EXPECT_EQ(send.fakes.fake_tls.opened[0].verify, c.verify_server);
        EXPECT_EQ(send.fakes.fake_tls.live_sessions, 0);
    }
}

TEST(TlsDecision, TheTableAsAFunction) {
    using engine::Trust;
    // The arguments are the Security value, whether the certificate is to be checked, and whether
    // the check succeeded. With checking off, the failed result in the third place no longer
    // matters, even for Security 3.
    EXPECT_EQ(engine::TrustAfterHandshake(1, true, true), Trust::Everything);
    EXPECT_EQ(engine::TrustAfterHandshake(1, true, false), Trust::NoCredentials);
    EXPECT_EQ(engine::TrustAfterHandshake(2, true, false), Trust::Nothing);
    EXPECT_EQ(engine::TrustAfterHandshake(3, true, false), Trust::Nothing);
    EXPECT_EQ(engine::TrustAfterHandshake(3, false, false), Trust::Everything);
    using engine::TlsUse;
    // Port 465 changes the outcome for Security 1 alone: 0 still uses no TLS there and 2 still
    // insists on STARTTLS, while 3 starts with TLS on port 25 too.
    EXPECT_EQ(engine::TlsUseFor(0, 465), TlsUse::Never);
    EXPECT_EQ(engine::TlsUseFor(1, 587), TlsUse::StartTlsWhenOffered);
    EXPECT_EQ(engine::TlsUseFor(1, 465), TlsUse::FromFirstByte);
    EXPECT_EQ(engine::TlsUseFor(2, 465), TlsUse::StartTlsRequired);
    EXPECT_EQ(engine::TlsUseFor(3, 25), TlsUse::FromFirstByte);
}

// A man in the middle who strips STARTTLS from the EHLO reply: Security 1 goes on in plain
// text as with any server without it; Security 2 ends before MAIL FROM or AUTH.
TEST(StartTls, StrippedFromTheEhloReply) {
    for (int security : {1, 2}) {
        SCOPED_TRACE(security);
        PeerScript script = Script({kEhloPlain});
        // The stream ends right after the EHLO reply, so with Security 1 the AUTH command goes out
        // but gets no answer.
        script.hang_up_after = kGreeting.size() + kEhloPlain.size();
        ReadySend send(script);
        send.Put("Security", automation::Variant(std::int32_t{security}));
        send.Put("Password", automation::Variant("pw"));
        RecordingSink::Finish outcome = send.Send();
        EXPECT_FALSE(Sent(send.peer, "STARTTLS"));
        EXPECT_TRUE(send.fakes.fake_tls.opened.empty());
        if (security == 1) {
            EXPECT_TRUE(Sent(send.peer, "AUTH LOGIN"));
        } else {
            // The password is set here too, so a single command also shows that no sign-in was
            // tried.
            EXPECT_EQ(send.peer.Commands().size(), 1u) << "EHLO alone";
            EXPECT_EQ(outcome.error, "The server does not offer STARTTLS.");
        }
    }
}

TEST(StartTls, A454GoesOnInPlainTextOrEndsTheSend) {
    const std::string refusal = "454 4.7.0 TLS not available due to temporary reason\r\n";
    for (int security : {1, 2}) {
        SCOPED_TRACE(security);
        const std::string sender = "250 2.1.0 OK\r\n";
        PeerScript script = Script({kEhloStartTls, refusal, sender});
        // With Security 1 the reply to MAIL FROM is delivered and the command after it meets the
        // end. With Security 2 the stream stops after the refusal, which the send must report word
        // for word, line end included.
        script.hang_up_after = kGreeting.size() + kEhloStartTls.size() + refusal.size() +
                               (security == 1 ? sender.size() : 0);
        ReadySend send(script);
        send.Put("Security", automation::Variant(std::int32_t{security}));
        RecordingSink::Finish outcome = send.Send();
        EXPECT_TRUE(send.fakes.fake_tls.opened.empty());
        EXPECT_EQ(Sent(send.peer, "MAIL FROM"), security == 1);
        if (security == 2) {
            EXPECT_EQ(outcome.error, refusal);
        }
    }
}

// Bytes behind the 220 to STARTTLS, whether they arrive with it or wait in the socket after
// it, end the send before any TLS session is made: they could be a third party's commands.
TEST(StartTls, BytesPipelinedBehindThe220EndTheSend) {
    // The extra bytes look like a reply to the second EHLO, which a client that kept them across
    // the handshake would take for the server's own answer inside TLS.
    const std::string injected = kReady + "250-peer.test\r\n250 AUTH PLAIN\r\n";
    for (bool split : {false, true}) {
        SCOPED_TRACE(split ? "in the socket" : "in the same receive");
        PeerScript script = Script({kEhloTls, injected});
        // The cut falls on the last byte of the 220 reply, so one receive ends exactly there and
        // the extra bytes are still unread when the client acts on the reply. Without the cut they
        // can come in together with it.
        if (split) script.cuts = {kGreeting.size() + kEhloTls.size() + kReady.size()};
        ReadySend send(script);
        RecordingSink::Finish outcome = send.Send();
        EXPECT_EQ(outcome.error,
                  "The server sent data after its 220 reply to STARTTLS, before the TLS "
                  "handshake: a protocol error, and a way to slip commands into the encrypted "
                  "session.");
        EXPECT_TRUE(send.fakes.fake_tls.opened.empty());
        EXPECT_EQ(send.peer.Commands().size(), 2u) << "EHLO and STARTTLS alone";
    }
}

// A handshake that takes several steps: each WantWrite asks for the next write notification.
TEST(StartTls, AHandshakeInStepsThenEhloAgainWithTheSummaryInTheTraffic) {
    const std::string ehlo = "250 peer.test\r\n";
    const std::string sender = "250 2.1.0 OK\r\n";
    PeerScript script = Script({kEhloStartTls, kReady, ehlo, sender});
    script.hang_up_after =
        kGreeting.size() + kEhloStartTls.size() + kReady.size() + ehlo.size() + sender.size();
    ReadySend send(script);
    // Two unfinished steps and then the one that completes make the three handshake calls expected
    // below.
    send.fakes.fake_tls.handshake_steps = {TlsStatus::WantWrite, TlsStatus::WantWrite};
    send.Put("Verbose", automation::Variant(true));
    send.Put("TrustFile", automation::Variant("/etc/authority.pem"));
    send.Send();
    EXPECT_EQ(send.fakes.fake_tls.handshake_calls, 3);
    ASSERT_EQ(send.fakes.fake_tls.opened.size(), 1u);
    EXPECT_EQ(send.fakes.fake_tls.opened[0].server_name, "127.0.0.1");
    EXPECT_EQ(send.fakes.fake_tls.opened[0].trust_file, "/etc/authority.pem");
    EXPECT_TRUE(Sent(send.peer, "MAIL FROM"));
    std::vector<std::string>& talk = send.events->talk;
    auto summary = std::find(talk.begin(), talk.end(),
                             "TLS: TLSv1.3, TLS_AES_256_GCM_SHA384, certificate verified for "
                             "127.0.0.1\r\n");
    ASSERT_NE(summary, talk.end());
    // The item right after the summary must be the second EHLO: what the server offered before TLS
    // is not relied on, and the client asks again inside the session.
    EXPECT_EQ(*(summary + 1), "OUT: EHLO [127.0.0.1]\r\n\r\n");
    EXPECT_EQ(send.fakes.fake_tls.close_notifies, 1);
}

TEST(ImplicitTls, APlainGreetingIsNamedAsSuch) {
    // Both pairs lead to TLS from the first byte, one through the Security value and the other
    // through the port.
    for (auto [security, port] : {std::pair{3, 25}, std::pair{1, 465}}) {
        SCOPED_TRACE(security);
        ReadySend send(Script({}));
        send.fakes.fake_tls.handshake_steps = {TlsStatus::Failed};
        // The second field is the text the server sent, which the error message quotes; the reason
        // in the third stays empty.
        send.fakes.fake_tls.handshake_failure = {
            TlsFailureKind::PlainText, "220 peer.test ESMTP", {}};
        send.Put("Security", automation::Variant(std::int32_t{security}));
        send.Put("Port", automation::Variant(std::int32_t{port}));
        RecordingSink::Finish outcome = send.Send();
        EXPECT_EQ(outcome.error,
                  "The server answered in plain text ('220 peer.test ESMTP'): it does not expect "
                  "TLS from the first byte. Use Security 1 or 2, or port 465 for TLS.");
        // Not even an EHLO may go out, as the failure comes before the client has a session to
        // speak through.
        EXPECT_TRUE(send.peer.Client().empty()) << "nothing sent in plain text";
    }
}

// A server that sends without end over TLS, where decrypted bytes wait inside the session
// and no read notification paces them, is held to the same bound as over plain TCP: the send
// ends as soon as an unfinished reply outgrows it, having taken in little more than that.
TEST(ImplicitTls, AFloodIsCutOffAtTheReplyBound) {
    struct Case {
        const char* name;
        // Delivered once ahead of the flood. The third case puts the greeting here, so the client
        // gets as far as waiting for the EHLO reply before the flood begins.
        std::string start;
        std::string flood;
    };
    // The dash after the code marks a line with more to follow, so these replies never finish.
    // Such a line is 24 bytes long, and about 2731 of them pass the bound of 65536. The "x" case
    // has no line end at all, so the bound has to hold within a single line too.
    const Case cases[] = {
        {"greeting continued without end", "", "220-peer.test flooding\r\n"},
        {"a line without an end", "", "x"},
        {"EHLO reply continued without end", kGreeting, "250-peer.test flooding\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadySend send(Script({}));
        send.fakes.fake_tls.flood_start = c.start;
        send.fakes.fake_tls.flood = c.flood;
        send.Put("Security", automation::Variant(std::int32_t{3}));
        RecordingSink::Finish outcome = send.Send();
        EXPECT_EQ(outcome.error, "Reply from server longer than 65536 bytes without an end.");
        // The limit is four times the reply bound, which leaves room for what is read in one go
        // but fails if reading runs on unchecked.
        EXPECT_LT(send.fakes.fake_tls.flooded, 256u * 1024) << "taken in before the end";
    }
}

TEST(ImplicitTls, ATrustFileThatCannotBeReadEndsTheSend) {
    ReadySend send(Script({}));
    // The session cannot be opened at all, so no handshake takes place. The path and the reason in
    // the message come from this failure, as the test sets no TrustFile.
    send.fakes.fake_tls.open_failure = platform::TlsFailure{
        TlsFailureKind::TrustFileUnreadable, "/nowhere.pem", "No such file or directory"};
    send.Put("Security", automation::Variant(std::int32_t{3}));
    RecordingSink::Finish outcome = send.Send();
    EXPECT_EQ(outcome.error,
              "The trust file /nowhere.pem cannot be read (No such file or directory).");
}

// The token never shows in the traffic, nor does the password: the AUTH command shows its
// mechanism and a mask.
TEST(DialogueTokenSignIn, TheTokenNeverShowsInTheTraffic) {
    const std::string challenge =
        "334 eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiQmVhcmVyIiwic2NvcGUiOiJodHRwczovL21haWwuZXhhbXBs"
        "ZS5vcmcvIn0=\r\n";
    // The replies answer EHLO, STARTTLS, the second EHLO, AUTH and the empty line, in that order.
    // The 334 carries the error details in base64, and the refusal follows only once the client
    // has answered it.
    ReadySend send(Script({kEhloTls, kReady, kEhloAuth, challenge, "535 5.7.8 Refused\r\n"}));
    send.Put("Verbose", automation::Variant(true));
    // Both secrets are set and the token is the one used, although LOGIN and PLAIN are offered
    // too. Both contain the word "secret", so one search of the traffic covers them.
    send.Put("Password", automation::Variant("pw-secret"));
    send.Put("AccessToken", automation::Variant("ya29.secret-token"));
    RecordingSink::Finish outcome = send.Send();
    // The final reply comes first, followed by the decoded text of the challenge.
    EXPECT_EQ(outcome.error,
              "535 5.7.8 Refused\r\n"
              R"({"status":"401","schemes":"Bearer","scope":"https://mail.example.org/"})");
    std::string talk = AllTalk(*send.events);
    EXPECT_NE(talk.find("OUT: AUTH XOAUTH2 ********\r\n"), std::string::npos) << talk;
    EXPECT_EQ(talk.find("secret"), std::string::npos) << talk;
    // Base64 would hide the word searched for above, so the encoded form needs a search of its
    // own.
    EXPECT_EQ(talk.find("dXNlcj1t"), std::string::npos) << talk;  // the initial response
    EXPECT_EQ(send.peer.Commands().back(), "\r\n") << "the challenge answered with an empty line";
}

// Security takes 0 to 3; the token, like the password, cannot be read back.
TEST(TlsMembers, ValuesAndReadBack) {
    ReadySend send;
    // Returns the error, if there was one, so EXPECT_FALSE on it means the read succeeded. Put is
    // the other way round and returns true on success.
    auto get = [&](std::string_view name, automation::Variant& value) {
        return GetProperty(*send.mailer, name, value);
    };
    automation::Variant value;
    EXPECT_FALSE(get("Security", value));
    EXPECT_EQ(*value.Get<std::int32_t>(), 1);
    EXPECT_FALSE(get("VerifyServer", value));
    EXPECT_EQ(*value.Get<bool>(), true);
    // The nearest values on either side of the allowed range.
    for (int refused : {-1, 4}) {
        std::vector<automation::Variant> args{automation::Variant(std::int32_t{refused})};
        automation::Variant result;
        // Invoked directly because Put tells only whether the value was taken, and the number and
        // text of the error matter here.
        std::optional<automation::AutomationError> error = send.mailer->Invoke(
            *send.mailer->IdOfName("Security"), automation::MemberKind::PropertyPut, args, result);
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, (automation::AutomationError{380, "Invalid property value"}));
    }
    EXPECT_TRUE(send.Put("Security", automation::Variant(std::int32_t{3})));
    EXPECT_TRUE(send.Put("TrustFile", automation::Variant(" /etc/ca.pem ")));
    EXPECT_FALSE(get("Security", value));
    EXPECT_EQ(*value.Get<std::int32_t>(), 3);
    EXPECT_FALSE(get("TrustFile", value));
    // The blanks around the path are dropped when it is stored.
    EXPECT_EQ(*value.Get<std::string>(), "/etc/ca.pem");
    // No token has been set in this test, so the read is refused whether or not there is one, and
    // the error gives nothing away about it.
    std::optional<automation::AutomationError> token = get("AccessToken", value);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->number, 438);
}

}  // namespace
}  // namespace tarvex::testing
