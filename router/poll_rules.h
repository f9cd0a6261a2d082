#pragma once
// How the answers of a poll and of the watchdog's final check end or continue a job.
#include "core/json_forms.h"

#include <string>

namespace quenor::pipeline {

inline constexpr std::size_t FINAL_CHECK_RAW_HEAD_CHARS = 400;

inline constexpr const char* MSG_SESSION_NOT_FOUND = "❌ Session not found or expired. Please try again.";
inline constexpr const char* MSG_JOB_FAILED = "❌ Router job failed. Check router_logs/<sid>_failed.json";
inline constexpr const char* MSG_TIMED_OUT = "⚠️ Processing timed out. Please try again.";
inline constexpr const char* MSG_AUTH_FAILED = "❌ Router auth failed. Check QNR1 token + router secret.";

enum class PollAction { Pending, NotFound, Failed, Finished, Unexpected };
enum class FinalCheckAction { Pending, Failed, Recovered, AuthRefused, NotFound };

// A poll body: empty or not JSON counts as an empty object.
Json parse_poll_body(const std::string& body);
// A final-check body: empty -> {}, not JSON -> {"error": "invalid_json", "raw_head": first 400 chars}.
Json parse_final_check_body(const std::string& body);

// The body's "status" in lower case; empty when missing or not text.
std::string status_of(const Json& body);

PollAction classify_poll(long http_status, const Json& body);
FinalCheckAction classify_final_check(long http_status, const Json& body);

} // namespace quenor::pipeline
