// Two builds of the router side by side in one run, each as a process of its own over its SQLite
// file: the one built here and a baseline (QNR_BASELINE_ROUTER, the quenor-router of an earlier
// commit). Rounds alternate which goes first. Per router and round:
//  - load: eight clients post six jobs each (nine tiles a job), polling /result: jobs per second and
//    the poll's latency;
//  - flood: 124 failed sign-ins from four loopback addresses (31 each) with the default password work
//    factor, while another address reads its wallet and posts small signed jobs: their latency;
//  - turns: one user posts four heavy jobs (160 tiles each), another one light job right after, with
//    one job worker: how long the light job takes, beside one heavy job's time alone.
// Every request goes to 127.0.0.0/8 only, and each part is bounded in count and time.
#include "core/json_forms.h"
#include "router/http_client.h"
#include "router/signing.h"
#include "tests/server/raw_client.h"
#include "tests/server/router_process.h"

#include "load_clients.h"

#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace quenor;
using namespace quenor::server::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int DEFAULT_ROUNDS = 2; // QNR_BENCH_ROUNDS changes it
constexpr int LOAD_CLIENTS = 8;
constexpr int LOAD_JOBS = 6;
constexpr int FLOOD_ADDRESSES = 4;
constexpr int FLOOD_EACH = 31;
constexpr int PROBES = 60;
constexpr auto PROBE_GAP = std::chrono::milliseconds(50);
constexpr auto TIME_LIMIT = std::chrono::seconds(180);
constexpr const char* CREDIT = "1000000";
constexpr const char* PASSWORD = "Passw0rdX";

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One request from a loopback address of our choice (127.0.0.0/8 is all loopback); the status.
int post_from(const std::string& from, int port, const std::string& path, const std::string& body) {
    RawClient c(port, from);
    c.send_all("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
    return parse_answer(c.read_all(std::chrono::seconds(60))).status;
}

struct Client {
    std::string base, user, secret;

    static Client sign_up(const std::string& base, const std::string& user) {
        const std::string creds = Json{{"username", user}, {"password", PASSWORD}}.dump();
        http::post_json(base + "/auth/register", creds, 60'000);
        const auto login =
            http::post_json(base + "/auth/login", creds, 60'000).json().value_or(Json::object());
        return {base, user, login.value("hmac_secret", "")};
    }

    // The session id, or "" when the post was refused.
    std::string post_job(const std::vector<std::string>& texts) const {
        Json sels = Json::array();
        for (const std::string& t : texts)
            sels.push_back(Json{{"text", t}, {"url", nullptr}, {"token_count", 10}});
        const std::string body = json::canonical(
            Json{{"user_id", user}, {"selections", sels}, {"params", {{"segmentation_mode", "sentence"}}}});
        router::TokenRequest t{"POST", "/route", std::nullopt, body, 60};
        http::Request post{"POST",
                           base + "/route",
                           {{"Content-Type", "application/json"},
                            {"X-Qnr-User", user},
                            {"X-Qnr-Auth", "QNR1 " + router::generate_auth_token(t, secret)}},
                           body,
                           60'000};
        const auto r = http::perform(post);
        return r.status == 202 ? r.json().value_or(Json::object()).value("session_id", "") : "";
    }

    bool wait_done(const std::string& sid, Clock::time_point deadline) const {
        while (Clock::now() < deadline) {
            if (http::get(base + "/result/" + sid, 60'000, {{"X-Qnr-User", user}}).status == 200)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

struct Router {
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<RouterProcess> process;
    int port = 0;

    Router(const std::string& program, std::vector<std::string> args)
        : dir(std::make_unique<QTemporaryDir>()) {
        args.insert(args.end(), {"--starting-credit-cents", CREDIT});
        process = std::make_unique<RouterProcess>(program, "", dir->path().toStdString(), "router", args);
        std::string why;
        if (!process->ready(why)) {
            std::fprintf(stderr, "%s did not start: %s\n", program.c_str(), why.c_str());
            std::exit(1);
        }
        port = std::atoi(process->base.substr(process->base.rfind(':') + 1).c_str());
    }
};

void load(const std::string& program) {
    Router r(program, {"--pbkdf2-iterations", "1000"});
    const auto t0 = Clock::now();
    const bench::LoadFigures f =
        bench::run_load_clients(LOAD_CLIENTS, LOAD_JOBS, t0 + TIME_LIMIT, [&] { return r.process->base; });
    const double seconds = ms_since(t0) / 1000.0;
    std::printf("  load   jobs/s %6.2f   /result p50 %6.2f ms  p99 %6.2f ms   done %lld/%lld  errors %d\n",
                static_cast<double>(f.done) / seconds, f.percentile(0.50), f.percentile(0.99), f.done,
                f.submitted, f.errors);
}

void flood(const std::string& program) {
    Router r(program, {});
    const Client alice = Client::sign_up(r.process->base, "alice");
    const std::string bad = Json{{"username", "alice"}, {"password", "Wr0ngPassword"}}.dump();
    std::atomic<int> statuses[600] = {};
    std::atomic<int> finished{0};
    std::vector<std::thread> flooders;
    const auto t0 = Clock::now();
    for (int a = 0; a < FLOOD_ADDRESSES; ++a)
        for (int i = 0; i < FLOOD_EACH; ++i)
            flooders.emplace_back([&, a] {
                const int s = post_from("127.0.0." + std::to_string(20 + a), r.port, "/auth/login", bad);
                ++statuses[std::clamp(s, 0, 599)];
                ++finished;
            });
    std::vector<double> wallet, route;
    // Probes only while the flood lasts.
    for (int i = 0; i < PROBES && finished < FLOOD_ADDRESSES * FLOOD_EACH; ++i) {
        const auto p0 = Clock::now();
        if (i % 4 == 3) {
            alice.post_job({"A short line."});
            route.push_back(ms_since(p0));
        } else {
            http::get(alice.base + "/wallet/alice", 60'000);
            wallet.push_back(ms_since(p0));
        }
        std::this_thread::sleep_for(PROBE_GAP);
    }
    for (auto& t : flooders)
        t.join();
    std::vector<double> all = wallet;
    all.insert(all.end(), route.begin(), route.end());
    std::printf(
        "  flood  other routes p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms (wallet p99 %.1f, /route p99 %.1f); "
        "flood over after %.1f s: 401 %d, 429 %d, 503 %d\n",
        percentile(all, 0.5), percentile(all, 0.99), percentile(all, 1.0), percentile(wallet, 0.99),
        percentile(route, 0.99), ms_since(t0) / 1000.0, statuses[401].load(), statuses[429].load(),
        statuses[503].load());
}

void turns(const std::string& program) {
    Router r(program, {"--workers", "1", "--pbkdf2-iterations", "1000"});
    const Client heavy = Client::sign_up(r.process->base, "heavy");
    const Client light = Client::sign_up(r.process->base, "light");
    std::string sentences;
    for (int i = 0; i < 40; ++i)
        sentences += "This sentence is one tile of a heavy job. ";
    const std::vector<std::string> heavy_job(4, sentences);
    const auto deadline = Clock::now() + TIME_LIMIT;
    auto t0 = Clock::now();
    heavy.wait_done(heavy.post_job(heavy_job), deadline);
    const double one_heavy = ms_since(t0);
    std::vector<std::string> sids;
    for (int i = 0; i < 4; ++i)
        sids.push_back(heavy.post_job(heavy_job));
    t0 = Clock::now();
    light.wait_done(light.post_job({"One short line."}), deadline);
    const double light_ms = ms_since(t0);
    for (const std::string& sid : sids)
        heavy.wait_done(sid, deadline);
    std::printf(
        "  turns  light job done in %7.1f ms behind 4 heavy jobs of another user; one heavy job alone "
        "%7.1f ms\n",
        light_ms, one_heavy);
}

} // namespace

int main() {
    const char* baseline = std::getenv("QNR_BASELINE_ROUTER");
    if (baseline == nullptr || *baseline == '\0') {
        std::printf("bench_router_versions: set QNR_BASELINE_ROUTER to an earlier build's quenor-router "
                    "(see bench/server/README.md); nothing measured\n");
        return 0;
    }
    const std::vector<std::pair<std::string, std::string>> routers = {{"baseline", baseline},
                                                                      {"current", QUENOR_ROUTER_EXE}};
    const char* rounds_text = std::getenv("QNR_BENCH_ROUNDS");
    const int rounds =
        rounds_text != nullptr && std::atoi(rounds_text) > 0 ? std::atoi(rounds_text) : DEFAULT_ROUNDS;
    // QNR_BENCH_PARTS picks parts by their first letters: "l" load, "f" flood, "t" turns (default all).
    const char* parts_text = std::getenv("QNR_BENCH_PARTS");
    const std::string parts = parts_text != nullptr && *parts_text != '\0' ? parts_text : "lft";
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < 2; ++k) {
            const auto& [name, program] = routers[(round + k) % 2];
            std::printf("round %d, %s (%s)\n", round + 1, name.c_str(), program.c_str());
            std::fflush(stdout);
            if (parts.find('l') != std::string::npos)
                load(program);
            std::fflush(stdout);
            if (parts.find('f') != std::string::npos)
                flood(program);
            std::fflush(stdout);
            if (parts.find('t') != std::string::npos)
                turns(program);
            std::fflush(stdout);
        }
    }
    return 0;
}
