/*
 * Builds the Base64 text that carries a bearer token in an AUTH command, and reads the JSON error
 * a server may answer with. Both builders join fields with the byte 0x01 and encode the whole at
 * the end; only the OAUTHBEARER one escapes the user name. The decoder trims, decodes, trims again
 * and checks the outer braces.
 */
#include "content/token_sign_in.h"

#include <array>
#include <cstdint>

#include "content/base64.h"

namespace tarvex::content {
namespace {

constexpr char kSeparator = '\x01';

// Reads the input once, so the "=" of an escape just written is not escaped again: "a=b,c" becomes
// "a=3Db=2Cc".
std::string SaslName(std::string_view user) {
    std::string escaped;
    escaped.reserve(user.size());
    for (char c : user) {
        if (c == ',') {
            escaped += "=2C";
        } else if (c == '=') {
            escaped += "=3D";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// Strict Base64: the alphabet, "=" only as the final padding, and nothing else.
std::optional<std::string> DecodeStrict(std::string_view text) {
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // A single character beyond whole groups of four holds six bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        std::size_t value = kAlphabet.find(c);
        if (value == std::string_view::npos) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        // At most seven bits wait between characters: "e30" holds 18 bits, gives the two bytes
        // "{}" and drops the last two bits.
        if (count >= 8) {
            count -= 8;
            bytes += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return bytes;
}

std::string_view Trimmed(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n";
    std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::string Xoauth2InitialResponse(std::string_view user, std::string_view token) {
    std::string response = "user=";
    response.append(user).append(1, kSeparator);
    response.append("auth=Bearer ").append(token).append(2, kSeparator);
    return Base64EncodeText(response, false);
}

std::string OauthBearerInitialResponse(std::string_view user, std::string_view token,
                                       std::string_view host, int port) {
    std::string response = "n,a=" + SaslName(user) + ",";
    response += kSeparator;
    if (!host.empty()) response.append("host=").append(host).append(1, kSeparator);
    if (port > 0) response.append("port=").append(std::to_string(port)).append(1, kSeparator);
    response.append("auth=Bearer ").append(token).append(2, kSeparator);
    return Base64EncodeText(response, false);
}

std::optional<std::string> DecodeTokenErrorChallenge(std::string_view challenge) {
    std::optional<std::string> decoded = DecodeStrict(Trimmed(challenge));
    if (!decoded) return std::nullopt;
    std::string_view json = Trimmed(*decoded);
    // The size test comes first because front() and back() need a non-empty text. What stands
    // between the braces is not parsed.
    if (json.size() < 2 || json.front() != '{' || json.back() != '}') return std::nullopt;
    // A copy, since the view points into the local decoded text.
    return std::string(json);
}

}  // namespace tarvex::content
