/*
 * Counts what the router does and renders the figures as Prometheus text. Events arrive through
 * RouterMetrics and land in counters and histograms that one registry inside Impl owns;
 * exposition() first pulls the store's own figures through the reader, then serialises the
 * registry. Two mutexes split the work: series_mutex guards the look-up maps of the request path,
 * scrape_mutex guards the reader and the pool-wait mark, so a slow store read during a scrape does
 * not hold up request counting. Label text passes through fixed word lists, except the route,
 * which the caller must give as a pattern.
 */
#include "server/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>

namespace quenor::server {
namespace {

// A local service answers most requests within milliseconds; a sign-in hashes for a few hundred, and
// anything past the answer deadline's order is a problem whatever its exact figure.
const prometheus::Histogram::BucketBoundaries REQUEST_BUCKETS = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                                 0.25,  0.5,    1,     2.5,  5,     10};
// A job draws up to 25 selections of up to 40 tiles each, on a core shared with everything else.
const prometheus::Histogram::BucketBoundaries RENDER_BUCKETS = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                                                2.5,  5,     10,   30,  60,   120};

constexpr const char* OTHER = "other";

// Returns a view of the static list or of OTHER, not of the argument: request_counts and
// request_times keep this view inside their keys long after the request's own text is gone. The
// match is case-sensitive, so "get" is counted as "other".
std::string_view method_label(std::string_view method) {
    static constexpr std::array<std::string_view, 7> known = {"GET",    "HEAD",    "POST", "PUT",
                                                              "DELETE", "OPTIONS", "PATCH"};
    for (std::string_view m : known)
        if (m == method)
            return m;
    return OTHER;
}

} // namespace

// Named statuses are sorted first, and what is left splits at 400: 500 becomes Error, while 200 or
// 302 gives nullopt because nothing was refused.
std::optional<JobRefusal> job_refusal_of(int status) {
    switch (status) {
    case 400:
    case 415:
    case 421:
    case 501:
        return JobRefusal::Invalid;
    case 401:
        return JobRefusal::Unauthorized;
    case 402:
        return JobRefusal::InsufficientFunds;
    case 403:
        return JobRefusal::Forbidden;
    case 404:
        return JobRefusal::UnknownUser;
    case 408:
        return JobRefusal::Timeout;
    case 409:
        return JobRefusal::RefConflict;
    case 413:
    case 431:
        return JobRefusal::TooLarge;
    case 429:
    case 503:
        return JobRefusal::Busy;
    default:
        break;
    }
    if (status >= 400)
        return JobRefusal::Error;
    return std::nullopt;
}

// The words become label values of quenor_jobs_refused_total, so changing one starts a new series
// and breaks queries on the old word. The switch has no default, which lets a compiler warn when a
// new JobRefusal has no word here; until then it would read "error".
const char* refusal_word(JobRefusal reason) {
    switch (reason) {
    case JobRefusal::Invalid:
        return "invalid";
    case JobRefusal::Unauthorized:
        return "unauthorized";
    case JobRefusal::InsufficientFunds:
        return "insufficient_funds";
    case JobRefusal::Forbidden:
        return "forbidden";
    case JobRefusal::UnknownUser:
        return "unknown_user";
    case JobRefusal::Timeout:
        return "timeout";
    case JobRefusal::RefConflict:
        return "ref_conflict";
    case JobRefusal::TooLarge:
        return "too_large";
    case JobRefusal::Busy:
        return "busy";
    case JobRefusal::Error:
        break;
    }
    return "error";
}

struct RouterMetrics::Impl {
    // Must stay the first member. The references below are initialised by registering with it, and
    // members are built in declaration order; it also owns the families they refer to.
    prometheus::Registry registry;
    // A family without a series: nothing is exported under this name until count_request adds the
    // first combination of labels.
    prometheus::Family<prometheus::Counter>& requests =
        prometheus::BuildCounter()
            .Name("quenor_http_requests_total")
            .Help("Requests answered, by the route's pattern (\"other\": none matched), method and status")
            .Register(registry);
    prometheus::Family<prometheus::Histogram>& request_seconds =
        prometheus::BuildHistogram()
            .Name("quenor_http_request_duration_seconds")
            .Help("Seconds from a request's head to its answer, by route pattern and method")
            .Register(registry);
    // Add({}) makes the one unlabelled series at once, so the counter is exported as 0 before the
    // first job rather than being absent.
    prometheus::Counter& jobs_accepted = prometheus::BuildCounter()
                                             .Name("quenor_jobs_accepted_total")
                                             .Help("Jobs this router accepted and charged")
                                             .Register(registry)
                                             .Add({});
    prometheus::Family<prometheus::Counter>& jobs_refused = prometheus::BuildCounter()
                                                                .Name("quenor_jobs_refused_total")
                                                                .Help("Job posts refused, by reason")
                                                                .Register(registry);
    prometheus::Counter& jobs_finished = prometheus::BuildCounter()
                                             .Name("quenor_jobs_finished_total")
                                             .Help("Jobs this router rendered and recorded as done")
                                             .Register(registry)
                                             .Add({});
    prometheus::Counter& jobs_failed = prometheus::BuildCounter()
                                           .Name("quenor_jobs_failed_total")
                                           .Help("Jobs this router could not render, recorded as failed")
                                           .Register(registry)
                                           .Add({});
    // Changes only in refresh_store_figures(), so between scrapes it holds what the last one read.
    prometheus::Gauge& jobs_queued = prometheus::BuildGauge()
                                         .Name("quenor_jobs_queued")
                                         .Help("Jobs accepted and not finished, as the store holds them")
                                         .Register(registry)
                                         .Add({});
    prometheus::Histogram& render_seconds = prometheus::BuildHistogram()
                                                .Name("quenor_render_seconds")
                                                .Help("Time to render one job's tiles")
                                                .Register(registry)
                                                .Add({}, RENDER_BUCKETS);
    prometheus::Gauge& db_in_use = prometheus::BuildGauge()
                                       .Name("quenor_db_connections_in_use")
                                       .Help("Pooled database connections handed out (0 over SQLite)")
                                       .Register(registry)
                                       .Add({});
    prometheus::Counter& db_waits = prometheus::BuildCounter()
                                        .Name("quenor_db_pool_waits_total")
                                        .Help("Times a caller waited for a pooled database connection")
                                        .Register(registry)
                                        .Add({});
    prometheus::Counter& failed_signins = prometheus::BuildCounter()
                                              .Name("quenor_failed_signins_total")
                                              .Help("Sign-ins refused for a wrong name or password")
                                              .Register(registry)
                                              .Add({});

    // Family::Add builds a histogram before it finds the one already there: the series are kept here,
    // so a request costs a look-up, not a histogram made and thrown away.
    std::mutex series_mutex;
    // The route is an owned string because the caller's text may not outlive the call; the method
    // may be a view because method_label() returns static text. The pointers stay good as long as
    // no series is removed from the family, and nothing here removes one.
    std::map<std::tuple<std::string, std::string_view, int>, prometheus::Counter*> request_counts;
    // Keyed without the status, so a route's 200 and 500 answers share one histogram per method,
    // while request_counts tells them apart.
    std::map<std::pair<std::string, std::string_view>, prometheus::Histogram*> request_times;

    // Held while read_store runs, and it is not recursive: a reader that called exposition() or
    // set_store_reader() would deadlock.
    std::mutex scrape_mutex;
    std::function<StoreFigures()> read_store;
    // The store's total at the last scrape that raised db_waits; it moves together with the
    // counter under scrape_mutex.
    long long pool_waits_seen = 0;

    // The caller holds scrape_mutex. Without a reader the store's metrics keep the values they
    // have.
    void refresh_store_figures() {
        if (!read_store)
            return;
        const StoreFigures f = read_store();
        // An old figure would read as true; an unknown one says so.
        jobs_queued.Set(f.unfinished_jobs ? static_cast<double>(*f.unfinished_jobs)
                                          : std::numeric_limits<double>::quiet_NaN());
        db_in_use.Set(static_cast<double>(f.connections_in_use));
        // The store counts from its opening; the counter only ever goes up by what is new.
        if (f.pool_waits > pool_waits_seen) {
            // With 5 seen and 8 reported the counter rises by 3, and a second scrape that still
            // reads 8 adds nothing. A total at or below the mark leaves both the counter and the
            // mark as they are.
            db_waits.Increment(static_cast<double>(f.pool_waits - pool_waits_seen));
            pool_waits_seen = f.pool_waits;
        }
    }
};

RouterMetrics::RouterMetrics() : impl_(std::make_unique<Impl>()) {}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
RouterMetrics::~RouterMetrics() = default;

// Safe to call from several threads: the lock covers finding or creating the two series, and the
// updates run after it, since prometheus-cpp's metrics synchronise themselves.
void RouterMetrics::count_request(std::string_view route, std::string_view method, int status,
                                  double seconds) {
    const std::string route_label = route.empty() ? std::string(OTHER) : std::string(route);
    const std::string_view method_text = method_label(method);
    Impl& d = *impl_;
    prometheus::Counter* count = nullptr;
    prometheus::Histogram* time = nullptr;
    {
        std::lock_guard lock(d.series_mutex);
        // operator[] inserts a null pointer for a new key, so null means that this combination is
        // seen for the first time and its series must still be added. Later requests take the
        // stored pointer.
        auto& c = d.request_counts[{route_label, method_text, status}];
        if (c == nullptr)
            c = &d.requests.Add({{"route", route_label},
                                 {"method", std::string(method_text)},
                                 {"status", std::to_string(status)}});
        auto& h = d.request_times[{route_label, method_text}];
        if (h == nullptr)
            h = &d.request_seconds.Add({{"route", route_label}, {"method", std::string(method_text)}},
                                       REQUEST_BUCKETS);
        // Copied out under the lock because c and h refer to map entries, which must not be read
        // once series_mutex is released.
        count = c;
        time = h;
    }
    count->Increment();
    time->Observe(seconds);
}

void RouterMetrics::job_accepted() {
    impl_->jobs_accepted.Increment();
}

void RouterMetrics::job_refused(JobRefusal reason) {
    // Add returns the series already registered for the same labels, so repeated refusals raise
    // one counter. No map is kept as for requests: only a counter is built and dropped here, not a
    // histogram.
    impl_->jobs_refused.Add({{"reason", refusal_word(reason)}}).Increment();
}

void RouterMetrics::job_rendered(double seconds) {
    // In seconds, to match RENDER_BUCKETS: 0.3 is above the 0.25 bound and first counted in the
    // 0.5 bucket.
    impl_->render_seconds.Observe(seconds);
}

void RouterMetrics::job_finished() {
    impl_->jobs_finished.Increment();
}

void RouterMetrics::job_failed() {
    impl_->jobs_failed.Increment();
}

void RouterMetrics::failed_signin() {
    impl_->failed_signins.Increment();
}

// Waits for a refresh in progress, so the reader is not replaced while it runs. Whatever the
// function captures must stay usable for as long as scrapes can come in.
void RouterMetrics::set_store_reader(std::function<StoreFigures()> read) {
    std::lock_guard lock(impl_->scrape_mutex);
    impl_->read_store = std::move(read);
}

std::string RouterMetrics::exposition() {
    Impl& d = *impl_;
    {
        // Without the lock two scrapes at once could both find 5 waits seen and 8 reported, and
        // each add the same 3. It ends before serialising, which needs only the registry's own
        // locking.
        std::lock_guard lock(d.scrape_mutex);
        d.refresh_store_figures();
    }
    return prometheus::TextSerializer().Serialize(d.registry.Collect());
}

} // namespace quenor::server
