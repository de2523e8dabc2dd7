#pragma once

#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>

#include "platform/expected.h"
#include "platform/shared_library.h"

namespace tarvex::platform {

// The OpenSSL 3 functions this program calls, taken from the library when it is opened. The
// headers' macros that wrap a control call (SSL_CTX_set_mode, SSL_set_tlsext_host_name and
// the like) are spelled out as calls of SSL_CTX_ctrl or SSL_ctrl through the table.
#define TARVEX_OPENSSL_FUNCTIONS(F)    \
    F(ERR_get_error)                   \
    F(ERR_reason_error_string)         \
    F(ERR_error_string_n)              \
    F(ERR_clear_error)                 \
    F(BIO_new_mem_buf)                 \
    F(BIO_free)                        \
    F(BIO_set_callback_ex)             \
    F(PEM_read_bio_X509)               \
    F(X509_free)                       \
    F(X509_STORE_add_cert)             \
    F(X509_VERIFY_PARAM_set_hostflags) \
    F(X509_VERIFY_PARAM_set1_ip_asc)   \
    F(X509_VERIFY_PARAM_set1_host)     \
    F(X509_verify_cert_error_string)   \
    F(TLS_client_method)               \
    F(SSL_CTX_new)                     \
    F(SSL_CTX_free)                    \
    F(SSL_CTX_ctrl)                    \
    F(SSL_CTX_set_options)             \
    F(SSL_CTX_set_verify)              \
    F(SSL_CTX_set_default_verify_dir)  \
    F(SSL_CTX_get_cert_store)          \
    F(SSL_new)                         \
    F(SSL_free)                        \
    F(SSL_ctrl)                        \
    F(SSL_set_fd)                      \
    F(SSL_get_fd)                      \
    F(SSL_get_rbio)                    \
    F(SSL_get0_param)                  \
    F(SSL_set_connect_state)           \
    F(SSL_connect)                     \
    F(SSL_shutdown)                    \
    F(SSL_get_error)                   \
    F(SSL_write_ex)                    \
    F(SSL_read_ex)                     \
    F(SSL_get_version)                 \
    F(SSL_get_current_cipher)          \
    F(SSL_CIPHER_get_name)             \
    F(SSL_get0_peer_certificate)       \
    F(SSL_get_verify_result)           \
    F(EVP_sha256)                      \
    F(HMAC)

struct OpenSslFunctions {
#define TARVEX_OPENSSL_MEMBER(name) decltype(&::name) name = nullptr;
    TARVEX_OPENSSL_FUNCTIONS(TARVEX_OPENSSL_MEMBER)
#undef TARVEX_OPENSSL_MEMBER
};

// The name libssl3 installs the library under; libcrypto comes with it.
inline constexpr const char* kOpenSslLibrary = "libssl.so.3";

// OpenSSL, opened the first time a caller needs it (once, whichever thread asks first) and
// kept open as long as this object lives.
class OpenSslLibrary {
  public:
    explicit OpenSslLibrary(std::string name = kOpenSslLibrary);

    // The functions, or why the library or one of them could not be had.
    const Expected<OpenSslFunctions, LibraryFailure>& Functions() { return m_functions.Get(); }

  private:
    LibraryFunctions<OpenSslFunctions> m_functions;
};

// The process's one OpenSSL, under its installed name.
OpenSslLibrary& SystemOpenSsl();

}  // namespace tarvex::platform
