/*
 * Plays the server side of one connection for client tests, either over TLS or in plain text. The
 * constructor binds a loopback socket and starts a thread that waits for a client, sends the
 * greeting and notes in m_outcome what it saw. No lock guards m_outcome, so a test may read it
 * only through Finish, which joins the thread first. Certificate and handshake failures are kept
 * as text in the outcome instead of being thrown out of the thread.
 */
#include "support/tls_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>

#include <memory>

namespace tarvex::testing {
namespace {

// Nobody connecting within this long means the test failed before it; the server gives up.
constexpr int kAcceptWaitMs = 20000;

// Returns the oldest error of this thread's OpenSSL queue and empties the rest, so that a later
// call can't report a stale one. An empty queue gives "failed".
std::string ErrorText() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "failed";
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : "failed";
}

}  // namespace

TlsTestServer::TlsTestServer(TlsServerOptions options) : m_options(std::move(options)) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_options.receive_buffer > 0) {
        // Set before listening so that the accepted socket's window follows it.
        ::setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &m_options.receive_buffer,
                     sizeof m_options.receive_buffer);
    }
    // The zeroed address leaves the port 0, so the system picks a free one and servers running
    // side by side don't collide.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(m_listener, 1);
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    // getsockname has overwritten address with the port the system chose.
    m_port = ntohs(address.sin_port);
    // Started last, because Serve reads m_options and m_listener. The socket already listens, so a
    // client may connect before the thread reaches poll.
    m_thread = std::thread([this] { Serve(); });
}

TlsTestServer::~TlsTestServer() {
    Finish();
}

const TlsTestServer::Outcome& TlsTestServer::Finish() {
    // May run twice, once from a test and once from the destructor: a joined thread is no longer
    // joinable, and m_listener is -1 after the close.
    if (m_thread.joinable()) m_thread.join();
    if (m_listener >= 0) ::close(m_listener);
    m_listener = -1;
    return m_outcome;
}

void TlsTestServer::Serve() {
    // The library's socket BIO writes with write(2): a client that is gone must fail this
    // thread's write, not end the tests' process.
    sigset_t pipe;
    ::sigemptyset(&pipe);
    ::sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    pollfd waiting{m_listener, POLLIN, 0};
    if (::poll(&waiting, 1, kAcceptWaitMs) != 1) {
        m_outcome.failure = "nobody connected";
        return;
    }
    int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    if (m_options.close_at_once) {
        ::close(connection);
        return;
    }
    if (m_options.plain) {
        ::send(connection, m_options.greeting.data(), m_options.greeting.size(), MSG_NOSIGNAL);
        char buffer[4096];
        ssize_t got;
        while ((got = ::recv(connection, buffer, sizeof buffer, 0)) > 0) {
            m_outcome.received.append(buffer, static_cast<std::size_t>(got));
        }
    } else {
        ServeTls(connection);
    }
    ::close(connection);
}

void TlsTestServer::ServeTls(int connection) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()),
                                                              &SSL_CTX_free);
    if (m_options.max_version != 0) {
        SSL_CTX_set_security_level(context.get(), 0);
        SSL_CTX_set_min_proto_version(context.get(), TLS1_VERSION);
        SSL_CTX_set_max_proto_version(context.get(), m_options.max_version);
        SSL_CTX_set_cipher_list(context.get(), "DEFAULT:@SECLEVEL=0");
    }
    if (SSL_CTX_use_certificate_file(context.get(), m_options.files.certificate.c_str(),
                                     SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(context.get(), m_options.files.key.c_str(), SSL_FILETYPE_PEM) !=
            1) {
        m_outcome.failure = "certificate: " + ErrorText();
        return;
    }
    // Declared after context, so it is freed first. SSL_set_fd doesn't hand over the descriptor;
    // Serve closes it.
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), &SSL_free);
    SSL_set_fd(ssl.get(), connection);
    if (SSL_accept(ssl.get()) != 1) {
        m_outcome.failure = ErrorText();
        return;
    }
    if (const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name)) {
        m_outcome.server_name = name;
    }
    static constexpr char kLabel[] = "EXPORTER-Channel-Binding";
    unsigned char exported[32];
    if (SSL_export_keying_material(ssl.get(), exported, sizeof exported, kLabel, sizeof kLabel - 1,
                                   nullptr, 0, 0) == 1) {
        m_outcome.exporter.assign(reinterpret_cast<char*>(exported), sizeof exported);
    }
    char finished[64];
    // Returns the full length of the Finished message even if the buffer is shorter, hence the min
    // below.
    std::size_t size = SSL_get_peer_finished(ssl.get(), finished, sizeof finished);
    m_outcome.unique.assign(finished, std::min(size, sizeof finished));
    SSL_write(ssl.get(), m_options.greeting.data(), static_cast<int>(m_options.greeting.size()));
    if (m_options.close_after_greeting) {
        SSL_shutdown(ssl.get());
        return;
    }
    char buffer[16384];
    for (;;) {
        int got = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (got <= 0) {
            // Only a close_notify gives SSL_ERROR_ZERO_RETURN; a bare end of the TCP connection
            // leaves the flag false.
            m_outcome.close_notify = SSL_get_error(ssl.get(), got) == SSL_ERROR_ZERO_RETURN;
            ERR_clear_error();
            break;
        }
        m_outcome.received.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace tarvex::testing
