#pragma once
// Programs the tests and benchmarks run beside themselves (PostgreSQL's tools, routers, HAProxy):
// each writes to a log file of its own, which is what a failed start can show, and none waits on
// the terminal.
#include <sys/types.h>

#include <string>
#include <vector>

namespace quenor::testing {

// Whether a program's log starts empty or grows over several runs (one set-up log for many steps).
enum class LogFile { Truncate, Append };

// Starts argv[0] (looked up in PATH when it has no "/") with its output in log and /dev/null as its
// input; -1, with errno set, when it cannot.
pid_t spawn_logged(std::vector<std::string> argv, const std::string& log, LogFile mode = LogFile::Truncate);

// Waits for pid to end: its exit code, or 128 + the signal that ended it.
int wait_exit_code(pid_t pid);

// A loopback port that was free a moment ago, for a child program to listen on.
int free_loopback_port();

} // namespace quenor::testing
