#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>

#include "content/header_values.h"
#include "platform/linux.h"
#include "support/fake_platform.h"

namespace tarvex::content {
namespace {

TEST(DateHeader, Rfc1123InEnglish) {
    struct Case {
        platform::UtcTime time;
        std::string line;
    };
    // The fields run year, month, day, weekday (0 is Sunday), hour, minute, second. Month 13 and
    // weekday 9 have no English name, so those cases take the numeric form, where a time of
    // midnight is left out. Second 60 is accepted as a leap second.
    const Case cases[] = {
        {{2026, 12, 22, 2, 9, 5, 7}, "Date: Tue, 22 Dec 2026 09:05:07 GMT"},
        {{2000, 1, 1, 6, 0, 0, 0}, "Date: Sat, 01 Jan 2000 00:00:00 GMT"},
        {{1999, 7, 4, 0, 23, 59, 60}, "Date: Sun, 04 Jul 1999 23:59:60 GMT"},
        // What cannot be written in that form falls back to a numeric date.
        {{2026, 13, 1, 2, 10, 0, 0}, "Date: 2026-13-01 10:00:00"},
        {{2026, 2, 1, 9, 0, 0, 0}, "Date: 2026-02-01"},
    };
    testing::FixedClock clock;
    for (const Case& c : cases) {
        clock.time = c.time;
        EXPECT_EQ(DateHeader(clock), c.line);
    }
    // A clock that gives no time leaves the value empty but keeps the field name.
    clock.time.reset();
    EXPECT_EQ(DateHeader(clock), "Date: ");
}

TEST(DateHeader, SystemClockIsUtcWhateverTheZoneAndLocale) {
    const char* zone = std::getenv("TZ");
    // Copied before TZ is changed, because setenv may invalidate the pointer from getenv. Later
    // that pointer is only compared with null, to tell an unset TZ from an empty one.
    std::string saved = zone ? zone : "";
    ::setenv("TZ", "Pacific/Kiritimati", 1);
    std::setlocale(LC_ALL, "de_DE.UTF-8");  // where it exists; names stay English either way
    platform::LinuxClock clock;
    std::string line = DateHeader(clock);
    // Locale and zone belong to the whole process, so both are put back before the checks and
    // later tests do not inherit them.
    std::setlocale(LC_ALL, "C");
    zone ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");

    // Six characters for "Date: " and 29 for the date, whose fields have fixed widths.
    EXPECT_EQ(line.size(), 35u);
    EXPECT_TRUE(std::regex_match(line, std::regex("Date: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), \\d\\d "
                                                  "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|"
                                                  "Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT")))
        << line;
}

TEST(NewUniqueId, GroupsOfHexDigitsJoinedByDots) {
    testing::SequenceGuids sequence;
    // The fake fills all 16 bytes with this value, so the expected text shows only the grouping:
    // 8, 4, 4, 4 and 12 digits. A failing source gives an empty identifier.
    sequence.next = 0xAB;
    EXPECT_EQ(NewUniqueId(sequence), "ABABABAB.ABAB.ABAB.ABAB.ABABABABABAB");
    sequence.fail = true;
    EXPECT_EQ(NewUniqueId(sequence), "");

    platform::RandomGuidSource random;
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        std::string id = NewUniqueId(random);
        EXPECT_TRUE(
            std::regex_match(id, std::regex("[0-9A-F]{8}(\\.[0-9A-F]{4}){3}\\.[0-9A-F]{12}")))
            << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 8u);
}

// A fixed instant is written as the clock's would be: in UTC, in the same form.
TEST(ParseDateTime, ReadsRfc5322AndIso8601AsTheirUtcInstant) {
    struct Case {
        const char* text;
        const char* line;  // the Date line it gives; nullptr: refused
    };
    // The offset is subtracted, so 10:30 +0130 is 09:00 GMT, and day, month and weekday follow: 28
    // Feb 23:00 -0200 becomes Tuesday 29 Feb 01:00. Fractions of a second are dropped. An ISO time
    // without a zone counts as UTC, but the RFC 5322 form without one is refused, as are "EST" and
    // a two-digit year. 1900 was no leap year, 2000 was.
    const Case cases[] = {
        {"Tue, 22 Dec 2026 09:00:00 +0000", "Date: Tue, 22 Dec 2026 09:00:00 GMT"},
        {"22 Dec 2026 09:00:00 GMT", "Date: Tue, 22 Dec 2026 09:00:00 GMT"},
        {"  tue,  1 dec 2026 10:30 +0130 ", "Date: Tue, 01 Dec 2026 09:00:00 GMT"},
        {"Thu, 01 Jan 1970 00:59:59 +0100", "Date: Wed, 31 Dec 1969 23:59:59 GMT"},
        {"Sat, 31 Dec 2016 23:59:60 UT", "Date: Sat, 31 Dec 2016 23:59:60 GMT"},
        {"Mon, 28 Feb 2028 23:00:00 -0200", "Date: Tue, 29 Feb 2028 01:00:00 GMT"},
        {"2026-12-22T09:00:00Z", "Date: Tue, 22 Dec 2026 09:00:00 GMT"},
        {"2026-12-22T09:00:00.250+01:00", "Date: Tue, 22 Dec 2026 08:00:00 GMT"},
        {"2026-12-22 09:00-0530", "Date: Tue, 22 Dec 2026 14:30:00 GMT"},
        {"2026-12-22T09:00:00", "Date: Tue, 22 Dec 2026 09:00:00 GMT"},
        {"2026-12-22", "Date: Tue, 22 Dec 2026 00:00:00 GMT"},
        {"2000-02-29T00:00:00Z", "Date: Tue, 29 Feb 2000 00:00:00 GMT"},
        {"", nullptr},
        {"now", nullptr},
        {"1900-02-29", nullptr},
        {"2026-12-32", nullptr},
        {"2026-13-01T00:00:00Z", nullptr},
        {"2026-12-22T24:00:00Z", nullptr},
        {"2026-12-22T09:00:00+24:00", nullptr},
        {"2026-12-22T09:00:00Z trailing", nullptr},
        {"Tue, 22 Dec 2026 09:00:00", nullptr},  // no zone
        {"Xyz, 22 Dec 2026 09:00:00 +0000", nullptr},
        {"Tue, 22 Dex 2026 09:00:00 +0000", nullptr},
        {"Tue, 22 Dec 26 09:00:00 +0000", nullptr},
        {"Tue, 22 Dec 2026 09:00:00 EST", nullptr},
    };
    testing::FixedClock clock;
    for (const Case& c : cases) {
        std::optional<platform::UtcTime> instant = ParseDateTime(c.text);
        if (c.line == nullptr) {
            EXPECT_FALSE(instant.has_value()) << c.text;
            // Skips the comparison below, which has no expected line for a refused text.
            continue;
        }
        // Ends the test on a missing value, since DateHeader would otherwise fall back on the
        // clock and hide the cause.
        ASSERT_TRUE(instant.has_value()) << c.text;
        EXPECT_EQ(DateHeader(clock, instant), c.line) << c.text;
    }
    clock.time.reset();
    EXPECT_EQ(DateHeader(clock, ParseDateTime("2026-12-22")), "Date: Tue, 22 Dec 2026 00:00:00 GMT")
        << "a fixed date needs no clock";
}

TEST(UniqueId, ASeedGivesOneIdentifierPerPositionAndTwoSeedsDiffer) {
    testing::SequenceGuids guids;
    platform::OpenSslHmac hmac;
    const std::regex form("[0-9A-F]{8}(\\.[0-9A-F]{4}){3}\\.[0-9A-F]{12}");
    std::set<std::string> seen;
    for (std::string_view seed : {"a", "b", "build 7", "build 8"}) {
        for (const std::string& position :
             {std::string(kMessageIdPosition), ContentIdPosition(1), ContentIdPosition(2)}) {
            std::string id = UniqueId(guids, hmac, seed, position);
            EXPECT_TRUE(std::regex_match(id, form)) << id;
            EXPECT_EQ(UniqueId(guids, hmac, seed, position), id) << "the same every time";
            seen.insert(id);
        }
    }
    EXPECT_EQ(seen.size(), 12u) << "no two seeds or positions share an identifier";
    EXPECT_EQ(guids.next, 0) << "a seeded identifier takes nothing from the random source";

    // HMAC-SHA-256 with the seed as key over the position, its first 16 bytes, so a script can
    // work out the identifiers it will find.
    EXPECT_EQ(UniqueId(guids, hmac, "key", kMessageIdPosition),
              "34119439.ED4C.16BE.B231.44F191BF12E0");
    // Without a seed, a random one as always.
    EXPECT_EQ(UniqueId(guids, hmac, "", kMessageIdPosition),
              "00000000.0000.0000.0000.000000000000");
}

// The seed is the key and the position the data; the identifier is the first half of the
// digest, and a random one asks nothing of the hash.
TEST(UniqueId, ASeededIdentifierIsTheFirstHalfOfItsPositionsHash) {
    testing::SequenceGuids guids;
    testing::RecordingHmac hmac;
    for (std::size_t i = 0; i < hmac.digest.size(); ++i) {
        hmac.digest[i] = static_cast<unsigned char>(i * 17);
    }
    EXPECT_EQ(UniqueId(guids, hmac, "build 7", ContentIdPosition(2)),
              "00112233.4455.6677.8899.AABBCCDDEEFF");
    EXPECT_EQ(UniqueId(guids, hmac, "", kMessageIdPosition),
              "00000000.0000.0000.0000.000000000000");
    using Asked = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(hmac.asked, (Asked{{"build 7", "Content-ID 2"}}));
}

}  // namespace
}  // namespace tarvex::content
