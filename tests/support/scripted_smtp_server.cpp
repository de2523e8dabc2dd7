/*
 * Plays the server side of SMTP conversations on a loopback port, serving one client at a time
 * from a background thread. The constructor binds the port and then starts the thread, which hands
 * each accepted socket to Converse. There the incoming bytes are cut into command lines or message
 * data, each is recorded, and the reply is looked up by key and occurrence. Occurrences are
 * counted afresh for each connection, while the records grow over all of them. A mutex guards the
 * records, so a test can read them while the thread runs.
 */
#include "support/scripted_smtp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>

namespace tarvex::testing {
namespace {

constexpr std::string_view kEndOfData = "\r\n.\r\n";

// A line without a space is taken whole, because substr accepts npos as its length: "quit" gives
// "QUIT" and "mail FROM:<a>" gives "MAIL".
std::string KeyOf(const std::string& line) {
    std::string verb = line.substr(0, line.find(' '));
    for (char& c : verb) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return verb;
}

// One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
// departed client into an error instead of a SIGPIPE that would end the test process; the rest of
// the reply is then dropped.
void WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The parts are views into reply, so its string must outlive them. By line, "250-a\r\n250 b\r\n"
// gives two parts of 7 bytes, and a tail without a newline still becomes a part.
std::vector<std::string_view> SplitReply(std::string_view reply, Split split) {
    std::vector<std::string_view> parts;
    if (split == Split::Whole) {
        parts.push_back(reply);
    } else if (split == Split::ByByte) {
        for (std::size_t i = 0; i < reply.size(); ++i) parts.push_back(reply.substr(i, 1));
    } else {
        while (!reply.empty()) {
            std::size_t end = reply.find('\n');
            std::size_t length = end == std::string_view::npos ? reply.size() : end + 1;
            parts.push_back(reply.substr(0, length));
            reply.remove_prefix(length);
        }
    }
    return parts;
}

}  // namespace

// The default AUTH reply starts with 334, so the line after it is looked up as "answer" and
// accepted.
std::string DefaultReply(const std::string& key) {
    static const std::map<std::string, std::string> defaults = {
        {"EHLO", "250 scripted.test\r\n"},
        {"AUTH", "334 VXNlcm5hbWU6\r\n"},
        {"answer", "235 2.7.0 Authentication successful\r\n"},
        {"MAIL", "250 2.1.0 Ok\r\n"},
        {"RCPT", "250 2.1.5 Ok\r\n"},
        {"DATA", "354 End data with <CR><LF>.<CR><LF>\r\n"},
        {".", "250 2.0.0 Ok: queued\r\n"},
        {"QUIT", "221 2.0.0 Bye\r\n"},
    };
    auto found = defaults.find(key);
    return found == defaults.end() ? "500 5.5.2 Error: command not recognized\r\n" : found->second;
}

ScriptedSmtpServer::ScriptedSmtpServer(SmtpScript script) : m_script(std::move(script)) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (m_script.receive_buffer > 0) {
        // Set on the listener so that accepted sockets start with it.
        ::setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &m_script.receive_buffer,
                     sizeof m_script.receive_buffer);
    }
    // The port stays 0, which makes bind pick a free one; getsockname reads back which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(m_listener, 8);
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // Started last, since Serve uses the listener and also the mutex and records, which are
    // declared after m_thread.
    m_thread = std::thread([this] { Serve(); });
}

ScriptedSmtpServer::~ScriptedSmtpServer() {
    Stop();
}

// The listener is closed only after the join, so the thread never polls a descriptor that is gone.
// A second call, such as the destructor's, finds nothing to join and the listener at -1.
void ScriptedSmtpServer::Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_listener >= 0) ::close(m_listener);
    m_listener = -1;
}

void ScriptedSmtpServer::Serve() {
    while (!m_stop) {
        pollfd waiting{m_listener, POLLIN, 0};
        // The short timeout is what lets the thread notice m_stop while no client comes.
        if (::poll(&waiting, 1, 20) <= 0) continue;
        int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        {
            std::lock_guard lock(m_mutex);
            ++m_connections;
        }
        // Runs to the end of the conversation before the next accept; other clients wait in the
        // listen backlog.
        Converse(fd);
        ::close(fd);
    }
}

void ScriptedSmtpServer::Converse(int fd) {
    std::map<std::string, int> occurrences;
    // Answers the key's next occurrence and returns the reply, or nothing when the script
    // closes the connection there.
    auto answer = [&](const std::string& key) -> std::optional<std::string> {
        int n = ++occurrences[key];
        // Checked before anything is written, so the client sees the close in place of the reply.
        if (key == m_script.close_at && n == m_script.close_occurrence) return std::nullopt;
        std::string reply = m_script.greeting;
        if (key != "greeting") {
            auto found = m_script.replies.find(key);
            bool scripted = found != m_script.replies.end() && !found->second.empty();
            // With two entries, occurrences 1, 2 and 3 use indexes 0, 1 and 1. An empty list takes
            // the default, which also keeps the subtraction from going below zero.
            reply = scripted ? found->second[std::min<std::size_t>(n, found->second.size()) - 1]
                             : DefaultReply(key);
        }
        std::vector<std::string_view> parts = SplitReply(reply, m_script.split);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            // A pause gives the client the chance to read each part on its own.
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            WriteAll(fd, parts[i]);
        }
        return reply;
    };

    if (!answer("greeting")) return;
    std::string pending;
    bool in_data = false;
    bool after_challenge = false;
    // Counts this connection's bytes only, unlike m_received.
    std::size_t total = 0;
    std::vector<char> buffer(m_script.read_chunk);
    while (!m_stop) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 20) <= 0) continue;
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) return;
        total += static_cast<std::size_t>(n);
        {
            std::lock_guard lock(m_mutex);
            m_received.append(buffer.data(), static_cast<std::size_t>(n));
        }
        // Tested once per read, so the count may be overshot: a limit of 100 with reads of 64
        // closes at 128. The last read is in m_received, but commands it completes are not
        // recorded or answered.
        if (m_script.close_after_bytes > 0 && total >= m_script.close_after_bytes) return;
        if (m_script.read_pause_us > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(m_script.read_pause_us));
        }
        pending.append(buffer.data(), static_cast<std::size_t>(n));

        // One read may hold several commands or only part of one; what is incomplete stays in
        // pending for the next read.
        for (;;) {
            if (in_data) {
                // The data begins right after DATA's reply, so an empty message ends at once.
                bool empty = pending.starts_with(".\r\n");
                std::size_t end = empty ? 0 : pending.find(kEndOfData);
                if (end == std::string::npos) break;
                {
                    std::lock_guard lock(m_mutex);
                    // For "Hi\r\n.\r\n" end is 2: the 4 bytes "Hi\r\n" are kept, with the line end
                    // that the terminator shares, and 7 are erased. Storing comes before the
                    // reply, so a client that has the reply can count on the record.
                    m_messages.push_back(pending.substr(0, empty ? 0 : end + 2));
                }
                pending.erase(0, empty ? 3 : end + kEndOfData.size());
                in_data = false;
                if (!answer(".")) return;
                continue;
            }
            std::size_t end = pending.find("\r\n");
            if (end == std::string::npos) break;
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 2);
            // A line answering a challenge has no verb, so its text must not be used as a key.
            std::string key = after_challenge ? "answer" : KeyOf(line);
            {
                std::lock_guard lock(m_mutex);
                m_commands.push_back(line);
                m_keys.push_back(key);
            }
            std::optional<std::string> reply = answer(key);
            if (!reply) return;
            // A scripted "answer" reply of 334 makes the next line an answer too, which allows
            // exchanges of several steps.
            after_challenge = reply->starts_with("334");
            // Also after a 250, for the client that takes it as a go-ahead.
            in_data =
                key == "DATA" && !reply->empty() && (reply->at(0) == '2' || reply->at(0) == '3');
            if (key == "QUIT" && !reply->empty()) return;
        }
    }
}

// Returns a copy made under the lock, as the getters below do, because the thread may append as
// soon as the lock is released.
std::string ScriptedSmtpServer::Received() const {
    std::lock_guard lock(m_mutex);
    return m_received;
}
std::vector<std::string> ScriptedSmtpServer::Commands() const {
    std::lock_guard lock(m_mutex);
    return m_commands;
}
std::vector<std::string> ScriptedSmtpServer::Keys() const {
    std::lock_guard lock(m_mutex);
    return m_keys;
}
std::vector<std::string> ScriptedSmtpServer::Messages() const {
    std::lock_guard lock(m_mutex);
    return m_messages;
}
int ScriptedSmtpServer::Connections() const {
    std::lock_guard lock(m_mutex);
    return m_connections;
}

}  // namespace tarvex::testing
