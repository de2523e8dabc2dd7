/*
 * Runs descriptor handlers and timers on the thread that calls RunOnce, with one poll per turn.
 * Watches and timers draw their ids from one counter, and a Registration carries the id. Callbacks
 * may add or cancel entries during a turn, so the turn walks a list of ids taken beforehand and
 * looks each one up again before use.
 */
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/linux.h"

namespace tarvex::platform {

Registration PollMessageLoop::Watch(int fd, bool want_write, Handler handler) {
    // poll silently skips negative descriptors, so such a watch would never fire; it is refused
    // here instead.
    if (fd < 0) {
        m_last_error = EBADF;
        return Registration{};
    }
    std::uint64_t id = m_next_id++;
    m_watches.emplace(id, Entry{fd, want_write, std::move(handler)});
    return Registration{*this, id};
}

Registration PollMessageLoop::After(int delay_ms, std::function<void()> fire) {
    std::uint64_t id = m_next_id++;
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(delay_ms, 0));
    m_timers.emplace(id, Timer{due, std::move(fire)});
    return Registration{*this, id};
}

void PollMessageLoop::Unwatch(std::uint64_t id) {
    // An id is in one map at most, so erasing it from both is harmless.
    m_watches.erase(id);
    m_timers.erase(id);
}

bool PollMessageLoop::FireDueTimers() {
    auto now = std::chrono::steady_clock::now();
    // The ids are collected first because callbacks may change the map. A timer added by a
    // callback waits for a later turn, even with no delay.
    std::vector<std::uint64_t> due;
    for (const auto& [id, timer] : m_timers) {
        if (timer.due <= now) due.push_back(id);
    }
    for (std::uint64_t id : due) {
        // A timer fired before may have cancelled this one.
        auto found = m_timers.find(id);
        if (found == m_timers.end()) continue;
        // Moved out and erased before the call, so the timer fires once and its callback can
        // change the map without destroying itself.
        std::function<void()> fire = std::move(found->second.fire);
        m_timers.erase(found);
        fire();
    }
    return !due.empty();
}

void PollMessageLoop::RequestWrite(std::uint64_t id) {
    auto found = m_watches.find(id);
    if (found != m_watches.end()) found->second.want_write = true;
}

bool PollMessageLoop::RunOnce(int timeout_ms) {
    if (!HasWatches()) return false;
    if (!m_timers.empty()) {
        auto next =
            std::min_element(m_timers.begin(), m_timers.end(), [](const auto& a, const auto& b) {
                return a.second.due < b.second.due;
            })->second.due;
        // Rounded up, as 0.4 ms cut to 0 would make poll return at once, over and over, until the
        // timer is due.
        auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
        int until_due = static_cast<int>(std::max<std::int64_t>(wait.count(), 0));
        // A negative timeout means no limit, so the timer's wait replaces it; with a timeout of
        // 100 and a timer due in 30, poll waits 30.
        if (timeout_ms < 0 || until_due < timeout_ms) timeout_ms = until_due;
    }
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    fds.reserve(m_watches.size());
    for (const auto& [id, entry] : m_watches) {
        short events = POLLIN;
        // Asked for only on request, since an idle connected socket is nearly always writable and
        // would end every poll at once.
        if (entry.want_write) events |= POLLOUT;
        fds.push_back(pollfd{entry.fd, events, 0});
        ids.push_back(id);
    }
    int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0) {
        m_last_error = errno;
        return false;
    }
    if (ready == 0) return FireDueTimers();
    bool delivered = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        short revents = fds[i].revents;
        if (revents == 0) continue;
        // A handler may cancel any registration, its own included; look each one up afresh.
        auto entry = m_watches.find(ids[i]);
        if (entry == m_watches.end()) continue;
        if (revents & (POLLOUT) && entry->second.want_write) {
            // Cleared before the call, so that a RequestWrite made inside the handler survives for
            // the next turn.
            entry->second.want_write = false;
            // A copy runs, because the handler may cancel its own registration and so destroy the
            // stored one.
            Handler handler = entry->second.handler;
            handler(Notification::Write);
            delivered = true;
            entry = m_watches.find(ids[i]);
            if (entry == m_watches.end()) continue;
        }
        if (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
            if (revents & POLLNVAL) {
                // Nothing can ever be read from a closed descriptor; stop polling it.
                Handler handler = entry->second.handler;
                m_watches.erase(entry);
                handler(Notification::Read);
            } else {
                Handler handler = entry->second.handler;
                handler(Notification::Read);
            }
            delivered = true;
        }
    }
    // The timers come first in the expression; the other way round, a delivered event would skip
    // them.
    return FireDueTimers() || delivered;
}

}  // namespace tarvex::platform
