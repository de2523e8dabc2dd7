#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/commands.h"

namespace tarvex::engine {

// The sign-in mechanisms the dialogue speaks. LOGIN, PLAIN and the two token mechanisms are
// its own; the others go through the platform's SASL clients.
enum class Mechanism {
    ScramSha256Plus,
    ScramSha256,
    ScramSha1Plus,
    ScramSha1,
    CramMd5,
    Plain,
    Login,
    Xoauth2,
    OauthBearer,
};

// The name AUTH gives it (RFC 4954), as the server's offer and AuthMethods spell it.
std::string_view MechanismName(Mechanism mechanism);
// Whether it signs in with the access token rather than the password.
bool UsesToken(Mechanism mechanism);
// Whether the platform's SASL client carries it out.
bool ThroughSasl(Mechanism mechanism);
bool Offered(const AuthOffer& offer, Mechanism mechanism);

// AuthMethods: mechanism names, in any letter case, separated by blanks, in the order of
// preference. SCRAM-SHA-256 and SCRAM-SHA-1 stand for their -PLUS forms as well, used where
// the server offers them over TLS. Nothing when a word names no mechanism; empty for an empty
// list.
std::optional<std::vector<Mechanism>> ParseAuthMethods(std::string_view list);

// What the choice is made from: the server's offer, the preference (empty: the component's
// own rule), which secret the send has, whether the TLS session gives a channel binding, and
// which mechanisms the SASL library has clients for.
struct SignInChoiceInput {
    const AuthOffer& offer;
    std::span<const Mechanism> wanted;
    bool token = false;     // an access token is set
    bool password = false;  // a password is set
    bool binding = false;   // the TLS session gives a channel binding
    bool (*supported)(void* context, Mechanism mechanism) = nullptr;
    void* context = nullptr;
};

// How a send signs in once the server offers AUTH.
struct SignInChoice {
    enum class Result {
        Chosen,
        TokenNotOffered,   // a token, and no token mechanism offered (the component's rule)
        PasswordRequired,  // a mechanism in the preference is offered, its secret is not set
        NoneOffered,       // the server offers no mechanism of the preference
    };
    Result result = Result::Chosen;
    Mechanism mechanism = Mechanism::Plain;
};

// Without a preference: a token signs in with XOAUTH2, else OAUTHBEARER; a password with
// LOGIN when offered, else PLAIN when offered, else the strongest mechanism both sides have
// (SCRAM-SHA-256, SCRAM-SHA-1, each -PLUS first, then CRAM-MD5), else PLAIN all the same.
// With one: the first mechanism of the preference that the server offers, the library has
// and whose secret is set.
SignInChoice ChooseSignIn(const SignInChoiceInput& input);

}  // namespace tarvex::engine
