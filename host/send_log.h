#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::host {

// The facility a syslog word names: on (mail), mail, user, daemon, local0 to local7; off gives
// kNoSyslog. Nothing for any other word.
inline constexpr int kNoSyslog = -1;
std::optional<int> SyslogFacility(std::string_view word);

// What the log keeps of one send: nothing a secret, nothing a reader needs the traffic for.
struct SendRecord {
    std::string time;     // ISO 8601, UTC
    std::string account;  // empty: none
    std::string server;
    int port = 25;
    std::string tls_protocol;  // empty: no TLS
    bool tls_verified = false;
    std::string auth;  // the mechanism; empty: no sign-in
    std::string from;
    std::vector<std::string> recipients;
    std::optional<std::uint64_t> size;  // the message's, once it went
    bool sent = false;
    std::string reply;    // with sent: the reply to the end of data
    std::string failure;  // without: the kind's name ("refused", "timed_out", ...)
    std::string error;    // without: what went wrong, as the command line's first line says it
    int status = 0;       // the exit status
};

// The moment as the log writes it: 2027-01-02T23:55:07Z.
std::string LogTime(std::int64_t unix_seconds);

// One line, key=value pairs after the time; a value with a blank, a quote or a byte outside
// printable ASCII is quoted with JSON's escapes, so that a line never breaks or misleads.
std::string LogLine(const SendRecord& record);

// A log file, opened before the send so that a log that cannot be written stops it before
// anything goes out; each line is appended in one write, so that lines of sends running at
// the same time never interleave.
class SendLog {
  public:
    SendLog() = default;
    SendLog(const SendLog&) = delete;
    SendLog& operator=(const SendLog&) = delete;
    ~SendLog();

    // Why the file cannot be opened for appending, or nothing.
    std::optional<std::string> Open(const std::string& path);
    // Appends the line and its line end; why it could not, or nothing.
    std::optional<std::string> Append(std::string_view line);

  private:
    int m_fd = -1;
};

// The line to syslog under the facility, as a notice or, for a failed send, an error.
void WriteSyslog(int facility, bool failed, const std::string& line);

}  // namespace tarvex::host
