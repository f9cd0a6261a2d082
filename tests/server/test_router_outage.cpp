// Routers over PostgreSQL: a database that goes away for a few seconds while a job renders (the job
// is recorded once the database is back, retried while its lease lasts, else handed back and taken
// again, and charged once), readiness, settings every router must share, and workers woken by any
// router's new job.
#include "server/router_service.h"
#include "tests/server/router_test_support.h"
#include "tests/support/pg_test_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace quenor;
using namespace quenor::server;
using namespace quenor::server::test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int LEASE_SECONDS = 3;
constexpr long long CREDIT = 100'000;

class PostgresOutageTest : public RouterServiceTest {
  protected:
    void SetUp() override {
        try {
            database_ = PgTestServer::shared().create_database();
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        RouterServiceTest::SetUp();
    }
    void configure(ServiceOptions& o) override {
        o.database = database_;
        o.signing_key = TEST_SIGNING_KEY;
        o.job_lease_seconds = LEASE_SECONDS;
        o.starting_credit_cents = CREDIT;
        o.workers = workers;
        o.job_poll_ms = poll_ms;
    }
    std::string database_;
    int workers = DEFAULT_WORKERS;
    int poll_ms = DEFAULT_JOB_POLL_MS;
};

TEST_F(PostgresOutageTest, aJobRenderedThroughAnOutageIsDoneSoonAfterAndChargedOnce) {
    const Session s = register_and_login("alice");
    std::string sentences;
    for (int i = 0; i < 40; ++i)
        sentences += "Each sentence becomes a tile to draw. ";
    long long charged = 0;
    for (const auto outage : {2s, 6s}) {
        const auto posted = signed_call(
            s, "POST", "/route", json::canonical(job_for(s.user_id, std::vector<std::string>(8, sentences))));
        ASSERT_EQ(posted.status, 202) << posted.body;
        const Json answer = posted.json().value_or(Json::object());
        const std::string sid = answer.value("session_id", "");
        charged += answer.value("cost_cents", 0LL);
        std::this_thread::sleep_for(300ms); // the job is being drawn
        PgTestServer::shared().pause();
        std::this_thread::sleep_for(outage);
        PgTestServer::shared().resume();
        const auto back = Clock::now();
        const auto result = wait_result(s, sid);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back);
        std::printf("[outage %llds] job done %lld ms after the database came back\n",
                    static_cast<long long>(outage.count()), static_cast<long long>(took.count()));
        EXPECT_EQ(result.status, 200) << result.body;
        EXPECT_EQ(result.json().value_or(Json::object()).value("status", ""), "done");
        EXPECT_LT(took, std::chrono::seconds(2 * LEASE_SECONDS) + 10s);
        // One debit per job, no refund.
        EXPECT_EQ(debits_of(s.user_id), charged);
        EXPECT_EQ(balance(s.user_id), CREDIT - charged);
    }
}

TEST_F(PostgresOutageTest, aJobPostedToABusyRouterIsTakenAtOnceByAnIdleOne) {
    workers = 1;
    poll_ms = 60'000; // nothing but word of a new job wakes an idle worker within this test
    restart();
    ServiceOptions o = service_->options();
    o.port = 0;
    RouterService other(o);
    other.start();
    const Session s = register_and_login("alice");
    std::string sentences;
    for (int i = 0; i < 40; ++i)
        sentences += "Each sentence becomes a tile to draw. ";
    const std::string heavy = submit(s, job_for(s.user_id, std::vector<std::string>(8, sentences)));
    std::this_thread::sleep_for(200ms); // one worker has taken it
    const std::string light = submit(s, job_for(s.user_id, {"One short line."}));
    EXPECT_EQ(wait_result(s, light).status, 200);
    // The light job did not wait for the heavy one: the other router's worker took it.
    EXPECT_EQ(call("GET", "/result/" + heavy, "", {{"X-Qnr-User", s.user_id}}).status, 202);
    EXPECT_EQ(wait_result(s, heavy).status, 200);
}

TEST_F(PostgresOutageTest, readinessFollowsTheDatabaseAndNoRouteFailsAfterItsReturn) {
    register_and_login("alice");
    EXPECT_EQ(call("GET", "/readyz").status, 200);
    PgTestServer::shared().pause();
    const auto down = call("GET", "/readyz");
    EXPECT_EQ(down.status, 503);
    EXPECT_FALSE(down.json().value_or(Json::object()).value("error", "").empty()) << down.body;
    EXPECT_EQ(call("GET", "/healthz").status, 200); // the process still serves
    PgTestServer::shared().resume();
    // Every pooled connection the server dropped meets its first request now, several at once.
    std::atomic<int> good{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 6; ++t)
        callers.emplace_back([&] {
            for (const char* path : {"/readyz", "/wallet/alice", "/readyz", "/wallet/alice"})
                good += call("GET", path).status == 200 ? 1 : 0;
        });
    for (auto& t : callers)
        t.join();
    EXPECT_EQ(good, 24);
}

TEST_F(PostgresOutageTest, aRouterWithOtherSettingsThanTheDatabasesRoutersIsRefused) {
    struct Case {
        const char* name;
        void (*change)(ServiceOptions&);
        const char* named;
    };
    const std::vector<Case> cases = {
        {"another rate", [](ServiceOptions& o) { o.rate_cents_per_1k = 60; }, "rate_cents_per_1k"},
        {"another starting credit", [](ServiceOptions& o) { o.starting_credit_cents = 1; },
         "starting_credit_cents"},
        {"another retention", [](ServiceOptions& o) { o.result_retention_days = 30; },
         "result_retention_days"},
    };
    for (const Case& c : cases) {
        ServiceOptions o = service_->options();
        o.port = 0;
        c.change(o);
        RouterService other(o);
        try {
            other.start();
            ADD_FAILURE() << c.name << ": started";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << c.name << ": " << e.what();
        }
    }
    // The same settings are welcome.
    ServiceOptions same = service_->options();
    same.port = 0;
    RouterService twin(same);
    EXPECT_NO_THROW(twin.start());
}

} // namespace
