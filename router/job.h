#pragma once
// The job record that Process sends, built from plain activity-log entries, and the rules for
// the router's answer to the post. No widgets, no network.
#include "core/billing.h"
#include "core/json_forms.h"
#include "core/times.h"
#include "router/http_client.h"
#include "router/router_base.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quenor::pipeline {

inline constexpr std::size_t MAX_SELECTIONS = 25;
inline constexpr std::size_t MAX_SELECTION_CHARS = 20000;
inline constexpr int PROCESS_TIMEOUT_MS = 75000;
inline constexpr int POLL_INTERVAL_MS = 1500;
inline constexpr int POST_TIMEOUT_MS = 12000;
inline constexpr int POLL_TIMEOUT_MS = 8000;
inline constexpr int FINAL_CHECK_TIMEOUT_MS = 8000;
inline constexpr long long JOB_TOKEN_TTL_SECONDS = 60;
inline constexpr const char* ROUTE_PATH = "/route";
inline constexpr const char* SNAPSHOT_PREFIX = "quenor_log_";

// The job's timers and request time-outs. Tests run the same code on a faster clock by scaling.
struct JobTimings {
    int process_timeout_ms = PROCESS_TIMEOUT_MS;
    int poll_interval_ms = POLL_INTERVAL_MS;
    int post_timeout_ms = POST_TIMEOUT_MS;
    int poll_timeout_ms = POLL_TIMEOUT_MS;
    int final_check_timeout_ms = FINAL_CHECK_TIMEOUT_MS;

    static JobTimings scaled(double scale);
};
using times::scaled_ms;

struct Segmentation {
    std::string mode;
    bool force_single_segment = false;
};
// The combo box text, lower-cased, tested for "block", "chain", "paragraph"; else "sentence".
Segmentation segmentation_for(const std::string& combo_text);

using TokenCounter = std::function<long long(const std::string&)>;

// What the job does with one log entry. An over-long selection is left out before the places
// are counted, so it never takes one of the MAX_SELECTIONS places from a shorter one after it.
enum class SelectionFate {
    NotSelection, // not an object with action "selection" and a non-empty text: ignored
    Sent,
    OverLong,  // more than MAX_SELECTION_CHARS code points
    PastLimit, // after the MAX_SELECTIONS that are sent
};
// One fate per entry, in order. The job sends exactly the Sent ones; the window marks the rest
// from the same answer, so the two cannot disagree.
std::vector<SelectionFate> selection_fates(const std::vector<Json>& entries);

// How many selections a job leaves out, and why.
struct LeftOut {
    std::size_t over_long = 0;
    std::size_t past_limit = 0;
    bool any() const { return over_long + past_limit > 0; }
};
// The mark beside a selection that is not sent ("Not sent: over 20,000 characters"); empty for
// the others.
std::string not_sent_mark(SelectionFate fate);
// The sentences that tell the user at Process what was left out, one per reason
// ("1 selection over 20,000 characters was not sent"); none when nothing was.
std::vector<std::string> not_sent_sentences(const LeftOut& left_out);

struct GatheredSelections {
    std::vector<Json> items;
    std::vector<std::size_t> skipped_chars; // code-point lengths of the selections that were too large
    std::size_t count_before_truncation = 0;
    bool truncated() const { return count_before_truncation > MAX_SELECTIONS; }
    LeftOut left_out() const {
        return {skipped_chars.size(),
                count_before_truncation - std::min(count_before_truncation, MAX_SELECTIONS)};
    }
};
// Selection items from the log entries in order, those that selection_fates calls Sent.
GatheredSelections gather_selection_items(const std::vector<Json>& entries);

struct TokenTotals {
    long long total_tokens = 0;
    int recounted = 0;
};
// Counts again the items whose token_count is 0 or less; a counter that throws counts 0.
TokenTotals recount_tokens(std::vector<Json>& items, const TokenCounter& counter);

std::string new_session_id(); // first 8 hex digits of a UUID v4
std::string new_job_ref();    // "job:" + 32 hex digits of a UUID v4

struct JobInputs {
    std::string user_id;
    std::string timestamp; // times::iso_utc
    std::vector<Json> items;
    TokenTotals totals;
    long long rate_cents_per_1k = router::DEFAULT_RATE_CENTS_PER_1K;
    Segmentation segmentation;
    std::string session_id;
    std::string ref;
};
// Keys in the documented order (the snapshot keeps it; the wire form sorts them).
Json build_job_record(const JobInputs& inputs);

// "quenor_log_20260314_091502.json"
std::string snapshot_file_name(times::TimePoint t);
// Writes the snapshot atomically into session_dir and returns its path; throws on failure.
std::string write_request_snapshot(const std::string& session_dir, const Json& record, times::TimePoint t);

// The post answer's body: empty -> {}, not JSON -> {"error": "invalid_json"}.
Json parse_post_body(const std::string& body);
// First non-empty of session_id, sid, id, router.session_id (texts, or numbers written out).
std::optional<std::string> session_id_from_answer(const Json& answer);

// The three job requests, ready for http::perform on a worker. The session id and user id go
// into the path percent-encoded, so an id from the router cannot point the request elsewhere.
// The signed ones throw router::AuthError when no secret is bound.
// POST base + "/route": canonical body, signed over exactly those bytes with path "/route".
http::Request prepare_job_post(const std::string& base_url, const std::string& user_id, const Json& record,
                               const std::optional<std::string>& secret, int timeout_ms);
// GET base + "/result/" + sid, unsigned.
http::Request prepare_poll(const std::string& base_url, const std::string& session_id,
                           const std::string& user_id, int timeout_ms);
// The same URL, signed for GET over its full path and an empty body.
http::Request prepare_final_check(const std::string& base_url, const std::string& session_id,
                                  const std::string& user_id, const std::optional<std::string>& secret,
                                  int timeout_ms);

// Python-style name of a JSON value's kind ("dict", "list", "str", "int", "float", "bool", "NoneType").
std::string json_kind(const Json& value);

} // namespace quenor::pipeline
