// Two machines (two data folders) signed in to one account through router processes: one router
// over its SQLite file, or two routers that share nothing but one PostgreSQL database, each machine
// on its own router. Every change reaches the other machine within the time a user waits; with the
// routers away, deletions on both sides converge once they are back, to identical stores; and a
// third machine that starts empty gets the whole history.
#include "core/atomic_file.h"
#include "router/http_client.h"
#include "router/router_base.h"
#include "router/signing.h"
#include "sync/history_sync.h"
#include "sync/store_mirror.h"
#include "tests/server/router_process.h"
#include "tests/support/event_loop.h"
#include "tests/support/pg_test_server.h"

#include "change_builders.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

namespace {

using namespace quenor::sync;
using namespace quenor::sync::test;
using quenor::Json;
using quenor::ResultsStore;
using quenor::server::test::PgTestServer;
using quenor::server::test::RouterProcess;
namespace fs = std::filesystem;

// What the user waits at most for a change made on another machine.
constexpr int SYNC_WAIT_MS = 10000;
const char* PASSWORD = "Str0ngPassword!";

struct Machine {
    QTemporaryDir folder;
    HistorySync sync{folder.path().toStdString()};
    ResultsStore store;

    Machine() {
        QObject::connect(&sync, &HistorySync::pulled, [this](const PullOutcome& outcome) {
            mirror_outcome(sync.replica().shown(), outcome, store);
        });
    }
    void change(Change c) {
        const Effect effect = sync.record_local(std::move(c));
        ASSERT_TRUE(mirror_effect(sync.replica().shown(), effect, store));
    }
    std::size_t samples(const std::string& key) const {
        const Json* r = store.find(key);
        return r ? r->at("selections").size() : 0;
    }
};

bool wait_for(const std::function<bool()>& holds, int ms = SYNC_WAIT_MS) {
    return quenor::testing::turn_until(holds, ms);
}

quenor::router::RouterSession sign_in(const std::string& base, const std::string& name, bool first) {
    const std::string creds = Json{{"username", name}, {"password", PASSWORD}}.dump();
    if (first) {
        EXPECT_EQ(quenor::http::post_json(base + "/auth/register", creds, 10000).status, 201);
    }
    const auto res = quenor::http::post_json(base + "/auth/login", creds, 10000);
    EXPECT_EQ(res.status, 200) << res.body;
    const Json j = Json::parse(res.body, nullptr, false);
    if (!j.is_object())
        return {};
    return {base, j.value("user_id", ""), j.value("hmac_secret", "")};
}

class SyncThroughRouterProcesses : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        quenor::testing::core_application();
        root_ = dir_.path().toStdString();
        quenor::write_file_atomic((root_ / "signing.key").string(),
                                  std::string(quenor::server::test::TEST_SIGNING_KEY) + "\n");
        fs::permissions(root_ / "signing.key", fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
        if (postgres())
            database_ = PgTestServer::shared().create_database();
        start_routers();
    }
    bool postgres() const { return GetParam(); }
    // Over PostgreSQL two routers, one per machine; over SQLite one router for both.
    void start_routers() {
        for (int i = 0; i < (postgres() ? 2 : 1); ++i) {
            routers_.push_back(std::make_unique<RouterProcess>(
                QUENOR_ROUTER_EXE, database_, root_, "router" + std::to_string(i),
                std::vector<std::string>{"--pbkdf2-iterations", "1000"}));
            std::string why;
            ASSERT_TRUE(routers_.back()->ready(why)) << why;
        }
    }
    void stop_routers() { routers_.clear(); }
    const std::string& base(int machine) const { return routers_[machine % routers_.size()]->base; }

    QTemporaryDir dir_;
    fs::path root_;
    std::string database_;
    std::vector<std::unique_ptr<RouterProcess>> routers_;
};

TEST_P(SyncThroughRouterProcesses, twoMachinesConvergeThroughChangesAndAnOutage) {
    Machine a, b;
    a.sync.start(sign_in(base(0), "ines", true));
    b.sync.start(sign_in(base(1), "ines", false));

    // Made on A, in B's store within the wait; B's deletion leaves A; its undo brings it back.
    a.change(add(1, K, record({"s0", "s1", "s2", "s3"})));
    ASSERT_TRUE(wait_for([&] { return b.samples(K) == 4; }));
    b.change(del(2, K, 1));
    ASSERT_TRUE(wait_for([&] { return a.samples(K) == 3; }));
    b.change(undo(3, K, 1, 2));
    ASSERT_TRUE(wait_for([&] { return a.samples(K) == 4; }));

    // The routers go away; both machines delete, one sample on both sides.
    stop_routers();
    a.change(del(4, K, 0));
    b.change(del(5, K, 0));
    b.change(del(6, K, 2));
    a.change(add(7, K2, record({"made offline"})));
    start_routers();
    a.sync.start(sign_in(base(0), "ines", false));
    b.sync.start(sign_in(base(1), "ines", false));
    const Json expected = Json{{K, record({"s1", "s3"})}, {K2, record({"made offline"})}};
    EXPECT_TRUE(wait_for([&] { return a.store.to_json() == expected && b.store.to_json() == expected; }))
        << a.store.to_json().dump() << "\n"
        << b.store.to_json().dump();
    EXPECT_EQ(a.store.keys(), b.store.keys());

    // A push whose answer was lost is sent again, here to the other router: nothing is added twice.
    const auto session = sign_in(base(0), "ines", false);
    const Change again = add(8, K_EARLY, record({"sent twice"}));
    std::vector<Json> answers;
    for (int machine : {0, 1}) {
        auto request = quenor::http::json_post_request(
            base(machine) + "/history/push", Json{{"changes", Json::array({change_to_json(again)})}}.dump(),
            10000, {{"X-Qnr-User", session.user_id}});
        quenor::router::sign_request(request, quenor::router::url_path(request.url), 60, session.secret);
        const auto res = quenor::http::perform(request);
        ASSERT_EQ(res.status, 200) << res.body;
        answers.push_back(Json::parse(res.body).at("changes").at(0));
    }
    EXPECT_EQ(answers[1].at("seq"), answers[0].at("seq"));
    EXPECT_TRUE(answers[1].at("repeated").get<bool>());
    Json with_it = expected;
    with_it[K_EARLY] = record({"sent twice"});
    const auto in_key_order = [](const Json& j) {
        std::map<std::string, Json> sorted;
        for (const auto& [key, value] : j.items())
            sorted[key] = value;
        Json out = Json::object();
        for (const auto& [key, value] : sorted)
            out[key] = value;
        return out;
    };
    EXPECT_TRUE(wait_for([&] { return in_key_order(a.store.to_json()) == in_key_order(with_it); }))
        << a.store.to_json().dump();
    EXPECT_EQ(a.store.keys().front(), K_EARLY); // in key order, before the older records

    Machine c;
    c.sync.start(sign_in(base(1), "ines", false));
    EXPECT_TRUE(wait_for([&] { return c.store.to_json() == a.store.to_json(); })) << c.store.to_json().dump();
}

INSTANTIATE_TEST_SUITE_P(Stores, SyncThroughRouterProcesses, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Postgres" : "Sqlite";
                         });

} // namespace
