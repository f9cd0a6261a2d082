/*
 * Checks how one instant, given as microseconds since 1970, is written in each timestamp form. A
 * shared table covers the fixed UTC+10 and UTC forms, and a separate test switches the process
 * time zone to check the form that follows local time.
 */
#include "core/times.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace quenor::times;

namespace {

TimePoint at_micros(long long us) {
    return TimePoint(std::chrono::microseconds(us));
}

struct TimeCase {
    long long micros;
    const char* key;
    const char* aest;
    const char* utc;
    const char* utc_z;
    const char* snapshot;
};

// The ISO forms drop the fraction when it is zero, while the key prints six digits regardless. At
// -1 the time must round down to the previous second, giving 23:59:59.999999 on the day before and
// not a negative fraction.
const TimeCase time_cases[] = {
    {0, "1970-01-01 10:00:00.000000", "1970-01-01T10:00:00+10:00", "1970-01-01T00:00:00+00:00",
     "1970-01-01T00:00:00Z", "19700101_000000"},
    {1741778102123456, "2025-03-12 21:15:02.123456", "2025-03-12T21:15:02.123456+10:00",
     "2025-03-12T11:15:02.123456+00:00", "2025-03-12T11:15:02.123456Z", "20250312_111502"},
    {1741778102000000, "2025-03-12 21:15:02.000000", "2025-03-12T21:15:02+10:00", "2025-03-12T11:15:02+00:00",
     "2025-03-12T11:15:02Z", "20250312_111502"},
    {1773479702000001, "2026-03-14 19:15:02.000001", "2026-03-14T19:15:02.000001+10:00",
     "2026-03-14T09:15:02.000001+00:00", "2026-03-14T09:15:02.000001Z", "20260314_091502"},
    {-1, "1970-01-01 09:59:59.999999", "1970-01-01T09:59:59.999999+10:00", "1969-12-31T23:59:59.999999+00:00",
     "1969-12-31T23:59:59.999999Z", "19691231_235959"},
    // The AEST day rolls over while UTC is still on a leap day.
    {951868799000000, "2000-03-01 09:59:59.000000", "2000-03-01T09:59:59+10:00", "2000-02-29T23:59:59+00:00",
     "2000-02-29T23:59:59Z", "20000229_235959"},
    {1709164799999999, "2024-02-29 09:59:59.999999", "2024-02-29T09:59:59.999999+10:00",
     "2024-02-28T23:59:59.999999+00:00", "2024-02-28T23:59:59.999999Z", "20240228_235959"},
};

} // namespace

TEST(Times, everyFormatMatchesTable) {
    for (const auto& c : time_cases) {
        SCOPED_TRACE(c.micros);
        const TimePoint t = at_micros(c.micros);
        EXPECT_EQ(timestamp_key(t), c.key);
        EXPECT_EQ(iso_aest(t), c.aest);
        EXPECT_EQ(iso_utc(t), c.utc);
        EXPECT_EQ(iso_utc_z(t), c.utc_z);
        EXPECT_EQ(utc_snapshot_stamp(t), c.snapshot);
    }
}

// The instants are one microsecond apart across a second boundary. Fixed-width fields make plain
// string comparison agree with time order.
TEST(Times, timestampKeysSortInTimeOrder) {
    const std::string earlier = timestamp_key(at_micros(1773479702999999));
    const std::string later = timestamp_key(at_micros(1773479703000000));
    EXPECT_LT(earlier, later);
}

TEST(Times, localStampFollowsTheLocalZoneWithMicroseconds) {
    const char* old = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer; afterwards old only tells whether
    // the variable was set.
    const std::string saved = old ? old : "";
    setenv("TZ", "XYZ-03", 1); // POSIX form: three hours east of UTC, no zone database needed
    tzset();
    // 11:15:02 UTC plus three hours is 14:15:02, and 42 microseconds are padded to six digits.
    EXPECT_EQ(local_stamp(at_micros(1741778102000042)), "20250312_141502_000042");
    EXPECT_EQ(local_stamp(at_micros(1741778102000000)), "20250312_141502_000000");
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    // Makes the C library reread the restored zone, so later tests do not keep the temporary one.
    tzset();
}
