#include "content/header_values.h"

#include <cstdio>

namespace tarvex::content {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool Formattable(const platform::UtcTime& t) {
    return t.year >= 0 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
           t.day <= 31 && t.weekday >= 0 && t.weekday <= 6 && t.hour >= 0 && t.hour <= 23 &&
           t.minute >= 0 && t.minute <= 59 && t.second >= 0 && t.second <= 60;
}

}  // namespace

std::string DateHeader(platform::Clock& clock) {
    std::optional<platform::UtcTime> now = clock.NowUtc();
    // Without a readable clock there is no time to write at all; the line still begins the
    // same way so that callers need not tell the cases apart.
    if (!now) return "Date: ";
    const platform::UtcTime& t = *now;
    char text[64];
    if (Formattable(t)) {
        std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.weekday],
                      t.day, kMonths[t.month - 1], t.year, t.hour, t.minute, t.second);
    } else if (t.hour == 0 && t.minute == 0 && t.second == 0) {
        // The fallback writes the date the way a locale's short form would, midnight left out.
        std::snprintf(text, sizeof text, "%d-%02d-%02d", t.year, t.month, t.day);
    } else {
        std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day,
                      t.hour, t.minute, t.second);
    }
    return std::string("Date: ") + text;
}

std::string NewUniqueId(platform::GuidSource& guids) {
    std::optional<platform::Guid> guid = guids.NewGuid();
    if (!guid) return {};
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string id;
    id.reserve(36);
    for (std::size_t i = 0; i < guid->size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('.');
        id.push_back(kHex[(*guid)[i] >> 4]);
        id.push_back(kHex[(*guid)[i] & 0xF]);
    }
    return id;
}

}  // namespace tarvex::content
