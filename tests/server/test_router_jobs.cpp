// Paid jobs are charged once and delivered once: a job's billing.ref, database files of the earlier
// shape, and how long finished results stay ready to collect.
#include "core/atomic_file.h"
#include "core/times.h"
#include "server/accounts.h"
#include "server/database.h"
#include "server/router_service.h"
#include "tests/server/raw_db.h"
#include "tests/server/router_test_support.h"
#include "tiles/qnr_container.h"

#include <QFile>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

using namespace quenor;
using namespace quenor::server;
using namespace quenor::server::test;

namespace {

namespace fs = std::filesystem;

// Steps back in whole 24-hour days from the current UTC time, so days_ago(0) is now. The tests
// write the text straight into created_at and finished_at, which saves waiting for a result to
// grow old.
std::string days_ago(int days) {
    return times::iso_utc(times::now() - std::chrono::hours(24) * days);
}

// Old tile files move into the store, and the sweep removes files, only after the answers that tell
// of it; both take far less than this here.
constexpr auto SWEEP_WAIT = std::chrono::seconds(10);

// A body that is not JSON, or has no session_id, gives an empty string. Two refused answers
// therefore compare equal, so a comparison of ids proves something only once a status has been
// checked as well.
std::string sid_of(const http::Response& res) {
    return res.json().value_or(Json::object()).value("session_id", "");
}

// Adds what the job tests need beyond the router fixture: a count of stored jobs and a way to put
// money in a wallet. ResultRetentionTest builds on it.
class JobRefTest : public RouterServiceTest {
  protected:
    // The store counts one status at a time, so the four are added up. A refused post must leave
    // the sum as it was, and an expired job still counts because its row stays.
    long long jobs_stored() {
        Database& db = service_->database();
        return db.count_jobs(JobStatus::Processing) + db.count_jobs(JobStatus::Done) +
               db.count_jobs(JobStatus::Failed) + db.count_jobs(JobStatus::Expired);
    }
    // Goes the whole way a user would: a signed checkout, then a payment made with the field
    // derived from the checkout's sid. The assertions leave only this helper, so after a failed
    // top-up the caller runs on and its own money checks fail too.
    void top_up(const Session& s, long long cents) {
        const auto created = signed_call(
            s, "POST", "/checkout", json::canonical(Json{{"user_id", s.user_id}, {"amount_cents", cents}}));
        ASSERT_EQ(created.status, 200) << created.body;
        ASSERT_EQ(pay(pay_field(created.json()->value("sid", ""))).status, 200);
    }
};

TEST_F(JobRefTest, aRefIsChargedOncePerUser) {
    const Session alice = register_and_login("alice");
    const Session bob = register_and_login("bob");
    const Json job = job_for(alice.user_id, {"Charged once."}, "block", 1000); // 50 cents
    const auto first = signed_call(alice, "POST", "/route", json::canonical(job));
    ASSERT_EQ(first.status, 202) << first.body;
    const std::string sid = sid_of(first);
    // The job has to be finished before the cases run: a repeat is then answered with 200 and
    // status "done", where one still being worked on could be answered with 202.
    ASSERT_EQ(wait_result(alice, sid).status, 200);
    ASSERT_EQ(debits_of(alice.user_id), 50);

    Json reordered = Json::object(); // the same record, members in the opposite order and indented
    for (auto it = job.rbegin(); it != job.rend(); ++it)
        reordered[it.key()] = it.value();
    // The ref stays and the text changes. Such a post must be refused with 409, neither answered
    // with the first job's result nor charged as a new job.
    Json other_text = job;
    other_text["selections"][0]["text"] = "Charged once, or so it was hoped.";
    // The body names its user, so bob's copy changes that as well as the signer. The ref is left
    // equal to alice's, to show that refs are kept apart by user.
    Json bobs = job;
    bobs["user_id"] = bob.user_id;
    Json malformed_ref = job;
    malformed_ref["billing"]["ref"] = "job:x";
    Json no_ref = job;
    no_ref["billing"].erase("ref");

    // Which session id the answer must carry: that of the first job, one not seen before, or none
    // because the post is refused.
    enum class Sid { First, New, None };
    struct Case {
        const char* name;
        // A reference, so the sessions must outlive the table of cases.
        const Session& by;
        std::string body;
        long status;
        Sid sid;
        long long charged;
    };
    const std::vector<Case> cases = {
        {"the same bytes again", alice, json::canonical(job), 200, Sid::First, 0},
        {"the same record spelt otherwise", alice, reordered.dump(2), 200, Sid::First, 0},
        {"another body under the same ref", alice, json::canonical(other_text), 409, Sid::None, 0},
        {"the same ref from another user", bob, json::canonical(bobs), 202, Sid::New, 50},
        {"a ref of another form", alice, json::canonical(malformed_ref), 400, Sid::None, 0},
        {"no ref: recognised by nothing", alice, json::canonical(no_ref), 202, Sid::New, 50},
        {"no ref again: another job", alice, json::canonical(no_ref), 202, Sid::New, 50},
    };
    // Starts with the first job's id, so a case that expects a new one also fails if it is handed
    // that one again.
    std::set<std::string> sids{sid};
    for (const Case& c : cases) {
        // The debits are compared before and after each post, so each case is judged by its own
        // charge and not by what earlier cases spent.
        const long long before = debits_of(c.by.user_id);
        const auto res = signed_call(c.by, "POST", "/route", c.body);
        const Json answer = res.json().value_or(Json::object());
        EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
        EXPECT_EQ(debits_of(c.by.user_id) - before, c.charged) << c.name;
        switch (c.sid) {
        case Sid::First:
            EXPECT_EQ(answer.value("session_id", ""), sid) << c.name;
            EXPECT_EQ(answer.value("status", ""), "done") << c.name;
            // The fallback of -1 is no possible cost or balance, so a missing member fails here
            // instead of passing for a figure.
            EXPECT_EQ(answer.value("cost_cents", -1LL), 50) << c.name;
            // Holds only while both repeats come before alice's posts without a ref in the table,
            // since each of those takes another 50 cents.
            EXPECT_EQ(answer.value("balance_cents", -1LL), START_CENTS - 50) << c.name;
            EXPECT_TRUE(answer.value("repeated", false)) << c.name;
            break;
        case Sid::New:
            // insert reports false for an id already in the set, which catches a job handed out
            // twice, even to different users.
            EXPECT_TRUE(sids.insert(answer.value("session_id", "")).second) << c.name;
            EXPECT_FALSE(answer.contains("repeated")) << c.name;
            break;
        case Sid::None:
            EXPECT_FALSE(answer.value("error", "").empty()) << c.name;
            EXPECT_FALSE(answer.contains("session_id")) << c.name;
            break;
        }
    }
    // Four jobs: the first, bob's, and the two without a ref. Three of them are alice's, 3 * 50 =
    // 150 cents, and one is bob's, 50 cents. The repeats, the 409 and the 400 add nothing.
    EXPECT_EQ(jobs_stored(), 4);
    EXPECT_EQ(debits_of(alice.user_id), 150);
    EXPECT_EQ(debits_of(bob.user_id), 50);
    EXPECT_EQ(balance(alice.user_id), START_CENTS - 150);
}

TEST_F(JobRefTest, racingIdenticalPostsMakeOneJobAndOneCharge) {
    const Session s = register_and_login("alice");
    const std::string body =
        json::canonical(job_for(s.user_id, {"Posted eight times at once."}, "block", 1000));
    constexpr int POSTS = 8;
    // Given its full size before the threads start, so each thread writes an element of its own
    // and the vector never moves under them.
    std::vector<http::Response> answers(POSTS);
    // Holds the threads back until the last one has been created. Without it the first post could
    // be over before the others began, and nothing would race.
    std::atomic<bool> go{false};
    std::vector<std::thread> posters;
    for (int i = 0; i < POSTS; ++i)
        posters.emplace_back([&, i] {
            while (!go)
                std::this_thread::yield();
            answers[i] = signed_call(s, "POST", "/route", body);
        });
    go = true;
    for (auto& t : posters)
        t.join();
    std::set<std::string> sids;
    int repeated = 0;
    for (const auto& a : answers) {
        // Which of the two statuses a repeat gets depends on how far the job has come by then: 202
        // while it is being worked on, 200 once it is done.
        EXPECT_TRUE(a.status == 202 || a.status == 200) << a.status << " " << a.body;
        sids.insert(sid_of(a));
        repeated += a.json().value_or(Json::object()).value("repeated", false) ? 1 : 0;
    }
    EXPECT_EQ(sids.size(), 1u);
    // Exactly one answer may lack the repeated mark, that of the post which made the job: 7 of the
    // 8 must carry it.
    EXPECT_EQ(repeated, POSTS - 1);
    EXPECT_EQ(jobs_stored(), 1);
    EXPECT_EQ(debits_of(s.user_id), 50);
    EXPECT_EQ(balance(s.user_id), START_CENTS - 50);
    EXPECT_EQ(wait_result(s, *sids.begin()).status, 200);
}

TEST_F(JobRefTest, aRefRefusedForWantOfFundsGoesThroughAfterATopUp) {
    const Session s = register_and_login("alice");
    // At 1000 for 50 cents, 10001 comes to 500.05 cents and is charged as 501. The test needs
    // START_CENTS to fall short of 501 and to reach it with 300 more, so it must lie between 201
    // and 500.
    const std::string body = json::canonical(job_for(s.user_id, {"x"}, "block", 10001)); // 501 cents
    const auto refused = signed_call(s, "POST", "/route", body);
    ASSERT_EQ(refused.status, 402) << refused.body;
    // The refusal must leave no row behind. If it kept the ref, the same body posted after the
    // top-up would be taken for a repeat instead of being accepted.
    EXPECT_EQ(jobs_stored(), 0);
    EXPECT_EQ(debits_of(s.user_id), 0);

    top_up(s, 300);
    const auto accepted = signed_call(s, "POST", "/route", body);
    ASSERT_EQ(accepted.status, 202) << accepted.body;
    const auto again = signed_call(s, "POST", "/route", body);
    // The worker may or may not have finished by now, so either status will do; the equal session
    // ids below are what show a repeat.
    EXPECT_TRUE(again.status == 202 || again.status == 200) << again.body;
    EXPECT_EQ(sid_of(again), sid_of(accepted));
    EXPECT_EQ(jobs_stored(), 1);
    EXPECT_EQ(debits_of(s.user_id), 501);
    EXPECT_EQ(service_->database().ledger_totals(s.user_id).credits, START_CENTS + 300);
    EXPECT_EQ(balance(s.user_id), START_CENTS + 300 - 501);
}

// The tables as the first router files had them.
constexpr const char* FIRST_SCHEMA = R"SQL(
CREATE TABLE users (user_id TEXT PRIMARY KEY COLLATE NOCASE, pw_algorithm TEXT NOT NULL,
  pw_iterations INTEGER NOT NULL, pw_salt BLOB NOT NULL, pw_hash BLOB NOT NULL, created_at TEXT NOT NULL);
CREATE TABLE wallets (user_id TEXT PRIMARY KEY COLLATE NOCASE REFERENCES users(user_id),
  balance_cents INTEGER NOT NULL CHECK (balance_cents >= 0));
CREATE TABLE ledger (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL, delta_cents INTEGER NOT NULL,
  reason TEXT NOT NULL, ref TEXT NOT NULL, created_at TEXT NOT NULL);
CREATE TABLE jobs (sid TEXT PRIMARY KEY, user_id TEXT NOT NULL, status TEXT NOT NULL, cost_cents INTEGER NOT NULL,
  total_tokens INTEGER NOT NULL, request_json TEXT NOT NULL, result_json TEXT, error TEXT, created_at TEXT NOT NULL,
  finished_at TEXT);
CREATE TABLE checkouts (sid TEXT PRIMARY KEY, user_id TEXT NOT NULL, amount_cents INTEGER NOT NULL,
  ref TEXT NOT NULL, status TEXT NOT NULL, created_at TEXT NOT NULL, paid_at TEXT);
)SQL";

// Builds a database by hand in each earlier shape, opens it with the router, and checks that the
// old login, wallet, result, tile and pending checkout all still work beside a new job.
TEST_F(JobRefTest, filesOfTheEarlierShapesOpenAndKeepWorking) {
    // A real record for PASSWORD, so the login below goes through the router's own password check
    // against the rows written by hand.
    const UserRecord alice = make_user_record("alice", PASSWORD, MIN_PBKDF2_ITERATIONS);
    const std::string old_sid(32, 'c'), checkout_sid(32, 'd');
    // Routers of those days kept each tile as a file beside the database.
    const std::string tile_name = std::string(32, 'e') + ".qnr";
    const fs::path tile_file = fs::path(dir_.path().toStdString()) / TILES_DIR_NAME / tile_name;
    // A stored result names its tile by a path relative to the database's directory. The same text
    // must come back after the tile has moved into the store.
    const Json old_selections = Json::array(
        {Json{{"text", "Kept from before."}, {"qnr_path", std::string(TILES_DIR_NAME) + "/" + tile_name}}});
    const struct {
        const char* name;
        int steps; // of the file's schema
    } shapes[] = {{"before checkout pay tokens", 0}, {"before job refs", 1}, {"before tiles in the file", 2}};
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        // The router must let go of the database before its files are deleted. The -wal and -shm
        // files go too, because a leftover log belongs to the deleted database and not to the one
        // built next.
        service_.reset();
        for (const char* suffix : {"", "-wal", "-shm"})
            fs::remove(db_path() + suffix);
        // The shape's name goes into the bytes, so a tile left over from the round before cannot
        // pass for this one.
        tiles::_write_qnr_container(tile_file.string(), "image bytes of " + std::string(shape.name),
                                    Json{{"session_id", old_sid}, {"shape", shape.name}});
        // Read before the router starts, because the file is gone once its tile has moved into the
        // store.
        const std::string tile_bytes = read_file(tile_file.string());
        {
            // The enclosing braces close this connection before the router opens the same file.
            RawDb old(db_path());
            old.exec(FIRST_SCHEMA);
            // The steps add up: shape 2 has this column as well. Shapes 0 and 1 both leave
            // user_version at SQLite's default of 0, so that number alone does not tell them
            // apart.
            if (shape.steps >= 1)
                old.exec("ALTER TABLE checkouts ADD COLUMN pay_token TEXT");
            const std::string now = days_ago(0);
            old.exec("INSERT INTO users VALUES ('alice', '" + alice.algorithm + "', " +
                     std::to_string(alice.iterations) + ", X'" + to_hex(alice.salt) + "', X'" +
                     to_hex(alice.hash) + "', '" + now + "')");
            // Agrees with the ledger rows below: 500 credited less 100 for the old job leaves 400.
            old.exec("INSERT INTO wallets VALUES ('alice', 400)");
            old.exec("INSERT INTO ledger (user_id, delta_cents, reason, ref, created_at) VALUES "
                     "('alice', 500, 'starting_credit', 'register', '" +
                     now +
                     "'), "
                     "('alice', -100, 'job', '" +
                     old_sid + "', '" + now + "')");
            // Names no columns, so it must run while jobs still has its first ten; after the ALTER
            // statements below SQLite would refuse it for having too few values.
            old.exec("INSERT INTO jobs VALUES ('" + old_sid + "', 'alice', 'done', 100, 2000, '{}', '" +
                     old_selections.dump() + "', NULL, '" + now + "', '" + now + "')");
            // Names its columns because pay_token may already be there. The row leaves it unset,
            // as a checkout made before pay tokens would.
            old.exec("INSERT INTO checkouts (sid, user_id, amount_cents, ref, status, created_at) VALUES ('" +
                     checkout_sid + "', 'alice', 250, 'topup:old', 'pending', '" + now + "')");
            if (shape.steps >= 2)
                old.exec("ALTER TABLE jobs ADD COLUMN job_ref TEXT; ALTER TABLE jobs ADD COLUMN "
                         "request_sha256 TEXT;"
                         "ALTER TABLE jobs ADD COLUMN purged_at TEXT; PRAGMA user_version = 2;");
        }
        start();
        const auto login =
            call("POST", "/auth/login", Json{{"username", "alice"}, {"password", PASSWORD}}.dump());
        ASSERT_EQ(login.status, 200) << login.body;
        const Session s{"alice", login.json()->value("hmac_secret", "")};
        EXPECT_EQ(balance("alice"), 400);
        const auto old_result = wait_result(s, old_sid);
        EXPECT_EQ(old_result.status, 200);
        EXPECT_EQ(old_result.json().value_or(Json::object()).value("selections", Json()), old_selections);
        // The file moves into the store, and the tile is served all along.
        EXPECT_EQ(call("GET", "/qnr/" + tile_name).body, tile_bytes);
        EXPECT_TRUE(eventually([&] { return !fs::exists(tile_file.parent_path()); }, SWEEP_WAIT));
        // Asked again once the directory is gone, so these bytes can come only from the store.
        EXPECT_EQ(call("GET", "/qnr/" + tile_name).body, tile_bytes);

        const std::string body = json::canonical(job_for("alice", {"New on an old file."}, "block", 1000));
        const auto posted = signed_call(s, "POST", "/route", body);
        ASSERT_EQ(posted.status, 202) << posted.body;
        EXPECT_EQ(sid_of(signed_call(s, "POST", "/route", body)), sid_of(posted));
        // 100 for the old job and 50 for the new one; the second post of the same body adds
        // nothing.
        EXPECT_EQ(debits_of("alice"), 150);
        // The checkout made under the old shape can still be paid. It brings the credits to 500 +
        // 250 = 750.
        EXPECT_EQ(pay(pay_field(checkout_sid)).status, 200);
        EXPECT_EQ(service_->database().ledger_totals("alice").credits, 750);
        EXPECT_EQ(RawDb(db_path()).integer("PRAGMA user_version"), 6);

        // Opening the brought-up file again changes nothing.
        restart();
        EXPECT_EQ(wait_result(s, old_sid).status, 200);
        EXPECT_EQ(call("GET", "/qnr/" + tile_name).body, tile_bytes);
        // Counts the rows for the old job, since bringing the tile in a second time would leave
        // two.
        EXPECT_EQ(RawDb(db_path()).integer("SELECT COUNT(*) FROM tiles WHERE sid = '" + old_sid + "'"), 1);
        EXPECT_EQ(balance("alice"), 750 - 150);
    }

    // A file a newer router has written is left alone rather than misread.
    service_.reset();
    // 99 is above the 6 that this router writes. Starting must throw, and the number must still be
    // 99 afterwards.
    RawDb(db_path()).exec("PRAGMA user_version = 99");
    EXPECT_THROW(start(), std::runtime_error);
    EXPECT_EQ(RawDb(db_path()).integer("PRAGMA user_version"), 99);
}

// Runs the router with a retention of seven days and a sweep every 50 ms, so a result whose
// finished_at is moved back disappears while the test waits.
class ResultRetentionTest : public JobRefTest {
  protected:
    void configure(ServiceOptions& o) override {
        // The tests place results on either side of this: eight days old is past it, six is not.
        o.result_retention_days = 7;
        o.retention_sweep_ms = sweep_ms;
    }
    // Read by configure, so a test can change it and have restart() take up the new interval.
    int sweep_ms = 50;

    // The status /qnr answers for each tile of a result.
    std::vector<int> tiles_of(const http::Response& result) {
        std::vector<int> out;
        // An entry's path is the tiles directory, a slash and the tile's name, while /qnr takes
        // the name alone. The ten characters cut off are that prefix, so the number has to change
        // along with the directory's name. A shorter path makes substr throw.
        for (const Json& entry : result.json().value_or(Json::object()).value("selections", Json::array()))
            out.push_back(call("GET", "/qnr/" + entry.value("qnr_path", "").substr(10)).status);
        return out;
    }
    // Polls until the result is gone, as a client that came back late would.
    http::Response wait_expired(const Session& s, const std::string& sid) {
        // Keeps the last answer, which is returned even if the wait runs out, so callers check the
        // status themselves.
        http::Response res;
        eventually(
            [&] {
                res = call("GET", "/result/" + sid, "", {{"X-Qnr-User", s.user_id}});
                return res.status == 404;
            },
            SWEEP_WAIT);
        return res;
    }
};

TEST_F(ResultRetentionTest, finishedResultsWaitTheirRetentionThenOnlyTheirRecordStays) {
    const Session s = register_and_login("alice");
    const std::string old_body = json::canonical(job_for(s.user_id, {"Collected too late."}));
    const std::string old_sid = sid_of(signed_call(s, "POST", "/route", old_body));
    const std::string young_sid = submit(s, job_for(s.user_id, {"Collected in time."}));
    // Both jobs must be finished before their finished_at is changed below, or the worker could
    // still write its own time over it.
    const auto old_result = wait_result(s, old_sid);
    const auto young_result = wait_result(s, young_sid);
    ASSERT_EQ(old_result.status, 200);
    ASSERT_EQ(young_result.status, 200);
    const long long charged = debits_of(s.user_id);
    // Ids for two rows put in by hand, one job that never finishes and one that failed, as no real
    // post gives these states on demand.
    const std::string unfinished(32, 'a'), failed(32, 'b');
    const fs::path failure_note =
        fs::path(dir_.path().toStdString()) / LOGS_DIR_NAME / (failed + "_failed.json");
    {
        RawDb db(db_path());
        db.exec("UPDATE jobs SET finished_at = '" + days_ago(8) + "' WHERE sid = '" + old_sid + "'");
        db.exec("UPDATE jobs SET finished_at = '" + days_ago(6) + "' WHERE sid = '" + young_sid + "'");
        // However old, a job still being worked on is not finished, so not past any retention.
        db.exec("INSERT INTO jobs (sid, user_id, status, cost_cents, total_tokens, request_json, created_at) "
                "VALUES ('" +
                unfinished + "', 'alice', 'processing', 0, 0, '{}', '" + days_ago(30) + "')");
        // Failed jobs age by finished_at as well. At eight days this one is due, and its note in
        // the logs directory must go with it.
        db.exec("INSERT INTO jobs (sid, user_id, status, cost_cents, total_tokens, request_json, created_at, "
                "finished_at) VALUES ('" +
                failed + "', 'alice', 'failed', 0, 0, '{}', '" + days_ago(9) + "', '" + days_ago(8) + "')");
        std::ofstream(failure_note) << "{}";
    }

    const auto expired = wait_expired(s, old_sid);
    EXPECT_EQ(expired.status, 404);
    EXPECT_EQ(expired.json().value_or(Json::object()).value("status", ""), "expired");
    EXPECT_FALSE(expired.json().value_or(Json::object()).value("error", "").empty());
    // The job had one text, so its result has one tile, and that tile must no longer be served.
    EXPECT_EQ(tiles_of(old_result), std::vector<int>{404});
    // The blob went with the last row that named it.
    EXPECT_EQ(RawDb(db_path()).integer("SELECT COUNT(*) FROM tile_blobs"), 1);
    // No blob may be left without a tile row that names it; the one still counted above belongs to
    // the young result.
    EXPECT_EQ(RawDb(db_path()).integer(
                  "SELECT COUNT(*) FROM tile_blobs WHERE id NOT IN (SELECT blob_id FROM tiles)"),
              0);
    EXPECT_EQ(wait_expired(s, failed).status, 404);
    EXPECT_TRUE(eventually([&] { return !fs::exists(failure_note); }, SWEEP_WAIT));
    // The old job and the failed one. Their rows stay, so all four are still stored: these two,
    // the young one and the unfinished one.
    EXPECT_EQ(service_->database().count_jobs(JobStatus::Expired), 2);
    EXPECT_EQ(jobs_stored(), 4);

    // Compared as whole bodies, to show that the sweep left the young result exactly as it was
    // first served.
    EXPECT_EQ(wait_result(s, young_sid).body, young_result.body);
    EXPECT_EQ(tiles_of(young_result), std::vector<int>{200});
    EXPECT_EQ(call("GET", "/result/" + unfinished, "", {{"X-Qnr-User", s.user_id}}).status, 202);

    // The ref outlives the payload: a very late retry is told where the job went, not charged again.
    const auto retry = signed_call(s, "POST", "/route", old_body);
    EXPECT_EQ(retry.status, 200) << retry.body;
    EXPECT_EQ(sid_of(retry), old_sid);
    EXPECT_EQ(retry.json().value_or(Json::object()).value("status", ""), "expired");
    EXPECT_EQ(debits_of(s.user_id), charged);

    // A router that was not running when a result came of age removes it as it starts.
    {
        RawDb db(db_path());
        db.exec("UPDATE jobs SET finished_at = '" + days_ago(8) + "' WHERE sid = '" + young_sid + "'");
    }
    // The checks after the restart do not poll, so the result has to be gone by the time restart()
    // returns.
    sweep_ms = DEFAULT_RETENTION_SWEEP_MS;
    restart();
    EXPECT_EQ(call("GET", "/result/" + young_sid, "", {{"X-Qnr-User", s.user_id}}).status, 404);
    EXPECT_EQ(tiles_of(young_result), std::vector<int>{404});
    // The young result's blob was the last one, so the table must now be empty. Expiry gives no
    // money back and takes none, hence the unchanged debits below.
    EXPECT_EQ(RawDb(db_path()).integer("SELECT COUNT(*) FROM tile_blobs"), 0);
    EXPECT_EQ(debits_of(s.user_id), charged);
}

} // namespace
