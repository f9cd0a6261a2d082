#pragma once
#include <string_view>

namespace quenor {

// Writes one line to standard output and flushes, e.g. console_line("[Wallet] refresh skipped: ", err).
// Safe from any thread: each line is written with one call.
void console_line(std::string_view text);
template <typename... Parts> void console(const Parts&... parts);

// While one lives on a thread, that thread's console lines are kept and written in one call when
// the outermost batch ends: for bulk work that prints a line per item (filling a list of tens of
// thousands of rows), where a write per line would cost more than the work. Same lines, same order.
class ConsoleBatch {
  public:
    ConsoleBatch();
    ~ConsoleBatch();
    ConsoleBatch(const ConsoleBatch&) = delete;
    ConsoleBatch& operator=(const ConsoleBatch&) = delete;
};

} // namespace quenor

#include <sstream>
template <typename... Parts> void quenor::console(const Parts&... parts) {
    std::ostringstream out;
    (out << ... << parts);
    console_line(out.str());
}
