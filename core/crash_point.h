#pragma once
// Named places where a crash test can end the process at once, as a kill or a power cut would,
// to show that what the data folder holds at that moment is enough to carry on from. The
// QNR_CRASH_AT variable names the place; unset, as always outside those tests, a call is one
// string comparison.
namespace quenor {

void crash_point(const char* name);

} // namespace quenor
