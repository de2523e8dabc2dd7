#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/sign_in.h"
#include "platform/gsasl_sasl.h"
#include "support/ready_send.h"

namespace tarvex::testing {
namespace {

using engine::Mechanism;
using engine::SignInChoice;
using Result = SignInChoice::Result;

bool AllSupported(void*, Mechanism) {
    return true;
}
bool NoneSupported(void*, Mechanism) {
    return false;
}

// What is chosen for an offer (the AUTH line's mechanisms) and a preference (AuthMethods),
// with a password and a channel binding unless the row says otherwise.
struct ChoiceRow {
    const char* offer;
    const char* wanted;
    std::optional<Mechanism> chosen;  // nothing: the row's result
    Result result = Result::Chosen;
    bool token = false;
    bool binding = true;
    bool (*supported)(void*, Mechanism) = AllSupported;
};

TEST(SignInChoice, OfferedSetsByPreference) {
    const ChoiceRow rows[] = {
        // The component's own rule: LOGIN, else PLAIN, as always.
        {"LOGIN PLAIN SCRAM-SHA-256", "", Mechanism::Login},
        {"SCRAM-SHA-256 PLAIN", "", Mechanism::Plain},
        {"CRAM-MD5 LOGIN", "", Mechanism::Login},
        // Neither: the strongest both sides know, -PLUS where the session binds.
        {"CRAM-MD5 SCRAM-SHA-1 SCRAM-SHA-256", "", Mechanism::ScramSha256},
        {"SCRAM-SHA-256 SCRAM-SHA-256-PLUS", "", Mechanism::ScramSha256Plus},
        {"SCRAM-SHA-256 SCRAM-SHA-256-PLUS", "", Mechanism::ScramSha256, Result::Chosen, false,
         false},
        {"SCRAM-SHA-1-PLUS SCRAM-SHA-1 CRAM-MD5", "", Mechanism::ScramSha1Plus},
        {"CRAM-MD5", "", Mechanism::CramMd5},
        {"CRAM-MD5", "", Mechanism::Plain, Result::Chosen, false, true, NoneSupported},
        {"GSSAPI NTLM", "", Mechanism::Plain},  // nothing in common: PLAIN, refused by the server
        // A token: XOAUTH2, else OAUTHBEARER, else nothing.
        {"XOAUTH2 OAUTHBEARER LOGIN", "", Mechanism::Xoauth2, Result::Chosen, true},
        {"OAUTHBEARER PLAIN", "", Mechanism::OauthBearer, Result::Chosen, true},
        {"LOGIN PLAIN", "", std::nullopt, Result::TokenNotOffered, true},
        // A preference: its first mechanism the server offers.
        {"LOGIN PLAIN CRAM-MD5", "cram-md5 plain", Mechanism::CramMd5},
        {"LOGIN PLAIN", "cram-md5 plain", Mechanism::Plain},
        {"LOGIN PLAIN SCRAM-SHA-1 SCRAM-SHA-256", "SCRAM-SHA-256 SCRAM-SHA-1 PLAIN LOGIN CRAM-MD5",
         Mechanism::ScramSha256},
        {"LOGIN CRAM-MD5", "SCRAM-SHA-256 SCRAM-SHA-1 PLAIN LOGIN CRAM-MD5", Mechanism::Login},
        {"SCRAM-SHA-1 SCRAM-SHA-1-PLUS", "SCRAM-SHA-1", Mechanism::ScramSha1Plus},
        {"SCRAM-SHA-1 SCRAM-SHA-1-PLUS", "SCRAM-SHA-1", Mechanism::ScramSha1, Result::Chosen, false,
         false},
        {"SCRAM-SHA-1", "SCRAM-SHA-1-PLUS", std::nullopt, Result::NoneOffered},
        {"LOGIN PLAIN", "SCRAM-SHA-256", std::nullopt, Result::NoneOffered},
        {"SCRAM-SHA-256", "SCRAM-SHA-256", std::nullopt, Result::NoneOffered, false, true,
         NoneSupported},
        // The secret decides between a token's mechanisms and a password's.
        {"PLAIN XOAUTH2", "PLAIN XOAUTH2", Mechanism::Xoauth2, Result::Chosen, true},
        {"PLAIN", "XOAUTH2 PLAIN", std::nullopt, Result::PasswordRequired, true},
        {"OAUTHBEARER", "XOAUTH2 OAUTHBEARER", Mechanism::OauthBearer, Result::Chosen, true},
    };
    for (const ChoiceRow& row : rows) {
        SCOPED_TRACE(std::string(row.offer) + " / " + row.wanted);
        engine::AuthOffer offer =
            engine::ParseOffer(std::string("250-peer.test\r\n250 AUTH ") + row.offer + "\r\n").auth;
        std::optional<std::vector<Mechanism>> wanted = engine::ParseAuthMethods(row.wanted);
        ASSERT_TRUE(wanted);
        engine::SignInChoiceInput input{offer, *wanted};
        input.token = row.token;
        input.password = !row.token;
        input.binding = row.binding;
        input.supported = row.supported;
        SignInChoice choice = engine::ChooseSignIn(input);
        EXPECT_EQ(choice.result, row.result);
        if (row.chosen) {
            EXPECT_EQ(engine::MechanismName(choice.mechanism), engine::MechanismName(*row.chosen));
        }
    }
}

TEST(SignInChoice, AuthMethodsTakesKnownNamesAlone) {
    ReadySend send;
    EXPECT_TRUE(send.Put("AuthMethods", automation::Variant(" scram-sha-256  PLAIN ")));
    automation::Variant value;
    ASSERT_FALSE(GetProperty(*send.mailer, "AuthMethods", value));
    EXPECT_EQ(*value.ToText(), "scram-sha-256  PLAIN");
    for (const char* refused : {"PLAIN DIGEST-MD5", "SCRAM", "PLAIN,LOGIN"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(send.Put("AuthMethods", automation::Variant(refused)));
    }
    EXPECT_TRUE(send.Put("AuthMethods", automation::Variant("")));
}

// Every response of the exchange shows masked, the SCRAM proof and the CRAM-MD5 digest alike;
// the mechanism and the server's challenges show.
TEST(SignInChoice, EveryResponseShowsMaskedInTheTraffic) {
    struct Row {
        const char* offer;
        const char* command;
    };
    for (Row row : {Row{"SCRAM-SHA-256", "AUTH SCRAM-SHA-256"}, Row{"CRAM-MD5", "AUTH CRAM-MD5"}}) {
        SCOPED_TRACE(row.offer);
        PeerScript script;
        script.replies = {std::string("250-peer.test\r\n250 AUTH ") + row.offer + "\r\n",
                          "334 \r\n", "334 c2VydmVyLWZpcnN0\r\n", "334 dj1nb29k\r\n",
                          "535 5.7.8 No\r\n"};
        ReadySend send(script);
        send.fakes.fake_sasl.responses = {"cHJvb2YtMQ==", "cHJvb2YtMg==", "cHJvb2YtMw=="};
        send.Put("Verbose", automation::Variant(true));
        send.Put("Password", automation::Variant("pw-secret"));
        RecordingSink::Finish outcome = send.Send();
        EXPECT_EQ(outcome.error, "535 5.7.8 No\r\n");
        std::string talk;
        for (const std::string& text : send.events->talk) talk += text;
        EXPECT_NE(talk.find(std::string("OUT: ") + row.command + "\r\n"), std::string::npos)
            << talk;
        EXPECT_NE(talk.find("IN: 334 c2VydmVyLWZpcnN0"), std::string::npos) << talk;
        EXPECT_EQ(talk.find("cHJvb2Yt"), std::string::npos) << talk;
        EXPECT_EQ(talk.find("secret"), std::string::npos) << talk;
        // The client's credentials reach its SASL client, and the wire, unmasked.
        ASSERT_EQ(send.fakes.fake_sasl.given.size(), 1u);
        EXPECT_EQ(send.fakes.fake_sasl.given[0].user, "me");
        EXPECT_EQ(send.fakes.fake_sasl.given[0].password, "pw-secret");
        EXPECT_EQ(send.peer.Commands()[3], "cHJvb2YtMg==\r\n");
    }
}

// The -PLUS form gets the TLS session's binding; without TLS there is none to give.
TEST(SignInChoice, TheChannelBindingComesFromTheTlsSession) {
    PeerScript script;
    script.replies = {"250-peer.test\r\n250 STARTTLS\r\n", "220 2.0.0 Go\r\n",
                      "250-peer.test\r\n250 AUTH SCRAM-SHA-1-PLUS SCRAM-SHA-1\r\n",
                      "535 5.7.8 No\r\n"};
    ReadySend send(script);
    send.fakes.fake_tls.binding = {platform::ChannelBinding::Type::TlsUnique, "finished"};
    send.Put("Password", automation::Variant("pw"));
    send.Send();
    ASSERT_EQ(send.fakes.fake_sasl.started, std::vector<std::string>{"SCRAM-SHA-1-PLUS"});
    EXPECT_EQ(send.fakes.fake_sasl.given[0].binding,
              (platform::ChannelBinding{platform::ChannelBinding::Type::TlsUnique, "finished"}));
}

// GNU SASL itself: CRAM-MD5's answer is the user and the HMAC-MD5 of the challenge under the
// password in hex (RFC 2195), worked out apart from the library; and
// SCRAM's first message names the user and binds nothing without TLS.
TEST(GnuSasl, ClientsOfTheLibrary) {
    platform::GsaslService sasl;
    for (const char* mechanism : {"SCRAM-SHA-256", "SCRAM-SHA-1", "CRAM-MD5"}) {
        EXPECT_TRUE(sasl.Supports(mechanism)) << mechanism;
    }
    EXPECT_FALSE(sasl.Supports("NO-SUCH-MECH"));

    auto cram = sasl.Start("CRAM-MD5", {"tim", "tanstaaftanstaaf", {}});
    ASSERT_TRUE(cram);
    // "<1896.697170952@postoffice.reston.mci.com>"
    auto response = (*cram)->Answer("PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5jb20+");
    ASSERT_TRUE(response) << response.error();
    // "tim da8568ed2db4dbfaeec1cc52bd269ccf"
    EXPECT_EQ(*response, "dGltIGRhODU2OGVkMmRiNGRiZmFlZWMxY2M1MmJkMjY5Y2Nm");
    EXPECT_TRUE((*cram)->Complete());

    auto scram = sasl.Start("SCRAM-SHA-256", {"user", "pencil", {}});
    ASSERT_TRUE(scram);
    auto first = (*scram)->Answer("");
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->starts_with("biwsbj11c2VyLHI9")) << *first;  // "n,,n=user,r="
    EXPECT_FALSE((*scram)->Complete());
    // A server message it cannot read ends the exchange with the library's words.
    auto broken = (*scram)->Answer("bm9uc2Vuc2U=");
    EXPECT_FALSE(broken);
}

}  // namespace
}  // namespace tarvex::testing
