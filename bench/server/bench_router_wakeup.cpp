// Two router processes over one throw-away PostgreSQL, idle: how many statements per second they send
// the database while nothing happens, and how long a posted job waits until a worker of either router
// has taken it (read from the job's row, polled every half millisecond on a connection of our own).
#include "core/json_forms.h"
#include "router/http_client.h"
#include "router/signing.h"
#include "tests/server/router_process.h"
#include "tests/support/pg_test_server.h"

#include <QTemporaryDir>

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace quenor;
using namespace quenor::server::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int POSTS = 40;
constexpr auto IDLE_WINDOW = std::chrono::seconds(20);
// PostgreSQL's statistics of an idle connection reach the view up to ten seconds late: the routers'
// start-up (schema, settings, sign-ins) must be in them before the window opens.
constexpr auto SETTLE = std::chrono::seconds(12);
constexpr const char* SIGNING_KEY = "bench-signing-key-0123456789abcdef0123456789";

struct Db {
    explicit Db(const std::string& url) : c(PQconnectdb(url.c_str())) {}
    ~Db() { PQfinish(c); }
    std::string one(const std::string& sql) {
        PGresult* r = PQexec(c, sql.c_str());
        std::string out = PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
        PQclear(r);
        return out;
    }
    PGconn* c;
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0
                     : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

} // namespace

int main() {
    PgTestServer pg;
    const std::string url = pg.create_database();
    QTemporaryDir dir;
    const std::filesystem::path root = dir.path().toStdString();
    std::ofstream(root / "signing.key") << SIGNING_KEY;
    std::vector<std::unique_ptr<RouterProcess>> routers;
    for (const char* name : {"a", "b"}) {
        routers.push_back(std::make_unique<RouterProcess>(
            QUENOR_ROUTER_EXE, url, root, name,
            std::vector<std::string>{"--workers", "1", "--pbkdf2-iterations", "1000"}));
        std::string why;
        if (!routers.back()->ready(why)) {
            std::fprintf(stderr, "%s\n", why.c_str());
            return 1;
        }
    }
    const std::string creds = Json{{"username", "alice"}, {"password", "Passw0rdX"}}.dump();
    http::post_json(routers[0]->base + "/auth/register", creds, 10'000);
    const std::string secret = http::post_json(routers[0]->base + "/auth/login", creds, 10'000)
                                   .json()
                                   .value_or(Json::object())
                                   .value("hmac_secret", "");

    Db db(url);
    const std::string count =
        "SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = current_database()";
    // Transactions per second in the database over the idle window, our own reading included.
    auto idle_rate = [&] {
        std::this_thread::sleep_for(SETTLE);
        const long long before = std::stoll(db.one(count));
        std::this_thread::sleep_for(IDLE_WINDOW);
        const long long after = std::stoll(db.one(count));
        return static_cast<double>(after - before) / std::chrono::duration<double>(IDLE_WINDOW).count();
    };
    const double with_routers = idle_rate();
    std::vector<double> taken_ms;
    for (int i = 0; i < POSTS; ++i) {
        const std::string body = json::canonical(
            Json{{"user_id", "alice"},
                 {"selections",
                  Json::array({Json{{"text", "Line " + std::to_string(i) + "."}, {"token_count", 3}}})}});
        router::TokenRequest t{"POST", "/route", std::nullopt, body, 60};
        const auto r =
            http::perform(http::Request{"POST",
                                        routers[static_cast<std::size_t>(i % 2)]->base + "/route",
                                        {{"Content-Type", "application/json"},
                                         {"X-Qnr-User", "alice"},
                                         {"X-Qnr-Auth", "QNR1 " + router::generate_auth_token(t, secret)}},
                                        body,
                                        10'000});
        const auto posted = Clock::now();
        const std::string sid = r.json().value_or(Json::object()).value("session_id", "");
        const std::string taken = "SELECT (claimed_by IS NOT NULL OR status <> 'processing')::int FROM jobs "
                                  "WHERE sid = '" +
                                  sid + "'";
        while (db.one(taken) != "1" && Clock::now() - posted < std::chrono::seconds(30))
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        taken_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - posted).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // idle again
    }
    // The same window with both routers stopped: what the database and this reading do by themselves.
    for (auto& r : routers)
        r->stop();
    const double without = idle_rate();
    std::printf(
        "idle: %.2f transactions per second with two routers, %.2f without them: %.2f from the routers\n",
        with_routers, without, with_routers - without);
    std::printf(
        "a post taken by a worker after: p50 %.1f ms, p90 %.1f ms, max %.1f ms (%d posts, alternating "
        "routers)\n",
        percentile(taken_ms, 0.5), percentile(taken_ms, 0.9), percentile(taken_ms, 1.0), POSTS);
    return 0;
}
