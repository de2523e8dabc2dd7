#pragma once

#include "platform/openssl_library.h"
#include "platform/tls.h"

namespace tarvex::platform {

// Client sessions with OpenSSL 3: TLS 1.2 at least, the system's trust store (the files of
// Debian's ca-certificates) plus the settings' trust file. Its sockets write with the
// process's SIGPIPE ignored, as the socket layer's Startup leaves it. The library is opened by
// the first Open; when it cannot be, every Open fails with TlsFailureKind::LibraryMissing.
class OpenSslTlsService final : public TlsService {
  public:
    explicit OpenSslTlsService(OpenSslLibrary& library = SystemOpenSsl()) : m_library(library) {}

    TlsOpening Open(SocketHandle socket, const TlsSettings& settings) override;

  private:
    OpenSslLibrary& m_library;
};

}  // namespace tarvex::platform
