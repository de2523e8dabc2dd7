#include "engine/commands.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "content/message_options.h"
#include "content/text_match.h"

namespace tarvex::engine {
namespace {

bool IsFullyQualified(std::string_view name) {
    if (name.find('.') == std::string_view::npos) return false;
    for (char c : name) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '-' && c != '.') return false;
    }
    return true;
}

// The text of a reply line after its code and separator.
std::string_view LineText(std::string_view line) {
    if (line.size() >= 3 && line[0] >= '0' && line[0] <= '9' && line[1] >= '0' && line[1] <= '9' &&
        line[2] >= '0' && line[2] <= '9') {
        // The separator is dropped unseen, so "250-AUTH LOGIN" and "250 AUTH LOGIN" both give
        // "AUTH LOGIN". A line of the bare code has no fourth character to skip and gives an empty
        // text.
        return line.size() > 3 ? line.substr(4) : std::string_view();
    }
    return line;
}

// The keyword lines of an EHLO reply, each without its code and line end; the first line
// only names the server.
std::vector<std::string_view> KeywordLines(std::string_view ehlo_reply) {
    // The views point into the caller's reply, which must outlive them.
    std::vector<std::string_view> lines;
    bool first = true;
    while (!ehlo_reply.empty()) {
        std::size_t end = ehlo_reply.find('\n');
        // Without a line feed end is npos, and the rest of the reply is the last line.
        std::string_view line = ehlo_reply.substr(0, end);
        ehlo_reply =
            end == std::string_view::npos ? std::string_view() : ehlo_reply.substr(end + 1);
        if (std::exchange(first, false)) continue;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(LineText(line));
    }
    return lines;
}

// The number after SIZE; none, or one that is not a number, declares no limit. A number too
// large for 64 bits is no limit either.
std::uint64_t SizeLimit(std::string_view rest) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::uint64_t limit = 0;
    for (char c : rest.substr(0, rest.find(' '))) {
        if (c < '0' || c > '9') return 0;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (limit > (UINT64_MAX - digit) / 10) return 0;
        limit = limit * 10 + digit;
    }
    return limit;
}

}  // namespace

std::string OriginalRecipient(std::string_view address) {
    if (content::IsAscii(address)) return "rfc822;" + Xtext(address);
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "utf-8;";
    for (char c : address) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 ||
            (byte >= '!' && byte <= '~' && byte != '+' && byte != '=' && byte != '\\')) {
            out.push_back(c);
        } else {
            out.append("\\x{").append(1, kHex[byte >> 4]).append(1, kHex[byte & 0xF]).append("}");
        }
    }
    return out;
}

std::string Xtext(std::string_view text) {
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= '!' && byte <= '~' && byte != '+' && byte != '=') {
            out.push_back(c);
        } else {
            out.push_back('+');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
        }
    }
    return out;
}

std::string EhloDomain(std::string_view host_name,
                       const std::optional<platform::IpAddress>& local_address) {
    if (IsFullyQualified(host_name)) return std::string(host_name);
    platform::IpAddress address = local_address.value_or(platform::IpAddress::FromV4(0x0100007Fu));
    if (address.family == platform::IpAddress::Family::V6) {
        return "[IPv6:" + platform::AddressText(address) + "]";
    }
    const std::uint8_t* octets = address.bytes.data();
    return "[" + std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." +
           std::to_string(octets[2]) + "." + std::to_string(octets[3]) + "]";
}

ServerOffer ParseOffer(std::string_view ehlo_reply) {
    ServerOffer offer;
    for (std::string_view text : KeywordLines(ehlo_reply)) {
        std::string_view keyword = text.substr(0, text.find(' '));
        if (content::EqualsCaseless(keyword, "STARTTLS")) offer.starttls = true;
        if (content::EqualsCaseless(keyword, "PIPELINING")) offer.pipelining = true;
        if (content::EqualsCaseless(keyword, "SMTPUTF8")) offer.extensions.smtp_utf8 = true;
        if (content::EqualsCaseless(keyword, "8BITMIME")) offer.extensions.eight_bit_mime = true;
        if (content::EqualsCaseless(keyword, "DSN")) offer.transaction.dsn = true;
        if (content::EqualsCaseless(keyword, "CHUNKING")) offer.transaction.chunking = true;
        if (content::EqualsCaseless(keyword, "SIZE")) {
            offer.transaction.size = true;
            offer.transaction.size_limit = SizeLimit(text.substr(keyword.size()));
        }
        // "AUTH=" is how some older servers wrote the same line.
        if (text.size() < 5 || !content::EqualsCaseless(text.substr(0, 4), "AUTH")) continue;
        if (text[4] != ' ' && text[4] != '=') continue;
        offer.auth.offered = true;
        std::string_view mechanisms = text.substr(5);
        while (!mechanisms.empty()) {
            std::size_t gap = mechanisms.find_first_of(" =");
            std::string_view mechanism = mechanisms.substr(0, gap);
            if (content::EqualsCaseless(mechanism, "LOGIN")) offer.auth.login = true;
            if (content::EqualsCaseless(mechanism, "XOAUTH2")) offer.auth.xoauth2 = true;
            if (content::EqualsCaseless(mechanism, "OAUTHBEARER")) offer.auth.oauthbearer = true;
            for (auto [name, offered] : {
                     std::pair{"PLAIN", &AuthOffer::plain},
                     std::pair{"CRAM-MD5", &AuthOffer::cram_md5},
                     std::pair{"SCRAM-SHA-1", &AuthOffer::scram_sha_1},
                     std::pair{"SCRAM-SHA-1-PLUS", &AuthOffer::scram_sha_1_plus},
                     std::pair{"SCRAM-SHA-256", &AuthOffer::scram_sha_256},
                     std::pair{"SCRAM-SHA-256-PLUS", &AuthOffer::scram_sha_256_plus},
                 }) {
                if (content::EqualsCaseless(mechanism, name)) offer.auth.*offered = true;
            }
            if (gap == std::string_view::npos) break;
            mechanisms.remove_prefix(gap + 1);
        }
    }
    return offer;
}

}  // namespace tarvex::engine
