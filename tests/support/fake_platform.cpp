#include "support/fake_platform.h"

#include <algorithm>
#include <thread>

namespace tarvex::testing {

namespace {

class ShortReadFile final : public platform::OpenFile {
  public:
    ShortReadFile(std::shared_ptr<const platform::OpenFile> file,
                  std::optional<std::uint64_t> fail_at)
        : m_file(std::move(file)), m_fail_at(fail_at) {}
    std::uint64_t Size() const override { return m_file->Size(); }
    std::size_t Read(std::uint64_t offset, std::span<char> into) const override {
        std::size_t got = m_file->Read(offset, into);
        if (!m_fail_at || *m_fail_at < offset || *m_fail_at >= offset + got) return got;
        auto short_by = static_cast<std::size_t>(*m_fail_at - offset);
        std::fill(into.begin() + static_cast<std::ptrdiff_t>(short_by), into.end(), '\0');
        return short_by;
    }
    std::optional<std::uint64_t> CurrentSize() const override { return m_file->CurrentSize(); }

  private:
    std::shared_ptr<const platform::OpenFile> m_file;
    std::optional<std::uint64_t> m_fail_at;
};

}  // namespace

std::shared_ptr<const platform::OpenFile> ShortReadFiles::Open(const std::string& path) {
    std::shared_ptr<const platform::OpenFile> file = real.Open(path);
    if (!file) return nullptr;
    return std::make_shared<ShortReadFile>(std::move(file), fail_at);
}

namespace {

class SlowReadFile final : public platform::OpenFile {
  public:
    SlowReadFile(std::shared_ptr<const platform::OpenFile> file, std::chrono::microseconds delay)
        : m_file(std::move(file)), m_delay(delay) {}
    std::uint64_t Size() const override { return m_file->Size(); }
    std::size_t Read(std::uint64_t offset, std::span<char> into) const override {
        std::this_thread::sleep_for(m_delay);
        return m_file->Read(offset, into);
    }
    std::optional<std::uint64_t> CurrentSize() const override { return m_file->CurrentSize(); }

  private:
    std::shared_ptr<const platform::OpenFile> m_file;
    std::chrono::microseconds m_delay;
};

}  // namespace

std::shared_ptr<const platform::OpenFile> SlowReadFiles::Open(const std::string& path) {
    std::shared_ptr<const platform::OpenFile> file = real.Open(path);
    if (!file || read_delay.count() == 0) return file;
    return std::make_shared<SlowReadFile>(std::move(file), read_delay);
}

std::optional<platform::Guid> SequenceGuids::NewGuid() {
    if (fail) return std::nullopt;
    platform::Guid guid{};
    // All bytes of a GUID get the same number, 0 for the first and 1 for the next. The counter is
    // one byte, so values repeat after 256.
    guid.fill(next++);
    return guid;
}

Expected<std::string, std::string> TableIdna::ToAscii(std::string_view domain) {
    asked.emplace_back(domain);
    auto found = table.find(domain);
    if (found == table.end()) return Unexpected(refusal);
    return found->second;
}

platform::SocketHandle FakeSocketLayer::OpenStream(platform::IpAddress::Family family) {
    families.push_back(family);
    if (open_error != 0) {
        last_error = open_error;
        return -1;
    }
    return next_handle++;
}

// With fail_at 2, the first two operations pass and the third and later ones fail. While fail_at
// is empty nothing is counted.
bool FakeSocketLayer::FailsNow(Operation operation) {
    // Like a broken connection, the socket stays failed: every later operation fails too.
    if (!fail_at || operations++ < *fail_at) return false;
    if (!failed) failed = operation;
    switch (operation) {
        case Operation::Connect:
            last_error = 111;
            break;
        case Operation::Send:
            last_error = 32;
            break;
        case Operation::Receive:
            last_error = 104;
            break;
    }
    return true;
}

std::optional<int> FakeSocketLayer::Unanswered(const platform::IpAddress& address) const {
    for (const auto& [dead, error] : unanswered) {
        if (dead == address) return error;
    }
    return std::nullopt;
}

std::optional<int> FakeSocketLayer::Refusing(const platform::IpAddress& address) const {
    for (const auto& [refused, error] : refusing) {
        if (refused == address) return error;
    }
    return std::nullopt;
}

int FakeSocketLayer::ConnectResult(platform::SocketHandle socket) {
    // The search runs from the newest connect back, so that the latest one made on this socket
    // counts.
    for (auto call = connects.rbegin(); call != connects.rend(); ++call) {
        if (call->socket != socket) continue;
        std::optional<int> error = Unanswered(call->address);
        // The count is raised after the comparison: the first query finds 0 and falls through to
        // the in-progress answer, and later ones return the address's own error.
        if (error && call->results++ > 0) return *error;
        if (error) return InProgressError();
        break;
    }
    return connect_result;
}

int FakeSocketLayer::Connect(platform::SocketHandle socket, const platform::IpAddress& address,
                             std::uint16_t port) {
    // The call is recorded before its outcome is known, so failed attempts are in the list too.
    // Settings for single addresses are then tried before the general ones and win over them.
    connects.push_back({address, port, socket});
    if (FailsNow(Operation::Connect)) return -1;
    if (std::optional<int> error = Refusing(address)) {
        last_error = *error;
        return -1;
    }
    if (Unanswered(address)) {
        last_error = InProgressError();
        return -1;
    }
    if (connect_error != 0) {
        last_error = connect_error;
        return -1;
    }
    if (connect_pending) {
        last_error = InProgressError();
        return -1;
    }
    if (peer) peer->Connected();
    return 0;
}

long FakeSocketLayer::Send(platform::SocketHandle, std::span<const std::string_view> pieces) {
    ++send_calls;
    for (std::string_view piece : pieces) offered.push_back(piece.data());
    if (FailsNow(Operation::Send)) return -1;
    if (send_error != 0) {
        last_error = send_error;
        return -1;
    }
    std::size_t total = 0;
    for (std::string_view piece : pieces) total += piece.size();
    // With a limit of 5 and pieces of 3 and 4 bytes, 5 are taken: the whole first piece and 2
    // bytes of the second.
    std::size_t take = send_limit < 0 ? total : std::min<std::size_t>(total, send_limit);
    if (take == 0 && total > 0) {
        last_error = WouldBlockError();
        return -1;
    }
    std::size_t before = sent.size();
    std::size_t left = take;
    for (std::string_view piece : pieces) {
        std::size_t n = std::min(left, piece.size());
        sent.append(piece.substr(0, n));
        left -= n;
        if (left == 0) break;
    }
    // The peer gets only the bytes this call added. The view points into sent, which may move on a
    // later append, so a peer must copy what it wants to keep.
    if (peer) peer->Take(std::string_view(sent).substr(before));
    return static_cast<long>(take);
}

long FakeSocketLayer::Receive(platform::SocketHandle, std::span<char> buffer) {
    if (FailsNow(Operation::Receive)) return -1;
    // A peer takes the place of both receive_error and incoming, which are not looked at while one
    // is set.
    if (peer) return peer->Give(buffer, last_error);
    if (receive_error != 0) {
        last_error = receive_error;
        return -1;
    }
    if (incoming.empty()) return 0;
    std::string& next = incoming.front();
    // An element longer than the buffer is spread over several receives: 10 bytes read through a
    // buffer of 4 come as 4, 4 and 2.
    std::size_t n = std::min(next.size(), buffer.size());
    std::copy_n(next.begin(), n, buffer.begin());
    next.erase(0, n);
    if (next.empty()) incoming.pop_front();
    return static_cast<long>(n);
}

platform::Registration FakeMessageLoop::Watch(int fd, bool want_write, Handler handler) {
    if (refuse) return platform::Registration{};
    // Watches and timers draw ids from one counter, so Unwatch can erase an id from both maps
    // without hitting another entry.
    std::uint64_t id = m_next++;
    watches.emplace(id, Entry{fd, want_write, std::move(handler)});
    return platform::Registration{*this, id};
}

void FakeMessageLoop::RequestWrite(std::uint64_t id) {
    ++write_requests;
    auto found = watches.find(id);
    if (found != watches.end()) found->second.want_write = true;
}

bool FakeMessageLoop::Deliver(platform::Notification notification) {
    if (watches.empty()) return false;
    // The handler is copied because it may remove its own watch, which would destroy the stored
    // function while it runs.
    Handler handler = watches.rbegin()->second.handler;
    handler(notification);
    return true;
}

platform::Registration FakeMessageLoop::After(int delay_ms, std::function<void()> fire) {
    std::uint64_t id = m_next++;
    timers.emplace(id, PendingTimer{now_ms + delay_ms, std::move(fire)});
    return platform::Registration(*this, id);
}

void FakeMessageLoop::Elapse(int ms) {
    // The clock moves the whole way before anything fires. After Elapse(100) from 0, a timer set
    // by a callback with a delay of 20 is due at 120 and waits for a later call.
    now_ms += ms;
    for (;;) {
        // The search starts afresh after each firing, since a callback may add or cancel timers.
        // Among equal due times the lowest id, the one set first, goes first.
        auto due = timers.end();
        for (auto it = timers.begin(); it != timers.end(); ++it) {
            if (it->second.due_ms <= now_ms &&
                (due == timers.end() || it->second.due_ms < due->second.due_ms))
                due = it;
        }
        if (due == timers.end()) return;
        // The callback is moved out and its entry erased before it runs, so it may change the
        // timer map freely and cannot fire twice.
        std::function<void()> fire = std::move(due->second.fire);
        timers.erase(due);
        fire();
    }
}

}  // namespace tarvex::testing
