#pragma once
// Command-line settings of the local router, with the defaults a newcomer gets out of the box.
#include "router/router_base.h"

#include <optional>
#include <string>
#include <vector>

namespace quenor::server {

inline constexpr const char* DEFAULT_HOST = "127.0.0.1";
inline constexpr int DEFAULT_PORT = 8787;
inline constexpr long long DEFAULT_STARTING_CREDIT_CENTS = 500;
using router::DEFAULT_RATE_CENTS_PER_1K;
inline constexpr int DEFAULT_WORKERS = 2;
// PBKDF2-HMAC-SHA256 work factor for new password hashes (OWASP's figure for this hash).
inline constexpr int DEFAULT_PBKDF2_ITERATIONS = 600'000;
inline constexpr int MIN_PBKDF2_ITERATIONS = 1'000;
// A request's head and body must arrive within this time of the connection's start: enough for 4 MiB
// over any link the router should serve, short enough that dripping clients are let go soon.
inline constexpr int DEFAULT_REQUEST_DEADLINE_MS = 5'000;
// The application keeps a handful of calls in flight; the benchmark runs eight clients at once.
inline constexpr int DEFAULT_MAX_CONNECTIONS_PER_ADDRESS = 32;
inline constexpr int DEFAULT_MAX_CONNECTIONS = 512;
inline constexpr int DEFAULT_HTTP_WORKERS = 4;
// A finished result waits this long for its user to collect it (a laptop closed over a long weekend
// still finds it); afterwards its payload and tiles are removed. 0 keeps them for ever.
inline constexpr int DEFAULT_RESULT_RETENTION_DAYS = 7;
inline constexpr int MAX_RESULT_RETENTION_DAYS = 36'500;
// How often a running router looks for results past their retention (it also looks at every start).
inline constexpr int DEFAULT_RETENTION_SWEEP_MS = 60 * 60 * 1000;

struct ServiceOptions {
    std::string host = DEFAULT_HOST;
    int port = DEFAULT_PORT; // 0 lets the system pick a free port
    std::string data_dir;    // empty: default_data_dir()
    long long starting_credit_cents = DEFAULT_STARTING_CREDIT_CENTS;
    long long rate_cents_per_1k = DEFAULT_RATE_CENTS_PER_1K;
    std::string public_base; // empty: "http://{host}:{port}" once the port is known
    int workers = DEFAULT_WORKERS;
    int pbkdf2_iterations = DEFAULT_PBKDF2_ITERATIONS;
    std::string tokenizer_dir; // empty: found beside the executable (see find_tokenizer_dir)
    int request_deadline_ms = DEFAULT_REQUEST_DEADLINE_MS;
    int max_connections_per_address = DEFAULT_MAX_CONNECTIONS_PER_ADDRESS;
    int max_connections = DEFAULT_MAX_CONNECTIONS;
    int http_workers = DEFAULT_HTTP_WORKERS; // threads that answer complete requests
    int result_retention_days = DEFAULT_RESULT_RETENTION_DAYS;
    int retention_sweep_ms = DEFAULT_RETENTION_SWEEP_MS;
};

struct ParsedOptions {
    ServiceOptions options;
    bool show_help = false;
    std::string error; // non-empty when the command line was refused
};

// $XDG_DATA_HOME/quenor-router, else $HOME/.local/share/quenor-router, else ./router-data.
std::string default_data_dir();

ParsedOptions parse_options(const std::vector<std::string>& args);
std::string usage_text();

} // namespace quenor::server
