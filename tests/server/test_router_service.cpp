/*
 * Drives a router from outside through its HTTP paths and checks the status codes, JSON bodies and
 * wallet balances it gives back. The cases run against the stores listed in QUENOR_TEST_STORES.
 * The usual course is to register and log in, submit a signed job, poll for its result and compare
 * the balance with START_CENTS; the login must come first because its secret signs the later
 * calls. The last two tests stop the service and write to the store themselves, one to see
 * leftover jobs picked up on start, the other to watch tile storage without a router running.
 */
#include "server/database.h"
#include "server/router_service.h"
#include "tests/server/raw_db.h"
#include "tests/server/router_test_support.h"
#include "tiles/qnr_container.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

using namespace quenor;
using namespace quenor::server;
using namespace quenor::server::test;

namespace {

TEST_P(StoreRouterTest, registerAndLoginRules) {
    struct Case {
        std::string body;
        long status;
    };
    // Row order matters: "ALICE" is a conflict only because "alice" was registered just before.
    // The 400 rows use a name that was never taken, so a duplicate cannot be what refuses them.
    const std::vector<Case> register_cases = {
        {R"({"username":"alice","password":"Passw0rdX"})", 201},
        {R"({"username":"ALICE","password":"Passw0rdX"})", 409}, // names differ only in case
        {R"({"username":"al","password":"Passw0rdX"})", 400},
        {R"({"username":"bob","password":"password1"})", 400},
        {R"({"username":"bob","password":"Pass1"})", 400},
        {R"({"username":"bob"})", 400},
        {R"({"username":7,"password":"Passw0rdX"})", 400},
        {R"(["bob","Passw0rdX"])", 400},
        {"not json", 400},
    };
    for (const Case& c : register_cases) {
        const auto res = call("POST", "/auth/register", c.body);
        EXPECT_EQ(res.status, c.status) << c.body;
        // A body that is not JSON falls back to an empty object, so the check fails with the
        // case's text instead of reading an empty optional.
        if (res.status >= 400) {
            EXPECT_TRUE(res.json().value_or(Json::object()).contains("error")) << c.body;
        }
    }

    const auto ok1 = call("POST", "/auth/login", R"({"username":"alice","password":"Passw0rdX"})");
    const auto ok2 = call("POST", "/auth/login", R"({"username":"Alice","password":"Passw0rdX"})");
    // These must stop the test on failure, because the bodies are dereferenced unchecked right
    // after.
    ASSERT_EQ(ok1.status, 200);
    ASSERT_EQ(ok2.status, 200);
    const Json j1 = *ok1.json(), j2 = *ok2.json();
    EXPECT_EQ(j1["user_id"], "alice");
    EXPECT_EQ(j2["user_id"], "alice");
    // The whole string has to match, so the secret is exactly 64 lower-case hex digits. Two logins
    // of one user must yield different secrets.
    EXPECT_TRUE(std::regex_match(j1["hmac_secret"].get<std::string>(), std::regex("[0-9a-f]{64}")));
    EXPECT_NE(j1["hmac_secret"], j2["hmac_secret"]);
    EXPECT_EQ(j1["balance_cents"], START_CENTS);

    // A wrong password and an unknown name both give 401, so the status does not tell which names
    // exist. Input that lacks a field or is empty gives 400.
    for (const Case& c : std::vector<Case>{{R"({"username":"alice","password":"Passw0rdY"})", 401},
                                           {R"({"username":"nobody","password":"Passw0rdX"})", 401},
                                           {R"({"username":"alice"})", 400},
                                           {"", 400}}) {
        const auto res = call("POST", "/auth/login", c.body);
        EXPECT_EQ(res.status, c.status) << c.body;
        EXPECT_FALSE(res.json().value_or(Json::object()).value("error", "").empty()) << c.body;
    }
}

TEST_P(StoreRouterTest, jobIsChargedOnceAndYieldsTilesInTheSelectionsShape) {
    const Session s = register_and_login("alice");
    // 10 + 990 tokens at 50 cents per 1,000: exactly 50 cents.
    Json job =
        job_for(s.user_id, {"What a wonderful day. We will utilize it!", "One more block"}, "sentence");
    job["selections"][1]["token_count"] = 990;
    const std::string sid = submit(s, job);
    ASSERT_FALSE(sid.empty());
    // Read before the result is polled, which shows that the charge is taken when the job is
    // accepted, not when it finishes.
    EXPECT_EQ(balance(s.user_id), START_CENTS - 50);

    const auto res = wait_result(s, sid);
    ASSERT_EQ(res.status, 200) << res.body;
    const Json payload = *res.json();
    EXPECT_EQ(payload["balance_cents"], START_CENTS - 50);
    EXPECT_EQ(payload["rate_cents_per_1k"], RATE);
    const Json& sels = payload["selections"];
    ASSERT_EQ(sels.size(), 3u); // two sentences, then one block
    EXPECT_EQ(sels[0]["text"], "What a wonderful day.");
    EXPECT_EQ(sels[1]["text"], "We will utilize it!");
    // The index points at the selection in the request, not at the tile's place in the answer: the
    // third tile comes from the second selection, hence 1.
    EXPECT_EQ(sels[2]["selection_index"], 1);
    EXPECT_EQ(sels[0]["url"], "https://example.org/");

    for (const Json& entry : sels) {
        const std::string ref = entry["qnr_path"];
        ASSERT_TRUE(std::regex_match(ref, std::regex("qnr_tiles/[0-9a-f]{32}\\.qnr"))) << ref;
        // Drops the 10 characters of "qnr_tiles/", since the download path takes the bare file
        // name.
        const auto tile = call("GET", "/qnr/" + ref.substr(10));
        ASSERT_EQ(tile.status, 200);
        const std::string path = dir_.filePath("fetched.qnr").toStdString();
        // The unnamed stream is closed at the end of this statement, so the bytes are on disk
        // before the reader opens the file. The next round truncates and reuses the same file.
        std::ofstream(path, std::ios::binary) << tile.body;
        const tiles::QnrTile t = tiles::read_qnr_file(path);
        // The image inside a tile must start with the eight-byte PNG signature.
        EXPECT_EQ(t.image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        EXPECT_EQ(t.metadata, entry["metadata"]);
        EXPECT_EQ(t.metadata["source_paragraph"], entry["text"]);
        EXPECT_EQ(t.metadata["Emo-cog assessment"]["clause_tensor"].size(), 7u);
    }
    // The replacement of "utilize" by "use" is recorded in the metadata, while the entry's text
    // keeps the user's own wording.
    EXPECT_EQ(sels[1]["metadata"]["qnr_metadata"]["transpositions"][0]["transposition"], "use");

    // Polling again neither charges again nor changes the answer.
    EXPECT_EQ(wait_result(s, sid).body, res.body);
    EXPECT_EQ(balance(s.user_id), START_CENTS - 50);
}

TEST_P(StoreRouterTest, chainAndBlockModesShapeTheTiles) {
    const Session s = register_and_login("alice");
    const std::string text = "One. Two. Three.";
    const Json block = *wait_result(s, submit(s, job_for(s.user_id, {text}, "block"))).json();
    // Block mode does not split: three sentences in one selection still make one tile.
    ASSERT_EQ(block["selections"].size(), 1u);
    EXPECT_EQ(block["selections"][0]["text"], text);

    const Json chain = *wait_result(s, submit(s, job_for(s.user_id, {text}, "chain"))).json();
    const Json& sels = chain["selections"];
    ASSERT_EQ(sels.size(), 3u);
    // Neighbours are named by bare file name, without the folder that qnr_path carries, so the
    // prefix is cut off before comparing. The first tile has a null prev rather than a missing or
    // empty one.
    const Json& middle = sels[1]["metadata"]["qnr_metadata"]["chain"];
    EXPECT_EQ(middle["prev"], sels[0]["qnr_path"].get<std::string>().substr(10));
    EXPECT_EQ(middle["next"], sels[2]["qnr_path"].get<std::string>().substr(10));
    EXPECT_TRUE(sels[0]["metadata"]["qnr_metadata"]["chain"]["prev"].is_null());
}

TEST_P(StoreRouterTest, refusesAJobTheWalletCannotPay) {
    const Session s = register_and_login("alice");
    // 10,001 tokens cost 501 cents, one more than the starting credit.
    const auto res =
        signed_call(s, "POST", "/route", json::canonical(job_for(s.user_id, {"x"}, "block", 10001)));
    EXPECT_EQ(res.status, 402);
    EXPECT_FALSE(res.json().value_or(Json::object()).value("error", "").empty());
    // A refused job must leave the wallet untouched. Part cents round up: 10,001 * 50 / 1,000 =
    // 500.05, charged as 501 against a balance of 500.
    EXPECT_EQ(balance(s.user_id), START_CENTS);
    // 10,000 tokens cost exactly the balance.
    wait_result(s, submit(s, job_for(s.user_id, {"x"}, "block", 10000)));
    EXPECT_EQ(balance(s.user_id), 0);
}

TEST_P(StoreRouterTest, signedCallsRefuseBadTokensAndReplays) {
    const Session s = register_and_login("alice");
    const std::string body = json::canonical(job_for(s.user_id, {"Hello."}));
    // Signed once and sent twice on purpose; signing again for the second call would not test a
    // replay.
    const auto good = signed_headers(s, "POST", "/route", body);
    EXPECT_EQ(call("POST", "/route", body, good).status, 202);
    const auto replay = call("POST", "/route", body, good);
    EXPECT_EQ(replay.status, 401);
    // The text is checked as well as the status, because a bad signature would also give 401.
    EXPECT_NE(replay.json().value_or(Json::object()).value("error", "").find("replay"), std::string::npos);

    EXPECT_EQ(call("POST", "/route", body, {{"X-Qnr-User", s.user_id}}).status, 401);
    // A wrong secret, then a valid secret under another user's name, then a signature made over a
    // body with one extra space: the signature is tied to the secret, the user and the exact bytes
    // sent.
    EXPECT_EQ(signed_call({s.user_id, "not-the-secret"}, "POST", "/route", body).status, 401);
    EXPECT_EQ(signed_call({"mallory", s.secret}, "POST", "/route", body).status, 401);
    EXPECT_EQ(call("POST", "/route", body, signed_headers(s, "POST", "/route", body + " ")).status, 401);
    EXPECT_EQ(balance(s.user_id), START_CENTS - 1); // only the one good job was charged
}

TEST_P(StoreRouterTest, badJobRecordsAnswer4xxWithError) {
    const Session s = register_and_login("alice");
    // Starts from a fresh valid job each time and applies one change, so a row's status can be put
    // down to that change alone.
    auto with = [&](auto change) {
        Json j = job_for(s.user_id, {"Hello."});
        change(j);
        return json::canonical(j);
    };
    struct Case {
        const char* name;
        std::string body;
        long status;
    };
    std::vector<std::string> many(26, "x");
    const std::vector<Case> cases = {
        {"not json", "{nope", 400},
        {"not an object", "[1,2]", 400},
        {"no selections", with([](Json& j) { j.erase("selections"); }), 400},
        {"empty selections", with([](Json& j) { j["selections"] = Json::array(); }), 400},
        {"26 selections", json::canonical(job_for(s.user_id, many)), 400},
        {"text not text", with([](Json& j) { j["selections"][0]["text"] = 5; }), 400},
        {"text too long", with([](Json& j) { j["selections"][0]["text"] = std::string(20001, 'a'); }), 400},
        {"token_count text", with([](Json& j) { j["selections"][0]["token_count"] = "10"; }), 400},
        {"token_count negative", with([](Json& j) { j["selections"][0]["token_count"] = -1; }), 400},
        {"unknown mode", with([](Json& j) { j["params"]["segmentation_mode"] = "word"; }), 400},
        {"no user_id", with([](Json& j) { j.erase("user_id"); }), 400},
        {"other user_id", with([](Json& j) { j["user_id"] = "bob"; }), 403},
        {"oversized", std::string(MAX_BODY_BYTES + 1, ' '), 413},
    };
    for (const Case& c : cases) {
        // The bodies are signed with a valid secret, so the expected refusals concern the content
        // and do not come out as 401. The oversized row is all spaces yet expects 413, not the 400
        // of unreadable JSON.
        const auto res = signed_call(s, "POST", "/route", c.body);
        EXPECT_EQ(res.status, c.status) << c.name;
        EXPECT_FALSE(res.json().value_or(Json::object()).value("error", "").empty()) << c.name;
    }
    // Exactly 20,000 characters, even multi-byte ones, is accepted.
    std::string longest;
    // Each round adds one two-byte UTF-8 character, giving 20,000 characters in 40,000 bytes. A
    // limit counted in bytes would refuse this text.
    for (int i = 0; i < 20000; ++i)
        longest += "\xC3\xA9";
    EXPECT_EQ(
        signed_call(s, "POST", "/route", with([&](Json& j) { j["selections"][0]["text"] = longest; })).status,
        202);
    // Only the accepted job is paid for. Its price follows token_count, not text length: 10 tokens
    // come to half a cent, rounded up to 1.
    EXPECT_EQ(balance(s.user_id), START_CENTS - 1);
}

TEST_P(StoreRouterTest, resultIsShownOnlyToTheJobsOwnUser) {
    const Session alice = register_and_login("alice");
    const Session bob = register_and_login("bob");
    const std::string sid = submit(alice, job_for(alice.user_id, {"Hi there."}));
    ASSERT_EQ(wait_result(alice, sid).status, 200);
    const std::string path = "/result/" + router::path_segment(sid);

    // Another user's job answers 404, the same as an id that does not exist, so bob cannot learn
    // that the job is there.
    EXPECT_EQ(call("GET", path, "", {{"X-Qnr-User", bob.user_id}}).status, 404);
    EXPECT_EQ(signed_call(bob, "GET", path).status, 404);
    EXPECT_EQ(call("GET", path).status, 401);
    EXPECT_EQ(signed_call(alice, "GET", path).status, 200); // the final check
    // A signature that is sent has to match on this read too: alice's name with bob's secret gives
    // 401.
    EXPECT_EQ(signed_call({alice.user_id, bob.secret}, "GET", path).status, 401);
    EXPECT_EQ(call("GET", "/result/" + std::string(32, 'f'), "", {{"X-Qnr-User", alice.user_id}}).status,
              404);
    EXPECT_EQ(call("GET", "/result/..%2Fx", "", {{"X-Qnr-User", alice.user_id}}).status, 404);
}

TEST_P(StoreRouterTest, tileAndWalletPathsCannotLeaveTheirFolders) {
    // Plants a real file for an escaping path to find, so a refusal below cannot be explained by
    // the file being absent.
    std::ofstream(dir_.filePath("secret.qnr").toStdString()) << "x";
    struct Case {
        const char* path;
        long status;
    };
    // Names of the wrong shape give 400, whether the dots and slash are plain or percent-encoded;
    // a well-formed name with no tile behind it gives 404.
    for (const Case& c : std::vector<Case>{{"/qnr/..%2Fsecret.qnr", 400},
                                           {"/qnr/..%2Frouter.db", 400},
                                           {"/qnr/%2E%2E%2Fsecret.qnr", 400},
                                           {"/qnr/secret.qnr", 400},
                                           {"/qnr/", 400},
                                           {"/qnr/0123456789abcdef0123456789abcdef.qnr", 404},
                                           {"/wallet/nobody", 404},
                                           {"/wallet/..%2F..", 404}}) {
        const auto res = call("GET", c.path);
        EXPECT_EQ(res.status, c.status) << c.path;
        EXPECT_TRUE(res.json().value_or(Json::object()).contains("error")) << c.path;
    }
}

TEST_P(StoreRouterTest, checkoutCreditsExactlyOnce) {
    const Session s = register_and_login("alice");
    const std::string body =
        json::canonical(Json{{"user_id", s.user_id}, {"amount_cents", 300}, {"ref", "topup:1"}});
    const auto created = signed_call(s, "POST", "/checkout", body);
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string sid = created.json()->value("sid", "");
    const std::string url = created.json()->value("checkout_url", "");
    EXPECT_EQ(url, base_ + "/checkout/pay?sid=" + sid);
    EXPECT_EQ(call("GET", "/checkout/status?sid=" + sid).json()->value("status", ""), "pending");

    const auto page = call("GET", "/checkout/pay?sid=" + sid);
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<button"), std::string::npos);
    EXPECT_NE(page.body.find("$3.00"), std::string::npos);

    const std::string field = pay_field(sid);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the field must begin with the checkout's sid.
    ASSERT_EQ(field.rfind(sid, 0), 0u) << page.body;
    std::vector<std::thread> payers;
    // Four payments of one checkout race each other. All must answer 200, yet only one may credit
    // the wallet, giving 500 + 300 = 800 and not 1,700. The threads borrow the field by reference,
    // so they must be joined before it goes out of scope.
    for (int i = 0; i < 4; ++i)
        payers.emplace_back([&] { EXPECT_EQ(pay(field).status, 200); });
    for (auto& t : payers)
        t.join();
    EXPECT_EQ(balance(s.user_id), START_CENTS + 300);
    EXPECT_EQ(call("GET", "/checkout/status?sid=" + sid).json()->value("status", ""), "paid");
    // The starting credit is itself a ledger entry, so the credits add up to the whole 800 and not
    // just the top-up.
    EXPECT_EQ(service_->database().ledger_totals(s.user_id).credits, START_CENTS + 300);

    struct Case {
        const char* name;
        long status;
        http::Response res;
    };
    // The requests are sent while this list is being built; the loop below only inspects the
    // stored answers.
    const std::vector<Case> refusals = {
        {"unsigned", 401, call("POST", "/checkout", body, {{"X-Qnr-User", s.user_id}})},
        {"zero amount", 400,
         signed_call(s, "POST", "/checkout",
                     json::canonical(Json{{"user_id", s.user_id}, {"amount_cents", 0}}))},
        {"amount text", 400,
         signed_call(s, "POST", "/checkout",
                     json::canonical(Json{{"user_id", s.user_id}, {"amount_cents", "3"}}))},
        {"other user", 403,
         signed_call(s, "POST", "/checkout", json::canonical(Json{{"user_id", "bob"}, {"amount_cents", 3}}))},
        {"status without sid", 400, call("GET", "/checkout/status")},
        {"unknown sid", 404, call("GET", "/checkout/status?sid=" + std::string(32, '0'))},
    };
    for (const Case& c : refusals) {
        EXPECT_EQ(c.res.status, c.status) << c.name;
        EXPECT_TRUE(c.res.json().value_or(Json::object()).contains("error")) << c.name;
    }
    // The sid decodes to a script tag, which the error page must not repeat as raw markup.
    const auto bad_page = call("GET", "/checkout/pay?sid=%3Cscript%3E");
    EXPECT_EQ(bad_page.status, 404);
    EXPECT_EQ(bad_page.body.find("<script>"), std::string::npos);
}

TEST_P(StoreRouterTest, everythingSurvivesARestart) {
    const Session s = register_and_login("alice");
    const std::string sid = submit(s, job_for(s.user_id, {"Kept across restarts."}));
    const auto before = wait_result(s, sid);
    ASSERT_EQ(before.status, 200);
    // Left unpaid so that a pending checkout, too, has to come through the restart.
    const std::string created =
        signed_call(s, "POST", "/checkout",
                    json::canonical(Json{{"user_id", s.user_id}, {"amount_cents", 100}}))
            .json()
            ->value("sid", "");

    restart();

    EXPECT_EQ(balance(s.user_id), START_CENTS - 1);
    EXPECT_EQ(wait_result(s, sid).body, before.body);
    const std::string tile = before.json()->at("selections")[0]["qnr_path"].get<std::string>().substr(10);
    EXPECT_EQ(call("GET", "/qnr/" + tile).status, 200);
    EXPECT_EQ(call("GET", "/checkout/status?sid=" + created).json()->value("status", ""), "pending");
    // A router of its own keeps sign-ins only in memory: the old one is refused, a new sign-in works.
    // Routers sharing a store keep them in it, so a restart (or another router) signs nobody out.
    EXPECT_EQ(signed_call(s, "GET", "/result/" + sid).status, shared_store() ? 200 : 401);
    const auto login =
        call("POST", "/auth/login", Json{{"username", "alice"}, {"password", PASSWORD}}.dump());
    ASSERT_EQ(login.status, 200);
    EXPECT_EQ(
        signed_call({s.user_id, login.json()->value("hmac_secret", "")}, "GET", "/result/" + sid).status,
        200);
}

TEST_P(StoreRouterTest, unfinishedJobsResumeAndFailedJobsAreRefunded) {
    // The service is stopped first so that nothing picks up the jobs while they are being written.
    service_.reset();
    {
        // The inner block closes this database before the service starts on the same store.
        Database db(store_location());
        UserRecord u;
        u.user_id = "alice";
        u.algorithm = "pbkdf2-sha256";
        u.iterations = MIN_PBKDF2_ITERATIONS;
        // Placeholder values suffice, as nobody logs in with this account; the later polls use a
        // session with an empty secret.
        u.salt = "s";
        u.hash = "h";
        db.create_user(u, START_CENTS);
        // The two numbers are price and tokens: 100 tokens at 50 cents per 1,000 cost 5 cents, and
        // the 140 of the next job cost 7.
        JobRecord pending{std::string(32, 'a'),
                          "alice",
                          JobStatus::Processing,
                          5,
                          100,
                          json::canonical(job_for("alice", {"Left over."})),
                          ""};
        // The stored request has no selections, so this job cannot be completed and has to end as
        // failed.
        JobRecord broken{std::string(32, 'b'), "alice", JobStatus::Processing, 7, 140, "{}", ""};
        ASSERT_EQ(db.create_job(pending), CreateJobOutcome::Created);
        ASSERT_EQ(db.create_job(broken), CreateJobOutcome::Created);
    }
    start();
    const Session s{"alice", ""};
    EXPECT_EQ(wait_result(s, std::string(32, 'a')).status, 200);
    const auto failed = wait_result(s, std::string(32, 'b'));
    // The request for a failed job still succeeds with 200; the failure shows only in the status
    // field.
    EXPECT_EQ(failed.status, 200);
    EXPECT_EQ(failed.json()->value("status", ""), "failed");
    EXPECT_TRUE(QFile::exists(dir_.filePath("router_logs/" + QString(32, 'b') + "_failed.json")));
    // Of 500 cents only the 5 for the finished job are gone; the 7 for the failed one are back.
    EXPECT_EQ(balance("alice"), START_CENTS - 5);
}

TEST_P(StoreRouterTest, aBlobLivesExactlyAsLongAsATileRowNamesIt) {
    service_.reset();
    Database db(store_location());
    Storage& store = db.storage();
    // Counts the blob rows with plain SQL, going around the storage class under test, through
    // whichever database the current store uses.
    auto blobs = [&] {
        const std::string sql = "SELECT COUNT(*) FROM tile_blobs";
        return shared_store() ? std::stoll(PgTestServer::query(database_, sql))
                              : RawDb(store_location()).integer(sql);
    };
    UserRecord u{"alice", "pbkdf2-sha256", MIN_PBKDF2_ITERATIONS, "s", "h"};
    db.create_user(u, START_CENTS);
    const std::string a(32, 'a'), b(32, 'b');
    // A price of 0 keeps money out of this test; the jobs exist only to own tiles.
    for (const std::string& sid : {a, b})
        ASSERT_EQ(db.create_job(JobRecord{sid, "alice", JobStatus::Processing, 0, 1, "{}", ""}),
                  CreateJobOutcome::Created);
    store.put_tile(a, "a1.qnr", "same bytes");
    store.put_tile(a, "a2.qnr", "bytes of a try that died");
    store.put_tile(b, "b1.qnr", "same bytes");
    // The first write under a name wins, and the bytes of the second leave no blob behind. Three
    // names with two distinct contents therefore make two blobs.
    store.put_tile(a, "a1.qnr", "other bytes under a name already stored");
    EXPECT_EQ(store.tile("a1.qnr"), "same bytes");
    EXPECT_EQ(store.tile("b1.qnr"), "same bytes");
    EXPECT_EQ(blobs(), 2);

    // Recording the result drops the rows of the try that died; a late second record drops its own.
    db.finish_job(a, "[]", {"a1.qnr"});
    EXPECT_EQ(store.tile("a2.qnr"), std::nullopt);
    store.put_tile(a, "a3.qnr", "a try that lost the race");
    // The first recorded result stands: a1 stays although this list does not name it, and a3 goes
    // although it does.
    db.finish_job(a, "[]", {"a3.qnr"});
    EXPECT_EQ(store.tile("a3.qnr"), std::nullopt);
    EXPECT_EQ(store.tile("a1.qnr"), "same bytes");
    EXPECT_EQ(blobs(), 1);

    // A failed job's tiles go; the blob stays while another job's tile names it.
    db.fail_job(b, "broken");
    EXPECT_EQ(store.tile("b1.qnr"), std::nullopt);
    EXPECT_EQ(store.tile("a1.qnr"), "same bytes");
    EXPECT_EQ(blobs(), 1);

    // A cutoff far in the future takes in both jobs, the finished and the failed one. With them
    // goes the last row naming the blob, and so the blob itself.
    EXPECT_EQ(db.purge_finished_before("2999-01-01T00:00:00Z").size(), 2u);
    EXPECT_EQ(store.tile("a1.qnr"), std::nullopt);
    EXPECT_EQ(blobs(), 0);
}

} // namespace

// Each test program names the stores it runs the table against.
INSTANTIATE_TEST_SUITE_P(Stores, StoreRouterTest, ::testing::Values(QUENOR_TEST_STORES), store_kind_name);
