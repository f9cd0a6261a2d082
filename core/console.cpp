#include "core/console.h"

#include <cstdio>
#include <string>

namespace quenor {

void console_line(std::string_view text) {
    // One fwrite per line: stdio locks the stream per call, so lines from worker threads never interleave.
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

} // namespace quenor
