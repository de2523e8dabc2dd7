#include "host/serve.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <new>

#include "automation/runtime.h"
#include "platform/platform.h"

namespace tarvex::host {

bool DescriptorOutput::Write(std::string message) {
    if (m_failed) return false;
    if (message.size() < 4096) {
        try {
            m_held += message;
            m_held.push_back('\n');
            return true;
        } catch (const std::bad_alloc&) {
            // Such as the refusal that says memory ran out: it goes as it is.
        }
    }
    // The newline goes in its own write rather than growing, and so copying, a large message.
    return Flush() && WriteAll(message) && WriteAll("\n");
}

bool DescriptorOutput::WritePart(std::string_view part, bool last) {
    return Flush() && WriteAll(part) && (!last || WriteAll("\n"));
}

bool DescriptorOutput::Flush() {
    if (m_held.empty() || m_failed) return !m_failed;
    bool written = WriteAll(m_held);
    m_held.clear();
    return written;
}

bool DescriptorOutput::WriteAll(std::string_view bytes) {
    if (m_failed) return false;
    if (!WriteEach(bytes)) m_failed = true;
    return !m_failed;
}

bool DescriptorOutput::WriteEach(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(m_fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The client made the pipe non-blocking; wait until it takes more.
            pollfd ready{m_fd, POLLOUT, 0};
            if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return false;
        } else {
            return false;
        }
    }
    return true;
}

InputPump::InputPump(int fd, platform::MessageLoop& loop, std::size_t max_line, Session& session)
    : m_fd(fd), m_reader(max_line), m_session(session) {
    m_watch = loop.Watch(m_fd, false, [this](platform::Notification notification) {
        if (notification == platform::Notification::Read) OnReadable();
    });
}

void InputPump::OnReadable() {
    if (m_ended) return;
    std::span<char> space;
    try {
        space = m_reader.ReceiveSpace();
    } catch (const std::bad_alloc&) {
        // The line that memory ran out for is dropped; the lines after it are served.
        m_reader.DropLine();
        m_session.RefuseOutOfMemory();
        return;
    }
    ssize_t received = ::read(m_fd, space.data(), space.size());
    if (received < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (received <= 0) {
        if (std::optional<LineReader::Item> last = m_reader.Finish()) Handle(*last);
        End();
        return;
    }
    m_reader.Commit(static_cast<std::size_t>(received));
    while (std::optional<LineReader::Item> item = m_reader.Next()) {
        Handle(*item);
        if (m_session.OutputClosed()) {
            End();
            return;
        }
    }
}

void InputPump::Handle(const LineReader::Item& item) {
    if (item.kind == LineReader::Item::Kind::Overlong) {
        m_session.RefuseOverlong(m_reader.MaxLine());
    } else {
        m_session.HandleLine(item.text, [this] { m_reader.LineRead(); });
    }
}

void InputPump::End() {
    m_ended = true;
    m_watch.Cancel();
}

int Serve(const ServeOptions& options) {
    // A client that stops reading must not kill the server in the middle of a release.
    std::signal(SIGPIPE, SIG_IGN);
    platform::Platform& platform = platform::LinuxPlatform();
    automation::Runtime runtime(platform);
    DescriptorOutput output(STDOUT_FILENO);
    Session session(runtime, output);
    InputPump pump(STDIN_FILENO, platform.loop, options.max_request_bytes, session);
    if (pump.Failed()) {
        std::cerr << "tarvex serve: cannot watch standard input: "
                  << std::strerror(platform.loop.LastError()) << "\n";
        return 1;
    }
    // What a round of the loop wrote goes out before the loop waits again.
    auto run_once = [&] {
        output.Flush();
        return platform.loop.RunOnce(-1);
    };
    while (!pump.Ended()) {
        if (!run_once() && !platform.loop.HasWatches()) break;
    }
    // A script may end its input right after Send: the send under way finishes first, bounded
    // by its own time-outs, and its events are written before the objects go.
    while (runtime.Sending() && platform.loop.HasWatches()) run_once();
    // A connection kept open for the next send says QUIT, and has its reply, bounded by
    // QUIT's limit, before the objects go.
    runtime.QuitKept();
    while (runtime.Quitting() && platform.loop.HasWatches()) run_once();
    session.ReleaseAll();
    if (!output.Flush() || session.OutputClosed()) {
        std::cerr << "tarvex serve: standard output is closed\n";
        return 1;
    }
    return 0;
}

}  // namespace tarvex::host
