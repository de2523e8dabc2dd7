#include "content/base64.h"
#include "content/codepage.h"
#include "content/text_match.h"
#include "engine/outgoing.h"
#include "engine/send_session.h"

namespace tarvex::engine {
namespace {

// Which replies a row of the dialogue table takes.
enum class Match {
    Code,      // exactly the row's code
    Accepted,  // the reply check from MAIL FROM to DATA: 250, 251, 252 or 354
    Positive,  // any 2xx
    Any,
};

bool Matches(Match match, int row_code, int code) {
    switch (match) {
        case Match::Code:
            return code == row_code;
        case Match::Accepted:
            return code == 250 || code == 251 || code == 252 || code == 354;
        case Match::Positive:
            return code >= 200 && code <= 299;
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
    Step (SendSession::*action)(const Reply&);
};

// The whole dialogue: in each step, the first row whose match takes the reply acts on it.
// clang-format off
const SendSession::Transition SendSession::kDialogue[] = {
    {Step::Greeting,      Match::Code,     220, &SendSession::SendEhlo},
    {Step::Greeting,      Match::Any,      0,   &SendSession::FailWithCode},
    {Step::Ehlo,          Match::Code,     250, &SendSession::DecideAuthentication},
    {Step::Ehlo,          Match::Any,      0,   &SendSession::FailWithReply},
    {Step::AuthLogin,     Match::Code,     235, &SendSession::SendMailFrom},
    {Step::AuthLogin,     Match::Code,     334, &SendSession::AnswerLoginChallenge},
    {Step::AuthLogin,     Match::Any,      0,   &SendSession::FailWithReply},
    {Step::AuthPlain,     Match::Code,     235, &SendSession::SendMailFrom},
    {Step::AuthPlain,     Match::Code,     334, &SendSession::SendPlainToken},
    {Step::AuthPlain,     Match::Any,      0,   &SendSession::FailWithReply},
    {Step::Recipients,    Match::Accepted, 0,   &SendSession::AnnounceRecipient},
    {Step::Recipients,    Match::Any,      0,   &SendSession::FailWithCode},
    {Step::LastRecipient, Match::Accepted, 0,   &SendSession::SendData},
    {Step::LastRecipient, Match::Any,      0,   &SendSession::FailWithCode},
    {Step::Data,          Match::Accepted, 0,   &SendSession::TransmitMessage},
    {Step::Data,          Match::Any,      0,   &SendSession::FailWithCode},
    {Step::Message,       Match::Positive, 0,   &SendSession::SendQuit},
    {Step::Message,       Match::Any,      0,   &SendSession::FailWithReply},
    {Step::Quit,          Match::Any,      0,   &SendSession::Succeed},
};
// clang-format on

void SendSession::HandleReply(const Reply& reply) {
    for (const Transition& row : kDialogue) {
        if (row.step != m_step || !Matches(row.match, row.code, reply.code)) continue;
        Step next = (this->*row.action)(reply);
        // A step that ended the send leaves the step as it was.
        if (!m_finished) SetStep(next);
        return;
    }
}

void SendSession::SetStep(Step next) {
    m_step = next;
    // Every reply handled begins a new wait, also when the step stays the same.
    ++m_wait_serial;
}

Step SendSession::SendEhlo(const Reply&) {
    m_reply_log.clear();
    std::string domain = EhloDomain(m_platform.identity.HostName(),
                                    m_platform.identity.LocalAddress(m_socket.Handle()));
    Send(Command::Ehlo(domain));
    return Step::Ehlo;
}

Step SendSession::DecideAuthentication(const Reply& reply) {
    AuthOffer offer = FindAuthOffer(reply.text);
    if (!offer.offered || m_settings.bypass_password) return SendMailFrom(reply);
    if (m_settings.password.empty()) {
        Finish({DialogueFailure::PasswordRequired});
        return Step::Ehlo;
    }
    if (offer.login) {
        Send(Command::AuthLogin());
        return Step::AuthLogin;
    }
    Send(Command::AuthPlain());
    return Step::AuthPlain;
}

Step SendSession::AnswerLoginChallenge(const Reply& reply) {
    std::string text = content::FromCodePage(reply.text);
    std::size_t blank = text.find(' ');
    std::string challenge =
        content::Base64Decode(blank == std::string::npos ? text : text.substr(blank + 1));
    if (content::ContainsCaseless(challenge, "user")) {
        Send(Command::Credential(m_settings.credentials.LogonUser64));
    } else if (content::ContainsCaseless(challenge, "pass")) {
        Send(Command::Credential(m_settings.credentials.LogonPass64));
    }
    return Step::AuthLogin;
}

Step SendSession::SendPlainToken(const Reply&) {
    Send(Command::Credential(m_settings.credentials.PlainAuth64));
    return Step::AuthPlain;
}

Step SendSession::SendMailFrom(const Reply&) {
    Send(Command::MailFrom(m_settings.sender));
    return Step::Recipients;
}

Step SendSession::AnnounceRecipient(const Reply& reply) {
    const std::vector<std::string>& addresses = m_settings.recipients.ToAddrs();
    if (m_next_recipient >= addresses.size()) return SendData(reply);

    std::size_t index = m_next_recipient++;
    AppendToHeader(m_to_header, m_settings.recipients, index);
    bool last = m_next_recipient == addresses.size();

    Send(Command::RcptTo(addresses[index]));
    return last ? Step::LastRecipient : Step::Recipients;
}

Step SendSession::SendData(const Reply&) {
    Send(Command::Data());
    return Step::Data;
}

namespace {

// The message's pieces leave the socket together, released however the step ends.
class HeldBack {
  public:
    HeldBack(platform::SocketLayer& sockets, const platform::Socket& socket)
        : m_sockets(sockets), m_socket(socket) {
        m_sockets.HoldBack(m_socket.Handle(), true);
    }
    HeldBack(const HeldBack&) = delete;
    HeldBack& operator=(const HeldBack&) = delete;
    ~HeldBack() {
        if (m_socket.IsOpen()) m_sockets.HoldBack(m_socket.Handle(), false);
    }

  private:
    platform::SocketLayer& m_sockets;
    const platform::Socket& m_socket;
};

}  // namespace

Step SendSession::TransmitMessage(const Reply&) {
    std::vector<content::Piece> pieces =
        ComposeMessage(m_settings, m_to_header, m_platform, content::Destination::Wire);

    HeldBack held(m_platform.sockets, m_socket);
    for (const content::Piece& piece : pieces) {
        if (piece.file_part > 0) {
            SendPart(piece.file_part);
        } else {
            SendText(piece.text);
        }
        if (m_finished) break;
    }
    return Step::Message;
}

Step SendSession::SendQuit(const Reply&) {
    Send(Command::Quit());
    return Step::Quit;
}

Step SendSession::Succeed(const Reply&) {
    Finish();
    return Step::Quit;
}

Step SendSession::FailWithCode(const Reply& reply) {
    Finish({DialogueFailure::RefusedCode, reply.code});
    return m_step;
}

Step SendSession::FailWithReply(const Reply& reply) {
    Finish({DialogueFailure::RefusedReply, 0, content::FromCodePage(reply.text)});
    return m_step;
}

}  // namespace tarvex::engine
