#pragma once

// A scripted SMTP server on 127.0.0.1, in a thread of its own, for what a real server will
// not do: replies per command, split across writes or byte by byte, slow reading, closing at
// any point. It records every byte it receives.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/message_loop.h"
#include "support/scripted_peer.h"

namespace tarvex::testing {

enum class Split {
    Whole,   // each reply in one write
    ByLine,  // one write per line
    ByByte,  // one write per byte
};

struct SmtpScript {
    std::string greeting = "220 scripted.test ESMTP\r\n";
    // Replies by key: the command's verb ("EHLO", "AUTH", "MAIL", "RCPT", "DATA", "QUIT"),
    // "answer" for a line sent after a 334 reply, "." for the end of the data. The n-th
    // occurrence of a key gets the n-th entry; the last entry repeats. An empty reply says
    // nothing; to QUIT, it keeps the connection open, silent, until the client closes it.
    std::map<std::string, std::vector<std::string>> replies;
    // Close the connection instead of answering this key ("greeting" for the greeting) at its
    // close_occurrence-th occurrence.
    std::string close_at;
    int close_occurrence = 1;
    // Close once this many bytes have arrived (0: never).
    std::size_t close_after_bytes = 0;
    Split split = Split::Whole;
    // Slow reading: at most read_chunk bytes per read, with read_pause_us after each, through
    // a receive buffer of receive_buffer bytes when it is not 0.
    std::size_t read_chunk = 64 * 1024;
    int read_pause_us = 0;
    int receive_buffer = 0;
};

// The defaults every key has unless the script says otherwise.
std::string DefaultReply(const std::string& key);

class ScriptedSmtpServer {
  public:
    explicit ScriptedSmtpServer(SmtpScript script);
    ~ScriptedSmtpServer();
    ScriptedSmtpServer(const ScriptedSmtpServer&) = delete;
    ScriptedSmtpServer& operator=(const ScriptedSmtpServer&) = delete;

    int Port() const { return m_port; }
    // Ends the current connection and the thread; the results stay readable.
    void Stop();

    // Every byte received, over all connections.
    std::string Received() const;
    // The command lines received outside message data, without their line ends.
    std::vector<std::string> Commands() const;
    // The verbs of those lines; a line sent after a 334 reply shows as "answer".
    std::vector<std::string> Keys() const;
    // The message data of each DATA, up to the line "." (not included), exactly as received.
    std::vector<std::string> Messages() const;
    int Connections() const;

  private:
    void Serve();
    void Converse(int fd);

    SmtpScript m_script;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;

    mutable std::mutex m_mutex;
    std::string m_received;
    std::vector<std::string> m_commands;
    std::vector<std::string> m_keys;
    std::vector<std::string> m_messages;
    int m_connections = 0;
};

}  // namespace tarvex::testing
