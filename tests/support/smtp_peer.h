#pragma once

// A real SMTP peer in a process of its own: tests/support/smtp_peer.py under Debian's Python,
// on a free port of 127.0.0.1, stopped when this object goes.

#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvex::testing {

class SmtpPeer {
  public:
    // Arguments after the script's name, e.g. {"--mode", "real", "--slow"}. The real mode
    // saves into a fresh folder of its own.
    explicit SmtpPeer(std::vector<std::string> arguments);
    ~SmtpPeer();
    SmtpPeer(const SmtpPeer&) = delete;
    SmtpPeer& operator=(const SmtpPeer&) = delete;

    bool Started() const { return m_port > 0; }
    int Port() const { return m_port; }
    int RawPort() const { return m_raw_port; }
    const std::string& Folder() const { return m_folder; }
    // Why the peer could not start on this machine, as it said with "UNAVAILABLE reason";
    // empty otherwise.
    const std::string& Unavailable() const { return m_unavailable; }

    // The n-th message received (from 1), as saved.
    std::string MessagePath(int n) const;
    nlohmann::json Envelope(int n) const;
    // What Python's email package makes of message n; originals are compared by file name.
    nlohmann::json Summary(int n, const std::vector<std::string>& originals = {}) const;

  protected:
    // Another peer program of tests/support (e.g. "postfix_peer.py"), started the same way;
    // it may print "LOG path" before its port.
    SmtpPeer(const std::string& script, std::vector<std::string> arguments);
    const std::string& LogPath() const { return m_log; }

  private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_port = 0;
    int m_raw_port = 0;
    std::string m_folder;
    std::string m_log;
    std::string m_unavailable;
};

// The peer's one account, ACCOUNT in smtp_peer.py.
inline constexpr const char* kPeerUser = "me@example.org";
inline constexpr const char* kPeerPassword = "s3cret pass";

// Runs a command and returns its standard output.
std::string CommandOutput(const std::vector<std::string>& arguments);

// The message file at path as Python's email package decodes it, part by part
// (tests/support/mime_decoded.py); not an object when the script fails.
nlohmann::json MimeDecoded(const std::string& path);

}  // namespace tarvex::testing
