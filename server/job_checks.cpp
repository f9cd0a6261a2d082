/*
 * Checks a job record and puts it into the router's own terms. check_job() stops at the first
 * broken rule and returns its reason, or else the user, mode and token total. The worker calls it
 * again before rendering and fails the job on a reason, so a rule tightened here also hits jobs
 * already waiting. The billing ref is checked apart from this, by job_ref_of().
 */
#include "server/job_checks.h"

#include "core/text_util.h"
#include "server/analysis.h"
#include "server/routes_common.h"
#include "server/service_limits.h"
#include "server/token_counter.h"

#include <regex>

namespace quenor::server {

std::variant<ParsedJob, std::string> check_job(const Json& job, TokenCounter& counter) {
    ParsedJob out;
    // contains() comes first because operator[] on a const Json needs the key to exist. It is also
    // false for a record that is no object, which is thus refused here.
    if (!job.contains("user_id") || !job["user_id"].is_string() ||
        trim(job["user_id"].get<std::string>()).empty())
        return std::string("user_id must be a non-empty text");
    out.user_id = trim(job["user_id"].get<std::string>());
    if (!job.contains("selections") || !job["selections"].is_array())
        return std::string("selections must be a list");
    const Json& sels = job["selections"];
    if (sels.empty() || sels.size() > MAX_SELECTIONS)
        return "selections must hold 1 to " + std::to_string(MAX_SELECTIONS) + " items";
    for (std::size_t i = 0; i < sels.size(); ++i) {
        const Json& s = sels[i];
        const std::string where = "selections[" + std::to_string(i) + "]";
        if (!s.is_object())
            return where + " must be an object";
        if (!s.contains("text") || !s["text"].is_string() || s["text"].get_ref<const std::string&>().empty())
            return where + ".text must be a non-empty text";
        const std::string& text = s["text"].get_ref<const std::string&>();
        if (utf8_length(text) > MAX_SELECTION_CHARS)
            return where + ".text is longer than " + std::to_string(MAX_SELECTION_CHARS) + " characters";
        if (s.contains("url") && !s["url"].is_string() && !s["url"].is_null())
            return where + ".url must be a text or null";
        // Zero stands for a missing or null count, leaving the router's own count to decide below.
        // A claim of 90 against a count of 120 adds 120; a claim of 150 adds 150.
        long long tokens = 0;
        if (s.contains("token_count") && !s["token_count"].is_null()) {
            if (!is_integer(s["token_count"]))
                return where + ".token_count must be a whole number";
            // Has to precede the unsigned comparison, in which -1 would turn into a huge value and
            // be refused as too large.
            if (s["token_count"].is_number_integer() && s["token_count"].get<long long>() < 0)
                return where + ".token_count must not be negative";
            if (s["token_count"].get<unsigned long long>() >
                static_cast<unsigned long long>(MAX_TOKENS_PER_SELECTION))
                return where + ".token_count is implausibly large";
            tokens = s["token_count"].get<long long>();
        }
        // The application counts with the same tokenizer and rules, so an honest count is never
        // raised; a forged low one is.
        out.total_tokens += std::max(tokens, counter.count(text));
    }
    out.mode = MODE_SENTENCE;
    if (job.contains("params") && !job["params"].is_null()) {
        const Json& p = job["params"];
        if (!p.is_object())
            return std::string("params must be an object");
        if (p.contains("segmentation_mode")) {
            if (!p["segmentation_mode"].is_string() ||
                !is_known_mode(p["segmentation_mode"].get<std::string>()))
                return std::string("params.segmentation_mode must be sentence, paragraph, block or chain");
            out.mode = p["segmentation_mode"].get<std::string>();
        }
        // Overrides the mode named above, which must still be a known one: chain with this set to
        // true becomes block. A value that is not a boolean is ignored.
        if (p.contains("force_single_segment") && p["force_single_segment"].is_boolean() &&
            p["force_single_segment"].get<bool>())
            out.mode = MODE_BLOCK;
    }
    return out;
}

std::optional<std::string> job_ref_of(const Json& job) {
    const auto billing = job.find("billing");
    // Billing that is missing or no object counts as no ref, as does a null ref; only a ref that
    // is present and malformed gives nullopt.
    if (billing == job.end() || !billing->is_object())
        return std::string();
    const auto ref = billing->find("ref");
    if (ref == billing->end() || ref->is_null())
        return std::string();
    // Static, so the pattern is compiled on first use and not for each job.
    static const std::regex pattern("^job:[0-9a-fA-F]{32}$");
    if (!ref->is_string() || !std::regex_match(ref->get_ref<const std::string&>(), pattern))
        return std::nullopt;
    return lower_ascii(ref->get<std::string>());
}

const char* status_word(const JobRecord& job) {
    switch (job.status) {
    case JobStatus::Processing:
        return "pending";
    case JobStatus::Done:
        return "done";
    case JobStatus::Failed:
        return "failed";
    case JobStatus::Expired:
        return "expired";
    }
    // The switch has no default, so a compiler can warn of a status left out; this line answers
    // for a value outside the enum.
    return "failed";
}

} // namespace quenor::server
