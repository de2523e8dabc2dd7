#pragma once

#include "platform/tls.h"

namespace tarvex::platform {

// Client sessions with OpenSSL 3: TLS 1.2 at least, the system's trust store (the files of
// Debian's ca-certificates) plus the settings' trust file. The sessions write to their
// sockets with MSG_NOSIGNAL, so a peer that has gone gives an error, never SIGPIPE.
class OpenSslTlsService final : public TlsService {
  public:
    TlsOpening Open(SocketHandle socket, const TlsSettings& settings) override;
};

}  // namespace tarvex::platform
