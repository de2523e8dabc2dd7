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
        default:
            return port == kImplicitTlsPort ? TlsUse::FromFirstByte : TlsUse::StartTlsWhenOffered;
    }
}

bool IsLoopback(const platform::IpAddress& address) {
    const auto& bytes = address.bytes;
    if (address.family == platform::IpAddress::Family::V4) return bytes[0] == 127;
    auto zeros = [&bytes](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            if (bytes[i] != 0) return false;
        }
        return true;
    };
    if (zeros(0, 15) && bytes[15] == 1) return true;
    return zeros(0, 10) && bytes[10] == 0xFF && bytes[11] == 0xFF && bytes[12] == 127;
}

bool SignInWithheld(bool needs_tls, bool encrypted, bool server_is_loopback) {
    return needs_tls && !encrypted && !server_is_loopback;
}

Trust TrustAfterHandshake(int security, bool verify_server, bool verified) {
    if (!verify_server || verified) return Trust::Everything;
    return security == 1 ? Trust::NoCredentials : Trust::Nothing;
}

}  // namespace tarvex::engine
