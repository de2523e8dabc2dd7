/*
 * Runs the Python helper scripts as child processes and turns what they print or save into values
 * for tests. An SmtpPeer starts its server with a temporary folder and blocks until the ports are
 * announced on the child's standard output; its destructor ends the process and then deletes the
 * folder. Received messages are read from numbered files there. The MIME helpers run a script to
 * completion through CommandOutput and parse its output as JSON. Both ways of running a script go
 * through Spawn.
 */
#include "support/smtp_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace tarvex::testing {
namespace {

// A full path, because posix_spawn does not search PATH.
const std::string kPython = "/usr/bin/python3";

std::string SupportFile(const std::string& name) {
    return std::string(TARVEX_SOURCE_DIR) + "/tests/support/" + name;
}

// Starts arguments with pipes to its standard input and from its standard output.
pid_t Spawn(const std::vector<std::string>& arguments, int& to_child, int& from_child) {
    int in[2], out[2];
    // Close-on-exec keeps these descriptors out of other children, where a stray copy of a write
    // end would hold back end of file. The copies that dup2 makes as 0 and 1 do not carry the
    // flag.
    if (::pipe2(in, O_CLOEXEC) != 0) return -1;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    // The pointers borrow from arguments, which outlives the spawn call.
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are closed here by now, so reading from_child can reach end of file once
    // the child exits.
    to_child = in[1];
    from_child = out[0];
    return pid;
}

// Reads byte by byte so that nothing after the newline is consumed. End of file gives an empty
// string, just like an empty line.
std::string ReadLine(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

}  // namespace

SmtpPeer::SmtpPeer(std::vector<std::string> arguments)
    : SmtpPeer("smtp_peer.py", std::move(arguments)) {}

SmtpPeer::SmtpPeer(const std::string& script, std::vector<std::string> arguments) {
    static int count = 0;
    // The process id separates test programs running at once, the counter the peers within one
    // program.
    m_folder = (std::filesystem::temp_directory_path() /
                ("tarvex_peer_" + std::to_string(::getpid()) + "_" + std::to_string(++count)))
                   .string();
    std::filesystem::create_directories(m_folder);
    std::vector<std::string> command = {kPython, SupportFile(script), "--dir", m_folder};
    command.insert(command.end(), arguments.begin(), arguments.end());
    int from_child = -1;
    m_pid = Spawn(command, m_stdin, from_child);
    if (m_pid < 0) return;
    // With "discard" the loop waits for both ports, in either order. Otherwise it stops at PORT,
    // so a LOG line has to come earlier to be seen.
    bool wants_raw = std::find(arguments.begin(), arguments.end(), "discard") != arguments.end();
    // The peer prints its ports once it listens; anything else means it failed to start.
    while (m_port == 0 || (wants_raw && m_raw_port == 0)) {
        std::string line = ReadLine(from_child);
        if (line.starts_with("PORT ")) {
            m_port = std::stoi(line.substr(5));
        } else if (line.starts_with("RAW ")) {
            m_raw_port = std::stoi(line.substr(4));
        } else if (line.starts_with("LOG ")) {
            m_log = line.substr(4);
        } else if (line.starts_with("UNAVAILABLE ")) {
            m_unavailable = line.substr(12);
            // Makes Started() false even if a PORT line came first.
            m_port = 0;
            break;
        } else {
            // An exited child lands here too, through the empty line read at end of file, so the
            // loop cannot spin.
            m_port = 0;
            break;
        }
    }
    ::close(from_child);
}

SmtpPeer::~SmtpPeer() {
    if (m_stdin >= 0) ::close(m_stdin);
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        // Waiting reaps the child and makes sure it no longer writes to the folder removed next.
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
}

std::string SmtpPeer::MessagePath(int n) const {
    return m_folder + "/" + std::to_string(n) + ".eml";
}

nlohmann::json SmtpPeer::Envelope(int n) const {
    std::ifstream in(m_folder + "/" + std::to_string(n) + ".json");
    if (!in) return nlohmann::json();
    // With exceptions off, malformed text gives a discarded value; a missing file gives null
    // above.
    return nlohmann::json::parse(in, nullptr, false);
}

nlohmann::json SmtpPeer::Summary(int n, const std::vector<std::string>& originals) const {
    std::vector<std::string> command = {kPython, SupportFile("mime_summary.py"), MessagePath(n)};
    command.insert(command.end(), originals.begin(), originals.end());
    return nlohmann::json::parse(CommandOutput(command), nullptr, false);
}

nlohmann::json MimeDecoded(const std::string& path) {
    return nlohmann::json::parse(CommandOutput({kPython, SupportFile("mime_decoded.py"), path}),
                                 nullptr, false);
}

// The command sees end of file on its input at once. Output is drained before waitpid, because a
// child blocked on a full pipe would never exit. The exit status is not reported, and a failed
// start gives an empty string.
std::string CommandOutput(const std::vector<std::string>& arguments) {
    int to_child = -1, from_child = -1;
    pid_t pid = Spawn(arguments, to_child, from_child);
    if (pid < 0) return {};
    ::close(to_child);
    std::string output;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(from_child, buffer, sizeof buffer)) > 0) output.append(buffer, n);
    ::close(from_child);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return output;
}

}  // namespace tarvex::testing
