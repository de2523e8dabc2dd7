#pragma once

#include <array>
#include <string_view>

namespace tarvex::platform {

using Sha256Digest = std::array<unsigned char, 32>;

// Keyed hashes, for identifiers a seed decides.
class Hmac {
  public:
    virtual ~Hmac() = default;
    // HMAC-SHA-256 (RFC 2104) of data under key. There is no empty answer: where it cannot be
    // computed the implementation throws, so that no identifier made from it goes out empty.
    virtual Sha256Digest Sha256(std::string_view key, std::string_view data) = 0;
};

}  // namespace tarvex::platform
