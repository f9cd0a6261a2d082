// The router over its two stores, side by side in one run: the SQLite file with one router process,
// and one PostgreSQL database (durable settings) shared by 1, 2 and 4 router processes. Eight clients
// post six jobs each (three selections, nine tiles per job) through a stand-in load balancer that
// sends every request to the next router in turn, so sign-in, post and polls of one job meet
// different processes. Reports jobs per second and /result latency, each as a ratio to SQLite in the
// same round, and checks that nothing was lost or doubled: debits = ledger, tiles in payloads = tiles stored.
#include "core/json_forms.h"
#include "router/http_client.h"
#include "router/signing.h"
#include "server/database.h"
#include "server/options.h"
#include "server/router_service.h"
#include "tests/server/router_process.h"
#include "tests/support/pg_test_server.h"

#include "load_clients.h"

#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace quenor;
using namespace quenor::server;
using namespace quenor::server::test;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int CLIENTS = 8;
constexpr int JOBS_PER_CLIENT = 6;
constexpr int ROUNDS = 2;
constexpr auto TIME_LIMIT = std::chrono::seconds(180);
constexpr long long START_CENTS = 1'000'000;
constexpr const char* SIGNING_KEY = "bench-signing-key-0123456789abcdef0123456789";

struct Setup {
    const char* name;
    bool postgres;
    int processes;
};

struct Figures {
    double jobs_per_second = 0;
    double p50 = 0, p99 = 0;
    long long done = 0, submitted = 0, charged = 0, ledger = 0, payload_tiles = 0, tiles_stored = 0;
    int errors = 0;
    bool consistent() const {
        return errors == 0 && done == submitted && charged == ledger && payload_tiles == tiles_stored;
    }
};

Figures run(const Setup& setup, const std::string& database) {
    Figures f;
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    std::ofstream(root / "signing.key") << SIGNING_KEY;
    fs::permissions(root / "signing.key", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    std::vector<std::unique_ptr<RouterProcess>> routers;
    for (int i = 0; i < setup.processes; ++i)
        routers.push_back(std::make_unique<RouterProcess>(
            QUENOR_ROUTER_EXE, setup.postgres ? database : "", root, "router" + std::to_string(i),
            std::vector<std::string>{"--starting-credit-cents", std::to_string(START_CENTS),
                                     "--pbkdf2-iterations", std::to_string(MIN_PBKDF2_ITERATIONS)}));
    for (auto& r : routers) {
        std::string why;
        if (!r->ready(why)) {
            std::fprintf(stderr, "%s\n", why.c_str());
            f.errors = 1;
            return f;
        }
    }
    std::atomic<unsigned> next{0};
    const auto pick = [&] { return routers[next++ % routers.size()]->base; };

    const auto t0 = Clock::now();
    const bench::LoadFigures load =
        bench::run_load_clients(CLIENTS, JOBS_PER_CLIENT, Clock::now() + TIME_LIMIT, pick);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    for (auto& r : routers)
        r->stop();

    f.done = load.done;
    f.submitted = load.submitted;
    f.charged = load.charged;
    f.payload_tiles = load.payload_tiles;
    f.errors = load.errors;
    f.jobs_per_second = f.done / seconds;
    f.p50 = load.percentile(0.50);
    f.p99 = load.percentile(0.99);
    Database db(setup.postgres ? database : (routers[0]->data_dir / DB_FILE_NAME).string());
    for (int c = 0; c < CLIENTS; ++c)
        f.ledger += db.ledger_totals(bench::load_user(c)).debits;
    f.tiles_stored = db.storage().count_tiles();
    return f;
}

} // namespace

int main() {
    std::unique_ptr<PgTestServer> pg;
    try {
        PgServerSettings settings;
        settings.durable = true; // fsync on, as SQLite's synchronous=FULL
        pg = std::make_unique<PgTestServer>(settings);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    const Setup setups[] = {{"SQLite, 1 process", false, 1},
                            {"PostgreSQL, 1 process", true, 1},
                            {"PostgreSQL, 2 processes", true, 2},
                            {"PostgreSQL, 4 processes", true, 4}};
    std::printf("%d clients x %d jobs (9 tiles each), 2 workers per router process, %u cores\n", CLIENTS,
                JOBS_PER_CLIENT, std::thread::hardware_concurrency());
    bool all_consistent = true;
    for (int round = 1; round <= ROUNDS; ++round) {
        double base_rate = 0, base_p50 = 0;
        for (const Setup& s : setups) {
            const Figures f = run(s, s.postgres ? pg->create_database() : std::string());
            if (!s.postgres) {
                base_rate = f.jobs_per_second;
                base_p50 = f.p50;
            }
            all_consistent = all_consistent && f.consistent();
            std::printf("round %d  %-24s jobs/s %6.2f (x%.2f)  /result p50 %6.2f ms (x%.2f) p99 %7.2f ms  "
                        "debits %lld = ledger %lld, tiles %lld = stored %lld, %lld/%lld done -> %s\n",
                        round, s.name, f.jobs_per_second, base_rate > 0 ? f.jobs_per_second / base_rate : 0.0,
                        f.p50, base_p50 > 0 ? f.p50 / base_p50 : 0.0, f.p99, f.charged, f.ledger,
                        f.payload_tiles, f.tiles_stored, f.done, f.submitted,
                        f.consistent() ? "CONSISTENT" : "MISMATCH");
            std::fflush(stdout);
        }
    }
    return all_consistent ? 0 : 1;
}
