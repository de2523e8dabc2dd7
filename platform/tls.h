#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "sockets.h"

namespace tarvex::platform {

// What one client TLS session is made with.
struct TlsSettings {
    // Sent as SNI and, when verifying, the name the certificate must carry: a dotted address
    // is matched against the certificate's IP-address entries, anything else against its DNS
    // names (RFC 6125: one wildcard only as the whole leftmost label).
    std::string server_name;
    // Off: no trust anchors are loaded and nothing is checked; the result says so.
    bool verify = true;
    // A PEM file of further trust anchors, added to the system's store; empty for none.
    std::string trust_file;
};

// Where a call left the session.
enum class TlsStatus {
    Done,       // the handshake is complete / bytes moved
    WantRead,   // call again once the socket is readable
    WantWrite,  // call again once the socket can take data
    Closed,     // the peer ended the stream (close_notify or a bare end of stream)
    Failed,     // the session is unusable; Failure() tells why
};

// What a Send or Receive moved.
struct TlsTransfer {
    std::size_t bytes = 0;  // nonzero only with Done
    TlsStatus status = TlsStatus::Done;
};

enum class TlsFailureKind {
    TrustFileUnreadable,  // subject: the file; reason: the system's words
    TrustFileEmpty,       // subject: the file
    Setup,                // reason: the library's words
    Handshake,            // reason: the library's words
    PlainText,            // subject: the first line the server sent, at most 100 characters
    ClosedInHandshake,
    Transfer,  // reason: the library's or the system's words
};

struct TlsFailure {
    TlsFailureKind kind = TlsFailureKind::Setup;
    std::string subject;
    std::string reason;

    bool operator==(const TlsFailure&) const = default;
};

// The text of a failure, from the one table of TLS failure texts.
std::string TlsFailureText(const TlsFailure& failure);

// The outcome of the certificate check, read after the handshake. The handshake itself never
// fails on it: what an unverified server may still be sent is the caller's decision.
struct TlsVerification {
    bool verified = false;
    // With verified, the name it was verified for; otherwise the reason in words, such as
    // "self-signed certificate", "certificate has expired" or "hostname mismatch".
    std::string text;
    // Not verified because the certificate names another server: told by the library's
    // result code, not by its words.
    bool name_mismatch = false;

    bool operator==(const TlsVerification&) const = default;
};

// What ties a sign-in to this TLS session (RFC 5929, RFC 9266): tls-exporter on TLS 1.3,
// tls-unique before it, where the handshake gave one.
struct ChannelBinding {
    enum class Type { None, TlsUnique, TlsExporter };
    Type type = Type::None;
    std::string data;  // the raw bytes

    bool operator==(const ChannelBinding&) const = default;
};

// The reason given when verification was turned off.
inline constexpr std::string_view kVerificationOff = "verification is turned off";

// What the traffic report shows after a handshake: "TLS: " protocol ", " cipher ", "
// "certificate verified for NAME" or "certificate not verified: REASON", without a line end.
std::string TlsSummary(std::string_view protocol, std::string_view cipher,
                       const TlsVerification& verification);

// One client TLS session over a connected non-blocking socket it does not own. Nothing is
// read from or written to the socket before the first Handshake call, so bytes the peer sent
// ahead of the handshake are still in the socket for the caller to find. Destroying the
// session sends close_notify (as Shutdown, one attempt) unless Shutdown has done so or the
// handshake never completed; closing the socket stays with the socket's owner, after that.
//
// Driven from the message loop like the plain socket: on each notification call the step
// that is under way (Handshake, then Send for write notifications and Receive for read ones);
// a WantWrite asks the registration for the next write notification, a WantRead waits for the
// next read notification, which the loop gives whenever the socket is readable.
class TlsSession {
  public:
    virtual ~TlsSession() = default;

    // One step of the handshake: Done, WantRead, WantWrite or Failed.
    virtual TlsStatus Handshake() = 0;

    // Encrypts from the start of pieces, in order, and hands the records to the socket: the
    // same pieces a socket layer's Send takes, and like it the bytes taken are counted from
    // the first piece. After WantRead or WantWrite the caller offers the same bytes again
    // (more may follow them) once the socket is ready; the next Done then counts the bytes
    // of the earlier attempt as well.
    virtual TlsTransfer Send(std::span<const std::string_view> pieces) = 0;
    // Decrypted bytes into buffer; Closed at the end of the stream. After a Read notification
    // the caller keeps receiving until WantRead: decrypted bytes can wait inside the session
    // with nothing left in the socket.
    virtual TlsTransfer Receive(std::span<char> buffer) = 0;

    // Sends close_notify, not waiting for the peer's: Done, WantWrite while the socket is full,
    // Failed. Nothing can be sent after it.
    virtual TlsStatus Shutdown() = 0;

    // Once Handshake gave Done: "TLSv1.3", "TLSv1.2"; the cipher suite's name.
    virtual std::string Protocol() const = 0;
    virtual std::string Cipher() const = 0;
    virtual TlsVerification Verification() const = 0;
    // Once Handshake gave Done; none from a session that cannot tell one.
    virtual ChannelBinding Binding() const { return {}; }

    // Why the last call gave Failed.
    virtual TlsFailure Failure() const = 0;
    // The first bytes (up to 128) the peer sent during the handshake, as received.
    virtual std::string_view FirstBytesReceived() const = 0;
};

// Either a session or why none could be made (a trust file, its setup).
using TlsOpening = std::variant<std::unique_ptr<TlsSession>, TlsFailure>;

class TlsService {
  public:
    virtual ~TlsService() = default;
    // A client session over socket; does no I/O.
    virtual TlsOpening Open(SocketHandle socket, const TlsSettings& settings) = 0;
};

// The first line of bytes (up to CR or LF), cut to at most 100 characters; empty when the
// bytes start like a TLS record rather than like text.
std::string PlainTextLine(std::string_view first_bytes);

}  // namespace tarvex::platform
