#include "host/password_source.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <termios.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <sstream>

#include "host/input_file.h"
#include "platform/secrets.h"

namespace tarvex::host {
namespace {

using platform::WipeSecret;

// What an interrupted prompt must put back; a signal handler can reach only this.
int g_echo_fd = -1;
termios g_echo_saved{};

// Once the terminal is restored, the default action is put back and the same signal raised again,
// so the process ends by that signal and its parent sees the true cause.
void RestoreEchoAndDie(int signal_number) {
    ::tcsetattr(g_echo_fd, TCSANOW, &g_echo_saved);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// Echo stays off only while the password is typed, however Ask is left: also by Ctrl-C or a
// termination signal, which would otherwise leave the terminal without echo.
class EchoOff {
  public:
    explicit EchoOff(int fd) : m_fd(fd) {
        // When the descriptor is no terminal, nothing has been changed yet: m_active stays false
        // and g_echo_fd stays -1, which tells the destructor there is nothing to undo.
        if (::tcgetattr(m_fd, &m_saved) != 0) return;
        termios quiet = m_saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still echoes the line end while ECHO is off, so that output after Enter starts on
        // a new line.
        quiet.c_lflag |= ECHONL;
        // The globals are filled before the handlers are installed, because a handler may run at
        // once and reads them.
        g_echo_fd = m_fd;
        g_echo_saved = m_saved;
        for (std::size_t i = 0; i < std::size(kSignals); ++i) {
            m_previous[i] = std::signal(kSignals[i], RestoreEchoAndDie);
            // A signal the process was started to ignore stays ignored.
            if (m_previous[i] == SIG_IGN) std::signal(kSignals[i], SIG_IGN);
        }
        // Echo goes off last, when the handlers that can restore it are in place.
        m_active = ::tcsetattr(m_fd, TCSANOW, &quiet) == 0;
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    ~EchoOff() {
        // The terminal is restored while the handlers are still installed, so a signal arriving in
        // between also leaves echo on.
        if (m_active) ::tcsetattr(m_fd, TCSANOW, &m_saved);
        if (g_echo_fd < 0) return;
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            std::signal(kSignals[i], m_previous[i]);
        g_echo_fd = -1;
    }

  private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    int m_fd;
    termios m_saved{};
    // Runs parallel to kSignals: entry i is the handler that signal i had before.
    void (*m_previous[std::size(kSignals)])(int) = {};
    bool m_active = false;
};

// A write may take only part of the bytes, so the loop drops what was taken and goes on with the
// rest. An interrupted call is repeated; any other failure, or a write of nothing, gives false.
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

bool TerminalPrompt::Available() {
    return ::isatty(m_in) == 1;
}

std::optional<std::string> TerminalPrompt::Ask(std::string_view prompt) {
    EchoOff echo_off(m_in);
    WriteAll(m_out, prompt);
    // One byte at a time, so nothing after the line is taken from whoever reads next.
    std::string line;
    char c = 0;
    while (true) {
        ssize_t n = ::read(m_in, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (c == '\n') break;
        line.push_back(c);
    }
    std::optional<std::string> typed;
    if (!line.empty() || c == '\n') typed = FirstLine(line);
    WipeSecret(line);
    return typed;
}

std::string FirstLine(std::string_view text) {
    // Without a line end, find gives npos and substr takes the whole text. "abc\r\nxyz" gives
    // "abc".
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(line);
}

namespace {

// One end of a pipe, closed when it goes.
class PipeEnd {
  public:
    PipeEnd() = default;
    PipeEnd(const PipeEnd&) = delete;
    PipeEnd& operator=(const PipeEnd&) = delete;
    ~PipeEnd() { Close(); }
    int Get() const { return m_fd; }
    void Reset(int fd) {
        Close();
        m_fd = fd;
    }
    void Close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

  private:
    int m_fd = -1;
};

bool MakePipe(PipeEnd& read_end, PipeEnd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.Reset(fds[0]);
    write_end.Reset(fds[1]);
    return true;
}

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 1000));
}

// What a password command wrote: its output up to the first line end (or past the limit),
// and the start of its standard error, which is read all along so that the command never
// waits for room there.
struct CommandOutput {
    std::string out;
    std::string err;
    bool out_ended = false;  // the command closed its output
    bool taken = false;      // a line end, or the limit, came

    // Takes what waits on the error pipe; false once it has ended.
    bool ReadError(int fd) {
        char buffer[4096];
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) return errno == EINTR || errno == EAGAIN;
        if (got == 0) return false;
        if (err.size() < kErrorKept) err.append(buffer, static_cast<std::size_t>(got));
        return true;
    }
    static constexpr std::size_t kErrorKept = 4096;
};

// Reads the output until its first line is in, it ends, or the deadline.
void ReadFirstLine(int out_fd, int err_fd, Clock::time_point deadline, CommandOutput& output) {
    bool err_open = true;
    char buffer[4096];
    while (!output.taken && !output.out_ended && Clock::now() < deadline) {
        pollfd ready[2] = {{out_fd, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
        int n = ::poll(ready, 2, MillisecondsLeft(deadline));
        if (n <= 0) continue;
        if (ready[1].revents != 0) err_open = output.ReadError(err_fd);
        if (ready[0].revents == 0) continue;
        ssize_t got = ::read(out_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            output.out_ended = true;
            break;
        }
        output.out.append(buffer, static_cast<std::size_t>(got));
        ::explicit_bzero(buffer, sizeof buffer);
        output.taken =
            output.out.find('\n') != std::string::npos || output.out.size() > kFirstLineLimit;
    }
}

// Waits for the child until the deadline, taking in its error output meanwhile, then kills it
// by its id: nothing it leaves running holds the send up. The wait status, or nothing when it
// had to be killed.
std::optional<int> Reap(pid_t child, int err_fd, Clock::time_point deadline,
                        CommandOutput& output) {
    bool err_open = true;
    int status = 0;
    while (true) {
        pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (Clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return std::nullopt;
        }
        pollfd ready{err_open ? err_fd : -1, POLLIN, 0};
        if (::poll(&ready, 1, std::min(MillisecondsLeft(deadline), 10)) > 0) {
            err_open = output.ReadError(err_fd);
        }
    }
    // What it wrote before it ended; a process it left behind may keep the pipe open.
    ::fcntl(err_fd, F_SETFL, O_NONBLOCK);
    while (err_open && output.err.size() < CommandOutput::kErrorKept) {
        std::size_t before = output.err.size();
        err_open = output.ReadError(err_fd) && output.err.size() > before;
    }
    return status;
}

std::string Seconds(double seconds) {
    std::ostringstream text;
    text << seconds << (seconds == 1 ? " second" : " seconds");
    return text.str();
}

}  // namespace

PasswordOutcome SecretFromCommand(const std::string& command, double timeout_seconds,
                                  SecretKind kind) {
    std::string key = kind == SecretKind::Token ? "token-command" : "password-command";
    std::string secret = kind == SecretKind::Token ? "token" : "password";
    auto failure = [&command, &key](const std::string& why) {
        return PasswordOutcome{std::nullopt, key + " `" + command + "` " + why, kExitConfig};
    };
    PipeEnd out_read, out_write, err_read, err_write;
    if (!MakePipe(out_read, out_write) || !MakePipe(err_read, err_write)) {
        return failure(std::string("could not be started: ") + std::strerror(errno));
    }
    // The shell runs the command as written and nothing else: no value of ours is put into
    // it. Standard input stays the terminal's, for a command that asks there. A pipe the
    // program itself ignores breaks for the child as usual, which is how a command that writes
    // on is stopped once its line is taken.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_write.Get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.Get(), STDERR_FILENO);
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    pid_t child = -1;
    int spawned = ::posix_spawn(&child, "/bin/sh", &actions, &attributes,
                                const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    out_write.Close();
    err_write.Close();
    if (spawned != 0) {
        return failure(std::string("could not be started: ") + std::strerror(spawned));
    }

    // Beyond a year a limit is no limit; the clock's range ends not far after.
    double seconds = std::clamp(timeout_seconds, 0.001, 366.0 * 24 * 3600);
    Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(seconds));
    CommandOutput output;
    ReadFirstLine(out_read.Get(), err_read.Get(), deadline, output);
    // Closed after the first line: the rest is nobody's, and a command that writes on stops.
    out_read.Close();
    std::optional<int> status = Reap(child, err_read.Get(), deadline, output);

    std::size_t end = output.out.find('\n');
    std::string line = output.out.substr(0, end);
    if (line.ends_with('\r')) line.pop_back();
    WipeSecret(output.out);
    std::string said = FirstLine(output.err);
    std::string quoted = said.empty() ? std::string() : ": \"" + said + "\"";
    if (end == std::string::npos && line.size() > kFirstLineLimit) {
        WipeSecret(line);
        return failure("wrote a first line longer than 64 KiB");
    }
    // A command that wrote its line and lingers is killed without that being its failure; one
    // stopped by the closed pipe after its line has done what it was asked (a shell that ran it
    // as its child reports that death as 128 + the signal's number).
    bool stopped_by_pipe = status && output.taken &&
                           ((WIFSIGNALED(*status) && WTERMSIG(*status) == SIGPIPE) ||
                            (WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGPIPE));
    if (status && !stopped_by_pipe && !(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) {
        WipeSecret(line);
        return failure(WIFEXITED(*status)
                           ? "exited with status " + std::to_string(WEXITSTATUS(*status)) + quoted
                           : "ended by signal " + std::to_string(WTERMSIG(*status)) + quoted);
    }
    if (!status && !output.taken && !output.out_ended) {
        WipeSecret(line);
        return failure("wrote no " + secret + " within " + Seconds(seconds) + " and was stopped" +
                       quoted);
    }
    if (line.empty()) return failure("wrote no " + secret + quoted);
    return {std::move(line), {}};
}

PasswordOutcome ObtainPassword(const SendOptions& options, const EnvironmentLookup& environment,
                               PasswordPrompt& prompt) {
    if (options.password_env) {
        const char* value = environment(options.password_env->c_str());
        if (value == nullptr) {
            return {std::nullopt,
                    "--password-env: the variable " + *options.password_env + " is not set",
                    kExitUsage};
        }
        return {std::string(value), {}};
    }
    if (options.password_file) {
        InputFile file = ReadFirstLineOf(*options.password_file);
        if (!file.content) return {std::nullopt, "--password-file: " + file.error, kExitNoInput};
        return {std::move(file.content), {}};
    }
    if (options.password_command) {
        return PasswordFromCommand(*options.password_command,
                                   options.timeout_seconds.value_or(kCommandSeconds));
    }
    if (options.user && !options.bypass_password && prompt.Available()) {
        std::optional<std::string> typed = prompt.Ask("Password for " + *options.user + ": ");
        if (!typed) return {std::nullopt, "no password was typed", kExitUsage};
        return {std::move(typed), {}};
    }
    return {};
}

PasswordOutcome ObtainToken(const SendOptions& options, const EnvironmentLookup& environment) {
    if (options.token_env) {
        const char* value = environment(options.token_env->c_str());
        if (value == nullptr) {
            return {std::nullopt, "--token-env: the variable " + *options.token_env + " is not set",
                    kExitUsage};
        }
        return {std::string(value), {}};
    }
    if (options.token_file) {
        InputFile file = ReadFirstLineOf(*options.token_file);
        if (!file.content) return {std::nullopt, "--token-file: " + file.error, kExitNoInput};
        return {std::move(file.content), {}};
    }
    if (options.token_command && !options.dry_run) {
        return SecretFromCommand(*options.token_command,
                                 options.timeout_seconds.value_or(kCommandSeconds),
                                 SecretKind::Token);
    }
    return {};
}

}  // namespace tarvex::host
