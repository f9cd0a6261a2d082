#pragma once
#include "core/json_forms.h"

#include <string>
#include <string_view>

namespace quenor::router {

// A router on this machine, so a local router serves the application out of the box.
inline constexpr const char* DEFAULT_ROUTER_BASE = "http://127.0.0.1:8787";
// The price in cents per 1,000 tokens until a router reports its own (and the local router's
// default).
inline constexpr long long DEFAULT_RATE_CENTS_PER_1K = 50;

// The main window's rule, read again before every wallet refresh, top-up and job:
// QNR_ROUTER_BASE, else QNR_ROUTER_BASE_URL, else the default; blanks trimmed, trailing "/" removed.
std::string main_window_base_url();
// The login screen's rule, read once at start: only QNR_ROUTER_BASE_URL (else the default),
// trailing "/" removed, blanks kept.
std::string login_base_url();

// Percent-encodes a user id, session id or tile name as one path segment, so "/", "?", "#"
// and "%" cannot change which resource is asked for. Unreserved characters pass unchanged.
std::string path_segment(std::string_view value);
// Percent-encodes a query parameter value.
std::string query_value(std::string_view value);
// The path part of a URL ("http://h:1/base/x?q" -> "/base/x"; no path -> "").
std::string url_path(std::string_view url);

// Reading a router answer's body. Refusals, proxies' error pages and cut-off answers are common,
// so an empty body reads as {} everywhere, and each caller says what a body that is not JSON
// stands for: something to report, or nothing at all.
inline constexpr const char* INVALID_JSON = "invalid_json";

// {} for an empty body, else the body parsed; throws std::runtime_error with the parser's
// message when it is not JSON.
Json answer_body(const std::string& body);
// The same, with `unreadable` standing for a body that is not JSON; never throws.
Json answer_body(const std::string& body, const Json& unreadable);
// {"error": "invalid_json"}; with raw_head_chars > 0 also "raw_head": the body's first
// raw_head_chars characters, so a log shows what came instead.
Json invalid_json_answer(const std::string& body, std::size_t raw_head_chars);

// Values that count as "nothing was sent" in the router's dynamic sense: null, false, 0, "",
// [] and {}.
bool falsy(const Json& value);

// The reason a refusal gives: its "error", else its "why". A value counts when it is set (not
// null, not ""); with truthy_only, only when it is not falsy either. nullptr when neither counts
// or the answer is not an object.
const Json* answer_reason(const Json& answer, bool truthy_only);

} // namespace quenor::router
