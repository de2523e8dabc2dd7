#include "engine/dialogue.h"

#include <algorithm>

#include "content/base64.h"
#include "content/codepage.h"
#include "content/text_match.h"
#include "content/token_sign_in.h"

namespace tarvex::engine {
namespace {

// clang-format off
constexpr StepRow kSteps[] = {
    {Step::Connecting,    "connecting",        Wait::Connect,   Stage::Greeting},
    {Step::Greeting,      "greeting",          Wait::Greeting,  Stage::Greeting},
    {Step::Handshake,     "TLS handshake",     Wait::Handshake, Stage::Hello},
    {Step::Ehlo,          "EHLO",              Wait::Ehlo,      Stage::Hello},
    {Step::StartTls,      "STARTTLS",          Wait::StartTls,  Stage::Hello},
    {Step::AuthLogin,     "AUTH LOGIN",        Wait::Auth,      Stage::Logon},
    {Step::AuthPlain,     "AUTH PLAIN",        Wait::Auth,      Stage::Logon},
    {Step::AuthToken,     "AUTH with a token", Wait::Auth,      Stage::Logon},
    {Step::AuthSasl,      "AUTH",              Wait::Auth,      Stage::Logon},
    {Step::AuthCancel,    "AUTH cancelled",    Wait::Auth,      Stage::Logon},
    {Step::Sender,        "sender",            Wait::MailFrom,  Stage::Sender},
    {Step::Recipients,    "recipients",        Wait::RcptTo,    Stage::Recipient},
    {Step::LastRecipient, "last recipient",    Wait::RcptTo,    Stage::Recipient},
    {Step::Data,          "DATA",              Wait::Data,      Stage::Data},
    {Step::Message,       "message",           Wait::EndOfData, Stage::Message},
    {Step::Chunk,         "BDAT chunk",        Wait::Chunk,     Stage::Message},
    {Step::LastChunk,     "last BDAT chunk",   Wait::Chunk,     Stage::Message},
    {Step::Quit,          "QUIT",              Wait::Quit,      Stage::Quit},
    {Step::Reset,         "RSET",              Wait::Reset,     Stage::Sender},
    {Step::Owed,          "replies owed",      Wait::RcptTo,    Stage::Recipient},
};
// clang-format on

// Which replies a row of the dialogue table takes.
enum class Match {
    Code,      // exactly the row's code
    Accepted,  // the reply check from MAIL FROM to DATA: 250, 251, 252 or 354
    Positive,  // any 2xx
    Skipped,   // a refusal (4xx or 5xx) of a recipient that SkipRejected leaves out
    Any,
};

bool Matches(Match match, int row_code, int code, bool skip_rejected) {
    switch (match) {
        case Match::Code:
            return code == row_code;
        case Match::Accepted:
            return code == 250 || code == 251 || code == 252 || code == 354;
        case Match::Positive:
            return code >= 200 && code <= 299;
        case Match::Skipped:
            return skip_rejected && code >= 400 && code <= 599;
        case Match::Any:
            return true;
    }
    return false;
}

// The actions in the order given, each moved in.
template <typename... Items>
Actions Do(Items&&... items) {
    Actions actions;
    actions.reserve(sizeof...(items));
    (actions.emplace_back(std::forward<Items>(items)), ...);
    return actions;
}

Actions Ended(SendOutcome outcome) {
    return Do(act::Finish{std::move(outcome)});
}

Actions Joined(Actions first, Actions then) {
    first.insert(first.end(), std::make_move_iterator(then.begin()),
                 std::make_move_iterator(then.end()));
    return first;
}

}  // namespace

const StepRow& RowOf(Step step) {
    for (const StepRow& row : kSteps) {
        if (row.step == step) return row;
    }
    return kSteps[0];  // not reached: every step has its row
}

struct Dialogue::Transition {
    Step step;
    Match match;
    int code;
    Actions (Dialogue::*action)(const Reply&);
};

// The whole dialogue: in each step, the first row whose match takes the reply acts on it. With
// pipelining the rows are the same; only the commands have gone out earlier.
// clang-format off
const Dialogue::Transition Dialogue::kTable[] = {
    {Step::Greeting,      Match::Code,     220, &Dialogue::SendEhlo},
    {Step::Greeting,      Match::Any,      0,   &Dialogue::FailWithCode},
    {Step::Ehlo,          Match::Code,     250, &Dialogue::NegotiateTls},
    {Step::Ehlo,          Match::Any,      0,   &Dialogue::FailWithReply},
    {Step::StartTls,      Match::Code,     220, &Dialogue::BeginTls},
    {Step::StartTls,      Match::Any,      0,   &Dialogue::GoOnWithoutTls},
    {Step::AuthToken,     Match::Code,     235, &Dialogue::SendMailFrom},
    {Step::AuthToken,     Match::Code,     334, &Dialogue::AnswerTokenRefusal},
    {Step::AuthToken,     Match::Any,      0,   &Dialogue::FailTokenSignIn},
    {Step::AuthLogin,     Match::Code,     235, &Dialogue::SendMailFrom},
    {Step::AuthLogin,     Match::Code,     334, &Dialogue::AnswerLoginChallenge},
    {Step::AuthLogin,     Match::Any,      0,   &Dialogue::FailWithReply},
    {Step::AuthPlain,     Match::Code,     235, &Dialogue::SendMailFrom},
    {Step::AuthPlain,     Match::Code,     334, &Dialogue::SendPlainToken},
    {Step::AuthPlain,     Match::Any,      0,   &Dialogue::FailWithReply},
    {Step::AuthSasl,      Match::Code,     235, &Dialogue::CompleteSasl},
    {Step::AuthSasl,      Match::Code,     334, &Dialogue::AnswerSaslChallenge},
    {Step::AuthSasl,      Match::Any,      0,   &Dialogue::FailWithReply},
    {Step::AuthCancel,    Match::Any,      0,   &Dialogue::FailSasl},
    {Step::Sender,        Match::Accepted, 0,   &Dialogue::AnnounceRecipient},
    {Step::Sender,        Match::Any,      0,   &Dialogue::FailWithCode},
    {Step::Recipients,    Match::Accepted, 0,   &Dialogue::AcceptRecipient},
    {Step::Recipients,    Match::Skipped,  0,   &Dialogue::SkipRecipient},
    {Step::Recipients,    Match::Any,      0,   &Dialogue::RefuseRecipient},
    {Step::LastRecipient, Match::Accepted, 0,   &Dialogue::AcceptLastRecipient},
    {Step::LastRecipient, Match::Skipped,  0,   &Dialogue::SkipLastRecipient},
    {Step::LastRecipient, Match::Any,      0,   &Dialogue::RefuseRecipient},
    {Step::Data,          Match::Accepted, 0,   &Dialogue::TransmitMessage},
    {Step::Data,          Match::Any,      0,   &Dialogue::FailWithCode},
    {Step::Message,       Match::Positive, 0,   &Dialogue::SendQuit},
    {Step::Message,       Match::Any,      0,   &Dialogue::FailWithReply},
    {Step::Chunk,         Match::Positive, 0,   &Dialogue::SendNextChunk},
    {Step::Chunk,         Match::Any,      0,   &Dialogue::FailWithReply},
    {Step::LastChunk,     Match::Positive, 0,   &Dialogue::SendQuit},
    {Step::LastChunk,     Match::Any,      0,   &Dialogue::FailWithReply},
    {Step::Quit,          Match::Any,      0,   &Dialogue::Succeed},
    {Step::Reset,         Match::Code,     250, &Dialogue::AfterReset},
    {Step::Reset,         Match::Any,      0,   &Dialogue::FailWithReply},
    {Step::Owed,          Match::Any,      0,   &Dialogue::TakeOwed},
};
// clang-format on

Dialogue::Dialogue(const Settings& settings, WireBodies& bodies, platform::IdnaConverter& idna,
                   platform::SaslService& sasl)
    : m_settings(settings),
      m_bodies(bodies),
      m_idna(idna),
      m_sasl(sasl),
      m_tls_use(TlsUseFor(settings.security, settings.port)),
      m_recipients(EveryRecipient(settings)),
      m_learnt(settings.prepared->charset) {}

void Dialogue::SetStep(Step next) {
    m_step = next;
    // Every reply handled begins a new wait, also when the step stays the same.
    ++m_serial;
}

Actions Dialogue::Connected(std::string ehlo_domain, bool peer_is_loopback) {
    m_learnt.ehlo_domain = std::move(ehlo_domain);
    m_learnt.peer_is_loopback = peer_is_loopback;
    if (m_tls_use != TlsUse::FromFirstByte) return Do(act::Enter{Step::Greeting});
    // TLS from the first byte: the greeting comes through it.
    m_learnt.after_handshake = Step::Greeting;
    return Do(act::Enter{Step::Handshake}, act::StartTls{});
}

Actions Dialogue::Resume(const ConnectionFacts& facts) {
    m_learnt.offer = facts.offer;
    m_learnt.encrypted = facts.encrypted;
    m_learnt.trust = facts.trust;
    m_learnt.verification = facts.verification;
    m_learnt.peer_is_loopback = facts.peer_is_loopback;
    UseOffer();
    if (facts.needs_reset) return Do(act::Send{Command::Reset()}, act::Enter{Step::Reset});
    return SendMailFrom({});
}

Actions Dialogue::ResumeBehind(const ConnectionFacts& facts) {
    Actions transaction = Resume(ConnectionFacts{facts.offer, facts.encrypted, facts.trust,
                                                 facts.verification, facts.peer_is_loopback});
    // Refused before anything went: nothing to put on the connection.
    if (transaction.empty() || !std::holds_alternative<act::Enter>(transaction.back()) ||
        !m_learnt.pipelined) {
        return transaction;
    }
    m_learnt.reset_ahead = true;
    Actions actions = Do(act::Queue{Command::Reset()});
    transaction.back() = act::Enter{Step::Reset};
    return Joined(std::move(actions), std::move(transaction));
}

bool Dialogue::SendsNoMore() const {
    if (!m_learnt.in_transaction || !m_learnt.pipelined || m_settings.keep_open == 0) return false;
    return m_learnt.chunks_with_envelope || m_step == Step::Message || m_step == Step::LastChunk ||
           m_step == Step::Owed;
}

std::optional<SendOutcome> Dialogue::EndOwed() {
    if (m_step != Step::Owed) return std::nullopt;
    SetStep(m_learnt.refused_in);
    return std::move(m_learnt.refusal);
}

Actions Dialogue::AfterReset(const Reply& reply) {
    if (!m_learnt.reset_ahead) return SendMailFrom(reply);
    m_learnt.reset_ahead = false;
    return Do(act::Enter{Step::Sender});
}

void Dialogue::Restart() {
    m_learnt = Learnt(m_settings.prepared->charset);
    SetStep(Step::Greeting);
}

ConnectionFacts Dialogue::Facts() const {
    return {m_learnt.offer,        m_learnt.encrypted,        m_learnt.trust,
            m_learnt.verification, m_learnt.peer_is_loopback, m_learnt.in_transaction};
}

SignIn SignInFor(const Settings& settings, const ServerOffer& offer) {
    // The same order of decisions as the dialogue's before MAIL FROM; without a user, a send
    // signs in as the sender's local part.
    std::string user = settings.user.empty() ? settings.sender.substr(0, settings.sender.find('@'))
                                             : settings.user;
    if (settings.bypass_password) return {};
    if (!settings.access_token.empty()) {
        if (!offer.auth.xoauth2 && !offer.auth.oauthbearer) return {SignIn::Way::Fails, {}, {}};
        return {SignIn::Way::Token, std::move(user), settings.access_token};
    }
    if (!offer.auth.offered) return {};
    if (settings.password.empty()) return {SignIn::Way::Fails, {}, {}};
    return {SignIn::Way::Password, std::move(user), settings.password};
}

Actions Dialogue::Answer(const Reply& reply, const ConnectionState& connection) {
    for (const Transition& row : kTable) {
        if (row.step != m_step ||
            !Matches(row.match, row.code, reply.code, m_settings.skip_rejected)) {
            continue;
        }
        m_connection = &connection;
        Actions actions = (this->*row.action)(reply);
        m_connection = nullptr;
        return actions;
    }
    return {};
}

Actions Dialogue::TlsReady(const platform::TlsVerification& verification,
                           platform::ChannelBinding binding) {
    m_learnt.encrypted = true;
    m_learnt.binding = std::move(binding);
    m_learnt.trust =
        TrustAfterHandshake(m_settings.security, m_settings.verify_server, verification.verified);
    if (m_learnt.trust == Trust::Nothing) {
        return Ended(SendOutcome::UnverifiedServer(false, verification, m_settings.server));
    }
    m_learnt.verification = verification;
    if (m_learnt.after_handshake == Step::Greeting) return Do(act::Enter{Step::Greeting});
    // Nothing the server said in plain text counts any more: it is asked again (RFC 3207 4.2).
    m_learnt.plain_offer = {};
    return Do(act::Send{Command::Ehlo(m_learnt.ehlo_domain)}, act::Enter{Step::Ehlo});
}

SendOutcome Dialogue::TlsFailed(SendOutcome failure) const {
    // After STARTTLS, text where the server's handshake should be came behind its 220.
    if (m_learnt.after_handshake == Step::Ehlo && failure.kind == Kind::TlsFailed &&
        failure.tls.kind == platform::TlsFailureKind::PlainText) {
        return SendOutcome::Of(Kind::DataAfterStartTls);
    }
    return failure;
}

Actions Dialogue::SendEhlo(const Reply&) {
    return Do(act::Send{Command::Ehlo(m_learnt.ehlo_domain)}, act::Enter{Step::Ehlo});
}

// After EHLO in plain text: STARTTLS when the setting and the server's offer call for it.
Actions Dialogue::NegotiateTls(const Reply& reply) {
    m_learnt.offer = ParseOffer(reply.text);
    bool starttls =
        m_tls_use == TlsUse::StartTlsWhenOffered || m_tls_use == TlsUse::StartTlsRequired;
    if (m_learnt.encrypted || !starttls) return DecideAuthentication();
    if (m_learnt.offer.starttls) {
        m_learnt.plain_offer = m_learnt.offer;
        return Do(act::Send{Command::StartTls()}, act::Enter{Step::StartTls});
    }
    if (m_tls_use == TlsUse::StartTlsRequired) return Ended(SendOutcome::Of(Kind::NoStartTls));
    return DecideAuthentication();
}

Actions Dialogue::BeginTls(const Reply&) {
    // Bytes behind the 220 would be taken as if they had come through TLS (RFC 3207 5).
    if (m_connection->BytesBehind()) return Ended(SendOutcome::Of(Kind::DataAfterStartTls));
    m_learnt.after_handshake = Step::Ehlo;
    return Do(act::StartTls{}, act::Enter{Step::Handshake});
}

// A refused STARTTLS: as from a server without it when TLS is only wanted, the end otherwise.
Actions Dialogue::GoOnWithoutTls(const Reply& reply) {
    if (m_tls_use == TlsUse::StartTlsRequired) return FailWithReply(reply);
    m_learnt.offer = m_learnt.plain_offer;
    return DecideAuthentication();
}

void Dialogue::UseOffer() {
    m_learnt.pipelined = m_settings.pipelining && m_learnt.offer.pipelining;
    m_learnt.options = MessageOptionsFor(m_settings, m_learnt.offer.extensions);
}

Actions Dialogue::DecideAuthentication() {
    UseOffer();
    const AuthOffer& offer = m_learnt.offer.auth;
    if (m_settings.bypass_password) return SendMailFrom({});
    // An unknown word cannot be set; the check is for settings made without the member.
    std::vector<Mechanism> wanted =
        ParseAuthMethods(m_settings.auth_methods).value_or(std::vector<Mechanism>());
    bool token = !m_settings.access_token.empty();
    if (wanted.empty() && token) {
        if (!offer.xoauth2 && !offer.oauthbearer) {
            return Ended(SendOutcome::Of(Kind::TokenNotOffered));
        }
    } else {
        if (!offer.offered) return SendMailFrom({});
        if (wanted.empty() && m_settings.password.empty()) {
            return Ended(SendOutcome::Of(Kind::PasswordRequired));
        }
    }
    SignInChoiceInput input{offer, wanted};
    input.token = token;
    input.password = !m_settings.password.empty();
    input.binding = m_learnt.binding.type != platform::ChannelBinding::Type::None;
    input.context = &m_sasl;
    input.supported = [](void* sasl, Mechanism mechanism) {
        return static_cast<platform::SaslService*>(sasl)->Supports(MechanismName(mechanism));
    };
    SignInChoice choice = ChooseSignIn(input);
    switch (choice.result) {
        case SignInChoice::Result::Chosen:
            break;
        case SignInChoice::Result::TokenNotOffered:
            return Ended(SendOutcome::Of(Kind::TokenNotOffered));
        case SignInChoice::Result::PasswordRequired:
            return Ended(SendOutcome::Of(Kind::PasswordRequired));
        case SignInChoice::Result::NoneOffered:
            return Ended(SendOutcome::Of(Kind::NoMechanismOffered));
    }
    if (m_learnt.trust == Trust::NoCredentials) {
        return Ended(SendOutcome::UnverifiedServer(true, m_learnt.verification, m_settings.server));
    }
    if (SignInWithheld(m_settings.sign_in_needs_tls, m_learnt.encrypted,
                       m_learnt.peer_is_loopback)) {
        return Ended(SendOutcome::Of(Kind::PlainSignIn));
    }
    return SignIn(choice.mechanism);
}

Actions Dialogue::SignIn(Mechanism mechanism) {
    m_learnt.mechanism = mechanism;
    if (UsesToken(mechanism)) return SignInWithToken(mechanism);
    if (ThroughSasl(mechanism)) return StartSasl(mechanism);
    if (mechanism == Mechanism::Login) {
        return Do(act::Send{Command::AuthLogin()}, act::Enter{Step::AuthLogin});
    }
    return Do(act::Send{Command::AuthPlain()}, act::Enter{Step::AuthPlain});
}

// The library's client answers every challenge; the first comes as the empty 334 to AUTH.
Actions Dialogue::StartSasl(Mechanism mechanism) {
    std::string_view name = MechanismName(mechanism);
    platform::SaslCredentials credentials{m_settings.user, m_settings.password, {}};
    // A -PLUS mechanism binds the sign-in to this TLS session; the others tell the server that
    // the client could have (RFC 5802 6).
    credentials.binding = m_learnt.binding;
    Expected<std::unique_ptr<platform::SaslClient>, std::string> client =
        m_sasl.Start(name, credentials);
    if (!client) return Ended(SendOutcome::Sasl(name, client.error()));
    m_learnt.sasl_client = std::move(*client);
    return Do(act::Send{Command::Auth(name)}, act::Enter{Step::AuthSasl});
}

Actions Dialogue::AnswerSaslChallenge(const Reply& reply) {
    std::string_view name = MechanismName(*m_learnt.mechanism);
    std::string_view text = reply.text;
    text.remove_prefix(std::min<std::size_t>(4, text.size()));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    Expected<std::string, std::string> response = m_learnt.sasl_client->Answer(text);
    if (!response) {
        // The server answers the cancel (501); the library's reason is the outcome.
        m_learnt.sasl_failure = SendOutcome::Sasl(name, response.error());
        return Do(act::Send{Command::CancelAuth()}, act::Enter{Step::AuthCancel});
    }
    // What answers the server's last word carries nothing to hide; every other response may
    // hold a proof of the password.
    if (response->empty()) return Do(act::Send{Command::EmptyLine()}, act::Enter{Step::AuthSasl});
    return Do(act::Send{Command::Credential(*response)}, act::Enter{Step::AuthSasl});
}

// A server that takes a SCRAM sign-in without proving it knows the password could be anyone.
Actions Dialogue::CompleteSasl(const Reply& reply) {
    if (!m_learnt.sasl_client->Complete()) {
        return Ended(SendOutcome::Sasl(MechanismName(*m_learnt.mechanism),
                                       "the server accepted the sign-in without proving it "
                                       "knows the password"));
    }
    m_learnt.sasl_client.reset();
    return SendMailFrom(reply);
}

Actions Dialogue::AnswerLoginChallenge(const Reply& reply) {
    std::string text = content::FromCodePage(reply.text);
    std::size_t blank = text.find(' ');
    std::string challenge =
        content::Base64Decode(blank == std::string::npos ? text : text.substr(blank + 1));
    Actions actions;
    if (content::ContainsCaseless(challenge, "user")) {
        actions.push_back(act::Send{Command::Credential(m_settings.credentials.user_base64)});
    } else if (content::ContainsCaseless(challenge, "pass")) {
        actions.push_back(act::Send{Command::Credential(m_settings.credentials.password_base64)});
    }
    actions.push_back(act::Enter{Step::AuthLogin});
    return actions;
}

Actions Dialogue::SignInWithToken(Mechanism mechanism) {
    const std::string& user = m_settings.user;
    const std::string& token = m_settings.access_token;
    Command command =
        mechanism == Mechanism::Xoauth2
            ? Command::AuthWithToken("XOAUTH2", content::Xoauth2InitialResponse(user, token))
            : Command::AuthWithToken(
                  "OAUTHBEARER", content::OauthBearerInitialResponse(user, token, m_settings.server,
                                                                     m_settings.port));
    return Do(act::Send{std::move(command)}, act::Enter{Step::AuthToken});
}

// A 334 to a token is the server's error in JSON (RFC 7628 3.2.2); the empty line ends the
// exchange, and the final reply carries the outcome. A second challenge is not answered.
Actions Dialogue::AnswerTokenRefusal(const Reply& reply) {
    if (m_learnt.token_refused) return FailTokenSignIn(reply);
    m_learnt.token_refused = true;
    std::string_view text = reply.text;
    text.remove_prefix(std::min<std::size_t>(4, text.size()));
    m_learnt.token_error = content::DecodeTokenErrorChallenge(text).value_or(std::string());
    return Do(act::Send{Command::EmptyLine()}, act::Enter{Step::AuthToken});
}

Actions Dialogue::FailTokenSignIn(const Reply& reply) {
    return Ended(SendOutcome::RefusedWithReply(
        reply.code, content::FromCodePage(reply.text) + m_learnt.token_error));
}

Actions Dialogue::FailSasl(const Reply&) {
    return Ended(m_learnt.sasl_failure);
}

Actions Dialogue::SendPlainToken(const Reply&) {
    return Do(act::Send{Command::Credential(m_settings.credentials.plain_token)},
              act::Enter{Step::AuthPlain});
}

Actions Dialogue::SendMailFrom(const Reply&) {
    const TransactionOffer& offer = m_learnt.offer.transaction;
    m_learnt.chunked = offer.chunking && m_settings.chunking;
    // BDAT carries the bytes as they are; DATA needs them dot-stuffed.
    m_learnt.body = m_bodies.For(m_settings, m_learnt.options, !m_learnt.chunked);
    Expected<Envelope, SendOutcome> envelope = ChooseEnvelope(
        m_settings, m_learnt.options, m_learnt.offer.extensions, m_learnt.body->encoding, m_idna);
    if (!envelope) return Ended(std::move(envelope.error()));
    m_learnt.envelope = std::move(*envelope);
    Actions actions;
    if (offer.size) {
        std::uint64_t size = MessageSizeBound(m_settings, m_recipients, m_learnt.envelope,
                                              *m_learnt.body, m_learnt.options, m_idna);
        // Refused here, before any of it is uploaded only to be refused at its end.
        if (offer.size_limit > 0 && size > offer.size_limit) {
            return Ended(SendOutcome::TooLarge(size, offer.size_limit));
        }
        m_learnt.envelope.parameters.size = size;
    }
    if (WantsDsn(m_settings)) {
        if (offer.dsn) {
            AddDsnParameters(m_learnt.envelope, m_settings);
        } else {
            actions.push_back(
                act::Note{"DSN: the server does not offer delivery status notifications, so the "
                          "message goes without NOTIFY, RET and ENVID.\r\n"});
        }
    }
    m_learnt.in_transaction = true;
    Command mail_from = Command::MailFrom(m_learnt.envelope.sender, m_learnt.envelope.parameters);
    if (!m_learnt.pipelined) {
        actions.push_back(act::Send{std::move(mail_from)});
        actions.push_back(act::Enter{Step::Sender});
        return actions;
    }
    // The whole transaction up to DATA in one write; the replies follow in its order. BDAT
    // waits for the recipients' replies, since the To header names those accepted, unless
    // the message goes whole with its envelope.
    actions.push_back(act::Queue{std::move(mail_from)});
    for (const std::string& address : m_learnt.envelope.recipients) {
        actions.push_back(
            act::Queue{Command::RcptTo(address, RecipientParameters(m_learnt.envelope, address))});
    }
    if (WithEnvelope()) {
        // The header names the one recipient as accepted: if it is not, nobody receives the
        // message, and the server throws the chunk away (RFC 3030).
        m_learnt.chunks_with_envelope = true;
        m_learnt.headers = BuildHeaders({0});
        m_learnt.chunk_count = 1;
        m_learnt.chunk = 0;
        actions.push_back(act::Chunks{m_learnt.headers, 0, 1, 1, false});
        actions.push_back(act::Enter{Step::Sender});
        return actions;
    }
    if (!m_learnt.chunked) actions.push_back(act::Queue{Command::Data()});
    actions.push_back(act::Offer{});
    actions.push_back(act::Enter{Step::Sender});
    return actions;
}

bool Dialogue::WithEnvelope() const {
    // On a kept connection each message pays its round trips, so one that fits a single chunk
    // goes in the envelope's write, when the server takes BDAT behind RCPT TO. With one
    // recipient the header cannot name one the server refused, and nobody else receives it;
    // with more, a refusal that ends the send would come after the others had it. A single
    // send keeps its form; a larger message waits, to go only once a recipient has taken it.
    return m_learnt.pipelined && m_learnt.chunked && m_settings.keep_open > 0 &&
           m_learnt.envelope.recipients.size() == 1 &&
           ChunkCount(m_learnt.body->bytes, m_settings.chunk_bytes) == 1;
}

void Dialogue::Issue(Actions& actions, Command command) const {
    if (!m_learnt.pipelined) actions.push_back(act::Send{std::move(command)});
}

Actions Dialogue::AnnounceRecipient(const Reply&) {
    Actions actions;
    const std::vector<std::string>& addresses = m_learnt.envelope.recipients;
    std::size_t index = m_learnt.next_recipient++;
    Issue(actions, Command::RcptTo(addresses[index],
                                   RecipientParameters(m_learnt.envelope, addresses[index])));
    actions.push_back(act::Enter{m_learnt.next_recipient == addresses.size() ? Step::LastRecipient
                                                                             : Step::Recipients});
    return actions;
}

void Dialogue::RecordRecipient(Actions& actions, const Reply& reply, bool accepted) {
    std::size_t index = m_learnt.next_recipient - 1;
    const std::string& address = m_recipients[index].address;
    if (accepted) {
        m_learnt.accepted.push_back(index);
    } else {
        m_learnt.rejected.push_back(address);
    }
    actions.push_back(act::Recipient{address, reply.code, content::FromCodePage(reply.text)});
}

Actions Dialogue::AcceptRecipient(const Reply& reply) {
    Actions actions;
    RecordRecipient(actions, reply, true);
    return Joined(std::move(actions), AnnounceRecipient(reply));
}

Actions Dialogue::AcceptLastRecipient(const Reply& reply) {
    Actions actions;
    RecordRecipient(actions, reply, true);
    return Joined(std::move(actions), SendData(reply));
}

Actions Dialogue::SkipRecipient(const Reply& reply) {
    Actions actions;
    RecordRecipient(actions, reply, false);
    return Joined(std::move(actions), AnnounceRecipient(reply));
}

Actions Dialogue::SkipLastRecipient(const Reply& reply) {
    Actions actions;
    RecordRecipient(actions, reply, false);
    // Nobody left to send to: the last refusal speaks for the send.
    if (m_learnt.accepted.empty()) return Joined(std::move(actions), FailWithCode(reply));
    return Joined(std::move(actions), SendData(reply));
}

Actions Dialogue::RefuseRecipient(const Reply& reply) {
    Actions actions;
    RecordRecipient(actions, reply, false);
    return Joined(std::move(actions), FailWithCode(reply));
}

Actions Dialogue::SendData(const Reply&) {
    if (m_learnt.chunks_with_envelope) return Do(act::Enter{Step::LastChunk});
    if (m_learnt.chunked) return StartChunks();
    Actions actions;
    Issue(actions, Command::Data());
    actions.push_back(act::Enter{Step::Data});
    return actions;
}

// The To and Cc headers list the recipients of each that the server accepted, each by its
// name where it has one.
AddressHeaders Dialogue::BuildHeaders(const std::vector<std::size_t>& accepted) const {
    AddressHeaders headers;
    for (std::size_t index : accepted) {
        AppendToHeader(headers, m_recipients[index], m_learnt.envelope.recipients[index],
                       m_learnt.options);
    }
    return headers;
}

Actions Dialogue::TransmitMessage(const Reply&) {
    m_learnt.headers = BuildHeaders(m_learnt.accepted);
    // A connection kept open has no QUIT behind the message.
    bool quit_behind = m_learnt.pipelined && m_settings.keep_open == 0;
    return Do(act::Message{m_learnt.headers, quit_behind}, act::Enter{Step::Message});
}

Step Dialogue::ChunkStep() const {
    return m_learnt.chunk + 1 == m_learnt.chunk_count ? Step::LastChunk : Step::Chunk;
}

// With pipelining every chunk goes at once, QUIT behind the last unless the connection is
// kept; otherwise each waits for the reply to the one before.
Actions Dialogue::StartChunks() {
    m_learnt.headers = BuildHeaders(m_learnt.accepted);
    m_learnt.chunk_count = ChunkCount(m_learnt.body->bytes, m_settings.chunk_bytes);
    m_learnt.chunk = 0;
    std::size_t count = m_learnt.pipelined ? m_learnt.chunk_count : 1;
    // A connection kept open has no QUIT behind the last chunk.
    bool quit_behind = m_learnt.pipelined && m_settings.keep_open == 0;
    return Do(act::Chunks{m_learnt.headers, 0, count, m_learnt.chunk_count, quit_behind},
              act::Enter{ChunkStep()});
}

Actions Dialogue::SendNextChunk(const Reply&) {
    ++m_learnt.chunk;
    Actions actions;
    if (!m_learnt.pipelined)
        actions.push_back(act::Chunks{{}, m_learnt.chunk, 1, m_learnt.chunk_count, false});
    actions.push_back(act::Enter{ChunkStep()});
    return actions;
}

Actions Dialogue::SendQuit(const Reply& reply) {
    m_learnt.data_reply = content::FromCodePage(reply.text);
    m_learnt.in_transaction = false;
    // The transaction is complete: the next send may begin with MAIL FROM on this connection.
    if (m_settings.keep_open > 0)
        return Do(act::Finish{SendOutcome::Success(m_learnt.data_reply), true});
    Actions actions;
    Issue(actions, Command::Quit());
    actions.push_back(act::Enter{Step::Quit});
    return actions;
}

Actions Dialogue::Succeed(const Reply&) {
    return Ended(SendOutcome::Success(m_learnt.data_reply));
}

Actions Dialogue::FailWithCode(const Reply& reply) {
    return Refused(SendOutcome::RefusedWithCode(reply.code), reply.code);
}

Actions Dialogue::FailWithReply(const Reply& reply) {
    return Refused(SendOutcome::RefusedWithReply(reply.code, content::FromCodePage(reply.text)),
                   reply.code);
}

Actions Dialogue::Refused(SendOutcome outcome, int code) {
    bool refusal = m_settings.keep_open > 0 && m_learnt.in_transaction && code != 421 &&
                   code >= 400 && code <= 599;
    // A message that went whole with its envelope has the replies to the rest of the envelope
    // and to its chunk still to come, each a refusal or an answer to nothing: they are taken,
    // so that the connection serves the next send.
    if (refusal && m_learnt.chunks_with_envelope && m_step != Step::LastChunk) {
        m_learnt.owed = 1;  // the chunk's
        if (m_step == Step::Reset) m_learnt.owed += 1;
        if (m_step == Step::Reset || m_step == Step::Sender) {
            m_learnt.owed += m_learnt.envelope.recipients.size();
        }
        m_learnt.refusal = std::move(outcome);
        m_learnt.refused_in = m_step;
        return Do(act::Enter{Step::Owed});
    }
    // Otherwise, with pipelining, replies to commands already sent may still be to come, unless
    // this was the reply to the end of the message; and a 421 is the server going. Neither
    // connection is any use to the next send.
    bool nothing_owed = !m_learnt.pipelined || m_step == Step::Message || m_step == Step::LastChunk;
    return Do(act::Finish{std::move(outcome), refusal && nothing_owed});
}

Actions Dialogue::TakeOwed(const Reply& reply) {
    if (reply.code == 421) {
        return Do(act::Enter{m_learnt.refused_in}, act::Finish{std::move(m_learnt.refusal)});
    }
    if (--m_learnt.owed > 0) return Do(act::Enter{Step::Owed});
    return Do(act::Enter{m_learnt.refused_in}, act::Finish{std::move(m_learnt.refusal), true});
}

}  // namespace tarvex::engine
