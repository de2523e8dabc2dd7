#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "expected.h"
#include "tls.h"

namespace tarvex::platform {

// What a client sign-in is made with. The channel binding is the TLS session's, for the
// -PLUS mechanisms; none outside TLS.
struct SaslCredentials {
    std::string user;
    std::string password;
    ChannelBinding binding;
};

// One client side of a SASL exchange (RFC 4422) for one mechanism: it takes the server's
// challenges and gives the responses, both Base64 as they travel in SMTP's AUTH (RFC 4954).
class SaslClient {
  public:
    virtual ~SaslClient() = default;
    // The response to one challenge (empty for the first of a mechanism that begins with the
    // client), or the library's words for why the exchange cannot go on: a challenge it
    // cannot read, or a server that failed to prove it knows the password.
    virtual Expected<std::string, std::string> Answer(std::string_view challenge) = 0;
    // Whether the mechanism has nothing more to check: for SCRAM, the server has proved
    // itself (RFC 5802 3).
    virtual bool Complete() const = 0;
};

class SaslService {
  public:
    virtual ~SaslService() = default;
    // Whether the library has a client for the mechanism ("SCRAM-SHA-256", "CRAM-MD5", ...).
    virtual bool Supports(std::string_view mechanism) = 0;
    // A client for the mechanism, or the library's words for why there is none.
    virtual Expected<std::unique_ptr<SaslClient>, std::string> Start(
        std::string_view mechanism, const SaslCredentials& credentials) = 0;
};

}  // namespace tarvex::platform
