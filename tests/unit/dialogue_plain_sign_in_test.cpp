/*
 * Checks when a password or token is held back because the connection is not encrypted. The first
 * test runs whole sends against a scripted server and judges them by the commands that arrived and
 * by the error text. The second calls the two decisions beneath directly: whether an address is
 * loopback, and whether the sign-in is withheld.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "automation/sign_in_policy.h"
#include "engine/security.h"
#include "support/ready_send.h"

namespace tarvex::testing {
namespace {

const std::string kEhloAuth = "250-peer.test\r\n250 AUTH LOGIN PLAIN XOAUTH2\r\n";
const std::string kEhloTls = "250-peer.test\r\n250-STARTTLS\r\n250 AUTH LOGIN PLAIN XOAUTH2\r\n";
// Has to equal the engine's error to the letter, since the test recognises a withheld sign-in by
// comparing the two.
const std::string kWithheld =
    "The connection to the server is not encrypted, so the password or token was not sent.";

bool Sent(const ScriptedPeer& peer, std::string_view start) {
    const std::vector<std::string>& commands = peer.Commands();
    return std::any_of(commands.begin(), commands.end(),
                       [&](const std::string& command) { return command.starts_with(start); });
}

// Fills the address from its end: {1} becomes ::1, and six bytes starting with 0xFF, 0xFF become
// an IPv4 address mapped into IPv6. The bytes in front keep their default, and tail must not be
// longer than the address.
platform::IpAddress V6(std::initializer_list<std::uint8_t> tail) {
    platform::IpAddress address;
    address.family = platform::IpAddress::Family::V6;
    std::copy(tail.begin(), tail.end(), address.bytes.end() - tail.size());
    return address;
}

// With the rule on (the command line's), a password or token goes over a connection without
// TLS only to a loopback address; encrypted, or without the rule (a script's Mailer), as ever.
TEST(PlainSignIn, CredentialsGoInTheClearOnlyToThisMachineWhenTlsIsAskedFor) {
    enum class Credential { Password, Token, Bypassed };
    struct Case {
        const char* name;
        bool rule;
        std::string server;  // a name resolves to ::1
        // As the cases use it, 0 stays plain even if STARTTLS is offered, 1 encrypts only if it is
        // offered, and 3 starts with TLS.
        int security;
        std::string ehlo;
        Credential credential;
        bool auth;  // AUTH sent; otherwise MAIL FROM, unless withheld
        bool withheld;
    };
    const Case cases[] = {
        {"password, plain, far", true, "192.0.2.7", 1, kEhloAuth, Credential::Password, false,
         true},
        {"token, plain, far", true, "192.0.2.7", 1, kEhloAuth, Credential::Token, false, true},
        {"Security 0, far", true, "192.0.2.7", 0, kEhloTls, Credential::Password, false, true},
        {"without the rule", false, "192.0.2.7", 1, kEhloAuth, Credential::Password, true, false},
        {"127.0.0.1", true, "127.0.0.1", 1, kEhloAuth, Credential::Password, true, false},
        {"127.1.2.3", true, "127.1.2.3", 1, kEhloAuth, Credential::Token, true, false},
        {"::1", true, "localhost", 1, kEhloAuth, Credential::Password, true, false},
        {"after STARTTLS", true, "192.0.2.7", 1, kEhloTls, Credential::Password, true, false},
        {"TLS from the first byte", true, "192.0.2.7", 3, kEhloAuth, Credential::Token, true,
         false},
        {"sign-in bypassed", true, "192.0.2.7", 1, kEhloAuth, Credential::Bypassed, false, false},
        {"AUTH not offered", true, "192.0.2.7", 1, "250 peer.test\r\n", Credential::Password, false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerScript script;
        if (c.security != 3) script.replies.push_back(c.ehlo);
        bool starttls = c.security == 1 && c.ehlo == kEhloTls;
        // After STARTTLS the client says EHLO again, so a second EHLO reply has to follow the 220.
        if (starttls) script.replies.insert(script.replies.end(), {"220 Go ahead\r\n", kEhloAuth});
        if (c.security == 3) script.replies.push_back(c.ehlo);
        // Answers whatever follows EHLO: AUTH, or MAIL FROM where no AUTH is sent. The 421 then
        // cuts the send short, so the outcome is compared only with kWithheld.
        script.replies.push_back("235 2.7.0 Accepted\r\n");
        script.replies.push_back("421 enough\r\n");
        ReadySend send(script);
        // Meant for "localhost" alone. If the numeric far address took this result too, it would
        // count as loopback and nothing would be withheld.
        send.fakes.fake_sockets.lookup_result = {V6({1})};
        if (c.rule) automation::RequireTlsForSignIn(send.runtime);
        ASSERT_TRUE(send.Put("Server", automation::Variant(c.server)));
        ASSERT_TRUE(send.Put("Security", automation::Variant(std::int32_t{c.security})));
        // The bypassed case sets a password as well, so that only BypassPassword can be the reason
        // for the missing AUTH.
        if (c.credential == Credential::Password || c.credential == Credential::Bypassed) {
            send.Put("Password", automation::Variant("pw"));
        }
        if (c.credential == Credential::Bypassed) {
            send.Put("BypassPassword", automation::Variant(true));
        }
        if (c.credential == Credential::Token) send.Put("AccessToken", automation::Variant("tok"));
        RecordingSink::Finish outcome = send.Send();
        EXPECT_EQ(Sent(send.peer, "AUTH"), c.auth);
        EXPECT_EQ(Sent(send.peer, "MAIL FROM"), !c.withheld);
        EXPECT_EQ(outcome.error == kWithheld, c.withheld) << outcome.error;
        // This is "pw" in Base64. It must be absent even where AUTH is sent, because the script
        // accepts with 235 at once and does not prompt for the password.
        EXPECT_EQ(send.peer.Client().find("cHc="), std::string::npos) << "no password";
    }
}

TEST(PlainSignIn, LoopbackIsThisMachineAlone) {
    // Leaves the family at its default, which has to be IPv4 for the checks below.
    auto v4 = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
        platform::IpAddress address;
        address.bytes = {a, b, c, d};
        return address;
    };
    EXPECT_TRUE(engine::IsLoopback(v4(127, 0, 0, 1)));
    // The first byte alone decides for IPv4: 127 in second place, as in the last of these four,
    // does not count.
    EXPECT_TRUE(engine::IsLoopback(v4(127, 255, 0, 9)));
    EXPECT_FALSE(engine::IsLoopback(v4(128, 0, 0, 1)));
    EXPECT_FALSE(engine::IsLoopback(v4(10, 127, 0, 1)));
    EXPECT_TRUE(engine::IsLoopback(V6({1})));
    EXPECT_TRUE(engine::IsLoopback(V6({0xFF, 0xFF, 127, 0, 0, 1})));
    EXPECT_FALSE(engine::IsLoopback(V6({0xFF, 0xFF, 192, 0, 2, 7})));
    EXPECT_FALSE(engine::IsLoopback(V6({2})));
    // Ending in 1 is not enough, since the bytes before it must be zero.
    EXPECT_FALSE(engine::IsLoopback(V6({0x20, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})));
    // The arguments are the rule, encryption and loopback, in that order; only the rule without
    // either of the other two withholds the sign-in.
    EXPECT_TRUE(engine::SignInWithheld(true, false, false));
    EXPECT_FALSE(engine::SignInWithheld(true, false, true)) << "nobody else sees loopback";
    EXPECT_FALSE(engine::SignInWithheld(true, true, false)) << "TLS covers it";
    EXPECT_FALSE(engine::SignInWithheld(false, false, false)) << "the component's own default";
}

}  // namespace
}  // namespace tarvex::testing
