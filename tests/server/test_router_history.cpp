// Each user's synced history over HTTP, on every store: pushes numbered by the router and logged
// once however often they are retried, pulls in pages after a cursor, the folded records for a
// machine that starts empty, the quota, and the refusals.
#include "router_test_support.h"

#include "raw_db.h"

#include "core/times.h"
#include "server/retention.h"
#include "sync/history_merge.h"

#include <future>

namespace quenor::server::test {
namespace {

const std::string K = "2026-03-14 19:15:02.123456";
const std::string K_NEXT = "2026-03-14 19:15:02.123457";
const std::string K_EARLY = "2026-03-14 09:00:00.000000";

std::string change_id(int n) {
    char digits[33];
    std::snprintf(digits, sizeof digits, "%032x", n);
    return digits;
}

Json add(int n, const std::string& key, std::initializer_list<const char*> texts) {
    Json selections = Json::array();
    for (const char* t : texts)
        selections.push_back(Json{{"text", t}});
    return Json{
        {"id", change_id(n)}, {"kind", "add"}, {"key", key}, {"record", {{"selections", selections}}}};
}

Json del(int n, const std::string& key, int sample) {
    return Json{{"id", change_id(n)}, {"kind", "delete"}, {"key", key}, {"sample", sample}};
}

class HistoryRoutes : public StoreRouterTest {
  protected:
    Json post(const Session& s, const std::string& path, const Json& body, int status = 200) {
        const auto res = signed_call(s, "POST", path, body.dump());
        EXPECT_EQ(res.status, status) << path << ": " << res.body;
        return res.json().value_or(Json::object());
    }
    Json push(const Session& s, Json changes, int status = 200) {
        return post(s, "/history/push", Json{{"changes", std::move(changes)}}, status);
    }
};

TEST_P(HistoryRoutes, pushesAreNumberedLoggedOnceAndPulledInPages) {
    const Session alice = register_and_login("alice");
    const Session bob = register_and_login("bob");

    const Json first = Json::array({add(1, K, {"a", "b", "c"}), add(2, K_EARLY, {"early"}), del(3, K, 0)});
    const Json pushed = push(alice, first);
    ASSERT_EQ(pushed["changes"].size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pushed["changes"][i]["seq"], i + 1);
        EXPECT_EQ(pushed["changes"][i]["repeated"], false);
    }
    // The answer was lost: the same push again logs nothing and answers the same numbers.
    const Json again = push(alice, first);
    EXPECT_EQ(again["last_seq"], 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(again["changes"][i]["seq"], i + 1);
        EXPECT_EQ(again["changes"][i]["repeated"], true);
    }
    // Another user's history is numbered on its own; other content under a taken key moves on.
    EXPECT_EQ(push(bob, Json::array({add(1, K, {"bob"})}))["changes"][0]["seq"], 1);
    const Json moved = push(alice, Json::array({add(4, K, {"other"})}));
    EXPECT_EQ(moved["changes"][0]["key"], K_NEXT);
    EXPECT_EQ(moved["changes"][0]["seq"], 4);

    const Json page = post(alice, "/history/pull", Json{{"after", 0}, {"limit", 2}});
    ASSERT_EQ(page["changes"].size(), 2u);
    EXPECT_EQ(page["changes"][0]["seq"], 1);
    EXPECT_EQ(page["changes"][1]["id"], change_id(2));
    EXPECT_EQ(page["more"], true);
    EXPECT_EQ(page["last_seq"], 4);
    const Json rest = post(alice, "/history/pull", Json{{"after", 2}});
    ASSERT_EQ(rest["changes"].size(), 2u);
    EXPECT_EQ(rest["changes"][0]["kind"], "delete");
    EXPECT_EQ(rest["changes"][1]["key"], K_NEXT); // logged where it was stored
    EXPECT_EQ(rest["more"], false);
    EXPECT_EQ(post(alice, "/history/pull", Json{{"after", 4}})["changes"], Json::array());

    // The whole history, folded, in key order and in pages.
    const Json records = post(alice, "/history/records", Json{{"limit", 2}});
    ASSERT_EQ(records["records"].size(), 2u);
    EXPECT_EQ(records["records"][0]["key"], K_EARLY);
    EXPECT_EQ(records["records"][1]["key"], K);
    EXPECT_EQ(records["records"][1]["state"]["deleted"], (Json{{"0", Json::array({change_id(3)})}}));
    EXPECT_EQ(records["more"], true);
    EXPECT_EQ(records["last_seq"], 4);
    const Json last = post(alice, "/history/records", Json{{"after_key", K}});
    ASSERT_EQ(last["records"].size(), 1u);
    EXPECT_EQ(last["records"][0]["key"], K_NEXT);
    EXPECT_EQ(last["more"], false);
    EXPECT_EQ(post(bob, "/history/records", Json::object())["records"].size(), 1u);

    // A deletion pushed along with an add that moved on follows it: the record under K is untouched.
    const Json with_deletion = push(bob, Json::array({add(5, K, {"bob again"}), del(6, K, 0)}));
    EXPECT_EQ(with_deletion["changes"][0]["key"], K_NEXT);
    const Json bobs = post(bob, "/history/records", Json::object())["records"];
    ASSERT_EQ(bobs.size(), 2u);
    EXPECT_EQ(bobs[0]["state"]["deleted"], Json::object());
    EXPECT_EQ(bobs[1]["state"]["deleted"], (Json{{"0", Json::array({change_id(6)})}}));
}

TEST_P(HistoryRoutes, refusesWhatIsNotAChangeOrCursorAndUnsignedCalls) {
    const Session alice = register_and_login("alice");
    const struct {
        const char* path;
        Json body;
        const char* says;
    } cases[] = {
        {"/history/push", Json{{"changes", "x"}}, "changes must be a list"},
        {"/history/push", Json{{"changes", Json::array()}}, "changes must be a list"},
        {"/history/push", Json{{"changes", Json::array({Json{{"kind", "add"}}})}}, "change 0: id"},
        {"/history/push", Json{{"changes", Json::array({add(1, K, {}), del(2, K, -1)})}}, "change 1: sample"},
        {"/history/push", Json{{"changes", Json::array({add(1, std::string(200, '9'), {})})}},
         "key is too long"},
        {"/history/pull", Json::object(), "after must be"},
        {"/history/pull", Json{{"after", -1}}, "after must be"},
        {"/history/pull", Json{{"after", 0}, {"limit", 0}}, "limit must be"},
        {"/history/records", Json{{"after_key", 5}}, "after_key must be"},
    };
    for (const auto& c : cases) {
        const Json answer = post(alice, c.path, c.body, 400);
        EXPECT_NE(answer.value("error", "").find(c.says), std::string::npos)
            << c.path << " " << c.body.dump();
    }
    // Nothing of a refused push was logged.
    EXPECT_EQ(post(alice, "/history/pull", Json{{"after", 0}})["last_seq"], 0);
    for (const char* path : {"/history/push", "/history/pull", "/history/records"})
        EXPECT_EQ(call("POST", path, R"({"after":0})", {{"X-Qnr-User", alice.user_id}}).status, 401) << path;
}

// A wait for news ends as soon as the user's log grows, whichever router on the store logged the
// push (over a store of its own, the one router).
TEST_P(HistoryRoutes, aWaitForNewsEndsWhenAnyRouterOnTheStoreLogsAPush) {
    const Session alice = register_and_login("alice");
    push(alice, Json::array({add(1, K, {"a"})}));
    EXPECT_EQ(post(alice, "/history/news", Json{{"after", 0}}), (Json{{"last_seq", 1}})); // news already
    EXPECT_EQ(post(alice, "/history/news", Json{{"after", 1}, {"wait_ms", 0}}, 400).value("error", ""),
              "wait_ms must be a whole number from 1 to 25000");

    // Nothing comes: the wait runs out with the seq the log stands at, and the connection then serves
    // its next request.
    RawClient c(service_->port());
    const std::string body = Json{{"after", 1}, {"wait_ms", 100}}.dump();
    std::string headers = "Content-Type: application/json\r\n";
    for (const auto& [name, value] : signed_headers(alice, "POST", "/history/news", body))
        headers += name + ": " + value + "\r\n";
    c.send_all(head("POST", "/history/news", headers, body) +
               head("GET", "/healthz", "Connection: close\r\n", ""));
    const std::string wire = c.read_all(ANSWER_WAIT);
    EXPECT_NE(wire.find(R"({"last_seq":1})"), std::string::npos) << wire;
    EXPECT_NE(wire.find(R"("status":"ok")"), std::string::npos) << wire;

    QTemporaryDir other_dir;
    std::unique_ptr<RouterService> other;
    std::string waiter_base = base_;
    if (shared_store()) {
        ServiceOptions o = service_->options();
        o.port = 0;
        o.data_dir = other_dir.path().toStdString();
        other = std::make_unique<RouterService>(o);
        other->start();
        waiter_base = other->base_url();
    }
    // Longer than the call's own time-out: only the push can end it in time.
    const std::string wait_body = Json{{"after", 1}}.dump();
    auto waiting = std::async(std::launch::async, [&] {
        return call_router(waiter_base, "POST", "/history/news", wait_body,
                           signed_headers(alice, "POST", "/history/news", wait_body));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the wait reaches its router
    push(alice, Json::array({add(2, K_EARLY, {"b"})}));
    const http::Response woke = waiting.get();
    EXPECT_EQ(woke.status, 200) << woke.body;
    EXPECT_EQ(woke.json().value_or(Json::object()), (Json{{"last_seq", 2}}));
}

// Past the horizon the log's changes leave it; a cursor before them is told to read the whole
// history, which the record states keep whole, and changes pushed again are not taken twice.
TEST_P(HistoryRoutes, aCursorBehindTheHorizonIsToldToReconcileAndNothingComesBackOrDoubles) {
    const Session alice = register_and_login("alice");
    const Json first = Json::array({add(1, K, {"a", "b", "c"}), del(2, K, 0), add(3, K_EARLY, {"x"})});
    push(alice, first);
    const ServiceOptions& o = service_->options();
    RetentionSweeper sweeper(o, service_->database(), dir_.path().toStdString());
    sweeper.sweep(times::now() + std::chrono::hours(24) * (o.history_horizon_days + 1));
    push(alice, Json::array({del(4, K, 1)}));

    for (const int after : {0, 2})
        EXPECT_EQ(post(alice, "/history/pull", Json{{"after", after}}),
                  (Json{{"reconcile", true}, {"last_seq", 4}}))
            << after;
    const Json rest = post(alice, "/history/pull", Json{{"after", 3}});
    ASSERT_EQ(rest["changes"].size(), 1u);
    EXPECT_EQ(rest["changes"][0]["id"], change_id(4));

    // A machine that never had the answers pushes the same changes again; their ids have left the log.
    const Json again = push(alice, first);
    EXPECT_EQ(again["changes"][0]["key"], K);
    EXPECT_EQ(again["last_seq"], 7);

    sync::SyncedHistory whole;
    const Json records = post(alice, "/history/records", Json::object());
    for (const Json& r : records["records"])
        whole.put_record_state(r["key"].get<std::string>(), r["state"]);
    EXPECT_EQ(whole.to_store(), (Json{{K_EARLY, {{"selections", Json::array({Json{{"text", "x"}}})}}},
                                      {K, {{"selections", Json::array({Json{{"text", "c"}}})}}}}));
}

// The tiles a synced record names outlive their job's result, so a machine that syncs the history
// later still fetches them; records synced before the router kept track of them count too. Every
// other tile goes with its result: one of the same job, one of another job, one named only by a path
// outside the tiles, and one that only another user's history names.
TEST_P(HistoryRoutes, tilesASyncedRecordNamesOutliveTheirResultAndNoOthers) {
    Session alice = register_and_login("alice");
    const Session bob = register_and_login("bob");
    const struct {
        Session user;
        std::string sid;
    } jobs[] = {{alice, submit(alice, job_for(alice.user_id, {"Kept by a record.", "Named by none."}))},
                {alice, submit(alice, job_for(alice.user_id, {"Kept by a later record."}))},
                {alice, submit(alice, job_for(alice.user_id, {"Never synced."}))},
                {bob, submit(bob, job_for(bob.user_id, {"Named by alice alone."}))}};
    std::vector<Json> entries; // each job's result entries
    for (const auto& job : jobs) {
        const http::Response res = wait_result(job.user, job.sid);
        ASSERT_EQ(res.status, 200) << res.body;
        entries.push_back(res.json().value_or(Json::object()).value("selections", Json::array()));
    }
    ASSERT_EQ(entries[0].size(), 2u);
    const auto name_of = [](const Json& entry) { return entry.value("qnr_path", "").substr(10); };
    const std::string kept_bytes = call("GET", "/qnr/" + name_of(entries[0][0])).body;
    ASSERT_FALSE(kept_bytes.empty());

    Json record = add(1, K, {});
    Json elsewhere = entries[0][1];
    elsewhere["qnr_path"] = "elsewhere/" + name_of(entries[0][1]);
    record["record"]["selections"] = Json::array({entries[0][0], elsewhere, entries[3][0]});
    push(alice, Json::array({record}));

    // The store as a router before this one left it: the record is synced, nothing says what it names.
    service_.reset();
    if (shared_store())
        PgTestServer::query(database_, "DROP TABLE history_tiles; DELETE FROM quenor_schema_steps WHERE "
                                       "version = (SELECT MAX(version) FROM quenor_schema_steps)");
    else
        RawDb(db_path()).exec("DROP TABLE history_tiles; PRAGMA user_version = 5");
    start();
    const auto login =
        call("POST", "/auth/login", Json{{"username", "alice"}, {"password", PASSWORD}}.dump());
    ASSERT_EQ(login.status, 200) << login.body;
    alice.secret = login.json().value_or(Json::object()).value("hmac_secret", "");
    Json later = add(2, K_NEXT, {});
    later["record"]["selections"] = entries[1];
    push(alice, Json::array({later}));

    const ServiceOptions& o = service_->options();
    RetentionSweeper sweeper(o, service_->database(), dir_.path().toStdString());
    sweeper.sweep(times::now() + std::chrono::hours(24) * (o.result_retention_days + 1));
    for (const auto& job : jobs)
        EXPECT_EQ(call("GET", "/result/" + job.sid, "", {{"X-Qnr-User", job.user.user_id}}).status, 404);
    EXPECT_EQ(service_->database().count_jobs(JobStatus::Expired), 4);

    EXPECT_EQ(call("GET", "/qnr/" + name_of(entries[0][0])).body, kept_bytes);
    EXPECT_EQ(call("GET", "/qnr/" + name_of(entries[1][0])).status, 200);
    for (const Json* gone : {&entries[0][1], &entries[2][0], &entries[3][0]})
        EXPECT_EQ(call("GET", "/qnr/" + name_of(*gone)).status, 404) << *gone;
    EXPECT_EQ(service_->database().storage().count_tiles(), 2);
}

class HistoryQuota : public HistoryRoutes {
  protected:
    void configure(ServiceOptions& o) override {
        HistoryRoutes::configure(o);
        o.history_quota_mb = 1;
    }
};

TEST_P(HistoryQuota, aPushOverTheQuotaIsRefusedWholeAndDeletionsStillPass) {
    const Session alice = register_and_login("alice");
    const std::string half(600 * 1024, 'x');
    Json big = add(1, K, {});
    big["record"]["selections"].push_back(Json{{"text", half}});
    push(alice, Json::array({big}));
    Json second = add(2, K_NEXT, {});
    second["record"]["selections"].push_back(Json{{"text", half}});
    const Json refused = push(alice, Json::array({del(3, K, 0), second}), 507);
    EXPECT_NE(refused.value("error", "").find("1 MB"), std::string::npos) << refused.dump();
    EXPECT_EQ(post(alice, "/history/pull", Json{{"after", 0}})["last_seq"], 1);
    EXPECT_EQ(push(alice, Json::array({del(3, K, 0)}))["last_seq"], 2);
}

INSTANTIATE_TEST_SUITE_P(Stores, HistoryRoutes, ::testing::Values(QUENOR_TEST_STORES), store_kind_name);
INSTANTIATE_TEST_SUITE_P(Stores, HistoryQuota, ::testing::Values(QUENOR_TEST_STORES), store_kind_name);

} // namespace
} // namespace quenor::server::test
