#pragma once
#include <string_view>

namespace quenor {

// Writes one line to standard output and flushes, e.g. console_line("[Wallet] refresh skipped: ", err).
// Safe from any thread: each line is written with one call.
void console_line(std::string_view text);
template <typename... Parts> void console(const Parts&... parts);

} // namespace quenor

#include <sstream>
template <typename... Parts> void quenor::console(const Parts&... parts) {
    std::ostringstream out;
    (out << ... << parts);
    console_line(out.str());
}
