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
// Each user's synced history may take this much of the store (the records' JSON text).
inline constexpr long long DEFAULT_HISTORY_QUOTA_MB = 1024;
inline constexpr long long MAX_HISTORY_QUOTA_MB = 1024 * 1024;
// Changes stay in each user's log this long; older ones are dropped (their effects stay in the
// records), and a machine that was away longer reads the whole history again. 0 keeps them for ever.
inline constexpr int DEFAULT_HISTORY_HORIZON_DAYS = 90;
inline constexpr int MAX_HISTORY_HORIZON_DAYS = 36'500;
inline constexpr int DEFAULT_RESULT_RETENTION_DAYS = 7;
inline constexpr int MAX_RESULT_RETENTION_DAYS = 36'500;
// How often a running router looks for results past their retention (it also looks at every start).
inline constexpr int DEFAULT_RETENTION_SWEEP_MS = 60 * 60 * 1000;
// A job taken by a router process over a shared store is its own for this long, renewed while the
// process works on it; a process that died leaves the job to the others once the lease has run out.
inline constexpr int DEFAULT_JOB_LEASE_SECONDS = 30;
inline constexpr int MAX_JOB_LEASE_SECONDS = 3600;
// How often idle workers over a shared store look for jobs without being told: a job accepted or
// handed back by any router wakes them at once (LISTEN/NOTIFY); this look finds what a lost notice or a
// lease that ran out leaves.
inline constexpr int DEFAULT_JOB_POLL_MS = 5'000;
// A kept-alive connection waiting longer than this for its next request is closed.
inline constexpr int DEFAULT_KEEP_ALIVE_IDLE_MS = 5'000;
// When a client address is at its connection cap, the request of that address that has been arriving
// longest (if at least this long) is closed to make room for the newcomer. Every program on a machine
// shares 127.0.0.1, so any wait here lets a client that reconnects as fast as it is let go keep the
// others out: by default the newcomer always gets a place unless every connection of its address is
// being answered.
inline constexpr int DEFAULT_EVICTABLE_AFTER_MS = 0;
// Password hashing runs on its own threads, with a short queue: a flood of sign-ins is told to retry
// (503) instead of delaying every other request behind hundreds of milliseconds of hashing each.
inline constexpr int DEFAULT_HASH_WORKERS = 1;
inline constexpr int DEFAULT_HASH_QUEUE = 16;
// Failed sign-ins counted per client address and per user name within this window; beyond the limit
// the router answers 429 until the oldest failure leaves the window.
inline constexpr int FAILED_LOGIN_WINDOW_SECONDS = 10 * 60;
inline constexpr int DEFAULT_FAILED_LOGINS_PER_ADDRESS = 20;
inline constexpr int DEFAULT_FAILED_LOGINS_PER_NAME = 10;
// New accounts come with credit: one client address opens at most this many an hour.
inline constexpr int DEFAULT_REGISTER_PER_HOUR = 20;
inline constexpr int MAX_REGISTER_PER_HOUR = 1'000'000;
// The store's address and the signing key are read from these when not given as options.
inline constexpr const char* DATABASE_ENV = "QNR_ROUTER_DATABASE";
inline constexpr const char* SIGNING_KEY_ENV = "QNR_ROUTER_SIGNING_KEY";
inline constexpr std::size_t MAX_SIGNING_KEY_FILE_BYTES = 4096;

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
    long long history_quota_mb = DEFAULT_HISTORY_QUOTA_MB;
    int history_horizon_days = DEFAULT_HISTORY_HORIZON_DAYS;
    int retention_sweep_ms = DEFAULT_RETENTION_SWEEP_MS;
    // Empty: router.db in data_dir. "postgresql://...": a database shared with other router processes.
    std::string database;
    // The key that derives sign-in secrets over a shared store (every router on it needs the same):
    // signing_key itself, else the contents of signing_key_file.
    std::string signing_key;
    std::string signing_key_file;
    std::string tiles_dir; // tile files of earlier versions to move into the store; empty: data_dir/qnr_tiles
    int job_lease_seconds = DEFAULT_JOB_LEASE_SECONDS;
    int job_poll_ms = DEFAULT_JOB_POLL_MS;
    int keep_alive_idle_ms = DEFAULT_KEEP_ALIVE_IDLE_MS;
    int evictable_after_ms = DEFAULT_EVICTABLE_AFTER_MS;
    int hash_workers = DEFAULT_HASH_WORKERS;
    int hash_queue = DEFAULT_HASH_QUEUE;
    int failed_logins_per_address = DEFAULT_FAILED_LOGINS_PER_ADDRESS; // 0: no limit
    int failed_logins_per_name = DEFAULT_FAILED_LOGINS_PER_NAME;       // 0: no limit
    int register_per_hour = DEFAULT_REGISTER_PER_HOUR;                 // 0: no limit
    // Load balancers whose X-Forwarded-For names the client (addresses as normal_address gives them).
    std::vector<std::string> trusted_proxies;
    // Where /metrics is served alone (a loopback address; port 0 lets the system pick), so that it
    // never reaches the clients of the port above. Empty: /metrics is served on the port above.
    std::string metrics_host;
    int metrics_port = 0;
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
