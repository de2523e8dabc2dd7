#include "engine/engine.h"

#include <algorithm>
#include <limits>

#include "content/prepare.h"
#include "engine/connection.h"
#include "engine/security.h"

namespace tarvex::engine {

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

void Engine::Deliver() {
    // A handler may release the last Mailer; keep the engine alive until the queue is empty.
    std::shared_ptr<Engine> keep = weak_from_this().lock();
    // Before OnFinish, whose handler may well begin the next send on it.
    AdoptKept();
    do {
        DeliverEvents();
    } while (AdvanceLine());
}

bool Engine::AdvanceLine() {
    // While its outcome is delivered the first stays first, so that what the objects read of
    // the latest send is its own.
    while (!m_line.empty() && m_line.front()->Finished()) {
        std::shared_ptr<SendSession> ended = m_line.front();
        m_line.pop_front();
        if (m_line.empty()) break;
        std::shared_ptr<SendSession>& next = m_line.front();
        platform::Registration watch;
        if (next->SocketHandle() != platform::kNoSocket) {
            watch = WatcherFor(next)(next->SocketHandle());
        }
        SendOutcome cause = ended->EndedWith().value_or(SendOutcome::Of(Kind::ClosedByServer));
        if (!next->TakeOver(std::move(watch), cause)) return true;
    }
    // The latest alone again: it goes on as any single send, its connection kept at its end.
    if (m_line.size() == 1 && m_line.front() == m_latest) m_line.clear();
    return false;
}

void Engine::DeliverEvents() {
    while (!m_events.empty()) {
        EngineEvent event = std::move(m_events.front());
        m_events.pop_front();
        std::vector<std::uint64_t> ids;
        ids.reserve(m_bound.size());
        for (const auto& entry : m_bound) ids.push_back(entry.first);
        for (std::uint64_t id : ids) {
            auto found = std::find_if(m_bound.begin(), m_bound.end(),
                                      [id](const auto& entry) { return entry.first == id; });
            if (found == m_bound.end()) continue;
            EngineEvents& target = *found->second;
            switch (event.kind) {
                case EngineEvent::Kind::Connected:
                    target.Connected();
                    break;
                case EngineEvent::Kind::Finished:
                    target.Finished(event.outcome);
                    break;
                case EngineEvent::Kind::Disconnected:
                    target.Disconnected();
                    break;
                case EngineEvent::Kind::Talk:
                    target.Talk(event.text);
                    break;
                case EngineEvent::Kind::Recipient:
                    target.Recipient(event.address, event.code, event.text);
                    break;
            }
        }
    }
}

void Engine::Prepare(std::string body, std::string_view file_list) {
    m_settings.prepared = std::make_shared<const content::PreparedMessage>(content::PrepareMessage(
        std::move(body), file_list, m_settings.plain_text, m_platform,
        content::MessageOptions{m_settings.charset}, m_settings.stamps.id_seed,
        content::MessageAdditions{m_settings.text_body, m_settings.attachments,
                                  m_settings.whole_listed_files, m_settings.whole_attachments},
        m_settings.stream_files ? content::FileParts::Streamed : content::FileParts::Kept));
}

bool Engine::IsOnline() {
    return m_platform.connection.Query().connected;
}
bool Engine::IsConnectionProxy() {
    return m_platform.connection.Query().via_proxy;
}

Expected<void, StartupRefusal> Engine::StartUp() {
    if (!m_started) {
        int error_number = m_platform.sockets.Startup();
        m_started = error_number == 0;
        if (!m_started) m_refusal = outcome::StartupRefusalFor(error_number);
    }
    if (!m_started) return Unexpected(m_refusal);
    return {};
}

void Engine::CloseDown() {
    Disconnect();
    // Nothing runs the loop any more: QUIT goes, and the connection with it.
    if (m_kept) {
        m_kept->Quit();
        DropKept();
    }
    if (m_started) {
        m_platform.sockets.Cleanup();
        m_started = false;
    }
}

void Engine::EndLine(bool replace) {
    std::deque<std::shared_ptr<SendSession>> line = std::move(m_line);
    m_line.clear();
    if (line.empty() || line.back() != m_latest) line.push_back(m_latest);
    for (const std::shared_ptr<SendSession>& session : line) {
        if (!session || session->Finished()) continue;
        if (replace) {
            session->Replace();
        } else {
            session->Abandon();
        }
    }
}

void Engine::Disconnect() {
    if (!Sending()) return;
    EndLine(false);
    m_timer.Cancel();
    m_resume.Cancel();
    Deliver();
}

namespace {

Expected<void, SendOutcome> Refuse(Kind refusal) {
    return Unexpected(SendOutcome::Of(refusal));
}

// The checks of the settings themselves, in the order a send makes them after the network's.
Expected<void, SendOutcome> CheckSettings(const Settings& settings) {
    if (settings.server.empty()) return Refuse(Kind::NoServer);
    if (settings.sender.empty()) return Refuse(Kind::NoSender);
    if (settings.sender.find('@') == std::string::npos) return Refuse(Kind::InvalidSender);
    // Cc or Bcc alone is enough to send to.
    if (settings.recipients.IsEmpty() && settings.cc.IsEmpty() && settings.bcc.IsEmpty()) {
        return Refuse(Kind::NoRecipient);
    }
    bool no_text = settings.ready ? settings.ready->empty : settings.prepared->body.empty();
    if (no_text) return Refuse(Kind::NoBody);
    return {};
}

}  // namespace

Expected<void, SendOutcome> Engine::CheckReadyToSend() {
    // One look at the interfaces serves both checks: each look asks the kernel for all of
    // them, which costs more than a short send's whole dialogue on a local link.
    // Neither refusal can apply to a relay on this machine, which the loopback interface alone
    // reaches and no proxy stands before; nor the proxy's to a server no_proxy exempts from it.
    if (!NamesLoopback(m_settings.server)) {
        platform::ConnectionState state = m_platform.connection.Query();
        if (!state.connected) return Refuse(Kind::Offline);
        if (state.via_proxy && !ExemptFromProxy(state.no_proxy, m_settings.server)) {
            return Refuse(Kind::ViaProxy);
        }
    }
    return CheckSettings(m_settings);
}

Expected<Rehearsal, SendOutcome> Engine::Rehearse() const {
    Settings settings = m_settings;
    settings.recipients.Reconcile();
    settings.cc.Reconcile();
    if (Expected<void, SendOutcome> ready = CheckSettings(settings); !ready) {
        return Unexpected(ready.error());
    }
    return engine::Rehearse(settings, m_platform);
}

Expected<void, SendOutcome> Engine::SendMessage(std::string message) {
    // For this send alone: the session takes its own copy of the settings as it begins.
    m_settings.ready = MakeReadyMessage(std::move(message));
    Expected<void, SendOutcome> begun = Send();
    m_settings.ready.reset();
    return begun;
}

bool Engine::TakesNextInLine() const {
    if (!m_in_line) return false;
    const std::shared_ptr<SendSession>& last = m_line.empty() ? m_latest : m_line.back();
    return last && !last->Finished() && last->TakesBehind(m_settings);
}

Expected<void, SendOutcome> Engine::ReadySettings() {
    m_settings.recipients.Reconcile();
    m_settings.cc.Reconcile();
    if (Expected<void, SendOutcome> ready = CheckReadyToSend(); !ready) return ready;
    if (m_settings.user.empty()) {
        m_settings.user = m_settings.sender.substr(0, m_settings.sender.find('@'));
        RefreshCredentials(m_settings);
    }
    return {};
}

Expected<void, SendOutcome> Engine::SendBehind() {
    if (Expected<void, SendOutcome> ready = ReadySettings(); !ready) return ready;
    if (m_line.empty()) m_line.push_back(m_latest);
    std::shared_ptr<SendSession>& ahead = m_line.back();
    auto session =
        std::make_shared<SendSession>(m_platform, m_settings, *ahead, m_events, m_bodies);
    m_latest = session;
    session->GoBehind();
    // One that ended before it put anything on the connection is not in line, and the
    // connection is kept at the end of the one ahead as if it had never begun.
    if (!session->Finished()) {
        ahead->CarryBehind();
        m_line.push_back(session);
    }
    Deliver();
    RefreshTimer();
    return {};
}

Expected<void, SendOutcome> Engine::Send() {
    if (!m_started) return Unexpected(SendOutcome::Startup(m_refusal));
    if (TakesNextInLine()) return SendBehind();
    if (Sending()) {
        EndLine(true);
        Deliver();
    }
    m_line.clear();
    m_latest.reset();
    m_timer.Cancel();
    m_resume.Cancel();
    if (Expected<void, SendOutcome> ready = ReadySettings(); !ready) return ready;

    // Every socket of the send, one per address tried, is watched the same way.
    auto watch_for = [this](std::weak_ptr<SendSession> session) {
        return WatcherFor(std::move(session));
    };

    if (std::unique_ptr<KeptConnection> kept = ReusableKept(m_settings)) {
        auto session = std::make_shared<SendSession>(m_platform, m_settings, std::move(kept),
                                                     m_events, m_bodies);
        auto watch_socket = watch_for(session);
        platform::Registration watch = watch_socket(session->SocketHandle());
        if (!watch.IsActive()) {
            return Unexpected(
                SendOutcome::System(Kind::RegistrationFailed, m_platform.loop.LastError()));
        }
        m_latest = session;
        session->Resume(std::move(watch), Fallback{Dialer(), std::move(watch_socket)});
        Deliver();
        RefreshTimer();
        return {};
    }
    Deliver();  // what ending the kept connection reported

    std::vector<platform::IpAddress> addresses =
        ResolveServer(m_platform.sockets, m_settings.server);
    if (addresses.empty()) return Unexpected(SendOutcome::Of(Kind::Unresolved));
    Dialer dialer(std::move(addresses), m_settings.port);
    Expected<Connection, SendOutcome> connection = dialer.ConnectNext(m_platform.sockets);
    if (!connection) return Unexpected(connection.error());
    platform::SocketHandle handle = connection->socket.Handle();
    auto session = std::make_shared<SendSession>(m_platform, m_settings,
                                                 std::move(connection->socket), m_events, m_bodies);
    auto watch_socket = watch_for(session);
    platform::Registration watch = watch_socket(handle);
    if (!watch.IsActive()) {
        // The socket closes with the session, without a Disconnected: it never was connected
        // as far as anyone knows.
        return Unexpected(
            SendOutcome::System(Kind::RegistrationFailed, m_platform.loop.LastError()));
    }
    m_latest = session;
    session->Begin(std::move(watch), connection->pending,
                   Fallback{std::move(dialer), std::move(watch_socket)});
    Deliver();
    RefreshTimer();
    return {};
}

std::function<platform::Registration(platform::SocketHandle)> Engine::WatcherFor(
    std::weak_ptr<SendSession> weak_session) {
    platform::MessageLoop& loop = m_platform.loop;
    std::weak_ptr<Engine> weak_engine = weak_from_this();
    return [&loop, weak_engine, weak_session](platform::SocketHandle socket) {
        return loop.Watch(socket, true,
                          [weak_engine, weak_session](platform::Notification notification) {
                              std::shared_ptr<Engine> engine = weak_engine.lock();
                              std::shared_ptr<SendSession> session = weak_session.lock();
                              if (engine && session) engine->OnNotification(session, notification);
                          });
    };
}

std::unique_ptr<KeptConnection> Engine::ReusableKept(const Settings& settings) {
    if (!m_kept) return nullptr;
    m_kept_watch.Cancel();
    m_kept_timer.Cancel();
    m_kept_check.Cancel();
    std::unique_ptr<KeptConnection> kept = std::move(m_kept);
    if (kept->Quitting()) return nullptr;
    if (!kept->Serves(settings)) {
        kept->Quit();
        return nullptr;
    }
    // The server may have closed it, or said 421, since the loop last looked.
    if (!kept->Listen()) return nullptr;
    return kept;
}

void Engine::AdoptKept() {
    // The first in line may have ended alone, the latest having ended before it began.
    std::unique_ptr<KeptConnection> kept = m_latest ? m_latest->TakeKept() : nullptr;
    if (!kept && !m_line.empty()) kept = m_line.front()->TakeKept();
    if (!kept) return;
    DropKept();
    m_kept = std::move(kept);
    std::uint64_t serial = ++m_kept_serial;
    std::weak_ptr<Engine> weak_engine = weak_from_this();
    m_kept_watch = m_platform.loop.Watch(m_kept->Handle(), false,
                                         [weak_engine, serial](platform::Notification) {
                                             if (auto engine = weak_engine.lock()) {
                                                 engine->OnKeptNotification(serial);
                                             }
                                         });
    if (!m_kept_watch.IsActive()) {
        DropKept();
        return;
    }
    ArmKeptTimer(m_kept->Seconds());
}

void Engine::ArmKeptTimer(int seconds) {
    std::uint64_t serial = m_kept_serial;
    std::weak_ptr<Engine> weak_engine = weak_from_this();
    m_kept_timer = m_platform.loop.After(seconds * 1000, [weak_engine, serial] {
        if (auto engine = weak_engine.lock()) engine->OnKeptTimeout(serial);
    });
}

void Engine::OnKeptNotification(std::uint64_t serial) {
    if (!m_kept || serial != m_kept_serial) return;
    if (!m_kept->Listen()) DropKept();
    Deliver();
}

void Engine::OnKeptTimeout(std::uint64_t serial) {
    if (!m_kept || serial != m_kept_serial) return;
    if (m_kept->Quitting()) {
        DropKept();
    } else {
        QuitKept();
    }
    Deliver();
}

void Engine::QuitKept() {
    if (!m_kept || m_kept->Quitting()) return;
    m_kept->Quit();
    int seconds =
        m_settings.timeout > 0 ? m_settings.timeout : outcome::DefaultSeconds(outcome::Wait::Quit);
    ArmKeptTimer(seconds);
}

void Engine::DropKept() {
    // The registrations go before their socket.
    m_kept_watch.Cancel();
    m_kept_timer.Cancel();
    m_kept_check.Cancel();
    m_kept.reset();
}

void Engine::SettingsChanged() {
    if (!m_kept || m_kept->Quitting() || m_kept_check.IsActive()) return;
    // Not at once: a script changes several settings in a row, and one that sets them all
    // anew before its next Send (as the batch does) goes on with the same connection.
    std::weak_ptr<Engine> weak_engine = weak_from_this();
    m_kept_check = m_platform.loop.After(0, [weak_engine] {
        if (auto engine = weak_engine.lock()) engine->CheckKept();
    });
}

void Engine::CheckKept() {
    if (!m_kept || m_kept->Quitting()) return;
    // KeepOpen put to 0 lets it go too.
    if (m_settings.keep_open > 0 && m_kept->Serves(m_settings)) return;
    QuitKept();
    Deliver();
}

void Engine::RefreshTimer() {
    const std::shared_ptr<SendSession>& front = Front();
    std::optional<SendSession::Awaiting> awaited = front ? front->Awaited() : std::nullopt;
    if (!awaited) {
        m_timer.Cancel();
        m_resume.Cancel();
        return;
    }
    if (m_timer.IsActive() && awaited->serial == m_timer_serial) return;
    m_timer_serial = awaited->serial;
    m_timer_left_ms = static_cast<long long>(awaited->seconds) * 1000;
    ArmTimer();
}

void Engine::ArmTimer() {
    // A limit of years is still a limit: the loop's timers reach only some 24 days ahead, so
    // a longer wait takes several of them in turn.
    long long delay_ms = std::min<long long>(m_timer_left_ms, std::numeric_limits<int>::max());
    m_timer_left_ms -= delay_ms;
    std::weak_ptr<Engine> weak_engine = weak_from_this();
    std::weak_ptr<SendSession> weak_session = Front();
    m_timer = m_platform.loop.After(static_cast<int>(delay_ms), [weak_engine, weak_session] {
        std::shared_ptr<Engine> engine = weak_engine.lock();
        std::shared_ptr<SendSession> session = weak_session.lock();
        if (engine && session) engine->OnTimeout(session);
    });
}

void Engine::OnTimeout(const std::shared_ptr<SendSession>& session) {
    std::shared_ptr<SendSession> keep = session;
    if (!IsCurrent(keep)) return;
    if (m_timer_left_ms > 0) {
        ArmTimer();
        return;
    }
    if (std::optional<SendSession::Awaiting> awaited = keep->Awaited()) {
        keep->Expire(awaited->wait, awaited->seconds);
    }
    Deliver();
    RefreshTimer();
}

void Engine::OnNotification(const std::shared_ptr<SendSession>& session,
                            platform::Notification notification) {
    // The session stays alive through this call even if a handler begins the next send.
    std::shared_ptr<SendSession> keep = session;
    if (!IsCurrent(keep)) return;
    // A handshake that ends on a write notification may leave the server's next bytes inside
    // the TLS session: they are received as on a read notification.
    bool read = notification == platform::Notification::Read;
    if (!read) {
        read = keep->Flush();
        // Only the last in line can have bytes waiting that the socket has not taken.
        if (!m_line.empty() && m_line.back() != keep) m_line.back()->Flush();
    }
    if (read && keep->Receive()) {
        Deliver();
        // Each complete reply goes to the dialogue once, and its events out before the next;
        // a handler that began another send ends this loop. The replies after those of a
        // send ahead in line are the next one's.
        for (;;) {
            while (IsCurrent(keep) && keep->HandleNextReply()) Deliver();
            if (!keep->Finished() || m_line.empty()) break;
            Deliver();
            std::shared_ptr<SendSession> next = Front();
            if (!next || next == keep || next->Finished() || !next->WentBehind()) break;
            keep = next;
        }
    }
    Deliver();
    RefreshTimer();
    // Input the connection still holds is taken on the loop's next round, after whatever
    // else waits there, as if a read notification had come.
    if (!IsCurrent(keep) || !keep->HoldsInput()) {
        m_resume.Cancel();
    } else if (!m_resume.IsActive()) {
        std::weak_ptr<Engine> weak_engine = weak_from_this();
        std::weak_ptr<SendSession> weak_session = keep;
        m_resume = m_platform.loop.After(0, [weak_engine, weak_session] {
            std::shared_ptr<Engine> engine = weak_engine.lock();
            std::shared_ptr<SendSession> session = weak_session.lock();
            if (!engine || !session) return;
            engine->m_resume.Cancel();
            engine->OnNotification(session, platform::Notification::Read);
        });
    }
}

}  // namespace tarvex::engine
