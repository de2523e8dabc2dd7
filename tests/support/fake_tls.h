#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/sockets.h"
#include "platform/tls.h"

namespace tarvex::testing {

// A TLS service whose sessions pass bytes through a socket layer unchanged (so a scripted or
// fake peer sees the plain dialogue) and answer the rest from the script below: the handshake
// steps, the certificate check, the names. It records what it was asked to do. Sessions
// refer to the service; it outlives them.
class FakeTlsService final : public platform::TlsService {
  public:
    explicit FakeTlsService(platform::SocketLayer& sockets) : m_sockets(sockets) {}

    platform::TlsOpening Open(platform::SocketHandle socket,
                              const platform::TlsSettings& settings) override;

    // The script.
    std::optional<platform::TlsFailure> open_failure;  // Open gives it instead of a session
    // What each Handshake call gives, in turn; once used up, Done.
    std::deque<platform::TlsStatus> handshake_steps;
    platform::TlsFailure handshake_failure{
        platform::TlsFailureKind::Handshake, {}, "sslv3 alert handshake failure"};
    // Unset: verified for the settings' name, or not verified when verification is off.
    std::optional<platform::TlsVerification> verification;
    std::string protocol = "TLSv1.3";
    std::string cipher = "TLS_AES_256_GCM_SHA384";
    std::string first_bytes;
    platform::ChannelBinding binding{platform::ChannelBinding::Type::TlsExporter,
                                     std::string(32, '\x5a')};
    // Set: the next Send or Receive fails with this reason.
    std::optional<std::string> transfer_failure;
    // Set: every Receive gives flood_start once, then flood over and over, as decrypted bytes
    // that wait inside the session with the socket empty, up to flood_limit bytes in all.
    std::string flood_start;
    std::string flood;
    std::size_t flood_limit = 8 * 1024 * 1024;

    // What happened.
    std::vector<platform::TlsSettings> opened;
    std::vector<platform::SocketHandle> sockets;
    int handshake_calls = 0;
    int close_notifies = 0;  // by Shutdown or by a session that goes after its handshake
    int live_sessions = 0;
    std::size_t flooded = 0;  // bytes the flood has given

  private:
    friend class FakeTlsSession;
    platform::SocketLayer& m_sockets;
};

}  // namespace tarvex::testing
