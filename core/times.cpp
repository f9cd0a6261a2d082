/*
 * Turns instants into date and time texts. The UTC and UTC+10:00 texts share one path:
 * civil_at_offset shifts the instant, splits it into days and time of day, and civil_from_days
 * finds the date, without asking the system for a time zone. The local stamps use the C library's
 * zone rules instead. Both paths split off the microseconds by floor division, so they stay
 * between 0 and 999999 before 1970 too.
 */
#include "core/times.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace quenor::times {
namespace {

constexpr long long AEST_OFFSET_SECONDS = 10 * 3600;
constexpr long long MICROS_PER_SECOND = 1'000'000;
constexpr long long SECONDS_PER_DAY = 86'400;

struct Civil {
    long long year;
    unsigned month, day, hour, minute, second;
    long long micros;
};

// Floor division keeps instants before 1970 on the right calendar day.
long long floor_div(long long a, long long b) {
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) {
    // Counts from 1 March of year 0, in eras of 400 years. With years starting in March the leap
    // day comes last, so month lengths follow one formula; January and February then belong to the
    // next calendar year. For z = 0 this gives era 4, year 1969, day 306 and mp 10, which becomes
    // 1 January 1970.
    z += 719468;
    const long long era = floor_div(z, 146097);
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2)
        ++y;
}

long long micros_since_epoch(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

Civil civil_at_offset(TimePoint t, long long offset_seconds) {
    const long long us = micros_since_epoch(t) + offset_seconds * MICROS_PER_SECOND;
    // One microsecond before 1970 gives secs -1 and micros 999999, then day -1 and second 86399:
    // 1969-12-31 23:59:59.999999.
    const long long secs = floor_div(us, MICROS_PER_SECOND);
    Civil c{};
    c.micros = us - secs * MICROS_PER_SECOND;
    const long long days = floor_div(secs, SECONDS_PER_DAY);
    const long long sod = secs - days * SECONDS_PER_DAY;
    civil_from_days(days, c.year, c.month, c.day);
    c.hour = static_cast<unsigned>(sod / 3600);
    c.minute = static_cast<unsigned>(sod % 3600 / 60);
    c.second = static_cast<unsigned>(sod % 60);
    return c;
}

std::string iso(const Civil& c, const char* suffix) {
    char buf[64];
    if (c.micros == 0)
        std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u%s", c.year, c.month, c.day, c.hour,
                      c.minute, c.second, suffix);
    else
        std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u.%06lld%s", c.year, c.month, c.day,
                      c.hour, c.minute, c.second, c.micros, suffix);
    return buf;
}

} // namespace

TimePoint now() {
    return std::chrono::system_clock::now();
}

std::string timestamp_key(TimePoint t) {
    const Civil c = civil_at_offset(t, AEST_OFFSET_SECONDS);
    char buf[64];
    // The fraction is written even when zero. With fixed width and a fixed offset, keys for years
    // 0 to 9999 sort as text in time order.
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u:%02u.%06lld", c.year, c.month, c.day, c.hour,
                  c.minute, c.second, c.micros);
    return buf;
}

std::string iso_aest(TimePoint t) {
    return iso(civil_at_offset(t, AEST_OFFSET_SECONDS), "+10:00");
}

std::string iso_utc(TimePoint t) {
    return iso(civil_at_offset(t, 0), "+00:00");
}

std::string iso_utc_z(TimePoint t) {
    return iso(civil_at_offset(t, 0), "Z");
}

std::string local_second_stamp(TimePoint t) {
    const std::string stamp = local_stamp(t);
    // Cuts at the last underscore, the one before the microseconds; the one between date and time
    // stays.
    return stamp.substr(0, stamp.rfind('_'));
}

std::string local_stamp(TimePoint t) {
    const long long us = micros_since_epoch(t);
    const long long secs = floor_div(us, MICROS_PER_SECOND);
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
#ifdef _WIN32
    // The two platform functions take their arguments in opposite order. Both fill the caller's
    // tm, so no static buffer is shared between threads.
    localtime_s(&tm, &tt);
#else
    localtime_r(&tt, &tm);
#endif
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d_%06lld", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us - secs * MICROS_PER_SECOND);
    return buf;
}

std::string utc_snapshot_stamp(TimePoint t) {
    const Civil c = civil_at_offset(t, 0);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld%02u%02u_%02u%02u%02u", c.year, c.month, c.day, c.hour, c.minute,
                  c.second);
    return buf;
}

int scaled_ms(int ms, double scale) {
    // 100 ms at scale 0.004 rounds to 0 and is raised to 1.
    return std::max(1, static_cast<int>(std::lround(ms * scale)));
}

} // namespace quenor::times
