#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/events.h"
#include "engine/failures.h"
#include "engine/outgoing.h"
#include "engine/send_session.h"
#include "engine/settings.h"
#include "platform/expected.h"
#include "platform/platform.h"

namespace tarvex::engine {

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

// The mail engine: one per process, shared by every Mailer of it. It keeps the settings,
// starts and closes down the socket layer, begins each send as a SendSession of its own and
// delivers that session's events to every bound object.
class Engine : public std::enable_shared_from_this<Engine> {
  public:
    static std::shared_ptr<Engine> Create(platform::Platform& platform);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The settings the next send takes, which the Mailer's properties read and write: a send
    // takes its copy when it begins, so a change is for the sends after it.
    Settings& NextSettings() { return m_settings; }
    const Settings& CurrentSettings() const { return m_settings; }
    // Prepares the message of the next send from the body and files, in the settings' charset.
    void Prepare(std::string body, std::string_view file_list);

    bool IsOnline();
    bool IsConnectionProxy();

    // Starts the socket layer once; a refusal stays recorded and refuses every send.
    Expected<void, StartupRefusal> StartUp();
    void CloseDown();

    // Begins a send. A send still running is first ended, as replaced. A refusal comes back
    // at once; otherwise the outcome follows as Finished.
    Expected<void, SendOutcome> Send();
    // Begins a send of a message built by the caller, as Send does, with its text sent as it
    // stands; the prepared message stays for the sends after it.
    Expected<void, SendOutcome> SendMessage(std::string message);
    // What Send would transmit now, or the refusal it would give for the settings; connects
    // to nothing, and nothing changes.
    Expected<Rehearsal, SendOutcome> Rehearse() const;
    // Ends the running send, if any, without an outcome.
    void Disconnect();
    // Whether a send has begun and has no outcome yet.
    bool Sending() const {
        return (m_latest && !m_latest->Finished()) || (!m_line.empty() && !Front()->Finished());
    }

    // With sends in line, a Send while the latest is under way goes behind it on its
    // connection when it can (TakesNextInLine), instead of replacing it; the outcomes come in
    // the order of the sends, but for a send refused before it puts anything on the
    // connection, which reports at once. For the command line's batches.
    void SetSendsInLine(bool in_line) { m_in_line = in_line; }
    bool TakesNextInLine() const;

    // Whether a connection waits open for the next send (KeepOpen).
    bool KeepsConnection() const { return m_kept != nullptr; }
    // QUIT goes on the connection kept open; it closes at the reply, within QUIT's limit.
    void QuitKept();
    // Whether a QUIT on the kept connection still waits for its reply.
    bool Quitting() const { return m_kept && m_kept->Quitting(); }
    // A setting was put: once the calls of this round of the loop are over, a kept connection
    // the settings no longer fit says QUIT.
    void SettingsChanged();

    // The latest send, running or ended; nothing before the first or after a refused one.
    // While the outcome of a send ahead in line is delivered, that send.
    const SendSession* LatestSend() const {
        if (!m_line.empty() && m_line.front()->Finished()) return m_line.front().get();
        return m_latest.get();
    }

    [[nodiscard]] Binding Bind(EngineEvents& events);

  private:
    friend class Binding;
    explicit Engine(platform::Platform& platform);

    Expected<void, SendOutcome> CheckReadyToSend();
    // The settings as a send takes them: the recipients reconciled, the checks made, the
    // sign-in's user the sender's local part where none is set.
    Expected<void, SendOutcome> ReadySettings();
    void OnNotification(const std::shared_ptr<SendSession>& session,
                        platform::Notification notification);
    void OnTimeout(const std::shared_ptr<SendSession>& session);
    // Keeps one timer for what the latest send awaits, armed anew whenever a new wait begins.
    void RefreshTimer();
    // Arms the timer for what is left of the wait, at most as far ahead as the loop takes.
    void ArmTimer();
    bool IsCurrent(const std::shared_ptr<SendSession>& session) const {
        return Front() == session && !session->Finished();
    }
    // The send that takes the connection's replies now: the first in line, or the latest.
    const std::shared_ptr<SendSession>& Front() const {
        return m_line.empty() ? m_latest : m_line.front();
    }
    // What watches a send's sockets and routes their notifications to it.
    std::function<platform::Registration(platform::SocketHandle)> WatcherFor(
        std::weak_ptr<SendSession> session);
    Expected<void, SendOutcome> SendBehind();
    // The first in line that has its outcome gives the connection to the next; true when
    // one ended on the way, with events to deliver.
    bool AdvanceLine();
    // Every send in line and the latest end, the first as replaced.
    void EndLine(bool replace);
    void Unbind(std::uint64_t id);
    // Takes over the connection the latest send left open, with its watch and its timer.
    void AdoptKept();
    void ArmKeptTimer(int seconds);
    void OnKeptNotification(std::uint64_t serial);
    void OnKeptTimeout(std::uint64_t serial);
    // The kept connection for a send with these settings; any other goes, with QUIT where the
    // server still listens.
    std::unique_ptr<KeptConnection> ReusableKept(const Settings& settings);
    void DropKept();
    void CheckKept();
    // Delivers the waiting events, oldest first, to every bound object. A handler may start
    // another send or release objects meanwhile.
    void Deliver();
    void DeliverEvents();

    platform::Platform& m_platform;
    Settings m_settings;
    bool m_started = false;
    StartupRefusal m_refusal = StartupRefusal::Unexplained;
    std::shared_ptr<SendSession> m_latest;
    // The sends on one connection, one behind the other, the first taking its replies: empty
    // but while one goes behind another.
    std::deque<std::shared_ptr<SendSession>> m_line;
    bool m_in_line = false;
    // What every send of the prepared message transmits after the header lines.
    std::shared_ptr<WireBodies> m_bodies = std::make_shared<WireBodies>();
    platform::Registration m_timer;
    platform::Registration m_resume;  // takes in what the connection still holds
    std::uint64_t m_timer_serial = 0;
    long long m_timer_left_ms = 0;  // of the wait, beyond what the armed timer covers
    EventQueue m_events;
    std::vector<std::pair<std::uint64_t, EngineEvents*>> m_bound;
    std::uint64_t m_next_binding = 1;
    // After the queue, which it reports to.
    std::unique_ptr<KeptConnection> m_kept;
    platform::Registration m_kept_watch;
    platform::Registration m_kept_timer;
    platform::Registration m_kept_check;
    std::uint64_t m_kept_serial = 0;
};

}  // namespace tarvex::engine
