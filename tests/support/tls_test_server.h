#pragma once

#include <openssl/ssl.h>

#include <string>
#include <thread>

#include "support/test_certificates.h"

namespace tarvex::testing {

struct TlsServerOptions {
    CertificateFiles files;
    // Sent right after the handshake, or in plain text at once with plain.
    std::string greeting = "220 localhost ESMTP ready\r\n";
    bool plain = false;                 // never hand-shakes: a plain-text server
    bool close_at_once = false;         // closes the connection as soon as it is accepted
    bool close_after_greeting = false;  // close_notify right after the greeting
    int max_version = 0;                // nonzero: offers only this protocol and older ones
    int receive_buffer = 0;             // nonzero: the socket's receive buffer, to read slowly
};

// A TLS server on 127.0.0.1 (OpenSSL, blocking, on a thread of its own) that takes one
// connection, sends the greeting and keeps what the client sends until the client ends.
class TlsTestServer {
  public:
    explicit TlsTestServer(TlsServerOptions options);
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;
    ~TlsTestServer();

    int Port() const { return m_port; }

    struct Outcome {
        std::string received;       // decrypted (or, when plain, as it came)
        bool close_notify = false;  // the client ended with a close_notify
        std::string server_name;    // the SNI the client sent
        std::string failure;        // the server's handshake failure, if any
        // The session's channel binding as this end finds it: tls-exporter (RFC 9266) and
        // tls-unique (RFC 5929, the client's Finished in a full handshake).
        std::string exporter;
        std::string unique;
    };
    // Waits until the connection has ended (or nobody came within a while).
    const Outcome& Finish();

  private:
    void Serve();
    void ServeTls(int connection);

    TlsServerOptions m_options;
    int m_listener = -1;
    int m_port = 0;
    Outcome m_outcome;
    std::thread m_thread;
};

}  // namespace tarvex::testing
