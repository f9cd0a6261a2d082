#pragma once
// The router's figures for Prometheus: requests by route and status, jobs, the store's connections and
// failed sign-ins, served as the text exposition format on GET /metrics. Label values come from small
// fixed sets only (route patterns, methods, statuses, refusal words): never a path, a name or a token,
// which would both leak them and make a new series of every request.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quenor::server {

inline constexpr const char* METRICS_PATH = "/metrics";
inline constexpr const char* METRICS_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// Why a job post was refused, as its answer's status says (the handler's own refusals and those of the
// HTTP front: a body too large, a deadline, a full queue).
enum class JobRefusal {
    Invalid,           // 400, 415, 421, 501: a record or request the router does not take
    Unauthorized,      // 401: the signature
    InsufficientFunds, // 402
    Forbidden,         // 403: signed by another user than the record names
    UnknownUser,       // 404
    Timeout,           // 408
    RefConflict,       // 409: billing.ref names another job
    TooLarge,          // 413, 431
    Busy,              // 429, 503
    Error,             // any other refusal, 500 included
};

// nullopt for an answer that is not a refusal.
std::optional<JobRefusal> job_refusal_of(int status);
const char* refusal_word(JobRefusal reason);

class RouterMetrics {
  public:
    // What only the store knows, read at each scrape.
    struct StoreFigures {
        std::optional<long long> unfinished_jobs; // nullopt: the store did not answer
        long long connections_in_use = 0;
        long long pool_waits = 0; // since the store was opened
    };

    RouterMetrics();
    ~RouterMetrics();
    RouterMetrics(const RouterMetrics&) = delete;
    RouterMetrics& operator=(const RouterMetrics&) = delete;

    // route: the pattern the request matched; empty when it matched none (or never got that far).
    // method as received: anything but the usual methods counts as "other".
    void count_request(std::string_view route, std::string_view method, int status, double seconds);
    void job_accepted();
    void job_refused(JobRefusal reason);
    void job_rendered(double seconds);
    void job_finished();
    void job_failed();
    void failed_signin();

    // Called by every scrape.
    void set_store_reader(std::function<StoreFigures()> read);
    // The text Prometheus scrapes.
    std::string exposition();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace quenor::server
