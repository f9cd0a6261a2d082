// Two machines (two data folders) signed in to one account through a router running here: a
// result made on one reaches the other, a deletion and its undo follow, and changes made on both
// while the router is away converge once it is back, nothing resurrected and nothing doubled.
#include "core/times.h"
#include "router/http_client.h"
#include "router/router_base.h"
#include "router/signing.h"
#include "server/database.h"
#include "server/retention.h"
#include "server/router_service.h"
#include "sync/history_sync.h"
#include "sync/store_mirror.h"

#include "change_builders.h"
#include "tests/support/event_loop.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

namespace {

using namespace quenor::sync;
using namespace quenor::sync::test;
using quenor::Json;
using quenor::ResultsStore;

constexpr double FAST = 0.02;
// The safety-net round comes after 50 minutes: within a test only the news wakes a machine.
constexpr double SLOW = 100;
// Fewer than the machines a test keeps waiting for news.
constexpr int ROUTER_WORKERS = 2;

// One machine: its data folder, its sync controller and the store it shows.
struct Machine {
    QTemporaryDir folder;
    HistorySync sync{folder.path().toStdString()};
    ResultsStore store;
    int rounds = 0;

    Machine() {
        sync.set_timer_scale(FAST);
        QObject::connect(&sync, &HistorySync::pulled, [this](const PullOutcome& outcome) {
            mirror_outcome(sync.replica().shown(), outcome, store);
        });
        QObject::connect(&sync, &HistorySync::synced, [this] { ++rounds; });
    }
    // What the window does with a change of its own: hands it over and shows what it did at once.
    void change(Change c) {
        const Effect effect = sync.record_local(std::move(c));
        ASSERT_TRUE(mirror_effect(sync.replica().shown(), effect, store));
    }
};

class HistorySyncTest : public ::testing::Test {
  protected:
    void SetUp() override {
        quenor::testing::core_application();
        start_router(0);
    }
    void start_router(int port) {
        quenor::server::ServiceOptions o;
        o.port = port;
        o.data_dir = router_dir_.path().toStdString();
        o.pbkdf2_iterations = quenor::server::MIN_PBKDF2_ITERATIONS;
        o.http_workers = ROUTER_WORKERS;
        router_ = std::make_unique<quenor::server::RouterService>(o);
        router_->start();
    }
    quenor::router::RouterSession sign_in(const std::string& name, bool first) {
        const std::string base = router_->base_url();
        const std::string creds = Json{{"username", name}, {"password", "Str0ngPassword!"}}.dump();
        if (first)
            EXPECT_EQ(quenor::http::post_json(base + "/auth/register", creds, 10000).status, 201);
        const auto res = quenor::http::post_json(base + "/auth/login", creds, 10000);
        EXPECT_EQ(res.status, 200) << res.body;
        const Json j = Json::parse(res.body);
        return {base, j.at("user_id").get<std::string>(), j.at("hmac_secret").get<std::string>()};
    }
    static bool wait_for(const std::function<bool()>& holds) {
        return quenor::testing::turn_until(holds, 10000);
    }
    // Started on the slow clock, and waiting for news once its first round is over.
    std::unique_ptr<Machine> idle_machine(const std::string& user) {
        auto m = std::make_unique<Machine>();
        m->sync.set_timer_scale(SLOW);
        m->sync.start(sign_in(user, false));
        EXPECT_TRUE(wait_for([&] { return m->rounds > 0; }));
        return m;
    }
    // Whatever the news says, from the test's thread: blocks until the router answers.
    quenor::http::Response signed_post(const quenor::router::RouterSession& s, const std::string& path,
                                       const Json& body) {
        auto request = quenor::http::json_post_request(s.base_url + path, body.dump(), 10000,
                                                       {{"X-Qnr-User", s.user_id}});
        quenor::router::sign_request(request, path, 60, s.secret);
        return quenor::http::perform(request);
    }
    // Moves the router's clock past the horizon of every change logged so far, and compacts.
    void compact_all() {
        const auto& o = router_->options();
        quenor::server::RetentionSweeper sweeper(o, router_->database(), router_dir_.path().toStdString());
        sweeper.sweep(quenor::times::now() + std::chrono::hours(24) * (o.history_horizon_days + 1));
    }

    QTemporaryDir router_dir_;
    std::unique_ptr<quenor::server::RouterService> router_;
};

TEST_F(HistorySyncTest, twoMachinesOfOneAccountShowOneHistoryThroughOutagesAndBack) {
    Machine a, b;
    a.sync.start(sign_in("carol", true));
    b.sync.start(sign_in("carol", false));

    a.change(add(1, K, record({"s0", "s1", "s2"})));
    ASSERT_TRUE(wait_for([&] { return b.store.contains(K); }));
    EXPECT_EQ(b.store.to_json(), a.store.to_json());

    b.change(del(2, K, 1));
    ASSERT_TRUE(wait_for([&] { return a.store.find(K)->at("selections").size() == 2; }));
    b.change(undo(3, K, 1, 2));
    ASSERT_TRUE(wait_for([&] { return a.store.find(K)->at("selections").size() == 3; }));

    // The router goes away; both machines go on, then it comes back on its address.
    const int port = router_->port();
    router_.reset();
    a.change(del(4, K, 0));
    b.change(del(5, K, 0));
    b.change(del(6, K, 2));
    a.change(add(7, K2, record({"made offline"})));
    ASSERT_TRUE(
        wait_for([&] { return !a.sync.replica().outbox().empty() && !b.sync.replica().outbox().empty(); }));
    start_router(port);
    // A router of one file forgets its sign-ins when it stops: both machines sign in again, and
    // what they did meanwhile is still waiting in their outboxes.
    a.sync.start(sign_in("carol", false));
    b.sync.start(sign_in("carol", false));
    const Json expected = Json{{K, record({"s1"})}, {K2, record({"made offline"})}};
    EXPECT_TRUE(wait_for([&] { return a.store.to_json() == expected && b.store.to_json() == expected; }))
        << a.store.to_json().dump() << "\n"
        << b.store.to_json().dump();
    EXPECT_TRUE(a.sync.replica().outbox().empty());
    EXPECT_TRUE(b.sync.replica().outbox().empty());

    // A third machine that starts empty gets the whole history.
    Machine c;
    c.sync.start(sign_in("carol", false));
    EXPECT_TRUE(wait_for([&] { return c.store.to_json() == expected; })) << c.store.to_json().dump();
}

// A machine that wipes most of the history: the others ask before following, and a refusal
// restores the samples for every machine instead of leaving the replicas apart.
TEST_F(HistorySyncTest, aPullThatWouldDeleteMostOfTheHistoryAsksFirst) {
    for (const bool apply : {true, false}) {
        SCOPED_TRACE(apply ? "applied" : "refused");
        Machine a, b;
        const std::string user = apply ? "fay" : "gus";
        a.sync.start(sign_in(user, true));
        b.sync.start(sign_in(user, false));
        a.change(add(1, K, record({"s0", "s1", "s2", "s3"})));
        ASSERT_TRUE(wait_for([&] { return b.store.contains(K); }));
        std::optional<MassDeletion> asked;
        QObject::connect(&a.sync, &HistorySync::deletions_to_confirm,
                         [&](const MassDeletion& d) { asked = d; });

        // Made while b is signed out, so they reach the router, and a, as one push.
        b.sync.stop();
        for (int sample : {0, 1, 3})
            b.change(del(10 + sample, K, sample));
        b.sync.start(sign_in(user, false));
        ASSERT_TRUE(wait_for([&] { return asked.has_value(); }));
        EXPECT_EQ(asked->samples.size(), 3u);
        EXPECT_EQ(a.store.find(K)->at("selections").size(), 4u); // nothing taken before the answer
        a.sync.answer_deletions(apply);

        const Json expected = Json{{K, apply ? record({"s2"}) : record({"s0", "s1", "s2", "s3"})}};
        EXPECT_TRUE(wait_for([&] { return a.store.to_json() == expected && b.store.to_json() == expected; }))
            << a.store.to_json().dump() << "\n"
            << b.store.to_json().dump();
        EXPECT_FALSE(a.sync.deletions_held());
    }
}

TEST_F(HistorySyncTest, aFirstSyncReportsItsProgress) {
    Machine a;
    a.sync.start(sign_in("hal", true));
    for (int n = 0; n < 3; ++n)
        a.change(add(n + 1, "2026-03-1" + std::to_string(n + 1) + " 08:00:00.000000", record({"x"})));
    ASSERT_TRUE(wait_for([&] { return a.sync.waiting_count() == 0 && a.sync.replica().outbox().empty(); }));

    Machine empty;
    std::vector<std::pair<long long, long long>> steps;
    QObject::connect(&empty.sync, &HistorySync::progress,
                     [&](long long done, long long total) { steps.emplace_back(done, total); });
    empty.sync.start(sign_in("hal", false));
    ASSERT_TRUE(wait_for([&] { return empty.store.size() == 3; }));
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), std::make_pair(3LL, 3LL));
}

// More machines wait for news than the router has workers: a change still reaches every one of
// them at once, and meanwhile the router answers other calls.
TEST_F(HistorySyncTest, aChangeReachesIdleMachinesThroughTheNewsAlone) {
    Machine a;
    const auto session = sign_in("jan", true);
    a.sync.start(session);
    std::vector<std::unique_ptr<Machine>> idle;
    for (int i = 0; i < ROUTER_WORKERS + 2; ++i)
        idle.push_back(idle_machine("jan"));
    quenor::testing::turn_until([] { return false; }, 300); // their news requests reach the router
    const auto pulled = signed_post(session, "/history/pull", Json{{"after", 0}});
    EXPECT_EQ(pulled.status, 200) << pulled.body;

    a.change(add(1, K, record({"s0", "s1"})));
    ASSERT_TRUE(wait_for([&] {
        return std::all_of(idle.begin(), idle.end(), [](const auto& m) { return m->store.contains(K); });
    }));
    a.change(del(2, K, 0));
    EXPECT_TRUE(wait_for([&] {
        return std::all_of(idle.begin(), idle.end(),
                           [](const auto& m) { return m->store.find(K)->at("selections").size() == 1; });
    }));
}

TEST_F(HistorySyncTest, stoppingWithNewsRequestsWaitingIsClean) {
    Machine a;
    a.sync.start(sign_in("kim", true));
    const auto b = idle_machine("kim");
    const auto c = idle_machine("kim");
    quenor::testing::turn_until([] { return false; }, 300);
    // A machine that signs out leaves the router nothing to answer.
    c->sync.stop();

    // The router stops without waiting out the news requests it holds.
    const int port = router_->port();
    auto stopped = std::async(std::launch::async, [this] { router_.reset(); });
    EXPECT_TRUE(
        wait_for([&] { return stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    stopped.get();

    start_router(port);
    a.sync.start(sign_in("kim", false));
    b->sync.start(sign_in("kim", false));
    a.change(add(1, K, record({"after the restart"})));
    EXPECT_TRUE(wait_for([&] { return b->store.contains(K); }));
}

// A machine away longer than the router keeps its log reads the whole history again: nothing the
// others deleted comes back, and what it did while away is neither lost nor doubled.
TEST_F(HistorySyncTest, aMachineBehindTheHorizonReadsTheWholeHistoryAgain) {
    Machine a, b;
    a.sync.start(sign_in("lou", true));
    b.sync.start(sign_in("lou", false));
    a.change(add(1, K, record({"s0", "s1", "s2", "s3"})));
    ASSERT_TRUE(wait_for([&] { return b.store.contains(K); }));

    b.sync.stop();
    a.change(del(2, K, 0));
    a.change(del(3, K, 1));
    ASSERT_TRUE(wait_for([&] { return a.sync.waiting_count() == 0 && a.sync.replica().outbox().empty(); }));
    compact_all();
    // Meanwhile on b: one deletion the log holds too, one of its own and its undo, a new record.
    b.change(del(4, K, 1));
    b.change(del(5, K, 3));
    b.change(undo(6, K, 3, 5));
    b.change(add(7, K2, record({"made away"})));
    std::vector<std::pair<long long, long long>> steps;
    QObject::connect(&b.sync, &HistorySync::progress,
                     [&](long long done, long long total) { steps.emplace_back(done, total); });
    b.sync.start(sign_in("lou", false));

    const Json expected = Json{{K, record({"s2", "s3"})}, {K2, record({"made away"})}};
    EXPECT_TRUE(wait_for([&] { return a.store.to_json() == expected && b.store.to_json() == expected; }))
        << a.store.to_json().dump() << "\n"
        << b.store.to_json().dump();
    EXPECT_FALSE(steps.empty()); // b read the records, as a machine that starts empty does
    EXPECT_TRUE(b.sync.replica().outbox().empty());
}

TEST_F(HistorySyncTest, signingOutStopsAndAnotherUserSyncsOnlyTheirOwn) {
    Machine a, b;
    a.sync.start(sign_in("dave", true));
    b.sync.start(sign_in("erin", true));
    a.change(add(1, K, record({"dave's"})));
    ASSERT_TRUE(wait_for([&] { return a.sync.replica().cursor() == 1; }));
    ASSERT_TRUE(wait_for([&] { return b.rounds > 1; }));
    EXPECT_TRUE(b.store.empty());

    a.sync.stop();
    a.change(add(2, K2, record({"after sign-out"})));
    quenor::testing::turn_until([] { return false; }, 200);
    EXPECT_EQ(a.sync.replica().cursor(), 1); // nothing sent while signed out
    EXPECT_EQ(a.sync.replica().outbox().size(), 1u);
}

} // namespace
