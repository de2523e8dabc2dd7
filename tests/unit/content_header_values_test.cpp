#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <regex>
#include <set>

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
    clock.time.reset();
    EXPECT_EQ(DateHeader(clock), "Date: ");
}

TEST(DateHeader, SystemClockIsUtcWhateverTheZoneAndLocale) {
    const char* zone = std::getenv("TZ");
    std::string saved = zone ? zone : "";
    ::setenv("TZ", "Pacific/Kiritimati", 1);
    std::setlocale(LC_ALL, "de_DE.UTF-8");  // where it exists; names stay English either way
    platform::LinuxClock clock;
    std::string line = DateHeader(clock);
    std::setlocale(LC_ALL, "C");
    zone ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");

    EXPECT_EQ(line.size(), 35u);
    EXPECT_TRUE(std::regex_match(line, std::regex("Date: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), \\d\\d "
                                                  "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|"
                                                  "Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT")))
        << line;
}

TEST(NewUniqueId, GroupsOfHexDigitsJoinedByDots) {
    testing::SequenceGuids sequence;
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

}  // namespace
}  // namespace tarvex::content
