#include <poll.h>

#include <cerrno>
#include <vector>

#include "platform/linux.h"

namespace tarvex::platform {

Registration PollMessageLoop::Watch(int fd, bool want_write, Handler handler) {
    if (fd < 0) {
        m_last_error = EBADF;
        return Registration{};
    }
    std::uint64_t id = m_next_id++;
    m_watches.emplace(id, Entry{fd, want_write, std::move(handler)});
    return Registration{*this, id};
}

void PollMessageLoop::Unwatch(std::uint64_t id) {
    m_watches.erase(id);
}

void PollMessageLoop::RequestWrite(std::uint64_t id) {
    auto found = m_watches.find(id);
    if (found != m_watches.end()) found->second.want_write = true;
}

bool PollMessageLoop::RunOnce(int timeout_ms) {
    if (m_watches.empty()) return false;
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    fds.reserve(m_watches.size());
    for (const auto& [id, entry] : m_watches) {
        short events = POLLIN;
        if (entry.want_write) events |= POLLOUT;
        fds.push_back(pollfd{entry.fd, events, 0});
        ids.push_back(id);
    }
    int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0) {
        m_last_error = errno;
        return false;
    }
    bool delivered = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        short revents = fds[i].revents;
        if (revents == 0) continue;
        // A handler may cancel any registration, its own included; look each one up afresh.
        auto entry = m_watches.find(ids[i]);
        if (entry == m_watches.end()) continue;
        if (revents & (POLLOUT) && entry->second.want_write) {
            entry->second.want_write = false;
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
    return delivered;
}

}  // namespace tarvex::platform
