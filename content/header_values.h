#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/guids.h"
#include "platform/hmac.h"

namespace tarvex::content {

// What makes a message's Date line and identifiers the same on every run, for test files that
// are compared with stored ones. Left empty, the clock and the random source decide.
struct MessageStamps {
    std::optional<platform::UtcTime> date;  // the instant the Date line carries
    std::string id_seed;                    // the key the identifiers are derived from
};

// "Date: " + the current UTC time in the RFC 1123 form, without a line end; the fixed instant
// instead of the clock's when one is given.
std::string DateHeader(platform::Clock& clock,
                       const std::optional<platform::UtcTime>& fixed = std::nullopt);

// An RFC 5322 date-time ("Tue, 22 Dec 2026 09:00:00 +0000", the day of the week optional, the
// zone numeric or "GMT", "UT", "UTC", "Z") or an ISO 8601 one ("2026-12-22T09:00:00+01:00",
// seconds and fractions optional, no zone read as UTC), as the UTC instant it names; nothing
// for any other text or for a date that does not exist.
std::optional<platform::UtcTime> ParseDateTime(std::string_view text);

// 36 upper-case hex digits in groups 8.4.4.4.12, or "" when no identifier can be made.
std::string NewUniqueId(platform::GuidSource& guids);
// The same form, derived from the seed and the identifier's position by HMAC-SHA-256, so that
// one seed gives one identifier per position and two seeds give different ones; with an
// empty seed a new random identifier.
std::string UniqueId(platform::GuidSource& guids, platform::Hmac& hmac, std::string_view seed,
                     std::string_view position);

// The positions of the identifiers a message carries.
inline constexpr std::string_view kMessageIdPosition = "Message-ID";
std::string ContentIdPosition(std::size_t image);  // the image's number among the files, from 1

}  // namespace tarvex::content
