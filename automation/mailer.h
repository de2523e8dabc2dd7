#pragma once

#include <memory>
#include <optional>
#include <string>

#include "automation/dispatch.h"
#include "automation/runtime.h"
#include "engine/engine.h"

namespace tarvex::automation {

// The one public class: every setting goes to the process's shared engine, whose outcome and
// traffic come back as OnFinish and OnTalk.
class Mailer final : public Dispatch, private engine::EngineEvents {
  public:
    // The creation gate refuses with error 600 and its message; nothing else refuses.
    static std::shared_ptr<Mailer> Create(Runtime& runtime, std::optional<AutomationError>& error);
    ~Mailer() override;

    // The operating-system gate: "" when the system is accepted, otherwise why not.
    static std::string CheckOsVersion(platform::OsVersion& os);

    bool Busy() const { return m_Busy; }
    void FromEmail(const Variant& vValue);
    void FromName(const Variant& vValue);
    void ToEmail(const Variant& vValue);
    void ToName(const Variant& vValue);
    void Server(const Variant& vValue);
    void Subject(const Variant& vValue);
    void UserName(const Variant& vValue);
    void Password(const Variant& vValue);
    void PlainText(const Variant& IfPlain);
    bool IsOnline();
    void Port(const Variant& PortNumber);
    void BypassPassword(const Variant& vBoo);
    bool IsConnectionProxy();
    // The only setter whose conversion error reaches the caller.
    std::optional<AutomationError> Verbose(const Variant& IfTalk);
    void Send();
    std::int32_t SendTest(Variant& ErrorInfo);
    void PrepareEmail(Variant& BodyText, Variant& FileList);
    void TestPathFolder(const Variant& vTestPath);

    // Ends the object: it no longer relays events, and the engine is shut down once the last
    // object of the process has terminated. The destructor does the same.
    void Terminate() override;

    ConnectionPoint& Events() override { return m_events; }

    const InterfaceInfo& Interface() const override;
    std::optional<AutomationError> Invoke(DispId dispid, MemberKind kind,
                                          std::vector<Variant>& args, Variant& result) override;

  private:
    Mailer(Runtime& runtime, std::shared_ptr<engine::Engine> engine);

    void Finished(bool Success, const std::string& sErr) override;
    void Talk(const std::string& sMessage) override;
    void RaiseOnFinish(bool Success, const std::string& sError);

    Runtime& m_runtime;
    bool m_Busy = false;
    std::shared_ptr<engine::Engine> m_engine;
    engine::Binding m_MUC2;
    ConnectionPoint m_events;
};

}  // namespace tarvex::automation
