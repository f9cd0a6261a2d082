// The router among many clients and users: bare line ends, a second router on a served port, clients
// that share the application's address, a load balancer in front, a flood of failed sign-ins, cards
// whose size is not paid for, one user's heavy jobs beside another's light one, and a store that
// refuses a finished job for a while.
#include "server/database.h"
#include "server/request_guard.h"
#include "server/router_service.h"
#include "server/tile_renderer.h"
#include "tests/server/raw_db.h"
#include "tests/server/router_test_support.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace quenor;
using namespace quenor::server;
using namespace quenor::server::test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Asks the guard about a fourth connection from an address that already holds three. A refusal of
// 0 with an evicted id means the newcomer gets in at that connection's expense; 429 with no id
// means it is turned away and the held ones stay.
TEST(ConnectionGuard, makesRoomByClosingTheLeastCompleteRequestNeverTheNewcomer) {
    const auto t0 = GuardClock::now();
    using Phase = ConnectionGuard::Phase;
    struct Held {
        Phase phase;
        std::chrono::milliseconds age;
    };
    struct Case {
        const char* name;
        std::vector<Held> held; // ids 1, 2, ... from one address, at its cap
        int refusal;
        std::optional<ConnectionGuard::Id> evicted;
    };
    const std::vector<Case> cases = {
        {"a burst of fresh requests: the newcomer is refused",
         {{Phase::Reading, 10ms}, {Phase::Reading, 20ms}, {Phase::Reading, 5ms}},
         429,
         std::nullopt},
        {"the request arriving longest goes",
         {{Phase::Reading, 5s}, {Phase::Reading, 9s}, {Phase::Reading, 2s}},
         0,
         2},
        {"an idle kept-alive connection goes before any request",
         {{Phase::Reading, 9s}, {Phase::Idle, 10ms}, {Phase::Reading, 5s}},
         0,
         2},
        {"requests being answered are never closed",
         {{Phase::Busy, 9s}, {Phase::Busy, 9s}, {Phase::Reading, 1500ms}},
         0,
         3},
        {"only requests being answered: refused",
         {{Phase::Busy, 9s}, {Phase::Busy, 9s}, {Phase::Busy, 9s}},
         429,
         std::nullopt},
    };
    for (const Case& c : cases) {
        // The first number is the cap that the three held connections fill. The cases lie on both
        // sides of the 1000 ms: requests read for 5 to 20 ms are spared, while one read for 1500
        // ms may be closed.
        ConnectionGuard guard({3, 100, 1000ms});
        ConnectionGuard::Id id = 0;
        for (const Held& h : c.held) {
            // Ages are subtracted from one fixed t0, so nothing sleeps and the result does not
            // depend on the machine's speed. Ids follow the order of the list, so an evicted id of
            // 2 is the second entry.
            guard.add(++id, "127.0.0.1", false, t0 - h.age);
            guard.set_phase(id, h.phase, t0 - h.age);
        }
        const auto d = guard.decide("127.0.0.1", false, t0);
        EXPECT_EQ(d.refusal, c.refusal) << c.name;
        EXPECT_EQ(d.evict, c.evicted) << c.name;
        // Other addresses and a trusted proxy's connections are not this address's business.
        EXPECT_EQ(guard.decide("127.0.0.2", false, t0).refusal, 0) << c.name;
        EXPECT_EQ(guard.decide("127.0.0.1", true, t0).refusal, 0) << c.name;
    }
}

TEST(ClientAddress, isReadFromForwardedForOnlyBehindATrustedProxy) {
    const std::vector<std::string> trusted = {"10.0.0.1", "10.0.0.2"};
    struct Case {
        const char* name;
        std::string peer;
        std::string forwarded_for;
        std::string client;
    };
    const std::vector<Case> cases = {
        {"a direct client's header is ignored", "192.0.2.7", "198.51.100.1", "192.0.2.7"},
        {"behind the proxy", "10.0.0.1", "198.51.100.1", "198.51.100.1"},
        {"what the client wrote itself stays left", "10.0.0.1", "1.2.3.4, 198.51.100.1", "198.51.100.1"},
        {"two trusted proxies in a row", "10.0.0.1", "198.51.100.1, 10.0.0.2", "198.51.100.1"},
        {"no header: the proxy itself", "10.0.0.1", "", "10.0.0.1"},
        {"garbage stops the walk", "10.0.0.1", "198.51.100.1, not-an-address", "10.0.0.1"},
        {"IPv6 and IPv4-mapped forms", "10.0.0.1", "::ffff:198.51.100.9", "198.51.100.9"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(client_address(c.peer, c.forwarded_for, trusted), c.client) << c.name;
}

TEST(TileText, linesWithoutTextCannotBuyATallCard) {
    const Assessment neutral = assess("plain");
    // Every card uses the same assessment, so a difference in height comes from the text alone.
    const int one_line = draw_tile("a b", neutral).height();
    std::string breaks = "a";
    for (int i = 0; i < 19'998; ++i)
        breaks += '\n';
    breaks += "b";
    std::string separators = "a";
    // Each round adds 11 bytes that show nothing, 55,000 in all, and mixes the kinds so that
    // collapsing only runs of one character would not be enough.
    for (int i = 0; i < 5'000; ++i)
        separators += "\r\n \t\xE2\x80\xA8\xE2\x80\x8B\x0B"; // CR LF, blanks, U+2028, U+200B, VT
    separators += "b";
    struct Case {
        const char* name;
        std::string text;
        QString drawn;
    };
    const std::vector<Case> cases = {
        {"19,998 line breaks between two letters", breaks, QStringLiteral("a\n\nb")},
        {"runs of every kind of line end and invisible character", separators, QStringLiteral("a\n\nb")},
        {"blank lines before and after", "\n\n  \nfirst\nsecond\n\n\n", QStringLiteral("first\nsecond")},
        {"text keeps its single line breaks", "one\ntwo\n\nthree", QStringLiteral("one\ntwo\n\nthree")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(drawn_text(c.text), c.drawn) << c.name;
        // The margin leaves room for the few lines that remain, four at most in these cases, but
        // not for thousands of blank ones.
        EXPECT_LT(draw_tile(c.text, neutral).height(), one_line + 200) << c.name;
    }
}

// SetUp() has already started a router with the defaults below when a test body runs. A test
// therefore sets the fields it needs and calls restart(), which passes them through configure();
// setting a field alone changes nothing. The data folder outlives the restart.
class RouterFaultTest : public RouterServiceTest {
  protected:
    void configure(ServiceOptions& o) override {
        o.workers = workers;
        o.failed_logins_per_address = failed_per_address;
        o.trusted_proxies = trusted;
        o.job_lease_seconds = lease_seconds;
        o.pbkdf2_iterations = iterations;
        // Enough credit for the heavy jobs; the last test also computes its expected balance from
        // this figure.
        o.starting_credit_cents = 100'000;
        o.keep_alive_idle_ms = 100; // the raw clients read until the router closes
        o.register_per_hour = register_per_hour;
    }

    int workers = DEFAULT_WORKERS;
    int failed_per_address = DEFAULT_FAILED_LOGINS_PER_ADDRESS;
    std::vector<std::string> trusted;
    int lease_seconds = DEFAULT_JOB_LEASE_SECONDS;
    // The lowest count keeps sign-ups quick; the flood test raises it because there the cost of
    // hashing matters.
    int iterations = MIN_PBKDF2_ITERATIONS;
    int register_per_hour = DEFAULT_REGISTER_PER_HOUR;
};

TEST_F(RouterFaultTest, bareLineEndsAreRefusedAtOnce) {
    struct Case {
        const char* name;
        std::string bytes; // never completed by a CR LF CR LF, so only the line ends can end it
    };
    const std::vector<Case> cases = {
        {"request line ended by LF", "GET /wallet/alice HTTP/1.1\nHost: " + host() + "\n\n"},
        {"a header ended by LF", "GET /wallet/alice HTTP/1.1\r\nHost: " + host() + "\nX-A: 1\r\n"},
        {"a bare CR", "GET /wallet/alice HTTP/1.1\r\nHost: " + host() + "\rX-A: 1\r\n"},
    };
    for (const Case& c : cases) {
        const auto begin = Clock::now();
        const RawAnswer a = raw(c.bytes);
        EXPECT_EQ(a.status, 400) << c.name;
        // The time limit tells a refusal caused by the line end from one caused by a timeout on an
        // unfinished request.
        EXPECT_LT(Clock::now() - begin, 1s) << c.name;
        EXPECT_FALSE(a.json().value_or(Json::object()).value("error", "").empty()) << c.name;
    }
}

TEST_F(RouterFaultTest, aSecondRouterOnAServedPortStopsBeforeTouchingTheDataFolder) {
    namespace fs = std::filesystem;
    // A tile part that an earlier version left: the first thing a start would sweep.
    const fs::path part = fs::path(dir_.path().toStdString()) / TILES_DIR_NAME / "0123.qnr.part";
    fs::create_directories(part.parent_path());
    std::ofstream(part) << "a tile in the making";
    // Made an hour old so that it looks abandoned rather than still being written.
    fs::last_write_time(part, fs::file_time_type::clock::now() - std::chrono::hours(1));
    ServiceOptions o = service_->options();
    // The copied options name the same data folder but still hold port 0, which would bind any
    // free port, so the port in use has to be filled in.
    o.port = service_->port();
    RouterService second(o);
    try {
        second.start();
        ADD_FAILURE() << "a second router bound a port already served";
    } catch (const std::runtime_error& e) {
        // Any other runtime_error would land here too, so the text must show that binding was what
        // failed.
        EXPECT_NE(std::string(e.what()).find("cannot bind"), std::string::npos) << e.what();
    }
    // The part still being there shows that the bind comes before the sweep.
    EXPECT_TRUE(fs::exists(part));
    EXPECT_EQ(call("GET", "/wallet/nobody").status, 404); // the first still serves
}

TEST_F(RouterFaultTest, drippersFromTheClientsOwnAddressDoNotLockItOut) {
    register_and_login("alice");
    constexpr int DRIPPERS = 64; // twice the per-address cap, all from 127.0.0.1 like the application
    std::vector<std::unique_ptr<RawClient>> drippers;
    for (int i = 0; i < DRIPPERS; ++i) {
        drippers.push_back(std::make_unique<RawClient>(service_->port()));
        drippers.back()->send_all("GET /wallet/alice HTTP/1.1\r\nHost: " + host() + "\r\n");
    }
    std::atomic<bool> done{false};
    // From here until the join only this thread touches the drippers. Each round sends one more
    // header line on every connection, so that none goes quiet and none completes its request.
    std::thread dripper([&] {
        for (int round = 0; !done && round < 100; ++round) {
            for (auto& d : drippers) {
                // A client let go comes back at once, as a hostile one would.
                if (!d->send_all("X-Drip: 1\r\n") || d->readable(0ms)) {
                    // A failed send or something to read means the router answered or closed this
                    // connection. Replacing it keeps the number of open requests at 64.
                    d = std::make_unique<RawClient>(service_->port());
                    d->send_all("GET /wallet/alice HTTP/1.1\r\nHost: " + host() + "\r\n");
                }
            }
            // The two-second pause is cut into slices so that the thread notices done within about
            // 100 ms.
            for (int i = 0; i < 20 && !done; ++i)
                std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(1500ms); // the drippers are now older than a fresh request
    // Six requests spread over about three seconds meet the drippers both between rounds and just
    // after a round has reconnected some of them.
    for (int i = 0; i < 6; ++i) {
        const auto begin = Clock::now();
        const auto res = call("GET", "/wallet/alice");
        // The checks in this loop are EXPECT, not ASSERT: an early return would skip the join and
        // destroy a running std::thread, which terminates the whole test program.
        EXPECT_EQ(res.status, 200) << "request " << i << ": " << res.body;
        EXPECT_LT(Clock::now() - begin, 1s) << "request " << i;
        std::this_thread::sleep_for(500ms);
    }
    done = true;
    dripper.join();
}

TEST_F(RouterFaultTest, aTrustedProxyNamesTheClientForTheLimits) {
    trusted = {"127.0.0.1"};
    failed_per_address = 3;
    restart();
    const std::string bad = Json{{"username", "nobody"}, {"password", "Wr0ngPassword"}}.dump();
    // peer is the loopback address the socket comes from; forwarded_for is only what the header
    // claims.
    auto login_from = [&](const std::string& forwarded_for, const std::string& peer) {
        return raw(head("POST", "/auth/login",
                        "Content-Type: application/json\r\nX-Forwarded-For: " + forwarded_for + "\r\n", bad),
                   peer);
    };
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(login_from("198.51.100.1", "127.0.0.1").status, 401);
    // The three failures above use up the allowance of 3, so the fourth attempt is answered 429
    // instead of 401.
    const RawAnswer limited = login_from("198.51.100.1", "127.0.0.1");
    EXPECT_EQ(limited.status, 429);
    EXPECT_GT(limited.json().value_or(Json::object()).value("retry_after_seconds", 0LL), 0);
    // Another client behind the same proxy is not limited by the first one's failures.
    EXPECT_EQ(login_from("198.51.100.2", "127.0.0.1").status, 401);
    // A client that is no proxy cannot choose its address by the header.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(login_from("198.51.100.3", "127.0.0.2").status, 401);
    EXPECT_EQ(login_from("198.51.100.4", "127.0.0.2").status, 429);
}

TEST_F(RouterFaultTest, newAccountsAreLimitedPerClientAddress) {
    register_per_hour = 2;
    restart();
    auto register_from = [&](const std::string& name, const std::string& from) {
        const std::string body = Json{{"username", name}, {"password", PASSWORD}}.dump();
        return raw(head("POST", "/auth/register", "Content-Type: application/json\r\n", body), from);
    };
    struct Case {
        const char* name;
        std::string user;
        std::string from;
        int status;
    };
    const std::vector<Case> cases = {
        {"a rule broken costs no hashing and does not count", "x", "127.0.0.2", 400},
        {"first", "first_user", "127.0.0.2", 201},
        {"a name already taken still counts: it was hashed", "first_user", "127.0.0.2", 409},
        {"the third from the same address", "third_user", "127.0.0.2", 429},
        {"another address", "other_user", "127.0.0.3", 201},
    };
    for (const Case& c : cases) {
        const RawAnswer a = register_from(c.user, c.from);
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
        if (c.status == 429) {
            EXPECT_GT(a.json().value_or(Json::object()).value("retry_after_seconds", 0LL), 0) << c.name;
        }
    }
    EXPECT_EQ(call("GET", "/wallet/third_user").status, 404); // no account, no credit
}

TEST_F(RouterFaultTest, aFloodOfFailedSignInsLeavesOtherRoutesAnswered) {
    iterations = 100'000; // a real hash, so the flood costs what it costs
    restart();
    // Signed in before the flood begins, because the timed requests below need only this secret
    // and no further login.
    const Session s = register_and_login("alice");
    constexpr int FLOODERS = 4;
    constexpr int EACH = 31; // under the per-address connection cap
    std::atomic<int> refused_quickly{0}, answered{0};
    std::vector<std::thread> flood;
    for (int a = 0; a < FLOODERS; ++a)
        for (int i = 0; i < EACH; ++i)
            flood.emplace_back([&, a] {
                const std::string body = Json{{"username", "alice"}, {"password", "Wr0ngPassword"}}.dump();
                const RawAnswer r =
                    raw("POST /auth/login HTTP/1.1\r\nHost: " + host() +
                            "\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                        "127.0.0." + std::to_string(10 + a));
                ++answered;
                if (r.status == 429 || r.status == 503)
                    ++refused_quickly;
            });
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) {
        const auto begin = Clock::now();
        // Every fourth request is a signed job, five of the twenty, so that writing to the store
        // is timed as well as reading.
        const bool job = i % 4 == 3;
        const auto res =
            job ? signed_call(s, "POST", "/route", json::canonical(job_for(s.user_id, {"Short."})))
                : call("GET", "/wallet/alice");
        // The time is taken before the check, so printing a failure does not count towards it.
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        EXPECT_EQ(res.status, job ? 202 : 200) << res.body;
    }
    for (auto& t : flood)
        t.join();
    EXPECT_EQ(answered, FLOODERS * EACH);
    // More than 62 of the 124 must be turned away with 429 or 503 instead of each waiting for a
    // hash.
    EXPECT_GT(refused_quickly, FLOODERS * EACH / 2);
    // Before the hashing had its own pool these waited seconds behind the flood.
    EXPECT_LT(*std::max_element(ms.begin(), ms.end()), 1000.0);
}

TEST_F(RouterFaultTest, oneUsersHeavyJobsDoNotHoldUpAnothersLightJob) {
    // With a single worker, the order in which jobs are taken decides which one finishes first.
    workers = 1;
    restart();
    const Session heavy = register_and_login("heavy");
    const Session light = register_and_login("light");
    std::string sentences;
    for (int i = 0; i < 40; ++i)
        sentences += "This sentence is one tile of a heavy job. ";
    std::vector<std::string> heavy_sids;
    // Four texts of 40 sentences make 160 sentences a job, and 640 wait ahead of the light one.
    for (int i = 0; i < 4; ++i)
        heavy_sids.push_back(submit(heavy, job_for(heavy.user_id, std::vector<std::string>(4, sentences))));
    // Sent last on purpose: a plain first-come queue would finish all four heavy jobs before it
    // and heavy_done would be 4.
    const std::string light_sid = submit(light, job_for(light.user_id, {"One short line."}));
    ASSERT_EQ(wait_result(light, light_sid).status, 200);
    // Counted right after the light job is seen done, with one look at each job and no waiting,
    // since the heavy ones go on finishing meanwhile.
    int heavy_done = 0;
    for (const std::string& sid : heavy_sids)
        heavy_done +=
            call("GET", "/result/" + sid, "", {{"X-Qnr-User", heavy.user_id}}).status == 200 ? 1 : 0;
    // At most the job already in hand when the light one arrived.
    EXPECT_LE(heavy_done, 1);
    // The heavy jobs must still complete; letting others go first may not starve them.
    for (const std::string& sid : heavy_sids)
        EXPECT_EQ(wait_result(heavy, sid).status, 200);
}

TEST_F(RouterFaultTest, aResultTheStoreRefusesForAWhileIsRecordedLaterAndChargedOnce) {
    lease_seconds = 2;
    restart();
    const Session s = register_and_login("alice");
    std::string sentences;
    // Six texts of 40 sentences give 240 to draw, so that the job is still rendering when the lock
    // below is taken.
    for (int i = 0; i < 40; ++i)
        sentences += "Each sentence becomes a tile to draw. ";
    const Json job = job_for(s.user_id, std::vector<std::string>(6, sentences));
    const auto posted = signed_call(s, "POST", "/route", json::canonical(job));
    ASSERT_EQ(posted.status, 202) << posted.body;
    const Json answer = posted.json().value_or(Json::object());
    const std::string sid = answer.value("session_id", "");
    // The -1 for a missing cost can never pass as a real charge in the checks below.
    const long long cost = answer.value("cost_cents", -1LL);

    // Another writer holds the database while the job renders and past its first tries to record it.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &other), SQLITE_OK);
    // Until the COMMIT no other connection can write to the file, so the router can neither record
    // the result nor renew anything it keeps there.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Eight seconds is four times the 2-second lease, so the lease runs out while the store is
    // still refusing writes.
    std::this_thread::sleep_for(8s);
    // Nothing was written in this transaction; the commit only releases the lock.
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    const auto begin = Clock::now();
    const auto result = wait_result(s, sid);
    EXPECT_EQ(result.status, 200) << result.body;
    EXPECT_EQ(result.json().value_or(Json::object()).value("status", ""), "done");
    // Measured from the release of the lock: four leases, 8 seconds, are allowed for the result to
    // be recorded, counting a new try if one is needed.
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(4 * lease_seconds));
    // The job may be tried more than once, but its debits less refunds must equal one cost; a
    // second charge would show as twice the cost.
    EXPECT_EQ(debits_of(s.user_id), cost);
    EXPECT_EQ(balance(s.user_id), 100'000 - cost);
    // The tiles of the try that could not be recorded were dropped: one set is left.
    RawDb db(db_path());
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM tiles"),
              static_cast<long long>(result.json().value_or(Json::object())["selections"].size()));
    // Each tile left has one blob, so the dropped try left no image data behind either.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM tile_blobs"), db.integer("SELECT COUNT(*) FROM tiles"));
}

} // namespace
