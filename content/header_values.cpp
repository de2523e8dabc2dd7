#include "content/header_values.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace tarvex::content {
namespace {

// Indexed by the weekday of a UtcTime, so Sunday must stay first; ParseRfc5322 matches against the
// same names.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Guards the table lookups in DateText: a weekday of 7 or a month of 0 would read outside kDays or
// kMonths. Second 60 is let through for a leap second.
bool Formattable(const platform::UtcTime& t) {
    return t.year >= 0 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
           t.day <= 31 && t.weekday >= 0 && t.weekday <= 6 && t.hour >= 0 && t.hour <= 23 &&
           t.minute >= 0 && t.minute <= 59 && t.second >= 0 && t.second <= 60;
}

std::string DateText(const platform::UtcTime& t) {
    // The normal form takes 29 characters; snprintf cuts a text at 63 and still ends it with a
    // NUL.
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
    return text;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
    // January and February count with the year before, which puts the leap day at the end of the
    // counting year. For 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, so the
    // result is 584388 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Division rounds toward zero, so a negative year is lowered by 399 first; year -1 then gives
    // era -1 and yoe 399, not a negative remainder.
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    auto yoe = static_cast<unsigned>(y - era * 400);
    unsigned doy =
        (153 * static_cast<unsigned>(m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

platform::UtcTime CivilFromSeconds(std::int64_t seconds, int leap_second) {
    // Rounded down in the same way: second -1 gives day -1 and rest 86399, which is 23:59:59 on 31
    // December 1969.
    std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    std::int64_t rest = seconds - days * 86400;
    std::int64_t z = days + 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    auto doe = static_cast<unsigned>(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months counted from March, 0 to 11. Day 0 gives doy 306 and mp 10, hence day 1 of month 1,
    // and the year 1969 is raised by one for January.
    unsigned mp = (5 * doy + 2) / 153;
    platform::UtcTime t;
    t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    t.year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (t.month <= 2));
    // Adding 11 keeps the sum positive for days before 1970: day -1 gives (-1 + 11) % 7 = 3, a
    // Wednesday.
    t.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    t.hour = static_cast<int>(rest / 3600);
    t.minute = static_cast<int>(rest / 60 % 60);
    // The leap second is added last, as rest % 60 cannot reach 60.
    t.second = static_cast<int>(rest % 60) + leap_second;
    return t;
}

// The month indexes the table and must be 1 to 12; ToUtc checks it first. 2000 is a leap year,
// 1900 is not.
int DaysInMonth(int year, int month) {
    static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDaysIn[month - 1];
}

// A reader of the date-time grammars: each call takes what it reads, or nothing.
class Reader {
  public:
    explicit Reader(std::string_view text) : m_text(text) {}

    bool AtEnd() const { return m_at == m_text.size(); }
    // The NUL given at the end is no digit, letter or blank, so the reading loops stop there
    // without a test of their own.
    char Peek() const { return AtEnd() ? '\0' : m_text[m_at]; }
    bool Take(char c) {
        if (Peek() != c) return false;
        ++m_at;
        return true;
    }
    void SkipBlanks() {
        while (Peek() == ' ' || Peek() == '\t') ++m_at;
    }
    // Exactly min..max digits.
    std::optional<int> Number(std::size_t min, std::size_t max) {
        std::size_t start = m_at;
        int value = 0;
        // Further digits stay unread: Number(2, 2) on "123" gives 12 and leaves the 3 for the next
        // step to refuse. Callers ask for at most 9 digits, which fit an int.
        while (m_at - start < max && Peek() >= '0' && Peek() <= '9') {
            value = value * 10 + (m_text[m_at++] - '0');
        }
        // Too few digits put the position back, so a failed read takes nothing.
        if (m_at - start < min) {
            m_at = start;
            return std::nullopt;
        }
        return value;
    }
    std::string_view Word() {
        std::size_t start = m_at;
        while ((Peek() >= 'A' && Peek() <= 'Z') || (Peek() >= 'a' && Peek() <= 'z')) ++m_at;
        return m_text.substr(start, m_at - start);
    }

  private:
    std::string_view m_text;
    std::size_t m_at = 0;
};

// Folds only a to z, by the 32 between the ASCII cases, so the locale has no influence.
bool EqualsCaselessAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i];
        char y = b[i] >= 'a' && b[i] <= 'z' ? static_cast<char>(b[i] - 32) : b[i];
        if (x != y) return false;
    }
    return true;
}

// A calendar time in some zone, before it is moved to UTC.
struct LocalTime {
    // A month of 0 tells ParseRfc5322 that no month name matched.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int offset_minutes = 0;  // east of UTC
};

std::optional<platform::UtcTime> ToUtc(const LocalTime& local) {
    // Must come before the day test, since DaysInMonth uses the month as an index.
    if (local.month < 1 || local.month > 12) return std::nullopt;
    if (local.day < 1 || local.day > DaysInMonth(local.year, local.month)) return std::nullopt;
    if (local.hour > 23 || local.minute > 59 || local.second > 60) return std::nullopt;
    if (local.offset_minutes <= -24 * 60 || local.offset_minutes >= 24 * 60) return std::nullopt;
    // A leap second stays the 60th second of its minute; the rest is plain arithmetic.
    int leap = local.second == 60 ? 1 : 0;
    // The offset is subtracted because it says how far local time is ahead: 09:00 at +01:00 is
    // 08:00 UTC. A leap second counts as 59 here and CivilFromSeconds gives it back; offsets in
    // whole minutes keep it at the end of a minute.
    std::int64_t seconds = DaysFromCivil(local.year, local.month, local.day) * 86400 +
                           local.hour * 3600 + local.minute * 60 + local.second - leap -
                           static_cast<std::int64_t>(local.offset_minutes) * 60;
    platform::UtcTime utc = CivilFromSeconds(seconds, leap);
    // The zone can move the date into another year: 0000-01-01T00:00+01:00 falls in year -1 and is
    // refused.
    if (utc.year < 0 || utc.year > 9999) return std::nullopt;
    return utc;
}

// "+hhmm" / "-hhmm" (RFC 5322) or "+hh:mm" / "+hh" (ISO 8601, colon_form).
std::optional<int> NumericZone(Reader& in, bool colon_form) {
    // The result is in signed minutes, so "-0330" gives -210; a missing sign is a failure, not
    // zero.
    int sign = in.Take('+') ? 1 : in.Take('-') ? -1 : 0;
    if (sign == 0) return std::nullopt;
    std::optional<int> hours = in.Number(2, 2);
    if (!hours) return std::nullopt;
    // The preset zero serves "+hh" in the colon form, which takes "+hhmm" as well; the RFC 5322
    // form must have its minutes.
    std::optional<int> minutes = 0;
    if (colon_form) {
        if (in.Take(':')) {
            minutes = in.Number(2, 2);
        } else if (in.Peek() >= '0' && in.Peek() <= '9') {
            minutes = in.Number(2, 2);
        }
    } else {
        minutes = in.Number(2, 2);
    }
    if (!minutes || *hours > 23 || *minutes > 59) return std::nullopt;
    return sign * (*hours * 60 + *minutes);
}

std::optional<platform::UtcTime> ParseRfc5322(std::string_view text) {
    Reader in(text);
    in.SkipBlanks();
    LocalTime local;
    // Without a leading digit there must be a day name and a comma. The name is matched against
    // kDays but not against the date; the weekday of the result is computed in CivilFromSeconds.
    if (in.Peek() < '0' || in.Peek() > '9') {
        std::string_view day = in.Word();
        bool known = false;
        for (const char* name : kDays) known = known || EqualsCaselessAscii(day, name);
        if (!known) return std::nullopt;
        in.SkipBlanks();
        if (!in.Take(',')) return std::nullopt;
        in.SkipBlanks();
    }
    std::optional<int> day = in.Number(1, 2);
    if (!day) return std::nullopt;
    in.SkipBlanks();
    std::string_view month = in.Word();
    for (int m = 0; m < 12; ++m) {
        if (EqualsCaselessAscii(month, kMonths[m])) local.month = m + 1;
    }
    if (local.month == 0) return std::nullopt;
    in.SkipBlanks();
    std::optional<int> year = in.Number(4, 4);
    if (!year) return std::nullopt;
    in.SkipBlanks();
    std::optional<int> hour = in.Number(2, 2);
    if (!hour || !in.Take(':')) return std::nullopt;
    std::optional<int> minute = in.Number(2, 2);
    if (!minute) return std::nullopt;
    // Preset so that missing seconds pass, while a colon without two digits after it empties the
    // value and fails.
    std::optional<int> second = 0;
    if (in.Take(':')) second = in.Number(2, 2);
    if (!second) return std::nullopt;
    in.SkipBlanks();
    // Stays empty for a missing zone or a name such as "EST", and the text is then refused instead
    // of being taken for UTC.
    std::optional<int> offset;
    if (in.Peek() == '+' || in.Peek() == '-') {
        offset = NumericZone(in, false);
    } else {
        std::string_view zone = in.Word();
        for (std::string_view utc : {"GMT", "UT", "UTC", "Z"}) {
            if (EqualsCaselessAscii(zone, utc)) offset = 0;
        }
    }
    if (!offset) return std::nullopt;
    in.SkipBlanks();
    if (!in.AtEnd()) return std::nullopt;
    local.day = *day;
    local.year = *year;
    local.hour = *hour;
    local.minute = *minute;
    local.second = *second;
    local.offset_minutes = *offset;
    return ToUtc(local);
}

std::optional<platform::UtcTime> ParseIso8601(std::string_view text) {
    Reader in(text);
    LocalTime local;
    std::optional<int> year = in.Number(4, 4);
    if (!year || !in.Take('-')) return std::nullopt;
    std::optional<int> month = in.Number(2, 2);
    if (!month || !in.Take('-')) return std::nullopt;
    std::optional<int> day = in.Number(2, 2);
    if (!day) return std::nullopt;
    local.year = *year;
    local.month = *month;
    local.day = *day;
    // A date alone skips this block and means midnight UTC, from the zeros in LocalTime.
    if (in.Take('T') || in.Take('t') || in.Take(' ')) {
        std::optional<int> hour = in.Number(2, 2);
        if (!hour || !in.Take(':')) return std::nullopt;
        std::optional<int> minute = in.Number(2, 2);
        if (!minute) return std::nullopt;
        std::optional<int> second = 0;
        if (in.Take(':')) {
            second = in.Number(2, 2);
            // Fractions of a second are read and dropped: the Date line has none.
            if (second && (in.Take('.') || in.Take(',')) && !in.Number(1, 9)) return std::nullopt;
        }
        if (!second) return std::nullopt;
        local.hour = *hour;
        local.minute = *minute;
        local.second = *second;
        if (in.Take('Z') || in.Take('z')) {
            local.offset_minutes = 0;
        } else if (in.Peek() == '+' || in.Peek() == '-') {
            std::optional<int> offset = NumericZone(in, true);
            if (!offset) return std::nullopt;
            local.offset_minutes = *offset;
        }
    }
    // Also refuses digits that Number left behind, as in "2026-12-221".
    if (!in.AtEnd()) return std::nullopt;
    return ToUtc(local);
}

}  // namespace

std::string DateHeader(platform::Clock& clock, const std::optional<platform::UtcTime>& fixed) {
    // With a fixed instant the clock is not asked.
    std::optional<platform::UtcTime> now = fixed ? fixed : clock.NowUtc();
    // Without a readable clock there is no time to write at all; the line still begins the
    // same way so that callers need not tell the cases apart.
    if (!now) return "Date: ";
    return "Date: " + DateText(*now);
}

std::optional<platform::UtcTime> ParseDateTime(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    // The order cannot change a meaning, as no text fits both grammars. "2026-02-30" fails here in
    // ToUtc and again in ParseRfc5322, which takes 20 as the day and finds no month name.
    if (std::optional<platform::UtcTime> iso = ParseIso8601(text)) return iso;
    return ParseRfc5322(text);
}

namespace {

std::string IdText(const platform::Guid& bytes) {
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string id;
    id.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The periods come after 8, 12, 16 and 20 digits, which makes the groups 8.4.4.4.12.
        if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('.');
        id.push_back(kHex[bytes[i] >> 4]);
        id.push_back(kHex[bytes[i] & 0xF]);
    }
    return id;
}

}  // namespace

std::string NewUniqueId(platform::GuidSource& guids) {
    std::optional<platform::Guid> guid = guids.NewGuid();
    if (!guid) return {};
    return IdText(*guid);
}

std::string UniqueId(platform::GuidSource& guids, platform::Hmac& hmac, std::string_view seed,
                     std::string_view position) {
    if (seed.empty()) return NewUniqueId(guids);
    const platform::Sha256Digest digest = hmac.Sha256(seed, position);
    platform::Guid bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = digest[i];
    return IdText(bytes);
}

// Image 1 gives "Content-ID 1", which differs from kMessageIdPosition and from the other images.
// Changing this wording changes the identifiers that a given seed yields, and they would no longer
// match stored ones.
std::string ContentIdPosition(std::size_t image) {
    return "Content-ID " + std::to_string(image);
}

}  // namespace tarvex::content
