#include "core/console.h"

#include <cstdio>
#include <string>

namespace quenor {

namespace {
thread_local int batch_depth = 0;
thread_local std::string batch_lines;

void write_out(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}
} // namespace

ConsoleBatch::ConsoleBatch() {
    ++batch_depth;
}

ConsoleBatch::~ConsoleBatch() {
    if (--batch_depth > 0 || batch_lines.empty())
        return;
    write_out(batch_lines);
    batch_lines.clear();
    batch_lines.shrink_to_fit();
}

void console_line(std::string_view text) {
    if (batch_depth > 0) {
        batch_lines.append(text);
        batch_lines.push_back('\n');
        return;
    }
    // One fwrite per line: stdio locks the stream per call, so lines from worker threads never interleave.
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

} // namespace quenor
