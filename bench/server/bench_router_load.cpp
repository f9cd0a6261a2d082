// Many concurrent clients sign in and submit jobs to an in-process router on 127.0.0.1, then poll.
// Reports jobs per second and /result poll latency percentiles, and checks that no job, debit or
// tile was lost or doubled. Bounded by a client count, a job count and a wall-clock limit.
#include "core/json_forms.h"
#include "router/http_client.h"
#include "router/signing.h"
#include "server/database.h"
#include "server/router_service.h"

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

struct Outcome {
    long long cost = 0;
    long long tiles = 0;
    bool done = false;
};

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

    std::mutex m;
    std::vector<double> poll_ms;
    std::vector<Outcome> outcomes;
    std::atomic<int> errors{0};
    const auto deadline = Clock::now() + TIME_LIMIT;
    const auto t0 = Clock::now();
    const double cpu0 = process_cpu_ms();

    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
        clients.emplace_back([&, c] {
            try {
                const std::string name = "load_user_" + std::to_string(c);
                const std::string creds = Json{{"username", name}, {"password", "Passw0rdX"}}.dump();
                http::post_json(base + "/auth/register", creds, 10000);
                const Json login = *http::post_json(base + "/auth/login", creds, 10000).json();
                const std::string secret = login["hmac_secret"];
                for (int j = 0; j < JOBS_PER_CLIENT && Clock::now() < deadline; ++j) {
                    Json sels = Json::array();
                    for (int s = 0; s < 3; ++s)
                        sels.push_back(
                            Json{{"text", "Client " + std::to_string(c) + " job " + std::to_string(j) +
                                              ". A wonderful result! But we must utilize it."},
                                 {"url", nullptr},
                                 {"token_count", 20 + s}});
                    const std::string body =
                        json::canonical(Json{{"user_id", name},
                                             {"selections", sels},
                                             {"params", {{"segmentation_mode", "sentence"}}}});
                    router::TokenRequest t{"POST", "/route", std::nullopt, body, 60};
                    http::Request post{"POST",
                                       base + "/route",
                                       {{"Content-Type", "application/json"},
                                        {"X-Qnr-User", name},
                                        {"X-Qnr-Auth", "QNR1 " + router::generate_auth_token(t, secret)}},
                                       body,
                                       10000};
                    const auto accepted = http::perform(post);
                    if (accepted.status != 202) {
                        ++errors;
                        continue;
                    }
                    const Json a = *accepted.json();
                    const std::string sid = a["session_id"];
                    Outcome out;
                    out.cost = a["cost_cents"];
                    while (Clock::now() < deadline) {
                        const auto p0 = Clock::now();
                        const auto r = http::get(base + "/result/" + sid, 10000, {{"X-Qnr-User", name}});
                        const double ms =
                            std::chrono::duration<double, std::milli>(Clock::now() - p0).count();
                        {
                            std::lock_guard lock(m);
                            poll_ms.push_back(ms);
                        }
                        if (r.status == 200) {
                            out.done = true;
                            out.tiles = static_cast<long long>(r.json()->at("selections").size());
                            break;
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    }
                    std::lock_guard lock(m);
                    outcomes.push_back(out);
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "client %d: %s\n", c, e.what());
                ++errors;
            }
        });
    }
    for (auto& t : clients)
        t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu_ms = process_cpu_ms() - cpu0;

    long long done = 0, tiles = 0, costs = 0;
    for (const Outcome& out : outcomes) {
        done += out.done;
        tiles += out.tiles;
        costs += out.cost;
    }
    long long debits = 0, balances = 0;
    for (int c = 0; c < CLIENTS; ++c) {
        const std::string name = "load_user_" + std::to_string(c);
        debits += service.database().ledger_totals(name).debits;
        balances += service.database().balance(name).value_or(0);
    }
    long long tile_files = 0;
    for (const auto& f : std::filesystem::directory_iterator(dir.filePath("qnr_tiles").toStdString()))
        tile_files += f.path().extension() == ".qnr";
    std::sort(poll_ms.begin(), poll_ms.end());
    auto pct = [&](double p) {
        return poll_ms.empty()
                   ? 0.0
                   : poll_ms[std::min(poll_ms.size() - 1, static_cast<std::size_t>(p * poll_ms.size()))];
    };
    std::printf("clients=%d jobs_submitted=%zu jobs_done=%lld seconds=%.2f jobs_per_second=%.2f errors=%d\n",
                CLIENTS, outcomes.size(), done, seconds, done / seconds, errors.load());
    // What one core can do whatever the machine's other load: the clients' own work is included,
    // so this is a lower bound of the router's figure.
    const double cpu_ms_per_job = done > 0 ? cpu_ms / done : 0.0;
    std::printf("cpu per job=%.1fms -> jobs per core-second=%.2f (router and clients together)\n", cpu_ms_per_job,
                cpu_ms_per_job > 0 ? 1000.0 / cpu_ms_per_job : 0.0);
    std::printf("result polls=%zu p50=%.2fms p95=%.2fms p99=%.2fms max=%.2fms\n", poll_ms.size(), pct(0.50),
                pct(0.95), pct(0.99), poll_ms.empty() ? 0.0 : poll_ms.back());
    const bool debits_ok = debits == costs && balances == CLIENTS * START_CENTS - costs;
    const bool tiles_ok = tile_files == tiles;
    std::printf("debits charged=%lld ledger=%lld balances_ok=%s tiles payload=%lld files=%lld -> %s\n", costs,
                debits, debits_ok ? "yes" : "no", tiles, tile_files,
                debits_ok && tiles_ok && done == static_cast<long long>(outcomes.size()) ? "CONSISTENT"
                                                                                         : "MISMATCH");
    service.stop();
    return debits_ok && tiles_ok ? 0 : 1;
}
