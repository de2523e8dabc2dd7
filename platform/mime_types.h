#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvex::platform {

class MimeTypes {
  public:
    virtual ~MimeTypes() = default;
    // The content type registered for an extension given with its "." (".txt"), matched
    // without regard to case; nothing when none is known.
    virtual std::optional<std::string> ContentType(std::string_view extension) = 0;
};

}  // namespace tarvex::platform
