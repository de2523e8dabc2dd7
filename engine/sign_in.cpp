/*
 * Picks how a send signs in from the server's offer, the caller's preference and the secrets at
 * hand, and turns the AuthMethods text into that preference. One table row per mechanism holds its
 * name, its flag in AuthOffer and its traits, so the lookups and the parser read the same facts.
 * An empty preference goes to a fixed rule; otherwise the wanted mechanisms are tried in order,
 * and the first that is usable with its secret set wins. No state is kept between calls.
 */
#include "engine/sign_in.h"

#include "content/text_match.h"

namespace tarvex::engine {
namespace {

// The pointer to member lets Offered read the right flag of any AuthOffer without a switch. A
// mechanism added to the enum needs a row here, or RowOf answers with the first row and gives it
// that row's name and traits.
struct MechanismRow {
    Mechanism mechanism;
    std::string_view name;
    bool AuthOffer::*offered;
    bool token;
    bool sasl;
};

// clang-format off
constexpr MechanismRow kMechanisms[] = {
    {Mechanism::ScramSha256Plus, "SCRAM-SHA-256-PLUS", &AuthOffer::scram_sha_256_plus, false, true},
    {Mechanism::ScramSha256,     "SCRAM-SHA-256",      &AuthOffer::scram_sha_256,      false, true},
    {Mechanism::ScramSha1Plus,   "SCRAM-SHA-1-PLUS",   &AuthOffer::scram_sha_1_plus,   false, true},
    {Mechanism::ScramSha1,       "SCRAM-SHA-1",        &AuthOffer::scram_sha_1,        false, true},
    {Mechanism::CramMd5,         "CRAM-MD5",           &AuthOffer::cram_md5,           false, true},
    {Mechanism::Plain,           "PLAIN",              &AuthOffer::plain,              false, false},
    {Mechanism::Login,           "LOGIN",              &AuthOffer::login,              false, false},
    {Mechanism::Xoauth2,         "XOAUTH2",            &AuthOffer::xoauth2,            true,  false},
    {Mechanism::OauthBearer,     "OAUTHBEARER",        &AuthOffer::oauthbearer,        true,  false},
};
// clang-format on

const MechanismRow& RowOf(Mechanism mechanism) {
    for (const MechanismRow& row : kMechanisms) {
        if (row.mechanism == mechanism) return row;
    }
    return kMechanisms[0];  // not reached: every mechanism has its row
}

// Strongest first: what the component falls back on when the server offers neither LOGIN nor
// PLAIN.
constexpr Mechanism kStrongestFirst[] = {Mechanism::ScramSha256Plus, Mechanism::ScramSha256,
                                         Mechanism::ScramSha1Plus, Mechanism::ScramSha1,
                                         Mechanism::CramMd5};

// A SCRAM mechanism of the preference, in the forms it may take: -PLUS first.
std::vector<Mechanism> Forms(Mechanism wanted) {
    // A -PLUS name wanted outright takes the default branch and stands alone: it does not fall
    // back to the form without a binding.
    switch (wanted) {
        case Mechanism::ScramSha256:
            return {Mechanism::ScramSha256Plus, Mechanism::ScramSha256};
        case Mechanism::ScramSha1:
            return {Mechanism::ScramSha1Plus, Mechanism::ScramSha1};
        default:
            return {wanted};
    }
}

bool IsPlus(Mechanism mechanism) {
    return mechanism == Mechanism::ScramSha256Plus || mechanism == Mechanism::ScramSha1Plus;
}

// Offered, and this side can carry it out: a -PLUS form only with a binding, one of the
// library's only where it has it.
bool Usable(const SignInChoiceInput& input, Mechanism mechanism) {
    if (!Offered(input.offer, mechanism)) return false;
    if (IsPlus(mechanism) && !input.binding) return false;
    // A null supported rules out every SASL mechanism, while the others need only the offer.
    if (ThroughSasl(mechanism)) {
        return input.supported != nullptr && input.supported(input.context, mechanism);
    }
    return true;
}

SignInChoice Chosen(Mechanism mechanism) {
    return {SignInChoice::Result::Chosen, mechanism};
}

// A token decides alone: once it is set, no password mechanism is tried, even if offered. Whether
// a password is set is not looked at here, unlike in the walk through a preference.
SignInChoice ComponentRule(const SignInChoiceInput& input) {
    const AuthOffer& offer = input.offer;
    if (input.token) {
        if (offer.xoauth2) return Chosen(Mechanism::Xoauth2);
        if (offer.oauthbearer) return Chosen(Mechanism::OauthBearer);
        return {SignInChoice::Result::TokenNotOffered, Mechanism::Xoauth2};
    }
    if (offer.login) return Chosen(Mechanism::Login);
    if (offer.plain) return Chosen(Mechanism::Plain);
    for (Mechanism mechanism : kStrongestFirst) {
        if (Usable(input, mechanism)) return Chosen(mechanism);
    }
    // Nothing in common: PLAIN all the same, and the server's refusal says so.
    return Chosen(Mechanism::Plain);
}

}  // namespace

std::string_view MechanismName(Mechanism mechanism) {
    return RowOf(mechanism).name;
}

bool UsesToken(Mechanism mechanism) {
    return RowOf(mechanism).token;
}

bool ThroughSasl(Mechanism mechanism) {
    return RowOf(mechanism).sasl;
}

bool Offered(const AuthOffer& offer, Mechanism mechanism) {
    return offer.*RowOf(mechanism).offered;
}

// Repeated names stay in the list as given. A list of blanks alone gives an empty vector, not
// nullopt, and ChooseSignIn takes that as no preference.
std::optional<std::vector<Mechanism>> ParseAuthMethods(std::string_view list) {
    std::vector<Mechanism> mechanisms;
    while (!list.empty()) {
        std::size_t start = list.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        list.remove_prefix(start);
        std::size_t end = list.find_first_of(" \t");
        std::string_view word = list.substr(0, end);
        // The last word has no blank after it, so end is npos; remove_prefix must not go past the
        // view's size, hence the whole length instead.
        list.remove_prefix(end == std::string_view::npos ? list.size() : end);
        const MechanismRow* found = nullptr;
        for (const MechanismRow& row : kMechanisms) {
            if (content::EqualsCaseless(word, row.name)) found = &row;
        }
        if (!found) return std::nullopt;
        mechanisms.push_back(found->mechanism);
    }
    return mechanisms;
}

SignInChoice ChooseSignIn(const SignInChoiceInput& input) {
    if (input.wanted.empty()) return ComponentRule(input);
    bool secret_missing = false;
    for (Mechanism wanted : input.wanted) {
        for (Mechanism mechanism : Forms(wanted)) {
            if (!Usable(input, mechanism)) continue;
            if (UsesToken(mechanism) ? input.token : input.password) return Chosen(mechanism);
            // The search goes on, as a later mechanism may use the secret that is set. With
            // XOAUTH2 then LOGIN wanted, both offered and only a password set, XOAUTH2 sets this
            // flag and LOGIN is still chosen.
            secret_missing = true;
        }
    }
    if (secret_missing) return {SignInChoice::Result::PasswordRequired, Mechanism::Plain};
    return {SignInChoice::Result::NoneOffered, Mechanism::Plain};
}

}  // namespace tarvex::engine
