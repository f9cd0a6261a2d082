// Many concurrent clients sign in and submit jobs to an in-process router on 127.0.0.1, then poll.
// Reports jobs per second and /result poll latency percentiles, and checks that no job, debit or
// tile was lost or doubled. Bounded by a client count, a job count and a wall-clock limit.
#include "core/json_forms.h"
#include "router/http_client.h"
#include "router/signing.h"
#include "server/database.h"
#include "server/router_service.h"

#include "load_clients.h"

#include <QGuiApplication>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace quenor;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int CLIENTS = 8;
constexpr int JOBS_PER_CLIENT = 6;
constexpr auto TIME_LIMIT = std::chrono::seconds(180);
constexpr long long START_CENTS = 1'000'000;

// CPU time of the whole process so far (router and clients), in milliseconds.
double process_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QTemporaryDir dir;
    server::ServiceOptions o;
    o.port = 0;
    o.data_dir = dir.path().toStdString();
    o.starting_credit_cents = START_CENTS;
    o.pbkdf2_iterations = server::MIN_PBKDF2_ITERATIONS;
    server::RouterService service(o);
    service.start();
    const std::string base = service.base_url();

    const auto deadline = Clock::now() + TIME_LIMIT;
    const auto t0 = Clock::now();
    const double cpu0 = process_cpu_ms();
    const bench::LoadFigures f =
        bench::run_load_clients(CLIENTS, JOBS_PER_CLIENT, deadline, [&] { return base; });
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu_ms = process_cpu_ms() - cpu0;
    const long long done = f.done, tiles = f.payload_tiles, costs = f.charged;

    long long debits = 0, balances = 0;
    for (int c = 0; c < CLIENTS; ++c) {
        const std::string name = bench::load_user(c);
        debits += service.database().ledger_totals(name).debits;
        balances += service.database().balance(name).value_or(0);
    }
    const long long tiles_stored = service.database().storage().count_tiles();
    std::printf("clients=%d jobs_submitted=%zu jobs_done=%lld seconds=%.2f jobs_per_second=%.2f errors=%d\n",
                CLIENTS, static_cast<std::size_t>(f.submitted), done, seconds, done / seconds, f.errors);
    // What one core can do whatever the machine's other load: the clients' own work is included,
    // so this is a lower bound of the router's figure.
    const double cpu_ms_per_job = done > 0 ? cpu_ms / done : 0.0;
    std::printf("cpu per job=%.1fms -> jobs per core-second=%.2f (router and clients together)\n",
                cpu_ms_per_job, cpu_ms_per_job > 0 ? 1000.0 / cpu_ms_per_job : 0.0);
    std::printf("result polls=%zu p50=%.2fms p95=%.2fms p99=%.2fms max=%.2fms\n", f.poll_ms.size(),
                f.percentile(0.50), f.percentile(0.95), f.percentile(0.99),
                f.poll_ms.empty() ? 0.0 : f.poll_ms.back());
    const bool debits_ok = debits == costs && balances == CLIENTS * START_CENTS - costs;
    const bool tiles_ok = tiles_stored == tiles;
    std::printf("debits charged=%lld ledger=%lld balances_ok=%s tiles payload=%lld stored=%lld -> %s\n",
                costs, debits, debits_ok ? "yes" : "no", tiles, tiles_stored,
                debits_ok && tiles_ok && f.errors == 0 && done == f.submitted ? "CONSISTENT" : "MISMATCH");
    service.stop();
    return debits_ok && tiles_ok ? 0 : 1;
}
