#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tarvex::platform {

using Sha256Digest = std::array<unsigned char, 32>;

// HMAC-SHA-256 (RFC 2104) of data under key, by OpenSSL's libcrypto, which is opened the first
// time this is asked; nothing when the library cannot be had.
std::optional<Sha256Digest> HmacSha256(std::string_view key, std::string_view data);

}  // namespace tarvex::platform
