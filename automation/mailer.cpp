/*
 * Carries a client's settings, sends and test files to the engine that the runtime's objects
 * share, and turns the engine's callbacks into events on the object's connection point. Scripts
 * come in through Invoke, C++ callers through the named accessors, which go through the settings
 * rows. A send's end, whether the engine reports it or refuses the send at once, passes through
 * Conclude, which records the outcome and then raises OnFinish. Terminate drops the link to the
 * engine; after it EngineOrNull gives null, and the methods fall back to defaults or empty
 * results.
 */
#include "automation/mailer.h"

#include "automation/setting_rows.h"

#include "engine/engine.h"
#include "engine/outgoing.h"
#include "message_file/message_file.h"

namespace tarvex::automation {

// Forwards the engine's callbacks to the owning Mailer. The inheritance is private, so users of
// the link cannot reach the callbacks, while the constructor can still pass *this to Bind.
class Mailer::EngineLink final : private engine::EngineEvents {
  public:
    EngineLink(Mailer& owner, std::shared_ptr<engine::Engine> engine)
        : m_owner(owner), m_engine(std::move(engine)), m_binding(m_engine->Bind(*this)) {}

    engine::Engine& Engine() { return *m_engine; }
    // Stops the engine's calls into the object; the engine itself is let go with the link.
    void Unbind() { m_binding.Release(); }

  private:
    void Finished(const outcome::SendOutcome& outcome) override { m_owner.OnSendComplete(outcome); }
    void Talk(const std::string& text) override { m_owner.OnTalk(text); }
    void Recipient(const std::string& address, int code, const std::string& text) override {
        m_owner.OnRecipient(address, code, text);
    }

    Mailer& m_owner;
    // Must stay declared before m_binding: the binding is made from this pointer, the
    // constructor's parameter having been moved from by then, and members are destroyed in reverse
    // order, so the binding goes while the engine is still held.
    std::shared_ptr<engine::Engine> m_engine;
    engine::Binding m_binding;
};

namespace {

// The lookup is dereferenced unchecked, so the name must be one the type library lists among its
// events.
const MemberInfo& EventMember(std::string_view name) {
    return *FindMember(MailerTypeLibrary().events, name);
}

}  // namespace

// A version that cannot be read is refused as well as one above 5: 5 gives "", 6 gives the second
// message.
std::string Mailer::CheckOsVersion(platform::OsVersion& os) {
    std::optional<int> major = os.Major();
    if (!major) return "Unsupported operating system.";
    if (*major > 5) return "Windows Vista is not supported.";
    return "";
}

// Writes error only when the version gate refuses; otherwise it keeps what the caller passed in.
// An engine that refuses to start still yields an object, with the refusal as its last outcome.
std::shared_ptr<Mailer> Mailer::Create(Runtime& runtime, std::optional<AutomationError>& error) {
    std::string refusal = CheckOsVersion(runtime.Platform().os);
    if (!refusal.empty()) {
        error = AutomationError{errors::kCreationRefused, refusal};
        return nullptr;
    }
    // The constructor is private, which rules out std::make_shared.
    std::shared_ptr<Mailer> mailer(new Mailer(runtime));
    Expected<void, outcome::StartupRefusal> started = mailer->m_link->Engine().StartUp();
    if (!started) {
        // Nobody can be connected yet; the refusal stays recorded and every Send reports it.
        mailer->Conclude(outcome::SendOutcome::Startup(started.error()));
    }
    return mailer;
}

Mailer::Mailer(Runtime& runtime)
    : m_runtime(runtime), m_link(std::make_unique<EngineLink>(*this, runtime.AcquireEngine())) {}

Mailer::~Mailer() {
    Terminate();
}

// May run twice, once for the client and again from the destructor; the second run finds m_link
// null and the sinks already gone unless some were connected since. Unbinding comes before the
// link is let go, so an engine that closes down with its last holder cannot call into this object.
void Mailer::Terminate() {
    m_busy = false;
    if (m_link) m_link->Unbind();
    m_events.Clear();
    // The last object's release destroys the engine, which closes it down.
    m_link.reset();
}

// The pointer is borrowed from m_link and ends with it, so callers fetch it anew in each call and
// do not store it.
engine::Engine* Mailer::EngineOrNull() const {
    return m_link ? &m_link->Engine() : nullptr;
}

// After Terminate a read gives the value of a default-made Settings, not the one last put.
Variant SettingRows::Read(const Mailer& mailer, const SettingAccess& setting) {
    static const engine::Settings defaults;
    engine::Engine* engine = mailer.EngineOrNull();
    return setting.read(engine ? engine->CurrentSettings() : defaults);
}

// Hands the row the engine's NextSettings to write to. On a terminated object the row still runs,
// against a Settings that is thrown away, so a bad value is still reported though nothing is kept.
Outcome SettingRows::Write(Mailer& mailer, const SettingAccess& setting, const Variant& value) {
    platform::Platform& platform = mailer.m_runtime.Platform();
    if (engine::Engine* engine = mailer.EngineOrNull()) {
        Outcome outcome = setting.write(engine->NextSettings(), value, platform);
        // An empty outcome means success; only then is the engine told of a change.
        if (!outcome) engine->SettingsChanged();
        return outcome;
    }
    engine::Settings scratch;
    return setting.write(scratch, value, platform);
}

// FindSetting's result is dereferenced unchecked here and in GetSetting, so a name passed in must
// be that of an existing row.
std::optional<AutomationError> Mailer::PutSetting(std::string_view name, const Variant& value) {
    return SettingRows::Write(*this, *FindSetting(name), value);
}

Variant Mailer::GetSetting(std::string_view name) const {
    return SettingRows::Read(*this, *FindSetting(name));
}

// Setters that return void drop the row's error, so a C++ caller does not learn that a value was
// refused; those that return an optional error pass it on.
void Mailer::FromEmail(const Variant& value) {
    PutSetting("FromEmail", value);
}
void Mailer::FromName(const Variant& value) {
    PutSetting("FromName", value);
}
void Mailer::ToEmail(const Variant& value) {
    PutSetting("ToEmail", value);
}
void Mailer::ToName(const Variant& value) {
    PutSetting("ToName", value);
}
void Mailer::Server(const Variant& value) {
    PutSetting("Server", value);
}
void Mailer::Subject(const Variant& value) {
    PutSetting("Subject", value);
}
void Mailer::UserName(const Variant& value) {
    PutSetting("UserName", value);
}
void Mailer::Password(const Variant& value) {
    PutSetting("Password", value);
}
void Mailer::PlainText(const Variant& plain) {
    PutSetting("PlainText", plain);
}
void Mailer::Port(const Variant& port) {
    PutSetting("Port", port);
}
void Mailer::BypassPassword(const Variant& bypass) {
    PutSetting("BypassPassword", bypass);
}
std::optional<AutomationError> Mailer::Verbose(const Variant& verbose) {
    return PutSetting("Verbose", verbose);
}
void Mailer::TestPathFolder(const Variant& folder) {
    PutSetting("TestPathFolder", folder);
}
std::optional<AutomationError> Mailer::Security(const Variant& security) {
    return PutSetting("Security", security);
}
// Get's result is dereferenced unchecked, so the row must read as a Variant holding this type. The
// other typed getters rest on the same rule.
std::int32_t Mailer::Security() const {
    return *GetSetting("Security").Get<std::int32_t>();
}
std::optional<AutomationError> Mailer::VerifyServer(const Variant& verify) {
    return PutSetting("VerifyServer", verify);
}
bool Mailer::VerifyServer() const {
    return *GetSetting("VerifyServer").Get<bool>();
}
void Mailer::TrustFile(const Variant& path) {
    PutSetting("TrustFile", path);
}
std::string Mailer::TrustFile() const {
    return *GetSetting("TrustFile").Get<std::string>();
}
void Mailer::AccessToken(const Variant& token) {
    PutSetting("AccessToken", token);
}
std::int32_t Mailer::Timeout() const {
    return *GetSetting("Timeout").Get<std::int32_t>();
}
std::optional<AutomationError> Mailer::Timeout(const Variant& seconds) {
    return PutSetting("Timeout", seconds);
}
std::string Mailer::Charset() const {
    return *GetSetting("Charset").Get<std::string>();
}
std::optional<AutomationError> Mailer::Charset(const Variant& name) {
    return PutSetting("Charset", name);
}
std::optional<AutomationError> Mailer::FixedDate(const Variant& date) {
    return PutSetting("FixedDate", date);
}
std::string Mailer::FixedDate() const {
    return *GetSetting("FixedDate").Get<std::string>();
}
std::optional<AutomationError> Mailer::IdSeed(const Variant& seed) {
    return PutSetting("IdSeed", seed);
}
std::string Mailer::IdSeed() const {
    return *GetSetting("IdSeed").Get<std::string>();
}
std::optional<AutomationError> Mailer::TestEnvelope(const Variant& write) {
    return PutSetting("TestEnvelope", write);
}
bool Mailer::TestEnvelope() const {
    return *GetSetting("TestEnvelope").Get<bool>();
}
std::optional<AutomationError> Mailer::Pipelining(const Variant& pipelining) {
    return PutSetting("Pipelining", pipelining);
}
bool Mailer::Pipelining() const {
    return *GetSetting("Pipelining").Get<bool>();
}
std::optional<AutomationError> Mailer::SkipRejected(const Variant& skip) {
    return PutSetting("SkipRejected", skip);
}
bool Mailer::SkipRejected() const {
    return *GetSetting("SkipRejected").Get<bool>();
}

bool Mailer::IsOnline() const {
    engine::Engine* engine = EngineOrNull();
    return engine && engine->IsOnline();
}
bool Mailer::IsConnectionProxy() const {
    engine::Engine* engine = EngineOrNull();
    return engine && engine->IsConnectionProxy();
}

// Gives "" both after Terminate and before the first send. The latest send is the shared engine's,
// so it need not be one that this object began.
std::string Mailer::LastReply() const {
    engine::Engine* engine = EngineOrNull();
    const engine::SendSession* latest = engine ? engine->LatestSend() : nullptr;
    return latest ? latest->LastReply() : std::string();
}

std::string Mailer::DataReply() const {
    engine::Engine* engine = EngineOrNull();
    const engine::SendSession* latest = engine ? engine->LatestSend() : nullptr;
    return latest ? latest->DataReply() : std::string();
}

// Puts '*' between addresses, with none at either end: rejected addresses A and B give A*B, and a
// single one stands alone.
std::string Mailer::Rejected() const {
    engine::Engine* engine = EngineOrNull();
    const engine::SendSession* latest = engine ? engine->LatestSend() : nullptr;
    std::string joined;
    if (latest == nullptr) return joined;
    for (const std::string& address : latest->Rejected()) {
        if (!joined.empty()) joined.push_back('*');
        joined.append(address);
    }
    return joined;
}

// A send that begins reports its end later through OnSendComplete; one refused is concluded here,
// so its OnFinish is raised before Send returns.
void Mailer::Send() {
    engine::Engine* engine = EngineOrNull();
    if (engine == nullptr) {
        // A terminated object has no send and so no outcome to keep.
        m_last_outcome.reset();
        // Raised directly, since Conclude would record an outcome. Terminate cleared the sinks, so
        // this reaches only those connected afterwards.
        RaiseOnFinish(false, std::string());
        return;
    }
    // Busy only once begun: a send this one replaces reports its end to every object first.
    Expected<void, outcome::SendOutcome> begun = engine->Send();
    m_busy = begun.has_value();
    if (!begun) Conclude(std::move(begun.error()));
}

void Mailer::SendMessage(Variant& message) {
    engine::Engine* engine = EngineOrNull();
    if (engine == nullptr) {
        m_last_outcome.reset();
        RaiseOnFinish(false, std::string());
        return;
    }
    // The conversion is the message's one copy; the engine moves it into the wire bytes.
    Converted<std::string> text = message.ToText();
    // A value that does not convert to text goes on as an empty message, which leaves the verdict
    // to the engine.
    Expected<void, outcome::SendOutcome> begun =
        engine->SendMessage(text ? std::move(text).Take() : std::string());
    m_busy = begun.has_value();
    if (!begun) Conclude(std::move(begun.error()));
}

// Starts from a failure that stands unless an engine is there to replace it with WriteTestFile's
// result. Returns 0 and sets error_info to "" on success, otherwise returns the failure's number
// and puts its text there; error_info is overwritten either way.
std::int32_t Mailer::SendTest(Variant& error_info) {
    // A terminated object has no settings left, and so no HTML mode either.
    std::optional<message_file::WriteError> failure =
        message_file::WriteError{message_file::WriteFailure::NotHtml, {}};
    if (engine::Engine* engine = EngineOrNull()) {
        const engine::Settings& settings = engine->CurrentSettings();
        // The charset comes from the prepared message, not from the Charset setting, which may
        // have been put again since PrepareEmail.
        const content::MessageOptions options{settings.prepared->charset};
        engine::AddedHeaders added =
            engine::AddedHeadersOf(settings, options, m_runtime.Platform().idna);
        // The initializers are positional and must keep the order of TestFileInput's fields. The
        // header strings are moved out of added, which must not be read afterwards.
        message_file::TestFileInput input{
            !settings.plain_text, settings.test_folder,      settings.subject,
            settings.server,      *settings.prepared,        settings.stamps,
            std::move(added.cc),  std::move(added.reply_to), std::move(added.user_lines)};
        failure = message_file::WriteTestFile(input, m_runtime.Platform(), options);
        // The envelope file is tried only once the message file is written; if it fails, its error
        // is returned although the message file is already there.
        if (!failure && settings.test_envelope) {
            std::string lines;
            for (const std::string& line : engine::EnvelopeLines(settings, m_runtime.Platform()))
                lines += line;
            failure =
                message_file::WriteEnvelopeFile(settings.test_folder, lines, m_runtime.Platform());
        }
    }
    if (!failure) {
        error_info = Variant(std::string());
        return 0;
    }
    error_info = Variant(failure->Text());
    return failure->Number();
}

// A body or file list that does not convert counts as empty, without an error. A terminated object
// prepares nothing.
void Mailer::PrepareEmail(Variant& body, Variant& files) {
    Converted<std::string> body_text = body.ToText();
    Converted<std::string> file_list = files.ToText();
    if (engine::Engine* engine = EngineOrNull()) {
        // The conversion is the body's one copy (the argument keeps its own value); it is
        // moved on into the prepared message.
        engine->Prepare(body_text ? std::move(body_text).Take() : std::string(),
                        file_list ? *file_list : std::string());
    }
}

// Sets the field directly, without a settings row and without the SettingsChanged call that
// SettingRows::Write makes.
void Mailer::StreamFiles(bool stream) {
    if (engine::Engine* engine = EngineOrNull()) engine->NextSettings().stream_files = stream;
}

void Mailer::OnSendComplete(const outcome::SendOutcome& outcome) {
    // Cleared before OnFinish goes out, so that a handler finds the object idle and may call Send;
    // clearing it afterwards would wipe the busy state of that new send.
    m_busy = false;
    Conclude(outcome);
}

void Mailer::Conclude(outcome::SendOutcome outcome) {
    // Kept before the event, so that a handler of OnFinish can already read it.
    m_last_outcome = std::move(outcome);
    // Both arguments are complete before the event is raised, so a handler that sends again and
    // replaces m_last_outcome cannot change what this event reports.
    RaiseOnFinish(m_last_outcome->Succeeded(), outcome::Text(*m_last_outcome));
}

// The sinks of one event share a single argument vector, so a sink that alters an argument alters
// it for those called after it.
void Mailer::OnTalk(const std::string& text) {
    std::vector<Variant> args{Variant(text)};
    m_events.Fire(EventMember("OnTalk"), args);
}

void Mailer::OnRecipient(const std::string& address, int code, const std::string& text) {
    std::vector<Variant> args{Variant(address), Variant(static_cast<std::int32_t>(code)),
                              Variant(text)};
    m_events.Fire(EventMember("OnRecipient"), args);
}

void Mailer::RaiseOnFinish(bool success, const std::string& error) {
    std::vector<Variant> args{Variant(success), Variant(error)};
    m_events.Fire(EventMember("OnFinish"), args);
}

const InterfaceInfo& Mailer::Interface() const {
    return MailerTypeLibrary().dispatch;
}

// Matches id and kind together, so an id that exists but not for the requested kind gives error
// 438, as does a member without a handler. The argument count must be exact: one argument for a
// member that declares two gives 450.
std::optional<AutomationError> Mailer::Invoke(DispId dispid, MemberKind kind,
                                              std::vector<Variant>& args, Variant& result) {
    const MemberInfo* member = FindMember(Interface(), dispid, kind);
    if (member == nullptr || member->invoke == nullptr) {
        return errors::NotSupported();
    }
    if (args.size() != member->args.size()) return errors::WrongArguments();
    // Reset only after both checks, so a call rejected with 438 or 450 leaves the caller's result
    // as it was.
    result = Variant();
    return member->invoke(*this, args, result);
}

}  // namespace tarvex::automation
