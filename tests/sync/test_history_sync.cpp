// Two machines (two data folders) signed in to one account through a router running here: a
// result made on one reaches the other, a deletion and its undo follow, and changes made on both
// while the router is away converge once it is back, nothing resurrected and nothing doubled.
#include "router/http_client.h"
#include "server/router_service.h"
#include "sync/history_sync.h"
#include "sync/store_mirror.h"

#include "change_builders.h"
#include "tests/support/event_loop.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using namespace quenor::sync;
using namespace quenor::sync::test;
using quenor::Json;
using quenor::ResultsStore;

constexpr double FAST = 0.02;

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
