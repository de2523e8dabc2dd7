#include "platform/openssl_tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace tarvex::platform {
namespace {

// OpenSSL's objects, freed through the table they were made with.
struct ContextFree {
    const OpenSslFunctions* api;
    void operator()(SSL_CTX* context) const { api->SSL_CTX_free(context); }
};
struct SslFree {
    const OpenSslFunctions* api;
    void operator()(SSL* ssl) const { api->SSL_free(ssl); }
};
struct BioFree {
    const OpenSslFunctions* api;
    void operator()(BIO* bio) const { api->BIO_free(bio); }
};
using Context = std::unique_ptr<SSL_CTX, ContextFree>;
using Ssl = std::unique_ptr<SSL, SslFree>;

// Small pieces are gathered into one record of this size rather than each becoming a record
// of its own; a piece at least this long is encrypted from where it lives.
constexpr std::size_t kRecordSize = 16384;
constexpr std::size_t kFirstBytesKept = 128;

// The earliest error on this thread's OpenSSL queue in words, and the queue emptied.
struct LibraryError {
    int reason = 0;
    std::string text;
};
LibraryError TakeLibraryError(const OpenSslFunctions& api) {
    LibraryError error;
    unsigned long code = api.ERR_get_error();
    if (code != 0) {
        error.reason = ERR_GET_REASON(code);
        if (const char* words = api.ERR_reason_error_string(code)) {
            error.text = words;
        } else {
            char buffer[256];
            api.ERR_error_string_n(code, buffer, sizeof buffer);
            error.text = buffer;
        }
    }
    api.ERR_clear_error();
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
std::optional<TlsFailure> AddTrustFile(const OpenSslFunctions& api, SSL_CTX* context,
                                       const std::string& path) {
    int error = 0;
    std::optional<std::string> content = ReadFile(path, error);
    if (!content) return TlsFailure{TlsFailureKind::TrustFileUnreadable, path, strerror(error)};
    std::unique_ptr<BIO, BioFree> bio(
        api.BIO_new_mem_buf(content->data(), static_cast<int>(content->size())), {&api});
    X509_STORE* store = api.SSL_CTX_get_cert_store(context);
    int count = 0;
    while (X509* certificate = api.PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        if (api.X509_STORE_add_cert(store, certificate) == 1) ++count;
        api.X509_free(certificate);
    }
    // Running out of certificates shows as an error on the queue; it is none.
    api.ERR_clear_error();
    if (count == 0) return TlsFailure{TlsFailureKind::TrustFileEmpty, path, {}};
    return std::nullopt;
}

class OpenSslSession final : public TlsSession {
  public:
    OpenSslSession(const OpenSslFunctions& api, Context context, Ssl ssl, TlsSettings settings)
        : m_api(api),
          m_context(std::move(context)),
          m_ssl(std::move(ssl)),
          m_settings(std::move(settings)) {
        m_api.BIO_set_callback_ex(m_api.SSL_get_rbio(m_ssl.get()), &OpenSslSession::Observe);
    }
    OpenSslSession(const OpenSslSession&) = delete;
    OpenSslSession& operator=(const OpenSslSession&) = delete;

    ~OpenSslSession() override {
        // One attempt, never waiting: the connection closes right after it anyway.
        Shutdown();
        m_api.ERR_clear_error();
    }

    TlsStatus Shutdown() override {
        if (m_failed || !m_established) return TlsStatus::Failed;
        if (m_shut_down) return TlsStatus::Done;
        m_api.ERR_clear_error();
        Calling calling(this);
        int result = m_api.SSL_shutdown(m_ssl.get());
        // 0: ours is sent and the peer's has not come, which is all that is wanted here.
        if (result >= 0) {
            m_shut_down = true;
            return TlsStatus::Done;
        }
        int error = m_api.SSL_get_error(m_ssl.get(), result);
        if (error == SSL_ERROR_WANT_WRITE) return TlsStatus::WantWrite;
        if (error == SSL_ERROR_WANT_READ) return TlsStatus::WantRead;
        TakeLibraryError(m_api);
        m_shut_down = true;
        return TlsStatus::Failed;
    }

    TlsStatus Handshake() override {
        if (m_failed) return TlsStatus::Failed;
        if (m_established) return TlsStatus::Done;
        m_api.ERR_clear_error();
        Calling calling(this);
        int result = m_api.SSL_connect(m_ssl.get());
        if (result == 1) {
            m_established = true;
            m_verification = CheckVerification();
            return TlsStatus::Done;
        }
        int saved_errno = errno;
        int error = m_api.SSL_get_error(m_ssl.get(), result);
        if (error == SSL_ERROR_WANT_READ) return TlsStatus::WantRead;
        if (error == SSL_ERROR_WANT_WRITE) return TlsStatus::WantWrite;
        LibraryError library = TakeLibraryError(m_api);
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
        m_api.ERR_clear_error();
        std::size_t written = 0;
        Calling calling(this);
        int result = m_api.SSL_write_ex(m_ssl.get(), data.data(), data.size(), &written);
        if (result == 1) return {written, TlsStatus::Done};
        return {0, Trouble(result)};
    }

    TlsTransfer Receive(std::span<char> buffer) override {
        if (m_failed) return {0, TlsStatus::Failed};
        if (buffer.empty()) return {0, TlsStatus::Done};
        m_api.ERR_clear_error();
        std::size_t got = 0;
        Calling calling(this);
        int result = m_api.SSL_read_ex(m_ssl.get(), buffer.data(), buffer.size(), &got);
        if (result == 1) return {got, TlsStatus::Done};
        return {0, Trouble(result)};
    }

    std::string Protocol() const override { return m_api.SSL_get_version(m_ssl.get()); }
    std::string Cipher() const override {
        const char* name = m_api.SSL_CIPHER_get_name(m_api.SSL_get_current_cipher(m_ssl.get()));
        return name ? name : "";
    }
    TlsVerification Verification() const override { return m_verification; }
    TlsFailure Failure() const override { return m_failure; }
    std::string_view FirstBytesReceived() const override { return m_first_bytes; }

  private:
    // Keeps the first bytes the socket delivered, to tell a plain-text server by them.
    static long Observe(BIO*, int operation, const char* data, std::size_t, int, long, int result,
                        std::size_t* processed) {
        OpenSslSession* self = t_calling;
        if (self && operation == (BIO_CB_READ | BIO_CB_RETURN) && result > 0 && processed) {
            std::size_t room =
                kFirstBytesKept - std::min(kFirstBytesKept, self->m_first_bytes.size());
            self->m_first_bytes.append(data, std::min(room, *processed));
        }
        return result;
    }

    void ReadRestOfLine() {
        int socket = m_api.SSL_get_fd(m_ssl.get());
        while (m_first_bytes.size() < kFirstBytesKept &&
               m_first_bytes.find_first_of("\r\n") == std::string::npos) {
            char buffer[kFirstBytesKept];
            ssize_t got =
                ::recv(socket, buffer, kFirstBytesKept - m_first_bytes.size(), MSG_DONTWAIT);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            m_first_bytes.append(buffer, static_cast<std::size_t>(got));
        }
    }

    TlsVerification CheckVerification() const {
        if (!m_settings.verify) return {false, std::string(kVerificationOff)};
        X509* certificate = m_api.SSL_get0_peer_certificate(m_ssl.get());
        if (!certificate) return {false, "the server sent no certificate"};
        if (m_settings.server_name.empty()) return {false, "no server name to check it against"};
        long result = m_api.SSL_get_verify_result(m_ssl.get());
        if (result != X509_V_OK) {
            return {false, m_api.X509_verify_cert_error_string(result),
                    result == X509_V_ERR_HOSTNAME_MISMATCH};
        }
        return {true, m_settings.server_name};
    }

    // What a failed read or write means, after the handshake.
    TlsStatus Trouble(int result) {
        int saved_errno = errno;
        int error = m_api.SSL_get_error(m_ssl.get(), result);
        if (error == SSL_ERROR_WANT_READ) return TlsStatus::WantRead;
        if (error == SSL_ERROR_WANT_WRITE) return TlsStatus::WantWrite;
        if (error == SSL_ERROR_ZERO_RETURN) return TlsStatus::Closed;
        LibraryError library = TakeLibraryError(m_api);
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

    // Marks this session as the one whose call into OpenSSL is under way on this thread, for
    // the socket's read callback: the library's way to find it, asking the BIO for its
    // argument, would be a call through a table the callback cannot reach.
    class Calling {
      public:
        explicit Calling(OpenSslSession* session) : m_outer(std::exchange(t_calling, session)) {}
        Calling(const Calling&) = delete;
        Calling& operator=(const Calling&) = delete;
        ~Calling() { t_calling = m_outer; }

      private:
        OpenSslSession* m_outer;
    };
    static thread_local OpenSslSession* t_calling;

    const OpenSslFunctions& m_api;
    Context m_context;
    Ssl m_ssl;
    TlsSettings m_settings;
    bool m_established = false;
    bool m_failed = false;
    bool m_shut_down = false;
    TlsVerification m_verification;
    TlsFailure m_failure;
    std::string m_first_bytes;
    std::string m_staging;
};

thread_local OpenSslSession* OpenSslSession::t_calling = nullptr;

}  // namespace

TlsOpening OpenSslTlsService::Open(SocketHandle socket, const TlsSettings& settings) {
    const Expected<OpenSslFunctions, LibraryFailure>& loaded = m_library.Functions();
    if (!loaded) {
        return TlsFailure{TlsFailureKind::LibraryMissing, loaded.error().library,
                          loaded.error().reason};
    }
    const OpenSslFunctions& api = *loaded;
    api.ERR_clear_error();
    auto setup_failure = [&api] {
        LibraryError library = TakeLibraryError(api);
        return TlsFailure{
            TlsFailureKind::Setup, {}, library.text.empty() ? "out of memory" : library.text};
    };
    Context context(api.SSL_CTX_new(api.TLS_client_method()), {&api});
    if (!context) return setup_failure();
    // SSL_CTX_set_min_proto_version and SSL_CTX_set_mode, which are macros over this call.
    api.SSL_CTX_ctrl(context.get(), SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    // Mail submission has no use for renegotiation, and without it a send never has to wait
    // for the socket to become readable.
    api.SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION);
    api.SSL_CTX_ctrl(context.get(), SSL_CTRL_MODE,
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
    // The chain is checked during the handshake but never ends it: the caller reads the
    // result afterwards and decides what the connection may still carry.
    api.SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    if (settings.verify) {
        // The system's store as its folder of hashed names (Debian's ca-certificates keeps
        // one), so that a certificate is read only when a chain needs it: loading the whole
        // bundle file would cost every send tens of milliseconds.
        if (api.SSL_CTX_set_default_verify_dir(context.get()) != 1) return setup_failure();
        if (!settings.trust_file.empty()) {
            if (auto failure = AddTrustFile(api, context.get(), settings.trust_file)) {
                return *failure;
            }
        }
    }

    Ssl ssl(api.SSL_new(context.get()), {&api});
    if (!ssl) return setup_failure();
    if (api.SSL_set_fd(ssl.get(), socket) != 1) return setup_failure();
    bool address = IsAddress(settings.server_name);
    // SNI carries host names only (RFC 6066); an address is matched against IP entries. The
    // call is SSL_set_tlsext_host_name's.
    if (!address && !settings.server_name.empty() &&
        api.SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                     const_cast<char*>(settings.server_name.c_str())) != 1) {
        return setup_failure();
    }
    if (settings.verify) {
        X509_VERIFY_PARAM* parameters = api.SSL_get0_param(ssl.get());
        api.X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        int named =
            address ? api.X509_VERIFY_PARAM_set1_ip_asc(parameters, settings.server_name.c_str())
                    : api.X509_VERIFY_PARAM_set1_host(parameters, settings.server_name.c_str(),
                                                      settings.server_name.size());
        if (named != 1) return setup_failure();
    }
    api.SSL_set_connect_state(ssl.get());
    return std::unique_ptr<TlsSession>(
        std::make_unique<OpenSslSession>(api, std::move(context), std::move(ssl), settings));
}

}  // namespace tarvex::platform
