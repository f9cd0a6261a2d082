#pragma once
// The `qnr` command-line tool, callable in-process so that its rules can be tested without a shell.
#include <iosfwd>
#include <string>
#include <vector>

namespace quenor::tools {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_ERROR = 1;
inline constexpr int EXIT_USAGE = 2;

// args excludes the program name. The secret for `sign` is read from QNR_SECRET.
int run_qnr(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

} // namespace quenor::tools
