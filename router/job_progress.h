#pragma once
// The text beside the spinner while a job is out: "Processing… 12 s · 3 checks".
#include <string>

namespace quenor::pipeline {

// elapsed_ms since the press; checks: answers the router gave to polls so far; status: the state
// its last answer named (router text: only letters, digits, spaces, '-' and '_' are kept, at most
// 32 of them). "pending" is what "Processing" already says and is not repeated.
std::string job_progress_text(long long elapsed_ms, int checks, const std::string& status);

} // namespace quenor::pipeline
