#include "platform/openssl_tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace tarvex::platform {
namespace {

using Context = std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)>;
using Ssl = std::unique_ptr<SSL, decltype(&::SSL_free)>;

// Small pieces are gathered into one record of this size rather than each becoming a record
// of its own; a piece at least this long is encrypted from where it lives.
constexpr std::size_t kRecordSize = 16384;
constexpr std::size_t kFirstBytesKept = 128;

// The earliest error on this thread's OpenSSL queue in words, and the queue emptied.
struct LibraryError {
    int reason = 0;
    std::string text;
};
LibraryError TakeLibraryError() {
    LibraryError error;
    unsigned long code = ::ERR_get_error();
    if (code != 0) {
        error.reason = ERR_GET_REASON(code);
        if (const char* words = ::ERR_reason_error_string(code)) {
            error.text = words;
        } else {
            char buffer[256];
            ::ERR_error_string_n(code, buffer, sizeof buffer);
            error.text = buffer;
        }
    }
    ::ERR_clear_error();
    return error;
}

bool IsAddress(const std::string& text) {
    unsigned char bytes[16];
    return inet_pton(AF_INET, text.c_str(), bytes) == 1 ||
           inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

std::optional<std::string> ReadFile(const std::string& path, int& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return std::nullopt;
    }
    std::string content;
    char buffer[8192];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = errno;
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

// Adds every certificate of a PEM file to the context's trust store.
std::optional<TlsFailure> AddTrustFile(SSL_CTX* context, const std::string& path) {
    int error = 0;
    std::optional<std::string> content = ReadFile(path, error);
    if (!content) return TlsFailure{TlsFailureKind::TrustFileUnreadable, path, strerror(error)};
    std::unique_ptr<BIO, decltype(&::BIO_free)> bio(
        ::BIO_new_mem_buf(content->data(), static_cast<int>(content->size())), &::BIO_free);
    X509_STORE* store = ::SSL_CTX_get_cert_store(context);
    int count = 0;
    while (X509* certificate = ::PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        if (::X509_STORE_add_cert(store, certificate) == 1) ++count;
        ::X509_free(certificate);
    }
    // Running out of certificates shows as an error on the queue; it is none.
    ::ERR_clear_error();
    if (count == 0) return TlsFailure{TlsFailureKind::TrustFileEmpty, path, {}};
    return std::nullopt;
}

// The socket end of a session. OpenSSL's own socket BIO writes with write(2), which raises
// SIGPIPE when the peer has gone, and a library must leave the process's signals alone: this
// one sends with MSG_NOSIGNAL, as the plain socket layer does. It also keeps the first bytes
// the peer sent, to tell a plain-text server by them.
struct SocketLink {
    explicit SocketLink(SocketHandle handle) : socket(handle) {}

    SocketHandle socket;
    bool ended = false;  // the peer ended the stream
    std::string first_bytes;
};

SocketLink& LinkOf(BIO* bio) {
    return *static_cast<SocketLink*>(::BIO_get_data(bio));
}

// Both leave errno as the call left it, and 0 at the end of the stream, as the session reads
// it afterwards to tell a closed connection from a broken one.
int LinkWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    ::BIO_clear_retry_flags(bio);
    errno = 0;
    ssize_t sent;
    do {
        sent = ::send(LinkOf(bio).socket, data, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) ::BIO_set_retry_write(bio);
        return 0;
    }
    *written = static_cast<std::size_t>(sent);
    return 1;
}

int LinkRead(BIO* bio, char* buffer, std::size_t size, std::size_t* got) {
    ::BIO_clear_retry_flags(bio);
    SocketLink& link = LinkOf(bio);
    errno = 0;
    ssize_t received;
    do {
        received = ::recv(link.socket, buffer, size, 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) ::BIO_set_retry_read(bio);
        return 0;
    }
    if (received == 0) {
        // Asked for through BIO_CTRL_EOF, this tells the library the stream ended rather
        // than broke.
        if (size > 0) link.ended = true;
        return 0;
    }
    std::size_t room = kFirstBytesKept - std::min(kFirstBytesKept, link.first_bytes.size());
    link.first_bytes.append(buffer, std::min(room, static_cast<std::size_t>(received)));
    *got = static_cast<std::size_t>(received);
    return 1;
}

long LinkControl(BIO* bio, int command, long, void* argument) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;  // nothing is held back
        case BIO_CTRL_EOF:
            return LinkOf(bio).ended ? 1 : 0;
        case BIO_C_GET_FD:
            if (argument != nullptr) *static_cast<int*>(argument) = LinkOf(bio).socket;
            return LinkOf(bio).socket;
        default:
            return 0;
    }
}

// The method every session's link is made with, made once.
BIO_METHOD* LinkMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* made = ::BIO_meth_new(::BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket");
        if (made != nullptr && (::BIO_meth_set_write_ex(made, LinkWrite) != 1 ||
                                ::BIO_meth_set_read_ex(made, LinkRead) != 1 ||
                                ::BIO_meth_set_ctrl(made, LinkControl) != 1)) {
            ::BIO_meth_free(made);
            made = nullptr;
        }
        return made;
    }();
    return method;
}

class OpenSslSession final : public TlsSession {
  public:
    OpenSslSession(Context context, std::unique_ptr<SocketLink> link, Ssl ssl, TlsSettings settings)
        : m_context(std::move(context)),
          m_link(std::move(link)),
          m_ssl(std::move(ssl)),
          m_settings(std::move(settings)) {}
    OpenSslSession(const OpenSslSession&) = delete;
    OpenSslSession& operator=(const OpenSslSession&) = delete;

    ~OpenSslSession() override {
        // One attempt, never waiting: the connection closes right after it anyway.
        Shutdown();
        ::ERR_clear_error();
    }

    TlsStatus Shutdown() override {
        if (m_failed || !m_established) return TlsStatus::Failed;
        if (m_shut_down) return TlsStatus::Done;
        ::ERR_clear_error();
        int result = ::SSL_shutdown(m_ssl.get());
        // 0: ours is sent and the peer's has not come, which is all that is wanted here.
        if (result >= 0) {
            m_shut_down = true;
            return TlsStatus::Done;
        }
        int error = ::SSL_get_error(m_ssl.get(), result);
        if (error == SSL_ERROR_WANT_WRITE) return TlsStatus::WantWrite;
        if (error == SSL_ERROR_WANT_READ) return TlsStatus::WantRead;
        TakeLibraryError();
        m_shut_down = true;
        return TlsStatus::Failed;
    }

    TlsStatus Handshake() override {
        if (m_failed) return TlsStatus::Failed;
        if (m_established) return TlsStatus::Done;
        ::ERR_clear_error();
        int result = ::SSL_connect(m_ssl.get());
        if (result == 1) {
            m_established = true;
            m_verification = CheckVerification();
            return TlsStatus::Done;
        }
        int saved_errno = errno;
        int error = ::SSL_get_error(m_ssl.get(), result);
        if (error == SSL_ERROR_WANT_READ) return TlsStatus::WantRead;
        if (error == SSL_ERROR_WANT_WRITE) return TlsStatus::WantWrite;
        LibraryError library = TakeLibraryError();
        m_failed = true;
        std::string line = PlainTextLine(FirstBytesReceived());
        if (!line.empty()) {
            // The record layer stops after a header's worth of bytes; the rest of a text line
            // that came with them is taken from the socket, which the session no longer needs.
            ReadRestOfLine();
            line = PlainTextLine(FirstBytesReceived());
        }
        if (!line.empty()) {
            m_failure = {TlsFailureKind::PlainText, line, {}};
        } else if (library.reason == SSL_R_UNEXPECTED_EOF_WHILE_READING ||
                   (library.text.empty() && error == SSL_ERROR_SYSCALL &&
                    (saved_errno == 0 || saved_errno == ECONNRESET)) ||
                   error == SSL_ERROR_ZERO_RETURN) {
            // A server that closes with our hello unread resets the connection instead of
            // closing it: either way it closed during the handshake.
            m_failure = {TlsFailureKind::ClosedInHandshake, {}, {}};
        } else if (!library.text.empty()) {
            m_failure = {TlsFailureKind::Handshake, {}, library.text};
        } else {
            m_failure = {TlsFailureKind::Handshake, {}, strerror(saved_errno)};
        }
        return TlsStatus::Failed;
    }

    TlsTransfer Send(std::span<const std::string_view> pieces) override {
        if (m_failed) return {0, TlsStatus::Failed};
        std::size_t first = 0;
        while (first < pieces.size() && pieces[first].empty()) ++first;
        if (first == pieces.size()) return {0, TlsStatus::Done};
        // The same pieces give the same bytes to write, so a retry after WantWrite offers
        // what the interrupted write began with, as OpenSSL requires.
        std::string_view data = pieces[first];
        if (data.size() < kRecordSize) {
            m_staging.clear();
            for (std::size_t i = first; i < pieces.size() && m_staging.size() < kRecordSize; ++i) {
                m_staging.append(pieces[i].substr(0, kRecordSize - m_staging.size()));
            }
            data = m_staging;
        }
        ::ERR_clear_error();
        std::size_t written = 0;
        int result = ::SSL_write_ex(m_ssl.get(), data.data(), data.size(), &written);
        if (result == 1) return {written, TlsStatus::Done};
        return {0, Trouble(result)};
    }

    TlsTransfer Receive(std::span<char> buffer) override {
        if (m_failed) return {0, TlsStatus::Failed};
        if (buffer.empty()) return {0, TlsStatus::Done};
        ::ERR_clear_error();
        std::size_t got = 0;
        int result = ::SSL_read_ex(m_ssl.get(), buffer.data(), buffer.size(), &got);
        if (result == 1) return {got, TlsStatus::Done};
        return {0, Trouble(result)};
    }

    std::string Protocol() const override { return ::SSL_get_version(m_ssl.get()); }
    std::string Cipher() const override {
        const char* name = ::SSL_CIPHER_get_name(::SSL_get_current_cipher(m_ssl.get()));
        return name ? name : "";
    }
    TlsVerification Verification() const override { return m_verification; }
    ChannelBinding Binding() const override {
        // TLS 1.3 has no tls-unique; its binding is exported keying material (RFC 9266).
        if (::SSL_version(m_ssl.get()) >= TLS1_3_VERSION) {
            static constexpr char kLabel[] = "EXPORTER-Channel-Binding";
            std::string data(32, '\0');
            if (::SSL_export_keying_material(
                    m_ssl.get(), reinterpret_cast<unsigned char*>(data.data()), data.size(), kLabel,
                    sizeof kLabel - 1, nullptr, 0, 0) != 1) {
                return {};
            }
            return {ChannelBinding::Type::TlsExporter, std::move(data)};
        }
        // tls-unique is the first Finished message of the handshake (RFC 5929 3.1): the
        // client's own in a full handshake, the server's in a resumed one.
        std::string data(64, '\0');
        std::size_t size = ::SSL_session_reused(m_ssl.get())
                               ? ::SSL_get_peer_finished(m_ssl.get(), data.data(), data.size())
                               : ::SSL_get_finished(m_ssl.get(), data.data(), data.size());
        if (size == 0 || size > data.size()) return {};
        data.resize(size);
        return {ChannelBinding::Type::TlsUnique, std::move(data)};
    }
    TlsFailure Failure() const override { return m_failure; }
    std::string_view FirstBytesReceived() const override { return m_link->first_bytes; }

  private:
    void ReadRestOfLine() {
        std::string& first_bytes = m_link->first_bytes;
        while (first_bytes.size() < kFirstBytesKept &&
               first_bytes.find_first_of("\r\n") == std::string::npos) {
            char buffer[kFirstBytesKept];
            ssize_t got =
                ::recv(m_link->socket, buffer, kFirstBytesKept - first_bytes.size(), MSG_DONTWAIT);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            first_bytes.append(buffer, static_cast<std::size_t>(got));
        }
    }

    TlsVerification CheckVerification() const {
        if (!m_settings.verify) return {false, std::string(kVerificationOff)};
        X509* certificate = ::SSL_get0_peer_certificate(m_ssl.get());
        if (!certificate) return {false, "the server sent no certificate"};
        if (m_settings.server_name.empty()) return {false, "no server name to check it against"};
        long result = ::SSL_get_verify_result(m_ssl.get());
        if (result != X509_V_OK) {
            return {false, ::X509_verify_cert_error_string(result),
                    result == X509_V_ERR_HOSTNAME_MISMATCH};
        }
        return {true, m_settings.server_name};
    }

    // What a failed read or write means, after the handshake.
    TlsStatus Trouble(int result) {
        int saved_errno = errno;
        int error = ::SSL_get_error(m_ssl.get(), result);
        if (error == SSL_ERROR_WANT_READ) return TlsStatus::WantRead;
        if (error == SSL_ERROR_WANT_WRITE) return TlsStatus::WantWrite;
        if (error == SSL_ERROR_ZERO_RETURN) return TlsStatus::Closed;
        LibraryError library = TakeLibraryError();
        // A bare end of stream is the end here: every reply ends in its own line end, so a
        // cut-off reply is seen as one without a close_notify.
        if (library.reason == SSL_R_UNEXPECTED_EOF_WHILE_READING ||
            (error == SSL_ERROR_SYSCALL && library.text.empty() && saved_errno == 0)) {
            return TlsStatus::Closed;
        }
        m_failed = true;
        m_failure = {TlsFailureKind::Transfer,
                     {},
                     library.text.empty() ? std::string(strerror(saved_errno)) : library.text};
        return TlsStatus::Failed;
    }

    Context m_context;
    // Before the session's SSL, which uses it to its end.
    std::unique_ptr<SocketLink> m_link;
    Ssl m_ssl;
    TlsSettings m_settings;
    bool m_established = false;
    bool m_failed = false;
    bool m_shut_down = false;
    TlsVerification m_verification;
    TlsFailure m_failure;
    std::string m_staging;
};

}  // namespace

TlsOpening OpenSslTlsService::Open(SocketHandle socket, const TlsSettings& settings) {
    ::ERR_clear_error();
    auto setup_failure = [] {
        LibraryError library = TakeLibraryError();
        return TlsFailure{
            TlsFailureKind::Setup, {}, library.text.empty() ? "out of memory" : library.text};
    };
    Context context(::SSL_CTX_new(::TLS_client_method()), &::SSL_CTX_free);
    if (!context) return setup_failure();
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    // Mail submission has no use for renegotiation, and without it a send never has to wait
    // for the socket to become readable.
    ::SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(context.get(),
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The chain is checked during the handshake but never ends it: the caller reads the
    // result afterwards and decides what the connection may still carry.
    ::SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    if (settings.verify) {
        // The system's store as its folder of hashed names (Debian's ca-certificates keeps
        // one), so that a certificate is read only when a chain needs it: loading the whole
        // bundle file would cost every send tens of milliseconds.
        if (::SSL_CTX_set_default_verify_dir(context.get()) != 1) return setup_failure();
        if (!settings.trust_file.empty()) {
            if (auto failure = AddTrustFile(context.get(), settings.trust_file)) {
                return *failure;
            }
        }
    }

    Ssl ssl(::SSL_new(context.get()), &::SSL_free);
    if (!ssl) return setup_failure();
    BIO_METHOD* method = LinkMethod();
    BIO* bio = method != nullptr ? ::BIO_new(method) : nullptr;
    if (bio == nullptr) return setup_failure();
    auto link = std::make_unique<SocketLink>(socket);
    ::BIO_set_data(bio, link.get());
    ::BIO_set_init(bio, 1);
    // The session's SSL owns the BIO from here on, for reading and writing alike.
    ::SSL_set_bio(ssl.get(), bio, bio);
    bool address = IsAddress(settings.server_name);
    // SNI carries host names only (RFC 6066); an address is matched against IP entries.
    if (!address && !settings.server_name.empty() &&
        SSL_set_tlsext_host_name(ssl.get(), settings.server_name.c_str()) != 1) {
        return setup_failure();
    }
    if (settings.verify) {
        X509_VERIFY_PARAM* parameters = ::SSL_get0_param(ssl.get());
        ::X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        int named = address
                        ? ::X509_VERIFY_PARAM_set1_ip_asc(parameters, settings.server_name.c_str())
                        : ::X509_VERIFY_PARAM_set1_host(parameters, settings.server_name.c_str(),
                                                        settings.server_name.size());
        if (named != 1) return setup_failure();
    }
    ::SSL_set_connect_state(ssl.get());
    return std::unique_ptr<TlsSession>(std::make_unique<OpenSslSession>(
        std::move(context), std::move(link), std::move(ssl), settings));
}

}  // namespace tarvex::platform
