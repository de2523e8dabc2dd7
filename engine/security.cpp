/*
 * Stateless rules that turn settings into TLS decisions: when encryption starts, then what an
 * established session may carry.
 */
#include "engine/security.h"

namespace tarvex::engine {

namespace {
constexpr int kImplicitTlsPort = 465;  // submissions (RFC 8314)
}

TlsUse TlsUseFor(int security, int port) {
    switch (security) {
        case 0:
            return TlsUse::Never;
        case 2:
            return TlsUse::StartTlsRequired;
        case 3:
            return TlsUse::FromFirstByte;
        // Takes 1 and any value outside 0 to 3: port 465 gives FromFirstByte, port 25
        // StartTlsWhenOffered.
        default:
            return port == kImplicitTlsPort ? TlsUse::FromFirstByte : TlsUse::StartTlsWhenOffered;
    }
}

Trust TrustAfterHandshake(int security, bool verify_server, bool verified) {
    if (!verify_server || verified) return Trust::Everything;
    return security == 1 ? Trust::NoCredentials : Trust::Nothing;
}

}  // namespace tarvex::engine
