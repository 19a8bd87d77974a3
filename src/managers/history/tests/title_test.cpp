/*
 * Checks history_title against an independent reference, the GNU date program, for a grid of time
 * zones and timestamps. Each case sets TZ in this process for history_title and passes the same
 * zone to the child's environment, so both sides format the same local time. A second test covers
 * the extremes of the 64-bit range, where the title falls back to the bare number.
 */
#include "managers/history/history_title.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace sonvera::history::testing {
namespace {

// Sets TZ for this process for the lifetime of the object.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char * zone) {
        // The old value is copied into a string because the setenv below may invalidate the
        // pointer getenv returned.
        if (const char * old = std::getenv("TZ"))
            saved_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    // An unset TZ is restored by unsetting it, since an empty TZ is a different setting from none.
    ~ScopedTimeZone() {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

std::string gnu_date_title(const char * zone, std::int64_t timestamp) {
    // LC_ALL=C fixes English month names and AM/PM; %e and %l pad single digits with a space.
    auto result = run_program({SONVERA_GNU_DATE, "-d", fmt::format("@{}", timestamp), "+%B %e, %Y - %l:%M%p"},
                              {fmt::format("TZ={}", zone), "LC_ALL=C"});
    EXPECT_EQ(result.exit_code, 0);
    if (!result.output.empty() && result.output.back() == '\n')
        result.output.pop_back();
    return result.output;
}

TEST(HistoryTitle, MatchesGnuDateAcrossZonesAndEdges) {
    // The second zone spells out its own daylight rules, Asia/Kolkata is offset by a half hour,
    // and Australia/Lord_Howe shifts by only thirty minutes.
    const char * zones[] = {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "America/New_York", "Asia/Kolkata",
                            "Australia/Lord_Howe"};
    const std::int64_t stamps[] = {
        0,               // epoch
        1'700'000'000,   // an ordinary evening
        1'710'054'000,   // around a spring-forward change
        1'730'613'600,   // around a fall-back change
        1'704'067'200,   // midnight UTC: 12 AM
        1'704'110'400,   // noon UTC: 12 PM
        1'706'745'599,   // one second before a month ends
        951'782'400,     // 29 February 2000
        -1'000'000'000,  // 1938
        -62'135'596'800, // year 1
        4'102'444'800,   // 2100
        253'402'300'799, // the last second of 9999
    };
    for (const char * zone : zones) {
        ScopedTimeZone tz(zone);
        for (auto stamp : stamps) {
            EXPECT_EQ(history_title(stamp), gnu_date_title(zone, stamp)) << zone << " @" << stamp;
        }
    }
}

TEST(HistoryTitle, InstantsWithoutALocalDateGetTheFallbackTitle) {
    ScopedTimeZone tz("UTC0");
    EXPECT_EQ(history_title(std::numeric_limits<std::int64_t>::max()), "Recording 9223372036854775807");
    EXPECT_EQ(history_title(std::numeric_limits<std::int64_t>::min()), "Recording -9223372036854775808");
}

} // namespace
} // namespace sonvera::history::testing
