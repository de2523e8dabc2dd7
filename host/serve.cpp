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
    // The newline goes in its own write rather than growing, and so copying, a large message.
    if (message.size() < 4096) {
        message.push_back('\n');
        return WriteAll(message);
    }
    return WriteAll(message) && WriteAll("\n");
}

bool DescriptorOutput::WritePart(std::string_view part, bool last) {
    return WriteAll(part) && (!last || WriteAll("\n"));
}

bool DescriptorOutput::WriteAll(std::string_view bytes) {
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
    while (!pump.Ended()) {
        if (!platform.loop.RunOnce(-1) && !platform.loop.HasWatches()) break;
    }
    // A script may end its input right after Send: the send under way finishes first, bounded
    // by its own time-outs, and its events are written before the objects go.
    while (runtime.Sending() && platform.loop.HasWatches()) platform.loop.RunOnce(-1);
    // A connection kept open for the next send says QUIT, and has its reply, bounded by
    // QUIT's limit, before the objects go.
    runtime.QuitKept();
    while (runtime.Quitting() && platform.loop.HasWatches()) platform.loop.RunOnce(-1);
    session.ReleaseAll();
    if (session.OutputClosed()) {
        std::cerr << "tarvex serve: standard output is closed\n";
        return 1;
    }
    return 0;
}

}  // namespace tarvex::host
