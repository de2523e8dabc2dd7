#include "engine/security.h"

#include <cstdint>
#include <optional>

#include "content/text_match.h"

namespace tarvex::engine {

namespace {
constexpr int kImplicitTlsPort = 465;  // submissions (RFC 8314)

// A name without its final dot, the root's.
std::string_view WithoutFinalDot(std::string_view name) {
    if (name.size() > 1 && name.ends_with('.')) name.remove_suffix(1);
    return name;
}

// The first part of a dotted-quad IPv4 literal, or nothing when the text is no such literal.
std::optional<int> FirstOctet(std::string_view text) {
    int parts = 0;
    int first = -1;
    while (true) {
        std::size_t dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        if (part.empty() || part.size() > 3) return std::nullopt;
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return std::nullopt;
        if (parts++ == 0) first = value;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    if (parts != 4) return std::nullopt;
    return first;
}

// Whether an IPv6 literal, without brackets, is ::1 or a mapped 127.0.0.0/8 address. Written
// out in full or shortened, the loopback address is seven zero groups and a 1.
bool IsLoopbackV6(std::string_view text) {
    std::string lower;
    for (char c : text) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    std::string_view view = lower;
    for (std::string_view mapped :
         {std::string_view("::ffff:"), std::string_view("0:0:0:0:0:ffff:")}) {
        if (view.starts_with(mapped)) {
            std::optional<int> first = FirstOctet(view.substr(mapped.size()));
            return first && *first == 127;
        }
    }
    // Every group but the last zero, the last one 1: however the zeros are shortened.
    std::size_t last = view.rfind(':');
    if (last == std::string_view::npos) return false;
    std::string_view tail = view.substr(last + 1);
    while (tail.size() > 1 && tail.front() == '0') tail.remove_prefix(1);
    if (tail != "1") return false;
    int groups = 0;
    bool shortened = false;
    std::string_view head = view.substr(0, last + 1);
    for (std::size_t at = 0; at < head.size();) {
        std::size_t colon = head.find(':', at);
        std::string_view group = head.substr(at, colon - at);
        if (group.empty()) {
            shortened = true;
        } else {
            if (group.size() > 4 || group.find_first_not_of('0') != std::string_view::npos) {
                return false;
            }
            ++groups;
        }
        at = colon + 1;
    }
    return shortened ? groups < 7 : groups == 7;
}

}  // namespace

bool NamesLoopback(std::string_view server) {
    server = WithoutFinalDot(content::TrimSpaces(server));
    if (content::EqualsCaseless(server, "localhost")) return true;
    if (server.size() > 2 && server.front() == '[' && server.back() == ']') {
        return IsLoopbackV6(server.substr(1, server.size() - 2));
    }
    if (server.find(':') != std::string_view::npos) return IsLoopbackV6(server);
    std::optional<int> first = FirstOctet(server);
    return first && *first == 127;
}

bool ExemptFromProxy(std::string_view no_proxy, std::string_view server) {
    std::string_view host = WithoutFinalDot(content::TrimSpaces(server));
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host.empty()) return false;
    while (!no_proxy.empty()) {
        std::size_t end = no_proxy.find_first_of(", \t");
        std::string_view entry = no_proxy.substr(0, end);
        no_proxy.remove_prefix(end == std::string_view::npos ? no_proxy.size() : end + 1);
        if (entry == "*") return true;
        if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
            entry = entry.substr(1, entry.size() - 2);
        }
        while (entry.starts_with('.')) entry.remove_prefix(1);
        entry = WithoutFinalDot(entry);
        if (entry.empty()) continue;
        if (content::EqualsCaseless(host, entry)) return true;
        if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
            content::EqualsCaseless(host.substr(host.size() - entry.size()), entry)) {
            return true;
        }
    }
    return false;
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
