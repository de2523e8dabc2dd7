#pragma once

#include <string_view>

#include "platform/sockets.h"

namespace tarvex::engine {

// How a send uses TLS, from the Security setting and the port:
//   0        plain TCP, never STARTTLS;
//   1        STARTTLS when the server offers it, and TLS from the first byte on port 465;
//   2        STARTTLS, and no send without it;
//   3        TLS from the first byte on any port.
enum class TlsUse { Never, StartTlsWhenOffered, StartTlsRequired, FromFirstByte };
TlsUse TlsUseFor(int security, int port);

// Whether a password or token must stay unsent: the settings ask for TLS before any sign-in,
// the connection has none, and the server is not on this machine, where nobody else sees the
// bytes.
bool SignInWithheld(bool needs_tls, bool encrypted, bool server_is_loopback);

// 127.0.0.0/8, ::1, and 127.0.0.0/8 mapped into IPv6.
bool IsLoopback(const platform::IpAddress& address);

// Whether the Server setting names this machine: localhost, or a loopback address literal
// (IPv4 127.0.0.0/8, IPv6 ::1 or 127.0.0.0/8 mapped, with or without brackets).
bool NamesLoopback(std::string_view server);
// Whether a no_proxy list (entries split by commas or blanks) exempts the server from the
// proxy: "*" exempts every server; another entry names a host, and with it every host under
// it, with or without a leading dot; case and a final dot count for nothing.
bool ExemptFromProxy(std::string_view no_proxy, std::string_view server);

// The values the Security setting takes.
inline constexpr int kLowestSecurity = 0;
inline constexpr int kHighestSecurity = 3;

// What a server may still be sent once the handshake has shown how its certificate stands:
//
//   VerifyServer   verified   Security 1                Security 2 and 3
//   False          -          everything                everything
//   True           yes        everything                everything
//   True           no         all but credentials       nothing: the send ends
//
// So a relay with a self-signed certificate on a trusted network works in mode 1 as it did in
// plain text, and a password or token never goes to a server whose certificate failed.
enum class Trust { Everything, NoCredentials, Nothing };
Trust TrustAfterHandshake(int security, bool verify_server, bool verified);

}  // namespace tarvex::engine
