#pragma once

// An SMTP server played in-process over the fake socket layer: it answers each command as
// the client's sends complete it, hands its replies out in whatever pieces a test asks for,
// can end the stream at any byte, and records every byte both ways. No threads, no sockets.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_platform.h"

namespace tarvex::testing {

struct PeerScript {
    std::string greeting = "220 peer.test ESMTP\r\n";
    // The n-th reply answers the client's n-th command: a line, the whole of a message's
    // data up to and including its closing "." line, or a BDAT line with its chunk. A reconnection
    // does not start over.
    std::vector<std::string> replies;
    // The stream ends once the client has received this many bytes of the server's output:
    // a close, or with reset a connection reset (the next receive fails with ECONNRESET).
    std::optional<std::size_t> hang_up_after;
    bool reset = false;
    // Offsets in the server's output where the connection then open closes, once the client
    // has received that much; the next connection goes on with the script.
    std::vector<std::size_t> closes_after;
    // The most bytes one receive gets (0: everything waiting, so replies come joined) and the
    // offsets in the server's output where a receive stops short.
    std::size_t read_size = 0;
    std::vector<std::size_t> cuts;
};

class ScriptedPeer final : public FakePeer {
  public:
    explicit ScriptedPeer(PeerScript script = {}) : m_script(std::move(script)) {}

    void Connected() override;
    void Take(std::string_view bytes) override;
    long Give(std::span<char> buffer, int& error) override;
    bool Waiting() const override { return !m_waiting_out.empty() && m_server.size() < Limit(); }

    // Whether a receive would find something: bytes or the end of the stream.
    bool Readable() const;

    // Every byte the client sent, and every byte it was given, over all connections.
    const std::string& Client() const { return m_client; }
    const std::string& Server() const { return m_server; }
    // The bytes of each send the client made, in order.
    const std::vector<std::string>& Writes() const { return m_writes; }
    // The commands received, each as it arrived (line end or data included).
    const std::vector<std::string>& Commands() const { return m_commands; }
    // Commands that came after the script's last reply; a dialogue that goes on too long.
    int Unanswered() const { return m_unanswered; }

  private:
    void Answer(const std::string& command);
    std::size_t Limit() const;

    PeerScript m_script;
    std::string m_client;
    std::string m_server;
    std::string m_waiting_in;   // client bytes not yet a whole command
    std::string m_waiting_out;  // server bytes not yet received
    std::vector<std::string> m_commands;
    std::vector<std::string> m_writes;
    bool m_in_data = false;
    int m_unanswered = 0;
};

// Delivers the fake loop's notifications to its newest watch as a poll loop would (a write
// notification whenever one is asked for, a read notification whenever the peer has
// something), until done() holds. False when the loop runs dry or stalls first.
bool Pump(FakeMessageLoop& loop, const ScriptedPeer& peer, const std::function<bool()>& done);

// Runs a real loop until done() is true or the loop has nothing more to watch, within a
// generous limit that only guards against a hang. True when done() became true.
bool PumpUntil(platform::MessageLoop& loop, const std::function<bool()>& done,
               int limit_seconds = 60);

}  // namespace tarvex::testing
