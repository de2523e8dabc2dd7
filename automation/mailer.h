#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch.h"
#include "outcome/outcome.h"
#include "runtime.h"

namespace tarvex::automation {

// The one public class: every setting goes to the process's shared engine, whose outcome and
// traffic come back as OnFinish and OnTalk. The settings' named accessors below are kept for
// C++ callers; each goes through the member table's row of that name, as a script's put or get
// does. A setting added since is reached through the dispatch interface by its name (IdOfName,
// Invoke) and has no accessor here.
class Mailer final : public Dispatch {
  public:
    // The creation gate refuses with error 600 and its message; nothing else refuses.
    static std::shared_ptr<Mailer> Create(Runtime& runtime, std::optional<AutomationError>& error);
    ~Mailer() override;
    Mailer(const Mailer&) = delete;
    Mailer& operator=(const Mailer&) = delete;

    // The operating-system gate: "" when the system is accepted, otherwise why not.
    static std::string CheckOsVersion(platform::OsVersion& os);

    bool Busy() const { return m_busy; }
    void FromEmail(const Variant& value);
    void FromName(const Variant& value);
    void ToEmail(const Variant& value);
    void ToName(const Variant& value);
    void Server(const Variant& value);
    void Subject(const Variant& value);
    void UserName(const Variant& value);
    void Password(const Variant& value);
    void PlainText(const Variant& plain);
    bool IsOnline() const;
    void Port(const Variant& port);
    void BypassPassword(const Variant& bypass);
    bool IsConnectionProxy() const;
    // Of the nineteen, the only setter whose conversion error reaches the caller.
    std::optional<AutomationError> Verbose(const Variant& verbose);
    void Send();
    std::int32_t SendTest(Variant& error_info);
    void PrepareEmail(Variant& body, Variant& files);
    // For a caller that sends each prepared message once (no member of the dispatch
    // interface): from the next PrepareEmail on, the files are not encoded and kept but read
    // and encoded as each send's transfer takes them, so that memory stays at a few megabytes
    // whatever their size, and the transfer begins before the last file is encoded. Each send
    // reads the files anew; one whose size changed since PrepareEmail ends the send unfinished
    // (outcome::Kind::FileChanged), and the server drops what it got. SendTest and a dry run
    // encode them whole. Off by default; like the settings, shared by the objects of a runtime.
    void StreamFiles(bool stream);
    void TestPathFolder(const Variant& folder);
    // TLS and token sign-in. Security takes 0 to 3 (error 380 otherwise); AccessToken, like
    // Password, can only be put.
    std::optional<AutomationError> Security(const Variant& security);
    std::int32_t Security() const;
    std::optional<AutomationError> VerifyServer(const Variant& verify);
    bool VerifyServer() const;
    void TrustFile(const Variant& path);
    std::string TrustFile() const;
    void AccessToken(const Variant& token);
    // Seconds that bound every wait of a send; 0 leaves each wait its standard limit.
    std::int32_t Timeout() const;
    std::optional<AutomationError> Timeout(const Variant& seconds);
    // "iso-8859-1" or "utf-8"; another name is refused with error 380. It applies from the
    // next PrepareEmail: a message is sent in the charset it was prepared in.
    std::string Charset() const;
    std::optional<AutomationError> Charset(const Variant& name);
    // The server's whole last reply in the latest send, CR LF kept; "" before any.
    std::string LastReply() const;
    // Added after the nineteen: settings both put and got, and what the latest send left.
    std::optional<AutomationError> Pipelining(const Variant& pipelining);
    bool Pipelining() const;
    std::optional<AutomationError> SkipRejected(const Variant& skip);
    bool SkipRejected() const;
    std::string Rejected() const;
    // The server's whole reply to the end of data in the latest send, CR LF kept; "" before
    // one has come.
    std::string DataReply() const;
    // Settings for reproducible test files; each refuses a value it cannot take with error 380.
    std::optional<AutomationError> FixedDate(const Variant& date);
    std::string FixedDate() const;
    std::optional<AutomationError> IdSeed(const Variant& seed);
    std::string IdSeed() const;
    std::optional<AutomationError> TestEnvelope(const Variant& write);
    bool TestEnvelope() const;
    // Sends a message the caller built (RFC 5322, header lines and all) as it stands, as Send
    // sends the prepared one, which stays for the sends after it.
    void SendMessage(Variant& message);

    // How the latest send this object reported ended, typed as OnFinish's text was made from
    // it; nothing before the first, or after a Send on a terminated object.
    const std::optional<outcome::SendOutcome>& LastOutcome() const { return m_last_outcome; }

    // Ends the object: it no longer relays events, and the engine is shut down once the last
    // object of the process has terminated. The destructor does the same.
    void Terminate() override;

    ConnectionPoint& Events() override { return m_events; }

    const InterfaceInfo& Interface() const override;
    std::optional<AutomationError> Invoke(DispId dispid, MemberKind kind,
                                          std::vector<Variant>& args, Variant& result) override;

  private:
    // The member table's settings rows read and write the engine's settings through this.
    friend class SettingRows;

    // The object's hold on the engine and its binding to it, kept out of this header so a
    // user of the class sees nothing of the engine.
    class EngineLink;

    explicit Mailer(Runtime& runtime);

    void OnSendComplete(const outcome::SendOutcome& outcome);
    // Keeps the outcome and raises OnFinish with its text.
    void Conclude(outcome::SendOutcome outcome);
    void OnTalk(const std::string& text);
    void OnRecipient(const std::string& address, int code, const std::string& text);
    void RaiseOnFinish(bool success, const std::string& error);
    // The engine while the object lives; nothing once it has terminated.
    engine::Engine* EngineOrNull() const;
    // A setting by its row, for the named accessors.
    std::optional<AutomationError> PutSetting(std::string_view name, const Variant& value);
    Variant GetSetting(std::string_view name) const;

    Runtime& m_runtime;
    bool m_busy = false;
    std::unique_ptr<EngineLink> m_link;
    ConnectionPoint m_events;
    std::optional<outcome::SendOutcome> m_last_outcome;
};

}  // namespace tarvex::automation
