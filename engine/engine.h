#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "content/credentials.h"
#include "content/prepared_message.h"
#include "engine/commands.h"
#include "engine/recipients.h"
#include "engine/reply_assembler.h"
#include "engine/transmit_buffer.h"
#include "platform/platform.h"

namespace tarvex::engine {

// What the engine tells whoever is bound to it. Raised synchronously on the engine's thread.
class EngineEvents {
  public:
    virtual ~EngineEvents() = default;
    virtual void OnConnect() {}
    virtual void OnSendComplete(bool /*Success*/, const std::string& /*sErr*/) {}
    virtual void OnDisConnect() {}
    virtual void Talk(const std::string& /*sMessage*/) {}
};

// The dialogue states (SmtpStep); the command named is the last one sent. 2 and 6 are never
// entered.
namespace step {
inline constexpr int kGreeting = 0;       // connected, waiting for the greeting
inline constexpr int kEhlo = 1;           // EHLO
inline constexpr int kAuthLogin = 3;      // AUTH LOGIN, or an answer to one of its challenges
inline constexpr int kAuthPlain = 4;      // AUTH PLAIN, or the PLAIN token
inline constexpr int kRecipients = 5;     // MAIL FROM, or a RCPT TO that was not the last
inline constexpr int kLastRecipient = 7;  // the last RCPT TO
inline constexpr int kData = 8;           // DATA
inline constexpr int kMessage = 9;        // the message and its end-of-data line
inline constexpr int kQuit = 10;          // QUIT
}  // namespace step

// The settings and the state of a send. Names follow the fields the rest of the engine reads.
struct EngineState {
    int WinsockStatus = 0;  // 100 while the socket layer is started
    int PortNum = 25;
    bool IsPlainText = true;
    bool IsVerbose = false;
    std::string FromAddr;
    std::string ServerName;
    std::string FromDisplay;
    std::string LogonUser;
    std::string LogonPass;
    content::CredentialForms Credentials;
    std::string SubjectLine;
    int SmtpStep = 0;
    int ErrorCode = 0;  // a refused start-up's code (101..105), else 0
    bool NoAuth = false;
    std::string TestFolder;  // ends with "/" once set
    RecipientList Recipients;
    int RcptIndex = 0;
    std::string ToHeader;
    std::string ReplyLog;
    // Shared with whatever is still transmitting it, so a new preparation never pulls bytes
    // from under a running send.
    std::shared_ptr<const content::PreparedMessage> Prepared =
        std::make_shared<const content::PreparedMessage>();
};

class Engine;

// Keeps one EngineEvents bound to an engine for as long as it lives.
class Binding {
  public:
    Binding() = default;
    Binding(std::weak_ptr<Engine> engine, std::uint64_t id)
        : m_engine(std::move(engine)), m_id(id) {}
    Binding(Binding&& other) noexcept = default;
    Binding& operator=(Binding&& other) noexcept;
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;
    ~Binding() { Release(); }
    void Release();

  private:
    std::weak_ptr<Engine> m_engine;
    std::uint64_t m_id = 0;
};

// The mail engine: one per process, shared by every Mailer of it.
class Engine : public std::enable_shared_from_this<Engine> {
  public:
    static std::shared_ptr<Engine> Create(platform::Platform& platform);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Setters behind the Mailer's properties.
    void PlainText1(bool IfPlain) { m_state.IsPlainText = IfPlain; }
    bool PlainText1() const { return m_state.IsPlainText; }
    void FromName1(std::string_view sFrom);
    void FromEmail1(std::string_view sFrom);
    void ToName1(std::string_view sTo1);
    void ToEmail1(std::string_view sTo1);
    void Subject1(std::string_view sSubj);
    void UserName1(std::string_view sUName);
    void Password1(std::string_view sPWord);
    void Server1(std::string_view sServ1);
    void Port1(int LNumPort) { m_state.PortNum = LNumPort; }
    void Verbose1(bool Boo1) { m_state.IsVerbose = Boo1; }
    void BypassPassword1(bool Boo1) { m_state.NoAuth = Boo1; }
    void TestPathFolder1(std::string sTestPath1) { m_state.TestFolder = std::move(sTestPath1); }
    bool IsOnline1();
    bool IsConnectionProxy1();

    void ResetEmail();
    int StartUp(std::string& sErr);
    void CloseDown();
    int ConnectAndSend(std::string& sErr);
    void DisConnect();
    void PrepareEmail1(std::string body, std::string_view file_list);

    // Appends text to the transmit buffer and offers the whole buffer to the socket. True only
    // when the socket refused it with an error other than would-block, which ends the send.
    bool SendText(std::string_view text, bool IsCredential = false);
    std::size_t SendBufferSize() const { return m_buffer.Size(); }

    const EngineState& State() const { return m_state; }
    bool SelectActive() const { return m_selection.IsActive(); }
    platform::SocketHandle hSocket() const { return m_socket.Handle(); }

    [[nodiscard]] Binding Bind(EngineEvents& events);

  private:
    friend class Binding;
    friend struct DialogueTable;
    explicit Engine(platform::Platform& platform);

    int StartWinsock();
    std::uint32_t ResolveHost(std::string_view name);
    void RefreshCredentials();
    int FailWithError(int code, int error_number, std::string& sErr);
    void Unbind(std::uint64_t id);
    void OnNotification(platform::Notification notification);
    void OnReadable();

    // The transmitter (transmit.cpp).
    bool Transmit();
    void SendPrepared(std::shared_ptr<const content::PreparedMessage> prepared,
                      std::size_t file_part);
    void Send(const Command& command);

    // The dialogue (dialogue.cpp). Each action sends what the reply calls for and returns the
    // state to wait in; SetStep alone changes the state.
    void HandleReply(const Reply& reply);
    void SetStep(int next);
    void FinishSession(const std::string& errorText);
    int SendEhlo(const Reply& reply);
    int DecideAuthentication(const Reply& reply);
    int AnswerLoginChallenge(const Reply& reply);
    int SendPlainToken(const Reply& reply);
    int SendMailFrom(const Reply& reply);
    int AnnounceRecipient(const Reply& reply);
    int SendData(const Reply& reply);
    int TransmitMessage(const Reply& reply);
    int SendQuit(const Reply& reply);
    int Succeed(const Reply& reply);
    int FailWithCode(const Reply& reply);
    int FailWithReply(const Reply& reply);

    // Calls fn on every bound EngineEvents; bindings may come and go while it runs.
    void Raise(const std::function<void(EngineEvents&)>& fn);

    platform::Platform& m_platform;
    EngineState m_state;
    TransmitBuffer m_buffer;
    ReplyAssembler m_replies;
    // The recipients as they were when the send began; setting them meanwhile changes the
    // next send only.
    RecipientList m_sending_to;
    // Counts sends begun and ended, so that work of an ended send stops short, even when an
    // event handler has started the next send meanwhile.
    std::uint64_t m_session = 0;
    platform::Socket m_socket;
    platform::Registration m_selection;
    std::vector<std::pair<std::uint64_t, EngineEvents*>> m_bound;
    std::uint64_t m_next_binding = 1;
};

}  // namespace tarvex::engine
