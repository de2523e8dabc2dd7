#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace tarvex::platform {

using Guid = std::array<std::uint8_t, 16>;

class GuidSource {
  public:
    virtual ~GuidSource() = default;
    // 128 new random bits, or nothing when none can be had.
    virtual std::optional<Guid> NewGuid() = 0;
};

}  // namespace tarvex::platform
