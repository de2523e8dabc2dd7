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
    Step (SendSession::*action)(const Reply&);
};

// The whole dialogue: in each step, the first row whose match takes the reply acts on it. With
// pipelining the rows are the same; only the commands have gone out earlier.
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
    m_pipelined = m_settings.pipelining && OffersPipelining(reply.text);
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
    if (!m_pipelined) {
        Send(Command::MailFrom(m_settings.sender));
        return Step::Sender;
    }
    // The whole transaction up to DATA in one write; the replies follow in its order.
    Queue(Command::MailFrom(m_settings.sender));
    for (const std::string& address : m_settings.recipients.ToAddrs()) {
        Queue(Command::RcptTo(address));
    }
    Queue(Command::Data());
    Transmit();
    return Step::Sender;
}

Step SendSession::AnnounceRecipient(const Reply&) {
    const std::vector<std::string>& addresses = m_settings.recipients.ToAddrs();
    std::size_t index = m_next_recipient++;
    Issue(Command::RcptTo(addresses[index]));
    return m_next_recipient == addresses.size() ? Step::LastRecipient : Step::Recipients;
}

void SendSession::RecordRecipient(const Reply& reply, bool accepted) {
    std::size_t index = m_next_recipient - 1;
    const std::string& address = m_settings.recipients.ToAddrs()[index];
    if (accepted) {
        m_accepted.push_back(index);
    } else {
        m_rejected.push_back(address);
    }
    Raise(EngineEvent::Recipient(address, reply.code, content::FromCodePage(reply.text)));
}

Step SendSession::AcceptRecipient(const Reply& reply) {
    RecordRecipient(reply, true);
    return AnnounceRecipient(reply);
}

Step SendSession::AcceptLastRecipient(const Reply& reply) {
    RecordRecipient(reply, true);
    return SendData(reply);
}

Step SendSession::SkipRecipient(const Reply& reply) {
    RecordRecipient(reply, false);
    return AnnounceRecipient(reply);
}

Step SendSession::SkipLastRecipient(const Reply& reply) {
    RecordRecipient(reply, false);
    // Nobody left to send to: the last refusal speaks for the send.
    if (m_accepted.empty()) return FailWithCode(reply);
    return SendData(reply);
}

Step SendSession::RefuseRecipient(const Reply& reply) {
    RecordRecipient(reply, false);
    return FailWithCode(reply);
}

Step SendSession::SendData(const Reply&) {
    Issue(Command::Data());
    return Step::Data;
}

// The To header lists the recipients the server accepted, each by its name where it has one.
std::string SendSession::BuildToHeader() const {
    std::string header;
    for (std::size_t index : m_accepted) AppendToHeader(header, m_settings.recipients, index);
    return header;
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
    m_to_header = BuildToHeader();
    std::vector<content::Piece> pieces =
        ComposeMessage(m_settings, m_to_header, m_platform, content::Destination::Wire);

    HeldBack held(m_platform.sockets, m_socket);
    for (std::size_t n = 0; n < pieces.size(); ++n) {
        const content::Piece& piece = pieces[n];
        if (piece.file_part > 0) {
            QueuePart(piece.file_part);
        } else {
            m_buffer.Append(content::ToCodePage(piece.text));
        }
        // With pipelining QUIT leaves with the end of the data.
        if (m_pipelined && n + 1 == pieces.size()) Queue(Command::Quit());
        Transmit();
        if (m_finished) break;
    }
    return Step::Message;
}

Step SendSession::SendQuit(const Reply&) {
    Issue(Command::Quit());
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
