#pragma once
// Wall-clock texts. AEST here is the fixed UTC+10:00 offset, never with daylight saving.
#include <chrono>
#include <string>

namespace quenor::times {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint now();

// "2026-03-14 19:15:02.123456" in UTC+10:00 (the results store's timestamp key).
std::string timestamp_key(TimePoint t);
// "2025-03-01T09:15:02.123456+10:00"; the fraction is left out when the microseconds are zero.
std::string iso_aest(TimePoint t);
// The same in UTC, written with "+00:00".
std::string iso_utc(TimePoint t);
// The same in UTC, written with "Z" instead of "+00:00".
std::string iso_utc_z(TimePoint t);
// Local wall-clock "%Y%m%d_%H%M%S_%f" (file names of joins and chains).
std::string local_stamp(TimePoint t);
// Local wall-clock "%Y%m%d_%H%M%S" (names of files set aside).
std::string local_second_stamp(TimePoint t);
// UTC "%Y%m%d_%H%M%S" (request snapshot names).
std::string utc_snapshot_stamp(TimePoint t);

// A duration in ms multiplied by scale, never below 1 ms (tests run timers on a faster clock).
int scaled_ms(int ms, double scale);

} // namespace quenor::times
