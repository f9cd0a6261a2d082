/*
 * Turns activity-log entries into a job record and the requests that carry it, and reads the
 * router's answer to the post. Entries go through gather_selection_items, which asks
 * selection_fates what to do with each, and then recount_tokens, which fills in missing counts in
 * place. The items and totals reach build_job_record through JobInputs, so the recount has to come
 * first. The id that session_id_from_answer finds in the parsed post answer goes into the URLs of
 * prepare_poll and prepare_final_check. No state is kept between calls; the caller carries each
 * result to the next step.
 */
#include "router/job.h"

#include "core/atomic_file.h"
#include "core/text_util.h"
#include "router/router_base.h"
#include "router/signing.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace quenor::pipeline {
namespace {

std::string lower_ascii(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes of non-ASCII text can be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool is_nonempty_text(const Json& value) {
    return value.is_string() && !value.get_ref<const std::string&>().empty();
}

// A true answer guarantees that "text" exists and is a string, which is why selection_fates and
// gather_selection_items can use at("text") and get_ref without checking again. Text made only of
// spaces still counts as non-empty.
bool is_selection_entry(const Json& entry) {
    if (!entry.is_object())
        return false;
    const auto action = entry.find("action");
    const auto text = entry.find("text");
    return action != entry.end() && *action == "selection" && text != entry.end() && is_nonempty_text(*text);
}

// A fraction is cut toward zero, so 12.9 gives 12. Strings, booleans and null give 0, which makes
// recount_tokens count the item afresh.
long long stored_count(const Json& value) {
    if (value.is_number_integer())
        return value.get<long long>();
    if (value.is_number_float() && std::isfinite(value.get<double>()))
        return static_cast<long long>(value.get<double>());
    return 0;
}

// Replaces only a missing or null value. A value of another kind, such as a string or a list,
// passes through unchanged.
Json object_or_empty(const Json& entry, const char* key) {
    auto it = entry.find(key);
    return it == entry.end() || it->is_null() ? Json::object() : *it;
}

} // namespace

// Each field is derived from its constant and not from an existing JobTimings, so scaling never
// compounds.
JobTimings JobTimings::scaled(double scale) {
    JobTimings t;
    t.process_timeout_ms = scaled_ms(PROCESS_TIMEOUT_MS, scale);
    t.poll_interval_ms = scaled_ms(POLL_INTERVAL_MS, scale);
    t.post_timeout_ms = scaled_ms(POST_TIMEOUT_MS, scale);
    t.poll_timeout_ms = scaled_ms(POLL_TIMEOUT_MS, scale);
    t.final_check_timeout_ms = scaled_ms(FINAL_CHECK_TIMEOUT_MS, scale);
    return t;
}

// The first match wins, so a text with both "block" and "chain" gives block. Block alone forces a
// single segment, and an empty text falls through to sentence.
Segmentation segmentation_for(const std::string& combo_text) {
    const std::string text = lower_ascii(combo_text);
    if (text.find("block") != std::string::npos)
        return {"block", true};
    if (text.find("chain") != std::string::npos)
        return {"chain", false};
    if (text.find("paragraph") != std::string::npos)
        return {"paragraph", false};
    return {"sentence", false};
}

// The length test comes before the places are counted, so an over-long entry is OverLong even
// after the places are full. With 27 selections of which the third is over-long, 25 are Sent, the
// third is OverLong and the last is PastLimit.
std::vector<SelectionFate> selection_fates(const std::vector<Json>& entries) {
    std::vector<SelectionFate> fates;
    fates.reserve(entries.size());
    std::size_t sent = 0;
    for (const Json& entry : entries) {
        if (!is_selection_entry(entry))
            fates.push_back(SelectionFate::NotSelection);
        else if (const std::string& text = entry.at("text").get_ref<const std::string&>();
                 // no text has more code points than bytes: most are never counted
                 text.size() > MAX_SELECTION_CHARS && utf8_length(text) > MAX_SELECTION_CHARS)
            fates.push_back(SelectionFate::OverLong);
        else if (sent < MAX_SELECTIONS) {
            fates.push_back(SelectionFate::Sent);
            ++sent;
        } else
            fates.push_back(SelectionFate::PastLimit);
    }
    return fates;
}

namespace {

// 25 -> "25th", 21 -> "21st", 12 -> "12th"
std::string ordinal(std::size_t n) {
    // tens holds the last two digits, not the tens digit, so 112 gives 12 and keeps "th", while
    // 122 gives 22 and ends in "nd".
    const std::size_t tens = n % 100, ones = n % 10;
    const char* suffix = "th";
    if (tens < 11 || tens > 13)
        suffix = ones == 1 ? "st" : ones == 2 ? "nd" : ones == 3 ? "rd" : "th";
    return std::to_string(n) + suffix;
}

std::string over_long_words() {
    return "over " + grouped_count(static_cast<long long>(MAX_SELECTION_CHARS)) + " characters";
}
// Ends without a noun because the two users differ: not_sent_mark adds " selection" after it,
// while left_out_sentence has already named the selections before it.
std::string past_limit_words() {
    return "past the " + ordinal(MAX_SELECTIONS);
}

// Expects a count of at least 1; not_sent_sentences leaves out a reason whose count is 0.
std::string left_out_sentence(std::size_t count, const std::string& why) {
    if (count == 1)
        return "1 selection " + why + " was not sent";
    return std::to_string(count) + " selections " + why + " were not sent";
}

} // namespace

std::string not_sent_mark(SelectionFate fate) {
    switch (fate) {
    case SelectionFate::OverLong:
        return "Not sent: " + over_long_words();
    case SelectionFate::PastLimit:
        return "Not sent: " + past_limit_words() + " selection";
    case SelectionFate::NotSelection:
    case SelectionFate::Sent:
        break;
    }
    return std::string();
}

std::vector<std::string> not_sent_sentences(const LeftOut& left_out) {
    std::vector<std::string> out;
    if (left_out.over_long)
        out.push_back(left_out_sentence(left_out.over_long, over_long_words()));
    if (left_out.past_limit)
        out.push_back(left_out_sentence(left_out.past_limit, past_limit_words()));
    return out;
}

// fates runs parallel to entries, so the same index serves both. Over-long selections leave only
// their length behind, and those past the limit leave only a count.
GatheredSelections gather_selection_items(const std::vector<Json>& entries) {
    GatheredSelections out;
    const std::vector<SelectionFate> fates = selection_fates(entries);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (fates[i] == SelectionFate::NotSelection)
            continue;
        const Json& entry = entries[i];
        const std::string& selected = entry.at("text").get_ref<const std::string&>();
        if (fates[i] == SelectionFate::OverLong) {
            out.skipped_chars.push_back(utf8_length(selected));
            continue;
        }
        // Counts Sent and PastLimit but not OverLong, as truncated() and left_out() expect. For 27
        // selections with one over-long it ends at 26, so left_out() gives 1 over-long and 1 past
        // the limit.
        ++out.count_before_truncation;
        if (fates[i] == SelectionFate::PastLimit)
            continue;
        // The position among the items kept, not among the log entries, so the indexes run from 0
        // without gaps when entries are skipped.
        const auto index = static_cast<long long>(out.items.size());
        const Json id = entry.contains("id") ? entry["id"] : Json(nullptr);
        std::string ref;
        if (id.is_string())
            ref = trim(id.get_ref<const std::string&>());
        // An id that is missing, not a string or empty after trimming falls back to the position.
        // A numeric id 7 on the first item stays 7 in "id", but its ref is "idx:0".
        if (ref.empty())
            ref = "idx:" + std::to_string(index);

        Json item = Json::object();
        item["id"] = id;
        item["selection_index"] = index;
        item["selection_ref"] = ref;
        item["text"] = selected;
        item["url"] = entry.contains("url") ? entry["url"] : Json(nullptr);
        item["position"] = object_or_empty(entry, "position");
        item["token_count"] = entry.contains("token_count") ? stored_count(entry["token_count"]) : 0;
        item["metadata"] = object_or_empty(entry, "metadata");
        out.items.push_back(std::move(item));
    }
    return out;
}

// Expects items as gather_selection_items builds them, with an integer token_count and a string
// text. With stored counts 40 and 0 and a counter that returns 12, the second item becomes 12, the
// total is 52 and recounted is 1.
TokenTotals recount_tokens(std::vector<Json>& items, const TokenCounter& counter) {
    TokenTotals totals;
    for (Json& item : items) {
        long long count = item["token_count"].get<long long>();
        if (count <= 0) {
            try {
                // Calling an empty std::function would throw, so a missing counter gives 0
                // directly. The item still adds to recounted.
                count = counter ? counter(item["text"].get<std::string>()) : 0;
            } catch (const std::exception&) {
                count = 0;
            }
            item["token_count"] = count;
            ++totals.recounted;
        }
        totals.total_tokens += count;
    }
    return totals;
}

std::string new_session_id() {
    return uuid_hex().substr(0, 8);
}
std::string new_job_ref() {
    return "job:" + uuid_hex();
}

Json build_job_record(const JobInputs& in) {
    Json billing = Json::object();
    billing["total_tokens"] = in.totals.total_tokens;
    // The cost rests on the totals passed in, not on a new sum over the items, so both must come
    // from the same recount_tokens call.
    billing["cost_cents"] = cost_cents(in.totals.total_tokens, in.rate_cents_per_1k);
    billing["rate_cents_per_1k"] = in.rate_cents_per_1k;
    billing["rounding"] = "ceil";
    billing["advisory_only"] = true;
    billing["ref"] = in.ref;

    Json params = Json::object();
    params["segmentation_mode"] = in.segmentation.mode;
    params["force_single_segment"] = in.segmentation.force_single_segment;

    Json record = Json::object();
    record["user_id"] = in.user_id;
    record["timestamp"] = in.timestamp;
    record["selections"] = Json::array();
    for (const Json& item : in.items)
        record["selections"].push_back(item);
    record["billing"] = std::move(billing);
    record["params"] = std::move(params);
    record["session_id"] = in.session_id;
    return record;
}

std::string snapshot_file_name(times::TimePoint t) {
    return std::string(SNAPSHOT_PREFIX) + times::utc_snapshot_stamp(t) + ".json";
}

std::string write_request_snapshot(const std::string& session_dir, const Json& record, times::TimePoint t) {
    const std::string path = (std::filesystem::path(session_dir) / snapshot_file_name(t)).string();
    write_file_atomic(path, json::indented(record));
    return path;
}

// Neither an empty nor an unreadable body holds an id, so session_id_from_answer returns nothing
// for both.
Json parse_post_body(const std::string& body) {
    return router::answer_body(body, router::invalid_json_answer(body, 0));
}

// A key whose value is unusable does not end the search. For {"session_id": null, "sid": "", "id":
// 42} the first two give empty text and the result is "42".
std::optional<std::string> session_id_from_answer(const Json& answer) {
    if (!answer.is_object())
        return std::nullopt;
    auto text_of = [](const Json& value) -> std::string {
        if (value.is_string())
            return value.get<std::string>();
        // dump() writes an integer as plain digits. Floats, booleans, null and containers count as
        // no id.
        if (value.is_number_integer())
            return value.dump();
        return {};
    };
    for (const char* key : {"session_id", "sid", "id"}) {
        auto it = answer.find(key);
        if (it != answer.end()) {
            std::string sid = text_of(*it);
            if (!sid.empty())
                return sid;
        }
    }
    // The nested id is tried last, so a usable id at the top level wins over it.
    auto router = answer.find("router");
    if (router != answer.end() && router->is_object()) {
        auto it = router->find("session_id");
        if (it != router->end()) {
            std::string sid = text_of(*it);
            if (!sid.empty())
                return sid;
        }
    }
    return std::nullopt;
}

http::Request prepare_job_post(const std::string& base_url, const std::string& user_id, const Json& record,
                               const std::optional<std::string>& secret, int timeout_ms) {
    http::Request request;
    request.method = "POST";
    request.url = base_url + ROUTE_PATH;
    request.body = json::canonical(record);
    request.headers["Content-Type"] = "application/json";
    request.headers["X-Qnr-User"] = user_id;
    // Signing must follow the body, because the signature covers its bytes; a body changed after
    // this line would no longer match.
    router::sign_request(request, ROUTE_PATH, JOB_TOKEN_TTL_SECONDS, secret);
    request.timeout_ms = timeout_ms;
    return request;
}

http::Request prepare_poll(const std::string& base_url, const std::string& session_id,
                           const std::string& user_id, int timeout_ms) {
    http::Request request;
    request.method = "GET";
    request.url = base_url + "/result/" + router::path_segment(session_id);
    request.headers["Content-Type"] = "application/json";
    request.headers["X-Qnr-User"] = user_id;
    request.timeout_ms = timeout_ms;
    return request;
}

http::Request prepare_final_check(const std::string& base_url, const std::string& session_id,
                                  const std::string& user_id, const std::optional<std::string>& secret,
                                  int timeout_ms) {
    http::Request request = prepare_poll(base_url, session_id, user_id, timeout_ms);
    // prepare_poll labels its request as JSON; this one drops the label and keeps the URL, user
    // header and time-out.
    request.headers.erase("Content-Type");
    // The path is taken from the finished URL, so it holds the session id in the same encoded form
    // that is sent.
    router::sign_request(request, router::url_path(request.url), JOB_TOKEN_TTL_SECONDS, secret);
    return request;
}

std::string json_kind(const Json& value) {
    switch (value.type()) {
    case Json::value_t::object:
        return "dict";
    case Json::value_t::array:
        return "list";
    case Json::value_t::string:
        return "str";
    case Json::value_t::boolean:
        return "bool";
    case Json::value_t::number_integer:
    // The JSON library stores integers as signed or unsigned, and both get the same name.
    case Json::value_t::number_unsigned:
        return "int";
    case Json::value_t::number_float:
        return "float";
    case Json::value_t::null:
        return "NoneType";
    // Reached by the library's remaining kinds, binary and discarded values.
    default:
        return "object";
    }
}

} // namespace quenor::pipeline
