/*
 * Turns the record of one send into a single line of key=value text and offers two ways to write
 * it: an append-only file and syslog. LogLine builds the line through Put, which quotes a value
 * when Bare finds a character that could break it up. A SendLog owns its file descriptor from Open
 * until its destructor closes it, and Append needs an Open that succeeded first.
 */
#include "host/send_log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

namespace tarvex::host {
namespace {

struct FacilityRow {
    std::string_view word;
    int facility;
};

// "off" has a row of its own, so a caller can tell syslog switched off (kNoSyslog) from an unknown
// word, which gives nothing.
constexpr FacilityRow kFacilities[] = {
    {"on", LOG_MAIL},       {"mail", LOG_MAIL},     {"user", LOG_USER},     {"daemon", LOG_DAEMON},
    {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3},
    {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5}, {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},
    {"off", kNoSyslog},
};

// An empty value does not count as bare, so Put writes key="" and not a key with nothing after it.
bool Bare(std::string_view value) {
    if (value.empty()) return false;
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '"' || c == '\\') return false;
    }
    return true;
}

void Put(std::string& line, std::string_view key, std::string_view value) {
    line += ' ';
    line += key;
    line += '=';
    if (Bare(value)) {
        line += value;
    } else {
        // The replace handler turns invalid UTF-8 into U+FFFD; the library's default would throw
        // and lose the line.
        line += nlohmann::json(std::string(value))
                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

// A reply without its last line end, its lines joined as the server wrote them.
std::string_view WithoutLineEnd(std::string_view text) {
    while (text.ends_with('\n') || text.ends_with('\r')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<int> SyslogFacility(std::string_view word) {
    for (const FacilityRow& row : kFacilities) {
        if (row.word == word) return row.facility;
    }
    return std::nullopt;
}

std::string LogTime(std::int64_t unix_seconds) {
    std::time_t seconds = static_cast<std::time_t>(unix_seconds);
    std::tm parts{};
    // Null means a year that does not fit in an int; the epoch keeps the field's shape.
    if (::gmtime_r(&seconds, &parts) == nullptr) return "1970-01-01T00:00:00Z";
    char text[32];
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text, length);
}

std::string LogLine(const SendRecord& record) {
    std::string line = record.time;
    Put(line, "account", record.account.empty() ? "-" : record.account);
    Put(line, "server", record.server);
    Put(line, "port", std::to_string(record.port));
    Put(line, "tls", record.tls_protocol.empty() ? "off" : record.tls_protocol);
    if (!record.tls_protocol.empty()) Put(line, "verified", record.tls_verified ? "yes" : "no");
    Put(line, "auth", record.auth.empty() ? "none" : record.auth);
    Put(line, "from", record.from);
    std::string recipients;
    for (const std::string& address : record.recipients) {
        if (!recipients.empty()) recipients += ',';
        recipients += address;
    }
    Put(line, "recipients", recipients);
    Put(line, "size", record.size ? std::to_string(*record.size) : "-");
    if (record.sent) {
        // A reply of two lines, 250-a and 250 b, comes out as "250-a\r\n250 b", escaped in quotes
        // and still one line.
        Put(line, "reply", WithoutLineEnd(record.reply));
    } else {
        Put(line, "failure", record.failure);
        Put(line, "error", record.error);
    }
    Put(line, "exit", std::to_string(record.status));
    return line;
}

SendLog::~SendLog() {
    if (m_fd >= 0) ::close(m_fd);
}

// Mode 0600 counts only for a file made here; an existing one keeps its permissions.
std::optional<std::string> SendLog::Open(const std::string& path) {
    // A log tells who was written to and when: nobody else's to read.
    m_fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (m_fd < 0) return std::string(std::strerror(errno));
    return std::nullopt;
}

std::optional<std::string> SendLog::Append(std::string_view line) {
    std::string whole(line);
    whole += '\n';
    ssize_t written = -1;
    do {
        written = ::write(m_fd, whole.data(), whole.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) return std::string(std::strerror(errno));
    // The rest is not sent after a short write: a second write could land behind another process's
    // line.
    if (static_cast<std::size_t>(written) != whole.size()) return std::string("a short write");
    return std::nullopt;
}

// The "%s" keeps a percent sign in the line from being read as a format. The facility must be a
// real one: kNoSyslog is -1 and would set every bit of the priority.
void WriteSyslog(int facility, bool failed, const std::string& line) {
    ::openlog("tarvex", LOG_PID, facility);
    ::syslog((failed ? LOG_ERR : LOG_NOTICE) | facility, "%s", line.c_str());
    ::closelog();
}

}  // namespace tarvex::host
