/*
 * Puts TLS results into words: a failure, the outcome of a handshake, and the line of a server
 * that answered without TLS. The functions keep no state and work only on what they are given.
 */
#include "platform/tls.h"

namespace tarvex::platform {

std::string TlsFailureText(const TlsFailure& failure) {
    // Without a default label, a compiler that warns about unhandled enumerators points out a kind
    // added without a text.
    switch (failure.kind) {
        case TlsFailureKind::TrustFileUnreadable:
            return "The trust file " + failure.subject + " cannot be read (" + failure.reason +
                   ").";
        case TlsFailureKind::TrustFileEmpty:
            return "The trust file " + failure.subject + " holds no certificate.";
        case TlsFailureKind::Setup:
            return "TLS could not be set up (" + failure.reason + ").";
        case TlsFailureKind::Handshake:
            return "The TLS handshake failed (" + failure.reason + ").";
        case TlsFailureKind::PlainText:
            return "The server answered in plain text ('" + failure.subject + "').";
        case TlsFailureKind::ClosedInHandshake:
            return "The server closed the connection during the TLS handshake.";
        case TlsFailureKind::Transfer:
            return "The TLS connection failed (" + failure.reason + ").";
    }
    return "The TLS connection failed.";  // not reached: every kind has its text above
}

std::string TlsSummary(std::string_view protocol, std::string_view cipher,
                       const TlsVerification& verification) {
    std::string text = "TLS: ";
    text.append(protocol).append(", ").append(cipher).append(", ");
    // The same text field follows either wording: the name when verified, otherwise the reason, as
    // in "certificate not verified: hostname mismatch".
    text.append(verification.verified ? "certificate verified for " : "certificate not verified: ");
    text.append(verification.text);
    return text;
}

std::string PlainTextLine(std::string_view first_bytes) {
    constexpr std::size_t kMaxLine = 100;
    // A TLS record starts with its content type: 20 to 24 (handshake 22, alert 21).
    if (first_bytes.empty()) return {};
    auto type = static_cast<unsigned char>(first_bytes.front());
    // A reply such as "220 ready" starts with '2', which is 50, and goes on as text; a first byte
    // of 22 gives an empty result.
    if (type >= 20 && type <= 24) return {};
    std::size_t end = first_bytes.find_first_of("\r\n");
    // With no line end, end is npos and substr takes all the bytes; a leading CR or LF gives an
    // empty line.
    std::string_view line = first_bytes.substr(0, end);
    return std::string(line.substr(0, kMaxLine));
}

}  // namespace tarvex::platform
