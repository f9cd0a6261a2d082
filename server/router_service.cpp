/*
 * Assembles the router from its parts, runs it and takes it apart again. start() binds the ports,
 * secures the data folder, opens a shared PostgreSQL or a local SQLite database, builds the
 * sign-in, job, clean-up and metrics parts on top, and adds the routes. Background threads start
 * before the HTTP servers do. stop() goes the other way: requests end first, then the threads, and
 * then the objects they used are released. All state lives in Impl, and a stopped service can be
 * started again.
 */
#include "server/router_service.h"

#include "core/atomic_file.h"
#include "core/console.h"
#include "server/accounts.h"
#include "server/database.h"
#include "server/http_server.h"
#include "server/job_worker.h"
#include "server/metrics.h"
#include "server/private_files.h"
#include "server/retention.h"
#include "server/routes_common.h"
#include "server/tile_import.h"
#include "server/token_counter.h"
#include "server/token_verifier.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace quenor::server {
namespace {

// Request line and headers; the application's largest head (a signed call) is well under 1 KiB.
constexpr std::size_t MAX_HEAD_BYTES = 16 * 1024;
// The router's answers are small JSON texts, pages and tiles of a few hundred KiB.
constexpr auto ANSWER_DEADLINE = std::chrono::seconds(30);
// Requests waiting for a request worker; beyond this the router answers 503 at once.
constexpr std::size_t WORKER_QUEUE = 1024;

// The key that derives shared sign-in secrets: given, or read from its file (trailing blanks and line
// ends dropped, so an editor's newline does not change it).
std::string signing_key_of(const ServiceOptions& o) {
    std::string key = o.signing_key;
    // The file wins over a key given directly.
    if (!o.signing_key_file.empty()) {
        std::error_code ec;
        const auto size = fs::file_size(o.signing_key_file, ec);
        if (ec)
            throw std::runtime_error("cannot read the signing key file " + o.signing_key_file + ": " +
                                     ec.message());
        // The size is checked before the read, so a wrong path does not load a huge file into
        // memory.
        if (size > MAX_SIGNING_KEY_FILE_BYTES)
            throw std::runtime_error("the signing key file " + o.signing_key_file + " is larger than " +
                                     std::to_string(MAX_SIGNING_KEY_FILE_BYTES) + " bytes");
        key = read_file(o.signing_key_file);
    }
    // The cast is needed because isspace() is undefined for negative char values. Trimming applies
    // to a directly given key too, and the length check below counts what is left.
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back())))
        key.pop_back();
    if (key.size() < MIN_SIGNING_KEY_BYTES)
        throw std::runtime_error(
            std::string("a router over a shared database needs a signing key of at least ") +
            std::to_string(MIN_SIGNING_KEY_BYTES) +
            " bytes, the same for every router "
            "(--signing-key-file or $" +
            SIGNING_KEY_ENV + ")");
    return key;
}

bool is_wildcard(const std::string& host) {
    return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]";
}

} // namespace

// The retention sweeper keeps references to options and db, so both have to stay in place for as
// long as it exists. db is null before start() and after stop().
struct RouterService::Impl {
    ServiceOptions options;
    std::unique_ptr<Database> db;
    std::unique_ptr<TokenCounter> tokens;
    std::unique_ptr<TokenVerifier> verifier;
    std::unique_ptr<JobWorker> jobs;
    std::unique_ptr<RetentionSweeper> retention;
    std::unique_ptr<RouterContext> context;
    std::unique_ptr<HttpServer> http;
    std::unique_ptr<RouterMetrics> metrics;
    std::unique_ptr<HttpServer> metrics_http; // with --metrics-address
    int metrics_port = 0;
    std::thread tile_import;
    std::atomic<bool> stopping_import{false};
    std::string owner; // this process's name on the jobs it takes from a shared store
    bool started = false;
    int bound_port = 0;
    std::string public_base;

    HttpLimits http_limits() const {
        HttpLimits l;
        l.max_body_bytes = MAX_BODY_BYTES;
        l.max_head_bytes = MAX_HEAD_BYTES;
        l.request_deadline = std::chrono::milliseconds(options.request_deadline_ms);
        l.answer_deadline = ANSWER_DEADLINE;
        l.keep_alive_idle = std::chrono::milliseconds(options.keep_alive_idle_ms);
        l.evictable_after = std::chrono::milliseconds(options.evictable_after_ms);
        l.max_connections_per_address = options.max_connections_per_address;
        l.max_connections = options.max_connections;
        // Counts of zero or less are raised to one, so a bad setting cannot leave the server
        // without a worker.
        l.workers = std::max(1, options.http_workers);
        l.worker_queue = WORKER_QUEUE;
        l.hash_workers = std::max(1, options.hash_workers);
        // Raised to one before the cast, as a negative number would turn into an enormous size.
        l.hash_queue = static_cast<std::size_t>(std::max(1, options.hash_queue));
        l.trusted_proxies = options.trusted_proxies;
        // Half of the connection cap at most: 200 connections allow 100 deferred requests, and a
        // cap of 0 or 1 still allows one.
        l.max_deferred = std::max(1, options.max_connections / 2);
        return l;
    }

    // A scraper or two on loopback: a worker of its own, so a router whose workers are all busy is
    // still seen being busy.
    HttpLimits metrics_limits() const {
        // Starts from the main server's limits, so the deadlines and size bounds are the same for
        // both.
        HttpLimits l = http_limits();
        l.workers = 1;
        l.worker_queue = 8;
        l.hash_workers = 1;
        l.hash_queue = 1;
        l.max_connections_per_address = 8;
        l.max_connections = 16;
        // With an empty list client_address() returns the peer itself, whatever a forwarded header
        // says.
        l.trusted_proxies.clear();
        return l;
    }
};

RouterService::RouterService(ServiceOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}

RouterService::~RouterService() {
    stop();
}

const ServiceOptions& RouterService::options() const {
    return impl_->options;
}
// Stays empty for a router on a local database, as start() names the instance only when the store
// is shared.
std::string RouterService::instance_name() const {
    return impl_->owner;
}
// May be called only between a completed start() and stop(), because the pointer is null
// otherwise.
Database& RouterService::database() {
    return *impl_->db;
}
int RouterService::port() const {
    return impl_->bound_port;
}
int RouterService::metrics_port() const {
    return impl_->metrics_port;
}
// Uses the port that bind() returned, not the configured one, so the address is also right when
// the options ask for port 0. Before start() the port reads 0.
std::string RouterService::base_url() const {
    return "http://" + impl_->options.host + ":" + std::to_string(impl_->bound_port);
}
std::string RouterService::public_base() const {
    return impl_->public_base;
}

// A second call while the service runs does nothing. The steps build on each other: the public
// address needs the bound port, the sweeper and job worker need the database, and the context
// needs nearly all of them.
void RouterService::start() {
    Impl& d = *impl_;
    if (d.started)
        return;
    const fs::path root = d.options.data_dir;
    const bool shared = is_postgres_location(d.options.database);
    const fs::path tiles_dir =
        d.options.tiles_dir.empty() ? root / TILES_DIR_NAME : fs::path(d.options.tiles_dir);
    const fs::path logs_dir = root / LOGS_DIR_NAME;

    // The port first: a router started on a port another already serves stops here, before it
    // touches anything in a data folder that may be that router's.
    auto http = std::make_unique<HttpServer>(d.http_limits());
    try {
        d.bound_port = http->bind(d.options.host, d.options.port);
    } catch (const std::exception& e) {
        throw std::runtime_error(
            "cannot bind " + d.options.host +
            (d.options.port == 0 ? std::string()
                                 : ":" + std::to_string(d.options.port) + " (is another router running?)") +
            ": " + e.what());
    }
    std::unique_ptr<HttpServer> metrics_http;
    if (!d.options.metrics_host.empty()) {
        metrics_http = std::make_unique<HttpServer>(d.metrics_limits());
        try {
            d.metrics_port = metrics_http->bind(d.options.metrics_host, d.options.metrics_port);
        } catch (const std::exception& e) {
            throw std::runtime_error("cannot bind the metrics address " + d.options.metrics_host + ":" +
                                     std::to_string(d.options.metrics_port) + ": " + e.what());
        }
    }

    make_private_dir(root);
    make_private_dir(logs_dir);
    // Notes that already lie in the folder may have a wider mode, which restricting the folder
    // does not change.
    for (const auto& item : fs::directory_iterator(logs_dir))
        tighten_existing(item.path());
    d.tokens = std::make_unique<TokenCounter>(find_tokenizer_dir(d.options.tokenizer_dir));
    if (shared) {
        // The key is checked before the database is opened, so a router without a usable one stops
        // before it connects.
        const std::string key = signing_key_of(d.options);
        d.db = std::make_unique<Database>(d.options.database);
        // A job priced, a wallet opened or a result kept by one router must mean the same on every other.
        const auto differences = d.db->storage().settings_differences(
            {{"rate_cents_per_1k", std::to_string(d.options.rate_cents_per_1k)},
             {"starting_credit_cents", std::to_string(d.options.starting_credit_cents)},
             {"result_retention_days", std::to_string(d.options.result_retention_days)},
             {"history_quota_mb", std::to_string(d.options.history_quota_mb)},
             {"history_horizon_days", std::to_string(d.options.history_horizon_days)}});
        if (!differences.empty()) {
            std::string why =
                "this router's settings differ from those of the other routers on its database:";
            for (const std::string& line : differences)
                why += " " + line + ";";
            // Drops the semicolon after the last difference: "a" and "b" read "a; b" before the
            // closing hint.
            why.pop_back();
            throw std::runtime_error(why + " (start every router with the same values)");
        }
        // Built on the shared store and the common key, so sign-ins can be checked across routers.
        // The local branch gives it neither.
        d.verifier = std::make_unique<TokenVerifier>(d.db->storage(), key);
        // Drawn afresh at each start, so routers on one database do not take each other's name for
        // their job claims.
        d.owner = to_hex(random_bytes(ID_BYTES));
    } else {
        // SQLite gives the -wal and -shm files the database file's mode.
        const fs::path db_path = root / DB_FILE_NAME;
        // Created before SQLite opens it, so the database has the private mode from its first
        // byte.
        make_private_file(db_path);
        // These files can remain from an earlier run with a wider mode. Missing ones are skipped.
        for (const char* suffix : {"-wal", "-shm", "-journal"})
            tighten_existing(db_path.string() + suffix);
        d.db = std::make_unique<Database>(db_path.string());
        d.verifier = std::make_unique<TokenVerifier>();
    }
    d.retention = std::make_unique<RetentionSweeper>(d.options, *d.db, logs_dir);
    // Runs in the caller's thread before any request is served, and an exception here ends the
    // start. The sweeper's own thread logs such failures instead.
    d.retention->sweep();
    d.metrics = std::make_unique<RouterMetrics>();
    // The reader holds a plain pointer to the database, so it must not run after stop() has
    // released it. Both HTTP servers are stopped before that.
    d.metrics->set_store_reader([db = d.db.get()] {
        RouterMetrics::StoreFigures f;
        // Read before the count below takes a connection of its own.
        const Storage::PoolFigures pool = db->storage().pool_figures();
        f.connections_in_use = pool.in_use;
        f.pool_waits = pool.waits;
        try {
            // When the count fails, the figure keeps its default while the pool figures read above
            // are still reported.
            f.unfinished_jobs = db->count_jobs(JobStatus::Processing);
        } catch (const std::exception&) {
            // Unknown: the store does not answer.
        }
        return f;
    });
    d.jobs = std::make_unique<JobWorker>(d.options, *d.db, *d.tokens, logs_dir, d.owner, *d.metrics);

    // Without a configured address this falls back to base_url(), which is why it comes after the
    // bind.
    d.public_base = d.options.public_base.empty() ? base_url() : d.options.public_base;
    // Both sign-in limiters use this window but keep separate counts, so a key blocked in one is
    // not blocked in the other. Registrations are counted over an hour.
    const auto window = std::chrono::seconds(FAILED_LOGIN_WINDOW_SECONDS);
    d.context.reset(
        new RouterContext{d.options, *d.db, *d.tokens, *d.verifier, *d.jobs, d.public_base, tiles_dir,
                          make_user_record("dummy", "Dummy-password-1", d.options.pbkdf2_iterations),
                          WindowLimiter(d.options.failed_logins_per_address, window),
                          WindowLimiter(d.options.failed_logins_per_name, window),
                          WindowLimiter(d.options.register_per_hour, std::chrono::hours(1)), *d.metrics});
    // The head check takes the bound port and the public address, so both have to be settled by
    // now.
    http->set_head_check(make_head_check(served_hosts(d.options.host, d.bound_port, d.public_base),
                                         d.bound_port, is_wildcard(d.options.host)));
    // The details go to the console, while the client gets a fixed text that reveals nothing of
    // the cause.
    http->set_exception_handler([](const HttpRequest& req, const std::exception& e, HttpResponse& res) {
        console("[Router] internal error on ", req.method, " ", req.raw_path(), ": ", e.what());
        reply_error(res, 500, "internal error");
    });
    add_auth_routes(*http, *d.context);
    add_job_routes(*http, *d.context);
    add_wallet_routes(*http, *d.context);
    add_history_routes(*http, *d.context);
    add_checkout_routes(*http, *d.context);
    add_health_routes(*http, *d.context);
    // Both servers report their answers to the same metrics object, so its counts cover the two
    // together.
    http->set_answer_observer(answer_counter(*d.metrics));
    if (metrics_http) {
        metrics_http->set_head_check(make_head_check(
            served_hosts(d.options.metrics_host, d.metrics_port, std::string()), d.metrics_port, false));
        metrics_http->set_answer_observer(answer_counter(*d.metrics));
        add_metrics_route(*metrics_http, *d.metrics);
    } else {
        // Without a metrics address of its own, the route is served on the main port beside the
        // others.
        add_metrics_route(*http, *d.metrics);
    }

    d.jobs->start();
    d.retention->start();
    // Meanwhile /qnr serves the files not yet moved from where they are.
    d.stopping_import = false;
    // The thread uses Impl by reference, which holds because stop() joins it before the database
    // is released.
    d.tile_import = std::thread([&d, tiles_dir, shared] {
        import_tile_files(d.db->storage(), tiles_dir, shared,
                          std::chrono::seconds(d.options.job_lease_seconds), d.stopping_import);
    });
    // Comes after all routes, checks and observers are set and the job worker runs, so the first
    // request finds everything in place.
    http->start();
    d.http = std::move(http);
    if (metrics_http) {
        metrics_http->start();
        d.metrics_http = std::move(metrics_http);
    }
    // Set last, so stop() acts only on a start that ran to its end.
    d.started = true;
}

void RouterService::stop() {
    Impl& d = *impl_;
    if (!d.started)
        return;
    // Requests end first, since their handlers use the context and, through it, the parts released
    // below.
    d.http->stop();
    d.http.reset();
    if (d.metrics_http) {
        d.metrics_http->stop();
        d.metrics_http.reset();
    }
    // The flag is set before the join, so the import can end early instead of moving the remaining
    // files first.
    d.stopping_import = true;
    if (d.tile_import.joinable())
        d.tile_import.join();
    // Both are stopped before anything is released, because a sweep still running would use the
    // database.
    d.jobs->stop();
    d.retention->stop();
    // From here the order runs from user to used: the context goes before the parts it was built
    // from, and the database after the sweeper and the verifier. The token counter stays until the
    // next start() replaces it.
    d.context.reset();
    d.jobs.reset();
    d.retention.reset();
    d.verifier.reset();
    d.db.reset();
    d.metrics.reset();
    d.metrics_port = 0;
    d.started = false;
}

} // namespace quenor::server
