#include <span>

#include "content/base64.h"
#include "content/codepage.h"
#include "content/header_values.h"
#include "content/message_layout.h"
#include "content/text_match.h"
#include "engine/engine.h"

namespace tarvex::engine {
namespace {

// Which replies a row of the dialogue table takes.
enum class Match {
    Code,      // exactly the row's code
    Accepted,  // the reply check of states 5 to 8: 250, 251, 252 or 354
    Positive,  // any 2xx
    Any,
};

struct Transition {
    int state;
    Match match;
    int code;
    int (Engine::*action)(const Reply&);
};

}  // namespace

// The whole dialogue: per state, the first row whose match takes the reply acts on it.
struct DialogueTable {
    // clang-format off
static constexpr Transition kRows[] = {
    {step::kGreeting,      Match::Code,     220, &Engine::SendEhlo},
    {step::kGreeting,      Match::Any,      0,   &Engine::FailWithCode},
    {step::kEhlo,          Match::Code,     250, &Engine::DecideAuthentication},
    {step::kEhlo,          Match::Any,      0,   &Engine::FailWithReply},
    {step::kAuthLogin,     Match::Code,     235, &Engine::SendMailFrom},
    {step::kAuthLogin,     Match::Code,     334, &Engine::AnswerLoginChallenge},
    {step::kAuthLogin,     Match::Any,      0,   &Engine::FailWithReply},
    {step::kAuthPlain,     Match::Code,     235, &Engine::SendMailFrom},
    {step::kAuthPlain,     Match::Code,     334, &Engine::SendPlainToken},
    {step::kAuthPlain,     Match::Any,      0,   &Engine::FailWithReply},
    {step::kRecipients,    Match::Accepted, 0,   &Engine::AnnounceRecipient},
    {step::kRecipients,    Match::Any,      0,   &Engine::FailWithCode},
    {step::kLastRecipient, Match::Accepted, 0,   &Engine::SendData},
    {step::kLastRecipient, Match::Any,      0,   &Engine::FailWithCode},
    {step::kData,          Match::Accepted, 0,   &Engine::TransmitMessage},
    {step::kData,          Match::Any,      0,   &Engine::FailWithCode},
    {step::kMessage,       Match::Positive, 0,   &Engine::SendQuit},
    {step::kMessage,       Match::Any,      0,   &Engine::FailWithReply},
    {step::kQuit,          Match::Any,      0,   &Engine::Succeed},
};
    // clang-format on
};

namespace {

bool Matches(const Transition& row, int code) {
    switch (row.match) {
        case Match::Code:
            return code == row.code;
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

void Engine::HandleReply(const Reply& reply) {
    for (const Transition& row : DialogueTable::kRows) {
        if (row.state != m_state.SmtpStep || !Matches(row, reply.code)) continue;
        std::uint64_t session = m_session;
        int next = (this->*row.action)(reply);
        // A step that ended the send leaves the state as it was.
        if (session == m_session) SetStep(next);
        return;
    }
}

void Engine::SetStep(int next) {
    m_state.SmtpStep = next;
}

void Engine::FinishSession(const std::string& errorText) {
    if (!m_socket.IsOpen()) return;
    DisConnect();
    bool success = m_state.SmtpStep == step::kQuit;
    std::string error = success ? std::string() : errorText;
    Raise([success, &error](EngineEvents& events) { events.OnSendComplete(success, error); });
}

int Engine::SendEhlo(const Reply&) {
    m_state.ReplyLog.clear();
    std::string domain = EhloDomain(m_platform.identity.HostName(),
                                    m_platform.identity.LocalAddress(m_socket.Handle()));
    Send(Command::Ehlo(domain));
    return step::kEhlo;
}

int Engine::DecideAuthentication(const Reply& reply) {
    AuthOffer offer = FindAuthOffer(reply.text);
    if (offer.offered && !m_state.NoAuth) {
        if (m_state.LogonPass.empty()) {
            FinishSession("Password required.");
            return step::kEhlo;
        }
        if (offer.login) {
            Send(Command::AuthLogin());
            return step::kAuthLogin;
        }
        Send(Command::AuthPlain());
        return step::kAuthPlain;
    }
    return SendMailFrom(reply);
}

int Engine::AnswerLoginChallenge(const Reply& reply) {
    std::string text = content::FromCodePage(reply.text);
    std::size_t blank = text.find(' ');
    std::string challenge =
        content::Base64Decode(blank == std::string::npos ? text : text.substr(blank + 1));
    if (content::ContainsCaseless(challenge, "user")) {
        Send(Command::Credential(m_state.Credentials.LogonUser64));
    } else if (content::ContainsCaseless(challenge, "pass")) {
        Send(Command::Credential(m_state.Credentials.LogonPass64));
    }
    return step::kAuthLogin;
}

int Engine::SendPlainToken(const Reply&) {
    Send(Command::Credential(m_state.Credentials.PlainAuth64));
    return step::kAuthPlain;
}

int Engine::SendMailFrom(const Reply&) {
    Send(Command::MailFrom(m_state.FromAddr));
    return step::kRecipients;
}

int Engine::AnnounceRecipient(const Reply& reply) {
    const std::vector<std::string>& addrs = m_sending_to.ToAddrs();
    const std::vector<std::string>& names = m_sending_to.ToNames();
    int last = m_sending_to.RcptLast();
    if (m_state.RcptIndex > last) return SendData(reply);

    const std::string& address = addrs[m_state.RcptIndex];
    std::size_t index = static_cast<std::size_t>(m_state.RcptIndex);
    std::string name = index < names.size() ? names[index] : std::string();
    if (name.empty() || name == RecipientList::kNoName) name = address;
    m_state.ToHeader.append(name).append(" <").append(address).append(">");
    if (m_state.RcptIndex < last) m_state.ToHeader.append(",\r\n\t");

    std::uint64_t session = m_session;
    Send(Command::RcptTo(address));
    if (session != m_session) return step::kRecipients;
    ++m_state.RcptIndex;
    return m_state.RcptIndex > last ? step::kLastRecipient : step::kRecipients;
}

int Engine::SendData(const Reply&) {
    Send(Command::Data());
    return step::kData;
}

namespace {

// The message's pieces leave the socket together, released however the step ends.
class HeldBack {
  public:
    HeldBack(platform::SocketLayer& sockets, const platform::Socket& socket)
        : m_sockets(sockets), m_socket(socket), m_handle(socket.Handle()) {
        m_sockets.HoldBack(m_handle, true);
    }
    HeldBack(const HeldBack&) = delete;
    HeldBack& operator=(const HeldBack&) = delete;
    ~HeldBack() {
        // A send that ended meanwhile has closed the socket; a new one may own the number.
        if (m_socket.IsOpen() && m_socket.Handle() == m_handle) m_sockets.HoldBack(m_handle, false);
    }

  private:
    platform::SocketLayer& m_sockets;
    const platform::Socket& m_socket;
    platform::SocketHandle m_handle;
};

}  // namespace

int Engine::TransmitMessage(const Reply&) {
    // The pieces hold on to the preparation they came from, whatever happens to it meanwhile.
    std::shared_ptr<const content::PreparedMessage> prepared = m_state.Prepared;
    content::HeaderValues values{m_state.FromDisplay + " <" + m_state.FromAddr + ">",
                                 m_state.ToHeader,
                                 m_state.SubjectLine,
                                 content::DateHeader(m_platform.clock),
                                 content::NewUniqueId(m_platform.guids),
                                 m_state.ServerName};
    std::vector<content::Piece> pieces =
        content::MessagePieces(values, content::ChooseLayout(m_state.IsPlainText, *prepared),
                               *prepared, content::Destination::Wire);

    std::uint64_t session = m_session;
    HeldBack held(m_platform.sockets, m_socket);
    for (const content::Piece& piece : pieces) {
        if (piece.file_part > 0) {
            SendPrepared(prepared, piece.file_part);
        } else {
            SendText(piece.text);
        }
        if (session != m_session) break;
    }
    return step::kMessage;
}

int Engine::SendQuit(const Reply&) {
    Send(Command::Quit());
    return step::kQuit;
}

int Engine::Succeed(const Reply&) {
    FinishSession(std::string());
    return step::kQuit;
}

int Engine::FailWithCode(const Reply& reply) {
    FinishSession(std::to_string(reply.code));
    return m_state.SmtpStep;
}

int Engine::FailWithReply(const Reply& reply) {
    FinishSession(content::FromCodePage(reply.text));
    return m_state.SmtpStep;
}

}  // namespace tarvex::engine
