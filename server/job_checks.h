#pragma once
// The rules a job record must keep before it is charged and run: its shape, its limits, its price in
// tokens (the larger of the client's figure and the router's own count) and its billing ref.
#include "core/json_forms.h"
#include "server/storage.h"

#include <optional>
#include <string>
#include <variant>

namespace quenor::server {

class TokenCounter;

struct ParsedJob {
    std::string user_id;
    std::string mode;
    long long total_tokens = 0;
};

// Checks the job record and counts its tokens; on failure returns the reason.
std::variant<ParsedJob, std::string> check_job(const Json& job, TokenCounter& counter);

// The billing.ref of a job record: "job:" and 32 hex digits, kept in lower case so one ref has one
// spelling. Empty when the record carries none (such a job is simply not recognised when repeated);
// nullopt when it carries something else.
std::optional<std::string> job_ref_of(const Json& job);

// The job's status in the client's words.
const char* status_word(const JobRecord& job);

} // namespace quenor::server
