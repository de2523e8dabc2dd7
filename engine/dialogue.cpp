#include <algorithm>

#include "content/base64.h"
#include "content/codepage.h"
#include "content/text_match.h"
#include "content/token_sign_in.h"
#include "engine/outgoing.h"
#include "engine/send_session.h"

namespace tarvex::engine {
namespace {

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

}  // namespace

struct SendSession::Transition {
    Step step;
    Match match;
    int code;
    Next (SendSession::*action)(const Reply&);
};

// The whole dialogue: in each step, the first row whose match takes the reply acts on it. With
// pipelining the rows are the same; only the commands have gone out earlier.
// clang-format off
const SendSession::Transition SendSession::kDialogue[] = {
    {Step::Greeting,      Match::Code,     220, &SendSession::SendEhlo},
    {Step::Greeting,      Match::Any,      0,   &SendSession::FailWithCode},
    {Step::Ehlo,          Match::Code,     250, &SendSession::NegotiateTls},
    {Step::Ehlo,          Match::Any,      0,   &SendSession::FailWithReply},
    {Step::StartTls,      Match::Code,     220, &SendSession::BeginTls},
    {Step::StartTls,      Match::Any,      0,   &SendSession::GoOnWithoutTls},
    {Step::AuthToken,     Match::Code,     235, &SendSession::SendMailFrom},
    {Step::AuthToken,     Match::Code,     334, &SendSession::AnswerTokenRefusal},
    {Step::AuthToken,     Match::Any,      0,   &SendSession::FailTokenSignIn},
    {Step::AuthLogin,     Match::Code,     235, &SendSession::SendMailFrom},
    {Step::AuthLogin,     Match::Code,     334, &SendSession::AnswerLoginChallenge},
    {Step::AuthLogin,     Match::Any,      0,   &SendSession::FailWithReply},
    {Step::AuthPlain,     Match::Code,     235, &SendSession::SendMailFrom},
    {Step::AuthPlain,     Match::Code,     334, &SendSession::SendPlainToken},
    {Step::AuthPlain,     Match::Any,      0,   &SendSession::FailWithReply},
    {Step::Sender,        Match::Accepted, 0,   &SendSession::AnnounceRecipient},
    {Step::Sender,        Match::Any,      0,   &SendSession::FailWithCode},
    {Step::Recipients,    Match::Accepted, 0,   &SendSession::AcceptRecipient},
    {Step::Recipients,    Match::Skipped,  0,   &SendSession::SkipRecipient},
    {Step::Recipients,    Match::Any,      0,   &SendSession::RefuseRecipient},
    {Step::LastRecipient, Match::Accepted, 0,   &SendSession::AcceptLastRecipient},
    {Step::LastRecipient, Match::Skipped,  0,   &SendSession::SkipLastRecipient},
    {Step::LastRecipient, Match::Any,      0,   &SendSession::RefuseRecipient},
    {Step::Data,          Match::Accepted, 0,   &SendSession::TransmitMessage},
    {Step::Data,          Match::Any,      0,   &SendSession::FailWithCode},
    {Step::Message,       Match::Positive, 0,   &SendSession::SendQuit},
    {Step::Message,       Match::Any,      0,   &SendSession::FailWithReply},
    {Step::Quit,          Match::Any,      0,   &SendSession::Succeed},
};
// clang-format on

void SendSession::HandleReply(const Reply& reply) {
    for (const Transition& row : kDialogue) {
        if (row.step != m_step ||
            !Matches(row.match, row.code, reply.code, m_settings.skip_rejected)) {
            continue;
        }
        Next next = (this->*row.action)(reply);
        if (SendOutcome* end = std::get_if<SendOutcome>(&next)) {
            Finish(std::move(*end));
        } else if (!m_finished) {
            // A step whose sending failed has ended the send already, in the step it was.
            SetStep(std::get<Step>(next));
        }
        return;
    }
}

void SendSession::SetStep(Step next) {
    m_step = next;
    // Every reply handled begins a new wait, also when the step stays the same.
    ++m_wait_serial;
}

Next SendSession::SendEhlo(const Reply&) {
    SendEhloCommand();
    return Step::Ehlo;
}

void SendSession::SendEhloCommand() {
    m_reply_log.clear();
    std::string domain = EhloDomain(m_platform.identity.HostName(),
                                    m_platform.identity.LocalAddress(m_link.Handle()));
    Send(Command::Ehlo(domain));
}

// After EHLO in plain text: STARTTLS when the setting and the server's offer call for it.
Next SendSession::NegotiateTls(const Reply& reply) {
    m_offer = ParseOffer(reply.text);
    bool starttls =
        m_tls_use == TlsUse::StartTlsWhenOffered || m_tls_use == TlsUse::StartTlsRequired;
    if (m_link.Encrypted() || !starttls) return DecideAuthentication(m_offer);
    if (m_offer.starttls) {
        m_plain_offer = m_offer;
        Send(Command::StartTls());
        return Step::StartTls;
    }
    if (m_tls_use == TlsUse::StartTlsRequired) return SendOutcome::Of(Kind::NoStartTls);
    return DecideAuthentication(m_offer);
}

Next SendSession::BeginTls(const Reply&) {
    // Bytes behind the 220 would be taken as if they had come through TLS (RFC 3207 5).
    if (m_replies.HasPending() || m_link.Waiting()) return SendOutcome::Of(Kind::DataAfterStartTls);
    if (!PushTls(Step::Ehlo)) return m_step;
    return Step::Handshake;
}

// A refused STARTTLS: as from a server without it when TLS is only wanted, the end otherwise.
Next SendSession::GoOnWithoutTls(const Reply& reply) {
    if (m_tls_use == TlsUse::StartTlsRequired) return FailWithReply(reply);
    m_offer = m_plain_offer;
    return DecideAuthentication(m_offer);
}

Next SendSession::DecideAuthentication(const ServerOffer& server) {
    m_pipelined = m_settings.pipelining && server.pipelining;
    const AuthOffer& offer = server.auth;
    m_options = MessageOptionsFor(m_settings, server.extensions);
    if (m_settings.bypass_password) return SendMailFrom({});
    if (!m_settings.access_token.empty()) return SignInWithToken(offer);
    if (!offer.offered) return SendMailFrom({});
    if (m_settings.password.empty()) return SendOutcome::Of(Kind::PasswordRequired);
    if (m_trust == Trust::NoCredentials) {
        return SendOutcome::UnverifiedServer(true, m_unverified, m_settings.server);
    }
    if (offer.login) {
        Send(Command::AuthLogin());
        return Step::AuthLogin;
    }
    Send(Command::AuthPlain());
    return Step::AuthPlain;
}

Next SendSession::AnswerLoginChallenge(const Reply& reply) {
    std::string text = content::FromCodePage(reply.text);
    std::size_t blank = text.find(' ');
    std::string challenge =
        content::Base64Decode(blank == std::string::npos ? text : text.substr(blank + 1));
    if (content::ContainsCaseless(challenge, "user")) {
        Send(Command::Credential(m_settings.credentials.user_base64));
    } else if (content::ContainsCaseless(challenge, "pass")) {
        Send(Command::Credential(m_settings.credentials.password_base64));
    }
    return Step::AuthLogin;
}

Next SendSession::SignInWithToken(const AuthOffer& offer) {
    if (!offer.xoauth2 && !offer.oauthbearer) return SendOutcome::Of(Kind::TokenNotOffered);
    if (m_trust == Trust::NoCredentials) {
        return SendOutcome::UnverifiedServer(true, m_unverified, m_settings.server);
    }
    const std::string& user = m_settings.user;
    const std::string& token = m_settings.access_token;
    if (offer.xoauth2) {
        Send(Command::AuthWithToken("XOAUTH2", content::Xoauth2InitialResponse(user, token)));
    } else {
        Send(Command::AuthWithToken(
            "OAUTHBEARER",
            content::OauthBearerInitialResponse(user, token, m_settings.server, m_settings.port)));
    }
    return Step::AuthToken;
}

// A 334 to a token is the server's error in JSON (RFC 7628 3.2.2); the empty line ends the
// exchange, and the final reply carries the outcome. A second challenge is not answered.
Next SendSession::AnswerTokenRefusal(const Reply& reply) {
    if (m_token_refused) return FailTokenSignIn(reply);
    m_token_refused = true;
    std::string_view text = reply.text;
    text.remove_prefix(std::min<std::size_t>(4, text.size()));
    m_token_error = content::DecodeTokenErrorChallenge(text).value_or(std::string());
    Send(Command::EmptyLine());
    return Step::AuthToken;
}

Next SendSession::FailTokenSignIn(const Reply& reply) {
    return SendOutcome::RefusedWithReply(reply.code,
                                         content::FromCodePage(reply.text) + m_token_error);
}

Next SendSession::SendPlainToken(const Reply&) {
    Send(Command::Credential(m_settings.credentials.plain_token));
    return Step::AuthPlain;
}

Next SendSession::SendMailFrom(const Reply&) {
    m_body = m_bodies->For(m_settings, m_options);
    Expected<Envelope, SendOutcome> envelope =
        ChooseEnvelope(m_settings, m_options, m_offer.extensions, m_body->encoding);
    if (!envelope) return std::move(envelope.error());
    m_envelope = std::move(*envelope);
    Command mail_from = Command::MailFrom(m_envelope.sender, m_envelope.parameters);
    if (!m_pipelined) {
        Send(mail_from);
        return Step::Sender;
    }
    // The whole transaction up to DATA in one write; the replies follow in its order.
    Queue(mail_from);
    for (const std::string& address : m_envelope.recipients) {
        Queue(Command::RcptTo(address));
    }
    Queue(Command::Data());
    Transmit();
    return Step::Sender;
}

Next SendSession::AnnounceRecipient(const Reply&) {
    const std::vector<std::string>& addresses = m_envelope.recipients;
    std::size_t index = m_next_recipient++;
    Issue(Command::RcptTo(addresses[index]));
    return m_next_recipient == addresses.size() ? Step::LastRecipient : Step::Recipients;
}

void SendSession::RecordRecipient(const Reply& reply, bool accepted) {
    std::size_t index = m_next_recipient - 1;
    const std::string& address = m_settings.recipients.Addresses()[index];
    if (accepted) {
        m_accepted.push_back(index);
    } else {
        m_rejected.push_back(address);
    }
    Raise(EngineEvent::Recipient(address, reply.code, content::FromCodePage(reply.text)));
}

Next SendSession::AcceptRecipient(const Reply& reply) {
    RecordRecipient(reply, true);
    return AnnounceRecipient(reply);
}

Next SendSession::AcceptLastRecipient(const Reply& reply) {
    RecordRecipient(reply, true);
    return SendData(reply);
}

Next SendSession::SkipRecipient(const Reply& reply) {
    RecordRecipient(reply, false);
    return AnnounceRecipient(reply);
}

Next SendSession::SkipLastRecipient(const Reply& reply) {
    RecordRecipient(reply, false);
    // Nobody left to send to: the last refusal speaks for the send.
    if (m_accepted.empty()) return FailWithCode(reply);
    return SendData(reply);
}

Next SendSession::RefuseRecipient(const Reply& reply) {
    RecordRecipient(reply, false);
    return FailWithCode(reply);
}

Next SendSession::SendData(const Reply&) {
    Issue(Command::Data());
    return Step::Data;
}

// The To header lists the recipients the server accepted, each by its name where it has one.
std::string SendSession::BuildToHeader() const {
    std::string header;
    for (std::size_t index : m_accepted) {
        AppendToHeader(header, m_settings.recipients, index, m_envelope.recipients[index],
                       m_options);
    }
    return header;
}

namespace {

// The message's pieces leave the socket together, released however the step ends.
class HeldBack {
  public:
    explicit HeldBack(Link& link) : m_link(link) { m_link.HoldBack(true); }
    HeldBack(const HeldBack&) = delete;
    HeldBack& operator=(const HeldBack&) = delete;
    ~HeldBack() { m_link.HoldBack(false); }

  private:
    Link& m_link;
};

}  // namespace

Next SendSession::TransmitMessage(const Reply&) {
    m_to_header = BuildToHeader();
    std::vector<content::Piece> header =
        ComposeHeader(m_settings, m_envelope.sender, m_to_header, m_platform, m_options);
    std::size_t count = header.size() + m_body->pieces.size();
    auto queue = [&](std::size_t n) {
        if (n < header.size()) {
            m_buffer.Append(content::ToCharset(header[n].text, m_options.charset));
        } else {
            QueueBodyPiece(m_body->pieces[n - header.size()]);
        }
    };

    // Without the traffic report nobody sees the pieces offered one by one: they go in one
    // write, QUIT behind them when pipelining.
    if (!m_settings.verbose) {
        for (std::size_t n = 0; n < count; ++n) queue(n);
        if (m_pipelined) Queue(Command::Quit());
        Transmit();
        return Step::Message;
    }

    // The report shows each piece as it is offered; the socket holds them back meanwhile.
    HeldBack held(m_link);
    for (std::size_t n = 0; n < count; ++n) {
        queue(n);
        // With pipelining QUIT leaves with the end of the data.
        if (m_pipelined && n + 1 == count) Queue(Command::Quit());
        Transmit();
        if (m_finished) break;
    }
    return Step::Message;
}

// The body's bytes are the wire body's own, shared by every send of the message.
void SendSession::QueueBodyPiece(const content::Piece& piece) {
    if (piece.file_part > 0) {
        QueuePart(piece.file_part);
    } else {
        m_buffer.AppendShared(m_body, piece.text);
    }
}

Next SendSession::SendQuit(const Reply& reply) {
    m_data_reply = content::FromCodePage(reply.text);
    Issue(Command::Quit());
    return Step::Quit;
}

Next SendSession::Succeed(const Reply&) {
    return SendOutcome::Success(m_data_reply);
}

Next SendSession::FailWithCode(const Reply& reply) {
    return SendOutcome::RefusedWithCode(reply.code);
}

Next SendSession::FailWithReply(const Reply& reply) {
    return SendOutcome::RefusedWithReply(reply.code, content::FromCodePage(reply.text));
}

}  // namespace tarvex::engine
