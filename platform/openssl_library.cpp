/*
 * Binds the listed OpenSSL functions into a table, shares one library object across the process,
 * and computes HMAC-SHA-256 through that table.
 */
#include "platform/openssl_library.h"

#include "platform/hmac.h"

namespace tarvex::platform {
namespace {

// The first name that fails to bind ends the work with its error, so a returned table has no
// unbound entry.
Expected<OpenSslFunctions, LibraryFailure> BindAll(const SharedLibrary& library) {
    OpenSslFunctions functions;
#define TARVEX_OPENSSL_BIND(name)                                   \
    if (auto bound = library.Bind(#name, functions.name); !bound) { \
        return Unexpected(bound.error());                           \
    }
    TARVEX_OPENSSL_FUNCTIONS(TARVEX_OPENSSL_BIND)
#undef TARVEX_OPENSSL_BIND
    return functions;
}

}  // namespace

OpenSslLibrary::OpenSslLibrary(std::string name) : m_functions(std::move(name), BindAll) {}

OpenSslLibrary& SystemOpenSsl() {
    // Constructed once, on the first call, even when threads race; the library itself is opened
    // only by Functions().
    static OpenSslLibrary library;
    return library;
}

std::optional<Sha256Digest> HmacSha256(std::string_view key, std::string_view data) {
    const Expected<OpenSslFunctions, LibraryFailure>& loaded = SystemOpenSsl().Functions();
    if (!loaded) return std::nullopt;
    Sha256Digest digest{};
    unsigned int length = 0;
    // HMAC returns null on failure; the length check also rejects a digest that does not fill the
    // array exactly.
    if (loaded->HMAC(loaded->EVP_sha256(), key.data(), static_cast<int>(key.size()),
                     reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                     digest.data(), &length) == nullptr ||
        length != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

}  // namespace tarvex::platform
