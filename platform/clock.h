#pragma once

#include <optional>

namespace tarvex::platform {

// A UTC calendar time, day of the week included (0 = Sunday), as the system clock gives it.
struct UtcTime {
    int year = 1970;
    int month = 1;  // 1..12
    int day = 1;    // 1..31
    int weekday = 4;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

class Clock {
  public:
    virtual ~Clock() = default;
    // The current UTC time, or nothing when the clock cannot be read.
    virtual std::optional<UtcTime> NowUtc() = 0;
};

}  // namespace tarvex::platform
