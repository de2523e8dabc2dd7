#pragma once

#include <memory>
#include <string>

#include "engine/dialogue.h"
#include "engine/events.h"
#include "engine/link.h"
#include "engine/reply_assembler.h"
#include "engine/settings.h"

namespace tarvex::engine {

// What a connection is bound to: a later send may go out on it only with the same values.
struct ConnectionKey {
    std::string server;
    int port = 0;
    int security = 0;
    bool verify_server = true;
    std::string trust_file;
    bool sign_in_needs_tls = false;
    SignIn sign_in;
    bool operator==(const ConnectionKey&) const = default;
};
ConnectionKey KeyOf(const Settings& settings, const ServerOffer& offer);

// A connection that a send left open, signed in, after a completed transaction, between sends:
// the link, what the server sent meanwhile and what the dialogue had learnt. The engine keeps
// it with a timer of its own and hands it to the next send that it serves.
class KeptConnection {
  public:
    KeptConnection(std::unique_ptr<Link> link, ReplyAssembler replies, ConnectionFacts facts,
                   ConnectionKey key, int seconds, bool report, EventQueue& events);
    KeptConnection(const KeptConnection&) = delete;
    KeptConnection& operator=(const KeptConnection&) = delete;
    ~KeptConnection() { Close(); }

    // Whether a send with these settings may go out on this connection.
    bool Serves(const Settings& settings) const;
    int Seconds() const { return m_seconds; }
    platform::SocketHandle Handle() const {
        return m_link ? m_link->Handle() : platform::kNoSocket;
    }

    // Takes in what the server sent. False once the connection is of no more use: the server
    // closed it, it failed, the server spoke unasked (a 421 as it goes), or QUIT has had its
    // reply. A connection that only waits, silent, stays.
    bool Listen();
    // QUIT goes; Listen ends the connection at its reply.
    void Quit();
    bool Quitting() const { return m_quitting; }
    // Closes it (close_notify first over TLS); Disconnected is raised once.
    void Close();

    // The parts the next send takes over.
    std::unique_ptr<Link> TakeLink() { return std::move(m_link); }
    ReplyAssembler TakeReplies() { return std::move(m_replies); }
    const ConnectionFacts& Facts() const { return m_facts; }

  private:
    void Report(std::string text);

    std::unique_ptr<Link> m_link;
    ReplyAssembler m_replies;
    ConnectionFacts m_facts;
    ConnectionKey m_key;
    int m_seconds;
    bool m_report;
    EventQueue& m_events;
    bool m_quitting = false;
};

}  // namespace tarvex::engine
