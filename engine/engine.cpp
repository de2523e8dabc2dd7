#include "engine/engine.h"

#include <algorithm>

#include "content/prepare.h"
#include "engine/result_codes.h"

namespace tarvex::engine {
namespace {

// The socket layer's refusals that have a message of their own, in the order they are tested.
struct StartupRefusal {
    int error_number;
    int code;
};
constexpr StartupRefusal kStartupRefusals[] = {
    {10091, result::kSystemNotReady},   {10092, result::kVersionNotSupported},
    {10036, result::kBlockingInUse},    {10067, result::kTaskLimit},
    {10014, result::kStartupParameter},
};

}  // namespace

Binding& Binding::operator=(Binding&& other) noexcept {
    if (this != &other) {
        Release();
        m_engine = std::move(other.m_engine);
        m_id = other.m_id;
        other.m_id = 0;
    }
    return *this;
}

void Binding::Release() {
    if (auto engine = m_engine.lock()) engine->Unbind(m_id);
    m_engine.reset();
    m_id = 0;
}

std::shared_ptr<Engine> Engine::Create(platform::Platform& platform) {
    return std::shared_ptr<Engine>(new Engine(platform));
}

Engine::Engine(platform::Platform& platform) : m_platform(platform) {}

// The engine's end is a CloseDown: the open connection goes, the socket layer is shut down.
Engine::~Engine() {
    CloseDown();
}

Binding Engine::Bind(EngineEvents& events) {
    std::uint64_t id = m_next_binding++;
    m_bound.emplace_back(id, &events);
    return Binding(weak_from_this(), id);
}

void Engine::Unbind(std::uint64_t id) {
    std::erase_if(m_bound, [id](const auto& entry) { return entry.first == id; });
}

void Engine::Raise(const std::function<void(EngineEvents&)>& fn) {
    // A handler may release the last Mailer; keep the engine alive until the loop is done.
    std::shared_ptr<Engine> keep = weak_from_this().lock();
    std::vector<std::uint64_t> ids;
    ids.reserve(m_bound.size());
    for (const auto& entry : m_bound) ids.push_back(entry.first);
    for (std::uint64_t id : ids) {
        auto found = std::find_if(m_bound.begin(), m_bound.end(),
                                  [id](const auto& entry) { return entry.first == id; });
        if (found != m_bound.end()) fn(*found->second);
    }
}

void Engine::FromName1(std::string_view sFrom) {
    m_state.FromDisplay = Cleaned(sFrom);
}
void Engine::FromEmail1(std::string_view sFrom) {
    m_state.FromAddr = Cleaned(sFrom);
}
void Engine::ToName1(std::string_view sTo1) {
    m_state.Recipients.SetNames(sTo1);
}
void Engine::ToEmail1(std::string_view sTo1) {
    m_state.Recipients.SetAddresses(sTo1);
}
void Engine::Subject1(std::string_view sSubj) {
    m_state.SubjectLine = Cleaned(sSubj);
}
void Engine::Server1(std::string_view sServ1) {
    m_state.ServerName = Cleaned(sServ1);
}

void Engine::UserName1(std::string_view sUName) {
    m_state.LogonUser = Cleaned(sUName);
    RefreshCredentials();
}

void Engine::Password1(std::string_view sPWord) {
    m_state.LogonPass = std::string(TrimSpaces(sPWord));
    RefreshCredentials();
}

void Engine::RefreshCredentials() {
    m_state.Credentials = content::MakeCredentialForms(m_state.LogonUser, m_state.LogonPass);
}

bool Engine::IsOnline1() {
    return m_platform.connection.Query().connected;
}
bool Engine::IsConnectionProxy1() {
    return m_platform.connection.Query().via_proxy;
}

void Engine::ResetEmail() {
    m_state.ReplyLog.clear();
    m_buffer.Clear();
    m_replies.Clear();
    m_state.ToHeader.clear();
    m_state.ErrorCode = 0;
    m_state.RcptIndex = 0;
    m_state.Recipients.Reconcile();
    DisConnect();
}

int Engine::StartWinsock() {
    if (m_state.WinsockStatus == result::kSuccess) return result::kSuccess;
    int error_number = m_platform.sockets.Startup();
    if (error_number == 0) return result::kSuccess;
    for (std::size_t i = 0; i < std::size(kStartupRefusals); ++i) {
        if (kStartupRefusals[i].error_number == error_number) {
            m_state.ErrorCode = kStartupRefusals[i].code;
            return static_cast<int>(i) + 1;
        }
    }
    return 0;
}

int Engine::StartUp(std::string& sErr) {
    m_state.ErrorCode = 0;
    m_state.WinsockStatus = StartWinsock();
    if (m_state.ErrorCode != 0) sErr = ResultMessage(m_state.ErrorCode);
    return m_state.WinsockStatus;
}

void Engine::CloseDown() {
    if (m_socket.IsOpen()) DisConnect();
    if (m_state.WinsockStatus == result::kSuccess) {
        m_platform.sockets.Cleanup();
        m_state.WinsockStatus = 0;
    }
}

void Engine::DisConnect() {
    if (!m_socket.IsOpen()) return;
    m_selection.Cancel();
    m_socket.Close();
    // Whatever the ended send still had under way stops short, however it ended.
    ++m_session;
    Raise([](EngineEvents& events) { events.OnDisConnect(); });
}

std::uint32_t Engine::ResolveHost(std::string_view name) {
    std::uint32_t address = m_platform.sockets.ParseAddress(name);
    if (address != platform::kNoAddress) return address;
    return m_platform.sockets.LookUp(name).value_or(platform::kNoAddress);
}

int Engine::FailWithError(int code, int error_number, std::string& sErr) {
    sErr = ResultMessage(code) + std::to_string(error_number);
    return code;
}

int Engine::ConnectAndSend(std::string& sErr) {
    sErr.clear();
    if (m_state.WinsockStatus != result::kSuccess) {
        sErr = ResultMessage(m_state.ErrorCode);
        return m_state.ErrorCode;
    }
    ResetEmail();

    auto fail = [&sErr](int code) {
        sErr = ResultMessage(code);
        return code;
    };
    if (!IsOnline1()) return fail(result::kOffline);
    if (IsConnectionProxy1()) return fail(result::kViaProxy);
    if (m_state.ServerName.empty()) return fail(result::kNoServer);
    if (m_state.FromAddr.empty()) return fail(result::kNoSender);
    if (m_state.FromAddr.find('@') == std::string::npos) return fail(result::kInvalidSender);
    if (m_state.Recipients.IsSentinel()) return fail(result::kNoRecipient);
    if (m_state.Prepared->MessageBody.empty()) return fail(result::kNoBody);

    if (m_state.LogonUser.empty()) {
        m_state.LogonUser = m_state.FromAddr.substr(0, m_state.FromAddr.find('@'));
        RefreshCredentials();
    }

    platform::SocketLayer& sockets = m_platform.sockets;
    platform::SocketHandle handle = sockets.OpenStream();
    if (handle <= 0) {
        return FailWithError(result::kSocketFailed, sockets.LastError(), sErr);
    }
    // Closed directly on every failure below, without OnDisConnect.
    platform::Socket socket(sockets, handle);

    std::uint32_t address = ResolveHost(m_state.ServerName);
    if (address == platform::kNoAddress) return fail(result::kUnresolved);
    // The port is taken modulo 2^16, as a 16-bit port field would hold it.
    auto port = static_cast<std::uint16_t>(static_cast<std::uint32_t>(m_state.PortNum));
    if (sockets.Connect(handle, platform::IpAddress::FromV4(address), port) == -1) {
        return FailWithError(result::kConnectFailed, sockets.LastError(), sErr);
    }

    m_state.SmtpStep = 0;
    std::weak_ptr<Engine> weak = weak_from_this();
    platform::Registration selection =
        m_platform.loop.Watch(handle, true, [weak](platform::Notification notification) {
            if (auto engine = weak.lock()) engine->OnNotification(notification);
        });
    if (!selection.IsActive()) {
        return FailWithError(result::kSelectFailed, m_platform.loop.LastError(), sErr);
    }
    m_socket = std::move(socket);
    m_selection = std::move(selection);
    m_state.ErrorCode = 0;
    m_sending_to = m_state.Recipients;
    ++m_session;
    Raise([](EngineEvents& events) { events.OnConnect(); });
    return result::kSuccess;
}

void Engine::PrepareEmail1(std::string body, std::string_view file_list) {
    m_state.Prepared = std::make_shared<const content::PreparedMessage>(
        content::PrepareEmail1(std::move(body), file_list, m_state.IsPlainText, m_platform));
}

}  // namespace tarvex::engine
