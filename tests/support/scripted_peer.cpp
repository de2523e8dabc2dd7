#include "support/scripted_peer.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>

namespace tarvex::testing {
namespace {

constexpr std::string_view kEndOfData = "\r\n.\r\n";

// The reply code at the start of a reply, or 0.
int CodeOf(std::string_view reply) {
    if (reply.size() < 3) return 0;
    int code = 0;
    for (char c : reply.substr(0, 3)) {
        if (c < '0' || c > '9') return 0;
        code = code * 10 + (c - '0');
    }
    return code;
}

// The size a "BDAT n" or "BDAT n LAST" line names.
std::optional<std::size_t> ChunkSize(std::string_view line) {
    if (!line.starts_with("BDAT ")) return std::nullopt;
    line.remove_prefix(5);
    std::size_t size = 0;
    std::size_t digits = 0;
    for (; digits < line.size() && line[digits] >= '0' && line[digits] <= '9'; ++digits) {
        size = size * 10 + static_cast<std::size_t>(line[digits] - '0');
    }
    if (digits == 0) return std::nullopt;
    return size;
}

}  // namespace

void ScriptedPeer::Connected() {
    // A close that has been reached belonged to the connection before.
    std::erase_if(m_script.closes_after,
                  [this](std::size_t offset) { return offset <= m_server.size(); });
    m_waiting_in.clear();
    m_waiting_out = m_script.greeting;
    m_in_data = false;
}

void ScriptedPeer::Take(std::string_view bytes) {
    m_client.append(bytes);
    m_writes.emplace_back(bytes);
    m_waiting_in.append(bytes);
    for (;;) {
        std::size_t end = std::string::npos;
        if (m_in_data) {
            // The data ends with a line holding only "."; it may be the data's first line.
            if (m_waiting_in.starts_with(".\r\n")) {
                end = 3;
            } else if (std::size_t at = m_waiting_in.find(kEndOfData); at != std::string::npos) {
                end = at + kEndOfData.size();
            }
        } else if (std::size_t at = m_waiting_in.find("\r\n"); at != std::string::npos) {
            end = at + 2;
            // A BDAT command takes the chunk of the size it names with it (RFC 3030).
            if (std::optional<std::size_t> chunk = ChunkSize(m_waiting_in.substr(0, at))) {
                end = m_waiting_in.size() - end >= *chunk ? end + *chunk : std::string::npos;
            }
        }
        if (end == std::string::npos) return;
        std::string command = m_waiting_in.substr(0, end);
        m_waiting_in.erase(0, end);
        Answer(command);
    }
}

void ScriptedPeer::Answer(const std::string& command) {
    std::size_t index = m_commands.size();
    m_commands.push_back(command);
    // The data ends with its "." line whether or not the script answers it.
    bool was_data = m_in_data;
    m_in_data = false;
    if (index >= m_script.replies.size()) {
        ++m_unanswered;
        return;
    }
    const std::string& reply = m_script.replies[index];
    // A go-ahead of any kind below 400 starts the data, as the client reads it.
    if (!was_data && command == "DATA\r\n" && CodeOf(reply) > 0 && CodeOf(reply) < 400) {
        m_in_data = true;
    }
    m_waiting_out += reply;
}

std::size_t ScriptedPeer::Limit() const {
    std::size_t limit = m_script.hang_up_after.value_or(std::string::npos);
    for (std::size_t offset : m_script.closes_after) limit = std::min(limit, offset);
    return limit;
}

bool ScriptedPeer::Readable() const {
    if (m_server.size() >= Limit()) return true;
    return !m_waiting_out.empty();
}

long ScriptedPeer::Give(std::span<char> buffer, int& error) {
    std::size_t limit = Limit();
    if (m_server.size() >= limit) {
        if (!m_script.reset || limit != m_script.hang_up_after) return 0;
        error = 104;
        return -1;
    }
    if (m_waiting_out.empty()) {
        error = 11;  // would block: the fake layer's WouldBlockError
        return -1;
    }
    std::size_t n = std::min({buffer.size(), m_waiting_out.size(), limit - m_server.size()});
    if (m_script.read_size > 0) n = std::min(n, m_script.read_size);
    for (std::size_t cut : m_script.cuts) {
        if (cut > m_server.size()) n = std::min(n, cut - m_server.size());
    }
    std::copy_n(m_waiting_out.begin(), n, buffer.begin());
    m_server.append(m_waiting_out, 0, n);
    m_waiting_out.erase(0, n);
    return static_cast<long>(n);
}

bool Pump(FakeMessageLoop& loop, const ScriptedPeer& peer, const std::function<bool()>& done) {
    // Far more rounds than any send needs; a client that keeps asking for nothing stops here.
    for (int round = 0; round < 100'000; ++round) {
        if (done()) return true;
        if (loop.watches.empty()) return false;
        FakeMessageLoop::Entry& newest = loop.watches.rbegin()->second;
        if (newest.want_write) {
            newest.want_write = false;
            loop.Deliver(platform::Notification::Write);
        } else if (peer.Readable()) {
            loop.Deliver(platform::Notification::Read);
        } else {
            return done();
        }
    }
    return done();
}

bool PumpUntil(platform::MessageLoop& loop, const std::function<bool()>& done, int limit_seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
    while (!done()) {
        if (!loop.HasWatches() || std::chrono::steady_clock::now() > deadline) return done();
        loop.RunOnce(50);
    }
    return true;
}

}  // namespace tarvex::testing
