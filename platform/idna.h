#pragma once

#include <string>
#include <string_view>

#include "expected.h"

namespace tarvex::platform {

// International domain names (IDNA2008, RFC 5891).
class IdnaConverter {
  public:
    virtual ~IdnaConverter() = default;
    // The domain in A-labels (each label converted, ASCII labels kept, lower case, input in
    // NFC, no transitional mapping), or the converter's reason why it has none.
    virtual Expected<std::string, std::string> ToAscii(std::string_view domain) = 0;
};

}  // namespace tarvex::platform
