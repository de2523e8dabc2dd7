#pragma once

#include <cstdint>
#include <functional>

namespace tarvex::platform {

enum class Notification { Read = 1, Write = 2 };

class MessageLoop;

// One watched descriptor or pending timer. While it lives, the loop delivers notifications for it;
// destroying it (or Cancel) ends them, also for a notification already found ready in the same
// round.
class Registration {
  public:
    Registration() = default;
    Registration(MessageLoop& loop, std::uint64_t id) : m_loop(&loop), m_id(id) {}
    Registration(Registration&& other) noexcept : m_loop(other.m_loop), m_id(other.m_id) {
        other.m_loop = nullptr;
        other.m_id = 0;
    }
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { Cancel(); }

    bool IsActive() const { return m_loop != nullptr; }
    // Ask for one more write notification as soon as the descriptor can take data; a sender
    // calls it after a send that would have blocked.
    void RequestWrite();
    void Cancel();

  private:
    MessageLoop* m_loop = nullptr;
    std::uint64_t m_id = 0;
};

// The single-threaded notification sink. Notifications are delivered one at a time on the
// thread that runs the loop:
// - Read whenever data or end-of-stream can be received (again after each receive while more
//   is waiting);
// - Write once after registration (when asked for) and again after each RequestWrite as soon
//   as the descriptor can take data.
class MessageLoop {
  public:
    using Handler = std::function<void(Notification)>;

    virtual ~MessageLoop() = default;

    // Watches fd. With want_write, the first write notification comes once the descriptor is
    // writable. An inactive registration means failure; LastError() tells why.
    virtual Registration Watch(int fd, bool want_write, Handler handler) = 0;
    // Calls fire once, delay_ms from now, unless the registration goes first. The loop counts
    // a pending timer as watched.
    virtual Registration After(int delay_ms, std::function<void()> fire) = 0;
    // Waits up to timeout_ms (negative: without limit) for ready descriptors and delivers
    // their notifications. False when nothing is watched or nothing was delivered.
    virtual bool RunOnce(int timeout_ms) = 0;
    virtual bool HasWatches() const = 0;
    virtual int LastError() const = 0;

  protected:
    friend class Registration;
    virtual void Unwatch(std::uint64_t id) = 0;
    virtual void RequestWrite(std::uint64_t id) = 0;
};

inline Registration& Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        Cancel();
        m_loop = other.m_loop;
        m_id = other.m_id;
        other.m_loop = nullptr;
        other.m_id = 0;
    }
    return *this;
}

inline void Registration::RequestWrite() {
    if (m_loop) m_loop->RequestWrite(m_id);
}

inline void Registration::Cancel() {
    if (m_loop) m_loop->Unwatch(m_id);
    m_loop = nullptr;
    m_id = 0;
}

}  // namespace tarvex::platform
