#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>
#include <string>

#include "platform/linux.h"

namespace tarvex::platform {

Sha256Digest OpenSslHmac::Sha256(std::string_view key, std::string_view data) {
    Sha256Digest digest{};
    unsigned int length = 0;
    ::ERR_clear_error();
    if (::HMAC(::EVP_sha256(), key.data(), static_cast<int>(key.size()),
               reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data(),
               &length) == nullptr ||
        length != digest.size()) {
        // The library fails here only when it has no memory left or its configuration took
        // SHA-256 away; an identifier without its hash would go out empty, so nothing goes.
        unsigned long code = ::ERR_get_error();
        char words[256] = "no reason given";
        if (code != 0) ::ERR_error_string_n(code, words, sizeof words);
        ::ERR_clear_error();
        throw std::runtime_error(std::string("HMAC-SHA-256 failed (") + words + ")");
    }
    return digest;
}

}  // namespace tarvex::platform
