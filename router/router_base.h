#pragma once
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

} // namespace quenor::router
