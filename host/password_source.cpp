/*
 * Obtains a password or an access token and returns either the value or an error text with the
 * status to exit with. The sources are tried in a fixed order, and the first one the options name
 * decides the outcome, even when it fails. A shell command is read through a pipe and judged by
 * its exit status, while a person is asked on the terminal with echo switched off. The echo guard
 * shares its saved terminal settings with a signal handler through two globals, so only one guard
 * may exist at a time.
 */
#include "host/password_source.h"

#include <termios.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

#include "host/input_file.h"

namespace tarvex::host {
namespace {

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
    // Echo is off before the prompt appears, so a person who answers quickly is not shown what
    // they type.
    EchoOff echo_off(m_in);
    WriteAll(m_out, prompt);
    // One byte at a time, so nothing after the line is taken from whoever reads next.
    std::string line;
    char c = 0;
    while (true) {
        ssize_t n = ::read(m_in, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // Input that ends without a line end still counts if something was typed. Just pressing
        // Enter takes the other way out and gives an empty string, which is not the same as
        // nothing.
        if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
        if (c == '\n') break;
        line.push_back(c);
    }
    return FirstLine(line);
}

std::string FirstLine(std::string_view text) {
    // Without a line end, find gives npos and substr takes the whole text. "abc\r\nxyz" gives
    // "abc".
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(line);
}

PasswordOutcome PasswordFromCommand(const std::string& command) {
    auto failure = [&command](const std::string& why) {
        return PasswordOutcome{std::nullopt, "password-command `" + command + "` " + why,
                               kExitConfig};
    };
    // Buffered output is flushed before the command starts, so it comes out ahead of anything the
    // command prints.
    std::fflush(nullptr);
    // Hands the result of pclose to the status variable outside, so the exit status is known once
    // the pipe's scope ends.
    struct Closer {
        void operator()(std::FILE* pipe) const {
            if (pipe != nullptr) status = ::pclose(pipe);
        }
        int& status;
    };
    int status = -1;
    std::string output;
    // Read to the end, keeping the first line, so that the exit status is the command's own;
    // one that writes on past a limit is cut off and judged by its first line alone.
    bool cut = false;
    {
        std::unique_ptr<std::FILE, Closer> pipe(::popen(command.c_str(), "re"), Closer{status});
        if (!pipe) return failure(std::string("could not be started: ") + std::strerror(errno));
        char buffer[4096];
        std::size_t drained = 0;
        while (true) {
            std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get());
            if (n == 0) break;
            // Chunks are kept until one brings a line end or the limit is passed; later ones are
            // read and only counted. With the 64 KiB named in the message below, reading stops
            // after more than 1 MiB of such surplus.
            if (output.find('\n') == std::string::npos && output.size() <= kFirstLineLimit) {
                output.append(buffer, n);
            } else if ((drained += n) > kFirstLineLimit * 16) {
                cut = true;
                break;
            }
        }
    }
    std::size_t end = output.find('\n');
    if (end == std::string::npos && output.size() > kFirstLineLimit) {
        return failure("wrote a first line longer than 64 KiB");
    }
    // A command that was cut off may die from writing to the closed pipe, so its status says
    // nothing about the password and is not looked at.
    if (!cut && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        return failure(WIFEXITED(status)
                           ? "exited with status " + std::to_string(WEXITSTATUS(status))
                           : std::string("did not finish"));
    }
    std::string line = FirstLine(output);
    // Only the first line counts: output of "\nsecret" is refused as well.
    if (line.empty()) return failure("wrote no password");
    return {std::move(line), {}};
}

PasswordOutcome ObtainPassword(const SendOptions& options, const EnvironmentLookup& environment,
                               PasswordPrompt& prompt) {
    if (options.password_env) {
        const char* value = environment(options.password_env->c_str());
        // An unset variable is an error, but one set to an empty string gives an empty password.
        // The value is taken whole, not cut at a line end.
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
    if (options.password_command) return PasswordFromCommand(*options.password_command);
    if (options.user && !options.bypass_password && prompt.Available()) {
        std::optional<std::string> typed = prompt.Ask("Password for " + *options.user + ": ");
        if (!typed) return {std::nullopt, "no password was typed", kExitUsage};
        return {std::move(typed), {}};
    }
    // No source applies: the error is empty too, so ok() holds and the password is simply left
    // unset.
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
    // Having no token is no error, and nobody is prompted for one.
    return {};
}

}  // namespace tarvex::host
