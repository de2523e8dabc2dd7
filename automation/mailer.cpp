#include "automation/mailer.h"

#include "testout/test_message.h"

namespace tarvex::automation {
namespace {

const MemberInfo& EventMember(std::string_view name) {
    return *FindMember(MailerTypeLibrary().events, name);
}

// The property setters that convert to text and forward unchanged.
using TextSetter = void (engine::Engine::*)(std::string_view);

void ForwardText(engine::Engine& engine, TextSetter setter, const Variant& value) {
    Converted<std::string> text = value.ToText();
    if (text) (engine.*setter)(*text);
}

}  // namespace

std::string Mailer::CheckOsVersion(platform::OsVersion& os) {
    std::optional<int> major = os.Major();
    if (!major) return "Unsupported operating system.";
    if (*major > 5) return "Windows Vista is not supported.";
    return "";
}

std::shared_ptr<Mailer> Mailer::Create(Runtime& runtime, std::optional<AutomationError>& error) {
    std::string refusal = CheckOsVersion(runtime.Platform().os);
    if (!refusal.empty()) {
        error = AutomationError{errors::kCreationRefused, refusal};
        return nullptr;
    }
    std::shared_ptr<Mailer> mailer(new Mailer(runtime, runtime.AcquireEngine()));
    if (Expected<void, engine::StartupRefusal> started = mailer->m_engine->StartUp(); !started) {
        // Nobody can be connected yet; the refusal stays recorded and every Send reports it.
        mailer->RaiseOnFinish(false, std::string(engine::Text(started.error())));
    }
    return mailer;
}

Mailer::Mailer(Runtime& runtime, std::shared_ptr<engine::Engine> engine)
    : m_runtime(runtime), m_engine(std::move(engine)), m_MUC2(m_engine->Bind(*this)) {}

Mailer::~Mailer() {
    Terminate();
}

void Mailer::Terminate() {
    m_Busy = false;
    m_MUC2.Release();
    m_events.Clear();
    // The last object's release destroys the engine, which closes it down.
    m_engine.reset();
}

void Mailer::FromEmail(const Variant& v) {
    if (m_engine) ForwardText(*m_engine, &engine::Engine::SetSender, v);
}
void Mailer::FromName(const Variant& v) {
    if (m_engine) ForwardText(*m_engine, &engine::Engine::SetSenderName, v);
}
void Mailer::ToEmail(const Variant& v) {
    if (m_engine) ForwardText(*m_engine, &engine::Engine::SetRecipients, v);
}
void Mailer::ToName(const Variant& v) {
    if (m_engine) ForwardText(*m_engine, &engine::Engine::SetRecipientNames, v);
}
void Mailer::Server(const Variant& v) {
    if (m_engine) ForwardText(*m_engine, &engine::Engine::SetServer, v);
}
void Mailer::Subject(const Variant& v) {
    if (m_engine) ForwardText(*m_engine, &engine::Engine::SetSubject, v);
}
void Mailer::UserName(const Variant& v) {
    if (m_engine) ForwardText(*m_engine, &engine::Engine::SetUser, v);
}
void Mailer::Password(const Variant& v) {
    if (m_engine) ForwardText(*m_engine, &engine::Engine::SetPassword, v);
}

void Mailer::PlainText(const Variant& IfPlain) {
    Converted<bool> flag = IfPlain.ToBool();
    if (flag && m_engine) m_engine->SetPlainText(*flag);
}

bool Mailer::IsOnline() {
    return m_engine && m_engine->IsOnline();
}
bool Mailer::IsConnectionProxy() {
    return m_engine && m_engine->IsConnectionProxy();
}

void Mailer::Port(const Variant& PortNumber) {
    if (!PortNumber.IsNumeric()) return;
    Converted<std::int32_t> port = PortNumber.ToLong();
    if (port && m_engine) m_engine->SetPort(*port);
}

void Mailer::BypassPassword(const Variant& vBoo) {
    Converted<bool> flag = vBoo.ToBool();
    if (m_engine) m_engine->SetBypassPassword(flag ? *flag : false);
}

std::optional<AutomationError> Mailer::Verbose(const Variant& IfTalk) {
    Converted<bool> flag = IfTalk.ToBool();
    if (!flag) return flag.error();
    if (m_engine) m_engine->SetVerbose(*flag);
    return std::nullopt;
}

void Mailer::TestPathFolder(const Variant& vTestPath) {
    Converted<std::string> converted = vTestPath.ToText();
    std::string folder = converted ? *converted : std::string();
    std::optional<platform::FileAttributes> attributes =
        m_runtime.Platform().files.Attributes(folder);
    if (!attributes || !attributes->directory || !m_engine) return;
    if (folder.empty()) return;
    if (folder.back() != '/') folder.push_back('/');
    m_engine->SetTestFolder(std::move(folder));
}

void Mailer::Send() {
    if (!m_engine) {
        RaiseOnFinish(false, std::string());
        return;
    }
    // Busy only once begun: a send this one replaces reports its end to every object first.
    Expected<void, engine::SendFailure> begun = m_engine->Send();
    m_Busy = begun.has_value();
    if (!begun) RaiseOnFinish(false, engine::Text(begun.error()));
}

std::int32_t Mailer::SendTest(Variant& ErrorInfo) {
    std::int32_t code = 2;
    std::string message;
    if (m_engine && !m_engine->CurrentSettings().plain_text) {
        const engine::Settings& settings = m_engine->CurrentSettings();
        testout::TestMessageInput input{settings.test_folder, settings.subject, settings.server,
                                        *settings.prepared};
        code = testout::SendTest1(input, message, m_runtime.Platform());
    }
    switch (code) {
        case 0:
            ErrorInfo = Variant(std::string());
            break;
        case 1:
            ErrorInfo = Variant("Invalid folder path.");
            break;
        case 2:
            ErrorInfo = Variant(
                "Test email is only for HTML. The PlainText property must be set to False.");
            break;
        default:
            ErrorInfo = Variant(std::move(message));
            break;
    }
    return code;
}

void Mailer::PrepareEmail(Variant& BodyText, Variant& FileList) {
    Converted<std::string> body = BodyText.ToText();
    Converted<std::string> files = FileList.ToText();
    if (m_engine) {
        m_engine->Prepare(body ? *body : std::string(), files ? *files : std::string());
    }
}

void Mailer::Finished(bool Success, const std::string& sErr) {
    m_Busy = false;
    RaiseOnFinish(Success, sErr);
}

void Mailer::Talk(const std::string& sMessage) {
    std::vector<Variant> args{Variant(sMessage)};
    m_events.Fire(EventMember("OnTalk"), args);
}

void Mailer::RaiseOnFinish(bool Success, const std::string& sError) {
    std::vector<Variant> args{Variant(Success), Variant(sError)};
    m_events.Fire(EventMember("OnFinish"), args);
}

const InterfaceInfo& Mailer::Interface() const {
    return MailerTypeLibrary().dispatch;
}

std::optional<AutomationError> Mailer::Invoke(DispId dispid, MemberKind kind,
                                              std::vector<Variant>& args, Variant& result) {
    const MemberInfo* member = FindMember(Interface(), dispid);
    if (member == nullptr || member->kind != kind) return errors::NotSupported();
    if (args.size() != member->args.size()) return errors::WrongArguments();
    result = Variant();
    std::string_view name = member->name;

    // Property gets.
    if (name == "Busy")
        result = Variant(Busy());
    else if (name == "IsOnline")
        result = Variant(IsOnline());
    else if (name == "IsConnectionProxy")
        result = Variant(IsConnectionProxy());
    // Property puts.
    else if (name == "FromEmail")
        FromEmail(args[0]);
    else if (name == "FromName")
        FromName(args[0]);
    else if (name == "ToEmail")
        ToEmail(args[0]);
    else if (name == "ToName")
        ToName(args[0]);
    else if (name == "Server")
        Server(args[0]);
    else if (name == "Subject")
        Subject(args[0]);
    else if (name == "UserName")
        UserName(args[0]);
    else if (name == "Password")
        Password(args[0]);
    else if (name == "PlainText")
        PlainText(args[0]);
    else if (name == "Port")
        Port(args[0]);
    else if (name == "BypassPassword")
        BypassPassword(args[0]);
    else if (name == "Verbose")
        return Verbose(args[0]);
    else if (name == "TestPathFolder")
        TestPathFolder(args[0]);
    // Methods.
    else if (name == "Send")
        Send();
    else if (name == "SendTest")
        result = Variant(SendTest(args[0]));
    else if (name == "PrepareEmail")
        PrepareEmail(args[0], args[1]);
    else
        return errors::NotSupported();
    return std::nullopt;
}

}  // namespace tarvex::automation
