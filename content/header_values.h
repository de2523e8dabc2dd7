#pragma once

#include <string>

#include "platform/clock.h"
#include "platform/guids.h"

namespace tarvex::content {

// "Date: " + the current UTC time in the RFC 1123 form, without a line end.
std::string DateHeader(platform::Clock& clock);
// 36 upper-case hex digits in groups 8.4.4.4.12, or "" when no identifier can be made.
std::string NewUniqueId(platform::GuidSource& guids);

}  // namespace tarvex::content
