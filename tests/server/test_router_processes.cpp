// Router processes (the real quenor-router program) sharing nothing but one PostgreSQL database: a
// sign-in on one serves the others, a tile drawn by one is served by the others, a nonce is spent for
// all of them, money stays exact under concurrent jobs, and a process killed mid-job leaves the job to
// another, charged once; routers killed inside retention or the import of old tile files lose nothing;
// and the example HAProxy set-up carries the application's flow through a router killed in the middle.
#include "core/atomic_file.h"
#include "server/database.h"
#include "server/postgres_storage.h"
#include "server/token_verifier.h"
#include "sync/history_change.h"
#include "tests/server/raw_db.h"
#include "tests/server/router_process.h"
#include "tests/server/router_test_support.h"
#include "tests/support/pg_test_server.h"
#include "tiles/qnr_container.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

using namespace quenor;
using namespace quenor::server;
using namespace quenor::server::test;
namespace fs = std::filesystem;

namespace {

// Short, so that a killed router's job is soon free for another. One second would be refused by
// parse_options, as the options test below checks.
constexpr int LEASE_SECONDS = 2;

// Gives each test a folder and helpers to start routers on one database and call them by base
// address. All routers of a test get the same root_, but each has its own name.
class RouterProcessesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        root_ = dir_.path().toStdString();
        // Written before any router starts. Routers must share the key, since secrets derived
        // under one key do not verify under another.
        write_file_atomic((root_ / "signing.key").string(), std::string(TEST_SIGNING_KEY) + "\n");
        // Replacing the mode drops whatever group and other rights the umask left on the key file.
        fs::permissions(root_ / "signing.key", fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
    }

    // Starts count routers at once on a fresh database (their schema steps race each other).
    std::vector<std::unique_ptr<RouterProcess>> start_routers(int count, std::string& database,
                                                              const std::vector<std::string>& extra = {}) {
        // Returns an empty vector after any failure, which is already recorded, so callers must
        // check the size before they index. The URL goes out through database for direct queries.
        std::vector<std::unique_ptr<RouterProcess>> out;
        try {
            database = PgTestServer::shared().create_database();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            return out;
        }
        // All are launched before the first is waited for; waiting inside this loop would remove
        // the race. started_ keeps counting through the test, so a second call gets new names:
        // router1, then router2 and router3.
        for (int i = 0; i < count; ++i)
            out.push_back(join(database, "router" + std::to_string(++started_), extra));
        for (auto& r : out) {
            std::string why;
            if (!r->ready(why)) {
                ADD_FAILURE() << why;
                // One router that does not come up ends the others too, so no test runs on part of
                // a group.
                out.clear();
                return out;
            }
        }
        return out;
    }

    static http::Response call(const std::string& base, const std::string& method, const std::string& path,
                               const std::string& body = "",
                               std::map<std::string, std::string> headers = {}) {
        return call_router(base, method, path, body, std::move(headers));
    }
    static http::Response signed_call(const std::string& base, const Session& s, const std::string& method,
                                      const std::string& path, const std::string& body = "") {
        // Signs afresh on each call. A test that wants to replay a token must keep the headers and
        // use call instead.
        return call(base, method, path, body, signed_headers(s, method, path, body));
    }
    // The bytes base serves for each tile a finished payload names ("" for a tile it does not serve).
    static std::vector<std::string> tiles_from(const std::string& base, const http::Response& result) {
        std::vector<std::string> out;
        for (const Json& entry : result.json().value_or(Json::object()).value("selections", Json::array())) {
            // Cuts the first ten characters of qnr_path and asks for the file name that remains. A
            // shorter path makes substr throw.
            const auto tile = call(base, "GET", "/qnr/" + entry.value("qnr_path", "").substr(10));
            out.push_back(tile.status == 200 ? tile.body : "");
        }
        return out;
    }
    // Every tile a finished payload names is served by base as a container.
    static bool tiles_present(const std::string& base, const http::Response& result) {
        const auto tiles = tiles_from(base, result);
        // The check for empty is needed because all_of holds for an empty list, so a payload
        // without tiles would pass. rfind from position 0 looks at the start only.
        return !tiles.empty() && std::all_of(tiles.begin(), tiles.end(),
                                             [](const std::string& t) { return t.rfind("QNR\x01", 0) == 0; });
    }
    // One more router on database, as the fixture starts them.
    std::unique_ptr<RouterProcess> join(const std::string& database, const std::string& name,
                                        const std::vector<std::string>& extra = {}) {
        // Launches but does not wait: the caller goes on with ready, or with wait_exit where the
        // router is meant to die. One worker means one job at a time per router, and the minimum
        // of iterations keeps sign-ups quick. The extra arguments come after these.
        std::vector<std::string> args{"--job-lease-seconds", std::to_string(LEASE_SECONDS),
                                      "--workers",           "1",
                                      "--pbkdf2-iterations", std::to_string(MIN_PBKDF2_ITERATIONS)};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<RouterProcess>(QUENOR_ROUTER_EXE, database, root_, name, args);
    }

    QTemporaryDir dir_;
    fs::path root_;
    int started_ = 0;
};

TEST_F(RouterProcessesTest, aSignInOnOneRouterServesTheOthersAndANonceIsSpentForAll) {
    std::string database;
    const auto routers = start_routers(2, database);
    ASSERT_EQ(routers.size(), 2u);
    const RouterProcess& a = *routers[0];
    const RouterProcess& b = *routers[1];
    // Both routers ran the schema steps at the same time; a row count equal to the version shows
    // that each step was recorded once.
    EXPECT_EQ(PgTestServer::query(database, "SELECT COUNT(*) FROM quenor_schema_steps"),
              std::to_string(PostgresStorage::schema_version()));

    const Session s = sign_up(a.base, "alice");
    const auto posted = signed_call(b.base, s, "POST", "/route",
                                    json::canonical(job_for(s.user_id, {"Signed in on A. Posted on B."})));
    ASSERT_EQ(posted.status, 202) << posted.body;
    const std::string sid = posted.json()->value("session_id", "");
    const auto result = wait_result(a.base, s, sid);
    ASSERT_EQ(result.status, 200) << result.body;
    EXPECT_TRUE(tiles_present(a.base, result));
    // Compares bytes in payload order, so a tile that B lacks shows up as an empty string against
    // A's bytes.
    EXPECT_EQ(tiles_from(b.base, result), tiles_from(a.base, result));

    // One token, sent to A and then to B: the second router to see it refuses it.
    const auto headers = signed_headers(s, "GET", "/result/" + sid, "");
    // This first use spends the nonce. The same headers would be refused on A as well, so the
    // order of the two calls decides who answers 200.
    EXPECT_EQ(call(a.base, "GET", "/result/" + sid, "", headers).status, 200);
    const auto replay = call(b.base, "GET", "/result/" + sid, "", headers);
    EXPECT_EQ(replay.status, 401);
    EXPECT_NE(replay.json().value_or(Json::object()).value("error", "").find("replay"), std::string::npos);

    // A second sign-in on B leaves the first valid on A (several sign-ins per user stay side by side).
    const auto again =
        call(b.base, "POST", "/auth/login", Json{{"username", "alice"}, {"password", PASSWORD}}.dump());
    ASSERT_EQ(again.status, 200);
    // Signed with the first secret, after the second sign-in was made on the other router.
    EXPECT_EQ(signed_call(a.base, s, "GET", "/result/" + sid).status, 200);
    EXPECT_EQ(
        signed_call(a.base, {s.user_id, again.json()->value("hmac_secret", "")}, "GET", "/result/" + sid)
            .status,
        200);
    // A secret never reaches the database: only the ids the secrets are derived from.
    EXPECT_EQ(
        PgTestServer::query(database, "SELECT COUNT(*) FROM logins WHERE login_id = '" + s.secret + "'"),
        "0");
}

// The balance starts at -1, which no expected outcome has, so a run that gives up early cannot be
// taken for a good one.
struct LedgerOutcome {
    int accepted = 0;
    int refused = 0;
    long long debits = 0;
    long long balance = -1;
};

TEST_F(RouterProcessesTest, concurrentJobsAcrossRoutersLeaveTheLedgerOfOneRouter) {
    // Twelve jobs of 50 cents against the 500-cent starting credit, posted at once.
    constexpr int JOBS = 12;
    // Each run has its own database and user, so the one-router outcome is a fair measure for the
    // two-router one.
    const auto run = [&](int router_count) {
        LedgerOutcome out;
        std::string database;
        const auto routers = start_routers(router_count, database);
        if (routers.empty())
            return out;
        const Session s = sign_up(routers[0]->base, "alice");
        // Sized before the threads start: each poster writes only its own element, so no lock is
        // needed and nothing moves.
        std::vector<http::Response> answers(JOBS);
        std::atomic<bool> go{false};
        std::vector<std::thread> posters;
        for (int i = 0; i < JOBS; ++i)
            posters.emplace_back([&, i] {
                const std::string body = json::canonical(
                    job_for(s.user_id, {"Job " + std::to_string(i) + " of twelve."}, "block", 1000));
                // Holds the posters until all threads exist, so that the debits really compete for
                // the same balance.
                while (!go)
                    std::this_thread::yield();
                // With two routers the even jobs go to the first and the odd ones to the second.
                answers[i] = signed_call(routers[i % routers.size()]->base, s, "POST", "/route", body);
            });
        go = true;
        for (auto& t : posters)
            t.join();
        for (int i = 0; i < JOBS; ++i) {
            const auto& a = answers[i];
            if (a.status == 202) {
                ++out.accepted;
                // Asks the next router for the result and the posting router for the tiles, so
                // with two routers each job is read from both. Waiting here also lets every
                // accepted job finish before the ledger is summed.
                const auto result = wait_result(routers[(i + 1) % routers.size()]->base, s,
                                                a.json()->value("session_id", ""));
                EXPECT_EQ(result.status, 200) << result.body;
                EXPECT_TRUE(tiles_present(routers[i % routers.size()]->base, result));
            } else {
                // 402 is the only refusal allowed. Any other status would mean the race broke
                // something besides the credit.
                EXPECT_EQ(a.status, 402) << a.body;
                ++out.refused;
            }
        }
        // Debits are stored as negative amounts, so the sum is negated: ten rows of -50 give 500.
        // A refund would lower the figure. COALESCE covers a ledger without such rows, where SUM
        // is NULL.
        out.debits = std::stoll(PgTestServer::query(
            database,
            "SELECT COALESCE(-SUM(delta_cents), 0) FROM ledger WHERE reason IN ('job', 'job_refund')"));
        out.balance = call(routers[0]->base, "GET", "/wallet/alice")
                          .json()
                          .value_or(Json::object())
                          .value("balance_cents", -1LL);
        return out;
    };
    const LedgerOutcome one = run(1);
    const LedgerOutcome two = run(2);
    // Compared as text so that a mismatch prints all four figures together.
    const auto text = [](const LedgerOutcome& o) {
        return std::to_string(o.accepted) + " accepted, " + std::to_string(o.refused) + " refused, " +
               std::to_string(o.debits) + " debited, balance " + std::to_string(o.balance);
    };
    // Twelve jobs would cost 600 cents. The credit of 500 pays for ten, leaves nothing and refuses
    // two.
    EXPECT_EQ(text(one), text(LedgerOutcome{10, 2, 500, 0}));
    EXPECT_EQ(text(two), text(one));
}

TEST_F(RouterProcessesTest, aRouterKilledMidJobLeavesTheJobToAnotherChargedOnce) {
    std::string database;
    auto routers = start_routers(2, database);
    ASSERT_EQ(routers.size(), 2u);
    const Session s = sign_up(routers[0]->base, "alice");
    // 160 tiles: long enough to be caught between the first tiles stored and the last.
    std::vector<std::string> texts;
    // Each text has seven short sentences and a "Part" sentence, eight tiles; twenty texts make
    // 160.
    for (int i = 0; i < 20; ++i)
        texts.push_back("One. Two. Three. Four. Five. Six. Seven. Part " + std::to_string(i) + ".");
    const auto posted =
        signed_call(routers[0]->base, s, "POST", "/route", json::canonical(job_for(s.user_id, texts)));
    ASSERT_EQ(posted.status, 202) << posted.body;
    const std::string sid = posted.json()->value("session_id", "");
    const long long cost = posted.json()->value("cost_cents", -1LL);

    std::string holder;
    // Both conditions must hold: a router has claimed the job, and at least one tile row is
    // stored. Killing earlier would leave no half-drawn work to clear up.
    ASSERT_TRUE(eventually([&] {
        holder = PgTestServer::query(database,
                                     "SELECT COALESCE(claimed_by, '') FROM jobs WHERE sid = '" + sid + "'");
        return !holder.empty() &&
               PgTestServer::query(database, "SELECT COUNT(*) FROM tiles WHERE sid = '" + sid + "'") != "0";
    }));
    const std::size_t victim = routers[0]->instance == holder ? 0 : 1;
    // The line above takes the second router for any name that is not the first's; this confirms
    // it before something is killed.
    ASSERT_EQ(routers[victim]->instance, holder);
    routers[victim]->kill_hard();
    // Shows that the kill came in time. Had the job finished first, the rest would pass without
    // any handover.
    ASSERT_EQ(PgTestServer::query(database, "SELECT status FROM jobs WHERE sid = '" + sid + "'"),
              "processing");

    const RouterProcess& survivor = *routers[1 - victim];
    // The survivor can take the job only when the dead router's lease has run out, so this wait
    // includes the lease.
    const auto result = wait_result(survivor.base, s, sid);
    ASSERT_EQ(result.status, 200) << result.body;
    EXPECT_EQ(result.json()->value("status", ""), "done");
    EXPECT_EQ(result.json()->at("selections").size(), 160u);
    EXPECT_TRUE(tiles_present(survivor.base, result));
    // The rows of the killed router's half-drawn attempt went when the result was recorded.
    EXPECT_EQ(PgTestServer::query(database, "SELECT COUNT(*) FROM tiles WHERE sid = '" + sid + "'"), "160");
    // Blobs are counted apart from rows: leftovers of the first attempt would push this above 160
    // even with the rows right.
    EXPECT_EQ(PgTestServer::query(database, "SELECT COUNT(*) FROM tile_blobs"), "160");
    // PostgreSQL gives a true boolean as "t". A finished job must not stay claimed.
    EXPECT_EQ(PgTestServer::query(database, "SELECT claimed_by IS NULL FROM jobs WHERE sid = '" + sid + "'"),
              "t");
    // A second debit for the repeated attempt, or a refund, would each add a row under this
    // session id.
    EXPECT_EQ(PgTestServer::query(database, "SELECT COUNT(*) FROM ledger WHERE ref = '" + sid + "'"), "1");
    EXPECT_EQ(call(survivor.base, "GET", "/wallet/alice").json()->value("balance_cents", -1LL),
              START_CENTS - cost);
}

TEST_F(RouterProcessesTest, aTileDrawnByOneRouterIsServedByAnotherWithItsOwnFolderAfterTheFirstIsKilled) {
    std::string database;
    auto routers = start_routers(1, database);
    ASSERT_EQ(routers.size(), 1u);
    RouterProcess& drawer = *routers[0];
    const Session s = sign_up(drawer.base, "alice");
    const auto posted = signed_call(drawer.base, s, "POST", "/route",
                                    json::canonical(job_for(s.user_id, {"Drawn here. Served there."})));
    ASSERT_EQ(posted.status, 202) << posted.body;
    const auto result = wait_result(drawer.base, s, posted.json()->value("session_id", ""));
    ASSERT_EQ(result.status, 200) << result.body;
    // The reference for both comparisons below. The check after it matters: two lists of unserved
    // tiles would also compare equal.
    const auto drawn = tiles_from(drawer.base, result);
    ASSERT_TRUE(tiles_present(drawer.base, result));

    const auto other = join(database, "other");
    std::string why;
    ASSERT_TRUE(other->ready(why)) << why;
    // Checked once while the first router still runs, so a failure after the kill points at the
    // kill and not at sharing.
    EXPECT_EQ(tiles_from(other->base, result), drawn);
    drawer.kill_hard();
    // With the process and its folder gone, the bytes can come only from the database.
    fs::remove_all(drawer.data_dir);
    EXPECT_EQ(tiles_from(other->base, result), drawn);
    // The second router served the tiles without setting up a tile folder of its own.
    EXPECT_FALSE(fs::exists(other->data_dir / TILES_DIR_NAME));
}

// Both stores: "" for the SQLite file in the router's folder, else a fresh PostgreSQL database.
struct StoreCase {
    const char* name;
    bool postgres;
};
constexpr StoreCase STORES[] = {{"SQLite", false}, {"PostgreSQL", true}};

// Restarts a router under the fixed name "r", so its folder, and with it the SQLite file, carries
// over from the crashed process to the next. Tests clear that folder before each store's turn.
class CrashTest : public RouterProcessesTest {
  protected:
    // A count from the router's store.
    long long count(const std::string& database, const std::string& sql) {
        // PostgreSQL is asked through its server. The SQLite file is opened for this one query and
        // closed again.
        if (!database.empty())
            return std::stoll(PgTestServer::query(database, sql));
        return RawDb(sqlite_file()).integer(sql);
    }
    std::string sqlite_file() const { return (root_ / "r" / DB_FILE_NAME).string(); }
    // Runs the router "r" with QNR_CRASH_AT=point until it dies there.
    void crash_at(const std::string& database, const char* point, const std::vector<std::string>& extra) {
        ::setenv("QNR_CRASH_AT", point, 1);
        // The child takes its environment when it is launched, so the variable is set just before
        // and removed right after. Left in place, it would also kill the router that is meant to
        // recover.
        auto r = join(database, "r", extra);
        ::unsetenv("QNR_CRASH_AT");
        const int status = r->wait_exit();
        // Only death by SIGKILL counts. A normal exit or another signal means the router never
        // reached the named point.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << point << ": status " << status;
    }
};

TEST_F(CrashTest, retentionKilledBetweenItsStepsLeavesNoOrphanBlobAndNoJobWithoutItsTiles) {
    for (const StoreCase& store : STORES) {
        SCOPED_TRACE(store.name);
        fs::remove_all(root_ / "r");
        const std::string database = store.postgres ? PgTestServer::shared().create_database() : "";
        const std::vector<std::string> keep_a_week{"--result-retention-days", "7"};
        std::string sid;
        std::vector<std::string> tiles;
        http::Response result;
        {
            // The inner block ends this router before the rows are edited and before another one
            // starts on the same folder.
            auto r = join(database, "r", keep_a_week);
            std::string why;
            ASSERT_TRUE(r->ready(why)) << why;
            const Session s = sign_up(r->base, "alice");
            const auto posted = signed_call(r->base, s, "POST", "/route",
                                            json::canonical(job_for(s.user_id, {"One. Two. Three."})));
            ASSERT_EQ(posted.status, 202) << posted.body;
            sid = posted.json()->value("session_id", "");
            result = wait_result(r->base, s, sid);
            ASSERT_EQ(result.status, 200) << result.body;
            // Payload and tiles are kept in the test, because afterwards the store no longer has
            // them to compare with.
            tiles = tiles_from(r->base, result);
        }
        // Eight days is past the week the routers keep results. SQLite gets its time as UTC text,
        // PostgreSQL as a timestamp.
        const std::string aged =
            "UPDATE jobs SET finished_at = " +
            std::string(store.postgres ? "now() - interval '8 days'"
                                       : "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-8 days')") +
            " WHERE sid = '" + sid + "'";
        if (store.postgres)
            PgTestServer::query(database, aged);
        else
            RawDb(sqlite_file()).exec(aged);

        // The sweep at start dies after emptying the payload, before the tiles: nothing of it stays.
        crash_at(database, "purge-tiles", keep_a_week);
        // The payload is whole again and the job unmarked, so the next sweep finds it as if none
        // had run.
        EXPECT_EQ(
            count(database, "SELECT COUNT(*) FROM jobs WHERE purged_at IS NULL AND result_json IS NOT NULL"),
            1);
        EXPECT_EQ(count(database, "SELECT COUNT(*) FROM tiles"), static_cast<long long>(tiles.size()));

        // The same options without the crash point. The counts are read straight after ready, with
        // no polling, so the sweep at start must be over by then.
        auto r = join(database, "r", keep_a_week);
        std::string why;
        ASSERT_TRUE(r->ready(why)) << why;
        EXPECT_EQ(count(database, "SELECT COUNT(*) FROM jobs WHERE purged_at IS NOT NULL"), 1);
        EXPECT_EQ(count(database, "SELECT COUNT(*) FROM tiles"), 0);
        // Tile rows and blobs are removed separately; a blob left here would have no row pointing
        // to it.
        EXPECT_EQ(count(database, "SELECT COUNT(*) FROM tile_blobs"), 0);
        // One empty string per tile: each path from the old payload must now be refused.
        EXPECT_EQ(tiles_from(r->base, result), std::vector<std::string>(tiles.size(), ""));
    }
}

TEST_F(CrashTest, anImportKilledAfterStoringATileLosesNoFileAndStoresNoTileTwice) {
    for (const StoreCase& store : STORES) {
        SCOPED_TRACE(store.name);
        fs::remove_all(root_ / "r");
        const std::string database = store.postgres ? PgTestServer::shared().create_database() : "";
        // The folder a router of the previous version left.
        const fs::path old = store.postgres ? root_ / "old_tiles" : root_ / "r" / TILES_DIR_NAME;
        fs::remove_all(old);
        std::map<std::string, std::string> files;
        for (char c : std::string("abc")) {
            const std::string name = std::string(32, c) + ".qnr";
            tiles::_write_qnr_container((old / name).string(), std::string("image ") + c,
                                        Json{{"session_id", std::string(32, c)}});
            // Read back from disk, since the container's bytes are more than the image text passed
            // in. These are what every later answer must equal.
            files[name] = read_file((old / name).string());
        }
        const std::vector<std::string> from_old = store.postgres
                                                      ? std::vector<std::string>{"--tiles-dir", old.string()}
                                                      : std::vector<std::string>{};

        crash_at(database, "tile-import-before-remove", from_old);
        // The router died after storing one tile and before removing its file, so that tile is now
        // in both places.
        EXPECT_EQ(count(database, "SELECT COUNT(*) FROM tiles"), 1);
        // No file may be missing or changed, the one already stored included.
        for (const auto& [name, bytes] : files)
            EXPECT_EQ(read_file((old / name).string()), bytes) << name;

        auto r = join(database, "r", from_old);
        std::string why;
        ASSERT_TRUE(r->ready(why)) << why;
        // The import may still be running here, so a tile can come from its file or from the
        // store. The bytes must be the same either way.
        for (const auto& [name, bytes] : files)
            EXPECT_EQ(call(r->base, "GET", "/qnr/" + name).body, bytes) << name;
        // Three and not four: the tile stored before the crash is recognised and not added again.
        ASSERT_TRUE(eventually([&] { return count(database, "SELECT COUNT(*) FROM tiles") == 3; }));
        // A file goes only after its tile is stored, so the full count can be reached a moment
        // before the last file disappears.
        EXPECT_TRUE(eventually([&] {
            return std::none_of(files.begin(), files.end(),
                                [&](const auto& f) { return fs::exists(old / f.first); });
        }));
        EXPECT_EQ(count(database, "SELECT COUNT(*) FROM tile_blobs"), 3);
        // The same requests again, now that the files are gone and only the store can answer.
        for (const auto& [name, bytes] : files)
            EXPECT_EQ(call(r->base, "GET", "/qnr/" + name).body, bytes) << name;
    }
}

// A fresh database of the throw-away server for each test; fails (never skips) when none starts.
class SharedStore : public ::testing::Test {
  protected:
    void SetUp() override {
        try {
            url_ = PgTestServer::shared().create_database();
        } catch (const std::exception& e) {
            // A fatal failure in SetUp keeps the test body from running, so no test sees an empty
            // url_.
            FAIL() << e.what();
        }
    }
    std::string url_;
};

TEST_F(SharedStore, keepsTheNewestSignInsAndSpendsEachNonceOnceUntilItExpires) {
    Database db(url_);
    // Two verifiers with the same storage and key stand in for two routers; what one knows of the
    // other's sign-ins comes through the database.
    TokenVerifier first_router(db.storage(), TEST_SIGNING_KEY);
    TokenVerifier second_router(db.storage(), TEST_SIGNING_KEY);
    std::vector<std::string> secrets;
    // The loop runs one past the limit, nine times, so that exactly one secret has to go. Even
    // turns issue on the second router, odd turns on the first.
    for (std::size_t i = 0; i <= MAX_SECRETS_PER_USER; ++i)
        secrets.push_back((i % 2 ? first_router : second_router).issue_secret("alice"));
    // verify returns an error or nothing, hence the negation.
    const auto verifies = [&](TokenVerifier& v, const std::string& secret) {
        return !v.verify({"alice", auth_token("GET", "/x", "", secret), "GET", "/x", ""}, now_unix())
                    .has_value();
    };
    EXPECT_FALSE(verifies(first_router, secrets.front())) << "the oldest of nine sign-ins is forgotten";
    // The routers are swapped against the issuing loop: secret 1 came from the first and is
    // checked on the second.
    for (std::size_t i = 1; i < secrets.size(); ++i)
        EXPECT_TRUE(verifies(i % 2 ? second_router : first_router, secrets[i])) << i;
    // A router given another key derives other secrets: none of these verify there.
    TokenVerifier other_key(db.storage(), std::string(TEST_SIGNING_KEY) + "x");
    EXPECT_FALSE(verifies(other_key, secrets.back()));
    EXPECT_THROW(TokenVerifier(db.storage(), "short"), std::runtime_error);

    Storage& store = db.storage();
    const long long now = now_unix();
    // The arguments are the nonce, its expiry and the present time. Spent until now + 60, it is
    // refused at now + 30 and free again at now + 61.
    EXPECT_TRUE(store.spend_nonce("alice:n1", now + 60, now));
    EXPECT_FALSE(store.spend_nonce("alice:n1", now + 60, now + 30));
    EXPECT_TRUE(store.spend_nonce("alice:n1", now + 200, now + 61)) << "spendable again once expired";
    // The user's name is part of the nonce, so one user's choice cannot block another's.
    EXPECT_TRUE(store.spend_nonce("bob:n1", now + 60, now));

    // A database a newer router has brought further is refused, not misread, and left as it is.
    PgTestServer::query(url_, "INSERT INTO quenor_schema_steps (version) VALUES (99)");
    // The braces matter: Database(url_) as a statement would declare a variable named url_ and
    // open nothing.
    EXPECT_THROW(Database{url_}, std::runtime_error);
    // The refused start must neither remove the unknown step nor add steps of its own.
    EXPECT_EQ(PgTestServer::query(url_, "SELECT MAX(version) FROM quenor_schema_steps"), "99");
}

// One user's history through the store's own calls: a retried change is logged once, an add under a
// key holding other content moves on by a microsecond, a push over the quota leaves no trace, and the
// pages come in seq and key order.
TEST_F(SharedStore, logsAHistoryPushOnceAndAPushOverTheQuotaNotAtAll) {
    Database db(url_);
    Storage& store = db.storage();
    const auto id = [](char digit) { return std::string(32, digit); };
    const auto record = [](const std::string& text) { return Json{{"selections", Json::array({text})}}; };
    const auto add = [&](char digit, const std::string& key, const std::string& text) {
        sync::Change c;
        c.id = id(digit);
        c.key = key;
        c.record = record(text);
        return c;
    };
    // 1 MiB, far above these short records, so the quota plays no part until a push passes 0.
    constexpr long long QUOTA = 1 << 20;
    const std::string noon = "2026-03-14 19:15:02.123456";
    const std::string after_noon = "2026-03-14 19:15:02.123457";
    const std::string morning = "2026-03-14 09:00:00.000000";

    // A change and what the store must answer to it. The pushes run in order, and each relies on
    // the ones before.
    struct Push {
        sync::Change change;
        long long seq;
        std::string key;
        bool repeated;
    };
    const std::vector<Push> pushes{
        {add('a', noon, "one"), 1, noon, false},
        {add('b', noon, "two"), 2, after_noon, false},
        // A retry answers as first logged, with the key the add moved to.
        {add('b', noon, "two"), 2, after_noon, true},
        {add('c', morning, "three"), 3, morning, false},
    };
    for (const Push& p : pushes) {
        const HistoryPushResult r = store.push_history("alice", {p.change}, QUOTA);
        // Asserted, because the checks below read the first element.
        ASSERT_FALSE(r.quota_full);
        ASSERT_EQ(r.changes.size(), 1u);
        EXPECT_EQ(r.changes[0].seq, p.seq) << p.change.id;
        EXPECT_EQ(r.changes[0].key, p.key) << p.change.id;
        EXPECT_EQ(r.changes[0].repeated, p.repeated) << p.change.id;
        // A retry reports the number it got the first time, 2, as nothing new was logged.
        EXPECT_EQ(r.last_seq, p.seq);
    }

    // Deletions are always taken, but not when the add beside them is over the quota: the whole push
    // is refused, so the deletion is new when it comes alone.
    sync::Change deletion;
    deletion.id = id('d');
    deletion.kind = sync::ChangeKind::Delete;
    deletion.key = noon;
    deletion.sample = 0;
    // A quota of 0 leaves no room for any add.
    const HistoryPushResult full = store.push_history("alice", {deletion, add('e', "x", "four")}, 0);
    EXPECT_TRUE(full.quota_full);
    EXPECT_TRUE(full.changes.empty());
    // Nothing follows number 3, so neither half of the refused push was logged.
    EXPECT_EQ(store.pull_history("alice", 3, 10).changes.size(), 0u);
    const HistoryPushResult alone = store.push_history("alice", {deletion}, 0);
    ASSERT_EQ(alone.changes.size(), 1u);
    // The next number is 4: the refused push used none up.
    EXPECT_EQ(alone.changes[0].seq, 4);
    EXPECT_FALSE(alone.changes[0].repeated);

    // The page holds changes as JSON text. One that cannot be read gives an empty id, which fails
    // the comparison.
    const auto ids_of = [](const HistoryPage& page) {
        std::vector<std::string> out;
        for (const std::string& text : page.changes)
            out.push_back(sync::change_from_json(Json::parse(text)).value_or(sync::Change{}).id);
        return out;
    };
    // Asks for at most three changes after number 0. last_seq is 4, the newest in the log,
    // although the page ends at 3; a caller must not use it as the place to go on from while more
    // is set.
    const HistoryPage first = store.pull_history("alice", 0, 3);
    EXPECT_EQ(ids_of(first), (std::vector<std::string>{id('a'), id('b'), id('c')}));
    EXPECT_TRUE(first.more);
    EXPECT_EQ(first.last_seq, 4);
    // Goes on after 3, the last number on the first page, which is not returned again.
    const HistoryPage rest = store.pull_history("alice", 3, 3);
    EXPECT_EQ(ids_of(rest), std::vector<std::string>{id('d')});
    EXPECT_FALSE(rest.more);
    // A user without history gets 0, not an error.
    EXPECT_EQ(store.pull_history("bob", 0, 3).last_seq, 0);

    // Records come in key order, not in the order pushed: morning was logged third but comes
    // first.
    const RecordPage records = store.history_records("alice", "", 2);
    ASSERT_EQ(records.records.size(), 2u);
    EXPECT_EQ(records.records[0].first, morning);
    EXPECT_EQ(records.records[1].first, noon);
    // Deleting a sample keeps the record and notes the deletion beside it, under the sample's
    // number 0 with the id of the change.
    EXPECT_EQ(Json::parse(records.records[1].second),
              (Json{{"record", record("one")}, {"deleted", {{"0", Json::array({id('d')})}}}}));
    EXPECT_TRUE(records.more);
    EXPECT_EQ(records.last_seq, 4);
    // The key given is left out of the page, so passing the last key seen repeats nothing.
    const RecordPage last = store.history_records("alice", noon, 2);
    ASSERT_EQ(last.records.size(), 1u);
    EXPECT_EQ(last.records[0].first, after_noon);
    EXPECT_EQ(Json::parse(last.records[0].second)["record"], record("two"));
    EXPECT_FALSE(last.more);
    // Keys page in byte order whatever the database's own locale.
    EXPECT_EQ(PgTestServer::query(url_,
                                  "SELECT collation_name FROM information_schema.columns "
                                  "WHERE table_name = 'history_records' AND column_name = 'record_key'"),
              "C");
}

TEST(SharedStoreOptions, addressKeyAndLeaseAreCheckedAtTheDoor) {
    // Parsing opens no connection, so the address only has to look right. Bad options come back as
    // error text, not as an exception.
    EXPECT_EQ(parse_options({"--database", "postgresql://db.example/quenor"}).options.database,
              "postgresql://db.example/quenor");
    for (const auto& bad : std::vector<std::vector<std::string>>{{"--database", "/var/lib/router.db"},
                                                                 {"--database", ""},
                                                                 {"--job-lease-seconds", "1"},
                                                                 {"--tiles-dir", ""}})
        EXPECT_FALSE(parse_options(bad).error.empty()) << bad[0] << " " << bad[1];

    // Over a shared store the router does not start without a key long enough, and says why.
    QTemporaryDir dir;
    ServiceOptions o;
    o.port = 0;
    o.data_dir = dir.path().toStdString();
    // This host cannot be reached. A router that connected before checking its key would fail with
    // another message, so the text checked below also proves the order.
    o.database = "postgresql://nobody@/none?host=/nonexistent";
    o.signing_key = "too short";
    RouterService service(o);
    // Caught by hand because the message matters too; an exception of another type leaves the test
    // and fails it.
    try {
        service.start();
        ADD_FAILURE() << "started without a usable signing key";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("signing key"), std::string::npos) << e.what();
    }
}

} // namespace

namespace {

// HAProxy in the foreground with the given configuration, ended with the test.
class Haproxy {
  public:
    // With -db HAProxy stays in the foreground, so the pid kept here is the proxy itself and the
    // signal reaches it.
    Haproxy(const fs::path& config, const fs::path& log)
        : pid_(spawn_logged({"haproxy", "-f", config.string(), "-db"}, log.string())) {}
    ~Haproxy() {
        // Without this check a failed launch would call kill with -1, which signals every process
        // the user may signal. waitpid then clears the ended child.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would signal and wait for the same pid a second time, when it may belong to another
    // process.
    Haproxy(const Haproxy&) = delete;
    Haproxy& operator=(const Haproxy&) = delete;
    // Says only that the process was launched. Whether it accepts connections is for the caller to
    // poll.
    bool started() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // Goes on after the text just put in, so a replacement that contains from is not replaced
    // again without end. from must not be empty.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST_F(RouterProcessesTest, theApplicationsFlowGoesThroughHaproxyPastARouterKilledInTheMiddle) {
    // Chosen before anything starts, because the routers are told their public address at launch
    // and the proxy is bound to it later.
    const std::string front = "127.0.0.1:" + std::to_string(free_loopback_port());
    std::string database;
    auto routers =
        start_routers(2, database, {"--public-base", "http://" + front, "--trusted-proxy", "127.0.0.1"});
    ASSERT_EQ(routers.size(), 2u);
    // The example configuration as shipped, with this test's ports.
    std::string config = read_file(QUENOR_SOURCE_DIR "/packaging/haproxy.cfg");
    config = replaced(config, "127.0.0.1:8080", front);
    config = replaced(config, "127.0.0.1:8801", routers[0]->base.substr(7));
    config = replaced(config, "127.0.0.1:8802", routers[1]->base.substr(7));
    write_file_atomic((root_ / "haproxy.cfg").string(), config);
    Haproxy proxy(root_ / "haproxy.cfg", root_ / "haproxy.log");
    ASSERT_TRUE(proxy.started()) << "haproxy could not be run";
    const std::string base = "http://" + front;
    // The application treats a refused connection like a 5xx: it tries again.
    auto answer = [&](const std::string& path, std::map<std::string, std::string> headers = {}) {
        try {
            return call(base, "GET", path, "", std::move(headers));
        } catch (const std::exception& e) {
            http::Response failed;
            failed.body = e.what();
            return failed;
        }
    };
    // The proxy needs time to bind its port and find a router ready. Its log is printed if that
    // never happens.
    ASSERT_TRUE(eventually([&] { return answer("/readyz").status == 200; }, std::chrono::seconds(20)))
        << read_file((root_ / "haproxy.log").string());

    const Session s = sign_up(base, "alice");
    std::vector<std::string> texts;
    for (int i = 0; i < 10; ++i)
        texts.push_back("One. Two. Three. Four. Five. Six. Seven. Part " + std::to_string(i) + ".");
    const auto posted = signed_call(base, s, "POST", "/route", json::canonical(job_for(s.user_id, texts)));
    ASSERT_EQ(posted.status, 202) << posted.body;
    const std::string sid = posted.json()->value("session_id", "");
    // Killed at once, whether it holds the job or not. The client must get through in both cases:
    // through a lease that runs out, or through the proxy leaving the dead router.
    routers[0]->kill_hard();

    // The application polls on through transport errors and 5xx answers, as here.
    http::Response result;
    ASSERT_TRUE(eventually([&] {
        // Polls with the user's header alone, without a token, so the same headers can be sent
        // again and again.
        result = answer("/result/" + sid, {{"X-Qnr-User", s.user_id}});
        return result.status == 200;
    })) << result.status
        << " " << result.body;
    EXPECT_EQ(result.json()->value("status", ""), "done");
    // Copied, because json() returns a temporary that is gone after this line. Ten texts of eight
    // sentences give the 80 entries.
    const Json sels = result.json()->at("selections");
    ASSERT_EQ(sels.size(), 80u);
    for (const Json& entry : {sels.front(), sels.back()}) {
        const std::string name = entry.value("qnr_path", "").substr(10);
        const auto tile = call(base, "GET", "/qnr/" + name);
        EXPECT_EQ(tile.status, 200) << name;
        // The proxy must pass the tile on unchanged, so its bytes are compared with those the
        // surviving router serves directly.
        EXPECT_EQ(tile.body, call(routers[1]->base, "GET", "/qnr/" + name).body) << name;
    }
    // One row means one debit and no refund, even if both routers worked on the job.
    EXPECT_EQ(PgTestServer::query(database, "SELECT COUNT(*) FROM ledger WHERE ref = '" + sid + "'"), "1");
}

} // namespace
