// The router against clients that do not play by the rules: oversized and malformed framings,
// slow and many connections, pages of other sites, forged prices, deep JSON, other local users.
#include "annotations/tokenizer.h"
#include "server/database.h"
#include "server/router_service.h"
#include "tests/server/router_test_support.h"

#include <QString>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

using namespace quenor;
using namespace quenor::server;
using namespace quenor::server::test;
using namespace std::chrono_literals;

namespace {

// One of the content types an HTML form can send to another site without asking first, which is
// why the router must refuse it on JSON routes.
constexpr const char* FORM = "application/x-www-form-urlencoded";

// Chunk sizes travel as bare hexadecimal, without a prefix or padding: 44 becomes "2c". A 64-bit
// size needs at most 16 digits, so the buffer has room to spare.
std::string hex(std::size_t n) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%zx", n);
    return buffer;
}

// Frames data as one piece of a chunked body: chunk("abc") gives "3\r\nabc\r\n". Never pass empty
// data for a middle piece: the result, "0\r\n\r\n", is the end of the whole body.
std::string chunk(const std::string& data) {
    return hex(data.size()) + "\r\n" + data + "\r\n";
}

// Runs a router whose limits each test can set. A test assigns the fields below and then calls
// restart(), because they reach the router only through configure(); assigning them alone leaves
// the running router as it was.
class HostileClientTest : public RouterServiceTest {
  protected:
    void configure(ServiceOptions& o) override {
        o.request_deadline_ms = deadline_ms;
        o.max_connections_per_address = per_address;
        o.public_base = public_base;
        o.starting_credit_cents = credit;
        // The raw clients read until the router closes: let a kept-alive connection go at once.
        o.keep_alive_idle_ms = 100;
        // Requests held open here count as still arriving, so a newcomer over the cap is refused.
        o.evictable_after_ms = 60'000;
    }

    // A JSON post's head with the body's framing, for a body sent apart from it.
    std::string post_head(const std::string& path, const std::string& framing) {
        // Each line in framing must bring its own CRLF. The body argument stays empty so that a
        // test can send the real body later, in pieces, malformed or not at all.
        return head("POST", path, "Content-Type: application/json\r\n" + framing, "");
    }

    // The defaults hold for tests that never call restart(), so those run against the router's
    // ordinary limits.
    int deadline_ms = DEFAULT_REQUEST_DEADLINE_MS;
    int per_address = DEFAULT_MAX_CONNECTIONS_PER_ADDRESS;
    std::string public_base;
    long long credit = START_CENTS;
};

// Sends login bodies under many framings. The user "nobody" is not registered, so 401 is the good
// outcome: the body was decoded, parsed and checked as credentials. The other statuses mean that
// the framing itself was refused.
TEST_F(HostileClientTest, bodyLimitHoldsForEveryFraming) {
    const std::string creds = R"({"username":"nobody","password":"Passw0rdX"})";
    const std::string te = "Transfer-Encoding: chunked\r\n";
    const std::string block(64 * 1024, ' ');
    std::string over_limit;
    // Fills the body to exactly the limit in 64 KiB chunks, 64 of them for 4 MiB, so that the
    // single space added afterwards is the one byte too many. Only chunk data counts here; the
    // size lines come on top.
    for (std::size_t i = 0; i < MAX_BODY_BYTES / block.size(); ++i)
        over_limit += chunk(block);
    over_limit += chunk(" ") + "0\r\n\r\n";
    struct Case {
        const char* name;
        std::string framing;
        std::string body;
        int status;
        bool awaits_continue = false; // sends the body only after the router's "100 Continue"
    };
    // The first case cuts the 44 bytes of credentials into 10, 20 and 14, sent as chunk sizes a,
    // 14 and e, so a decoder that loses or repeats a piece breaks the JSON. Sizes announced over
    // the limit, such as 500000 (hexadecimal for 5,242,880), must be refused before any data
    // follows.
    const std::vector<Case> cases = {
        {"chunked under the limit is decoded and read", te,
         chunk(creds.substr(0, 10)) + chunk(creds.substr(10, 20)) + chunk(creds.substr(30)) + "0\r\n\r\n",
         401},
        {"chunk extensions and trailers", te,
         hex(creds.size()) + ";name=value\r\n" + creds + "\r\n0\r\nX-Trailer: 1\r\n\r\n", 401},
        {"expect 100-continue", te + "Expect: 100-continue\r\n", chunk(creds) + "0\r\n\r\n", 401, true},
        {"chunked one byte over the limit", te, over_limit, 413},
        {"one chunk announcing 5 MiB, no data sent yet", te, "500000\r\n", 413},
        {"chunk size beyond 64 bits", te, "ffffffffffffffffffffffff\r\n", 413},
        {"chunk size not hexadecimal", te, "zz\r\n", 400},
        {"chunk data longer than announced", te, "3\r\nabcdef\r\n0\r\n\r\n", 400},
        {"chunk size line with a bare LF", te, "3\nabc\r\n0\r\n\r\n", 400},
        {"Content-Length and Transfer-Encoding together", te + "Content-Length: 45\r\n", chunk(creds), 400},
        {"an encoding other than chunked", "Transfer-Encoding: gzip, chunked\r\n", chunk(creds), 501},
        {"Content-Length over the limit, nothing sent", "Content-Length: 4194305\r\n", "", 413},
        {"two different Content-Length values", "Content-Length: 45\r\nContent-Length: 44\r\n", creds, 400},
        {"Content-Length not a number", "Content-Length: 4e1\r\n", creds, 400},
    };
    // Each case gets its own connection, since after a framing error the router cannot tell where
    // a next request would begin.
    for (const Case& c : cases) {
        RawClient client(service_->port());
        client.send_all(post_head("/auth/login", c.framing));
        // The interim answer has to be read off first, or parse_answer below would take its 100
        // for the final status.
        if (c.awaits_continue) {
            const std::string interim = client.read_some(ANSWER_WAIT);
            EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << interim;
        }
        // A total equal to the body's own size sends it exactly once; the flood below uses a
        // larger total to repeat its block.
        client.stream(c.body.size(), c.body);
        const RawAnswer a = parse_answer(client.read_all(ANSWER_WAIT));
        EXPECT_EQ(a.status, c.status) << c.name;
        EXPECT_FALSE(a.json().value_or(Json::object()).value("error", "").empty())
            << c.name << ": " << a.body;
    }

    // 64 MiB sent chunked, as fast as the router takes it: refused, not read and parsed.
    RawClient flood(service_->port());
    flood.send_all(post_head("/auth/login", te));
    // No closing "0" chunk is ever sent, so the request never completes. A 413 can therefore only
    // come from counting the bytes as they arrive, not from measuring a finished body.
    const std::size_t sent = flood.stream(64u << 20, chunk(block));
    const RawAnswer refused = parse_answer(flood.read_all(ANSWER_WAIT));
    EXPECT_EQ(refused.status, 413) << "after " << sent << " bytes";
    EXPECT_NE(refused.json().value_or(Json::object()).value("error", "").find("too large"),
              std::string::npos);

    EXPECT_EQ(call("GET", "/wallet/nobody").status, 404); // still serving
}

// Keeps 64 unfinished requests alive with a steady drip of header lines while ordinary requests
// are timed. If an unfinished request held a worker, the ordinary ones would have to queue and
// miss their one-second bound.
TEST_F(HostileClientTest, slowClientsHoldNoWorkerWhileOthersAreAnswered) {
    deadline_ms = 120'000; // the drippers must stay open for the whole test
    // All connections here come from one address, so the cap must leave room for the 64 slow ones
    // plus the test's own calls.
    per_address = 128;
    restart();
    register_and_login("alice");

    constexpr int SLOW = 64;
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < SLOW; ++i) {
        slow.push_back(std::make_unique<RawClient>(service_->port()));
        ASSERT_TRUE(slow.back()->connected());
        // The blank line that ends a head is left out, so the router has to go on waiting for more
        // headers.
        slow.back()->send_all("POST /auth/login HTTP/1.1\r\nHost: " + host() + "\r\n");
    }
    // This mutex guards done and drips. The one condition variable serves both directions: the
    // dripper announces a finished round, and the test announces the end.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int drips = 0; // rounds of lines sent to every slow connection
    std::thread dripper([&] {
        std::unique_lock lock(m);
        // The bound keeps the thread from running for ever if done is never set: 1000 rounds at
        // 200 ms are about 200 seconds. The lock is held while sending and given up only inside
        // wait_for.
        for (int round = 0; !done && round < 1000; ++round) {
            for (auto& c : slow)
                c->send_all("X-Drip-" + std::to_string(round) + ": x\r\n");
            ++drips;
            cv.notify_all();
            // Waiting on done rather than sleeping lets the thread stop at once when the test
            // ends.
            cv.wait_for(lock, 200ms, [&] { return done; });
        }
    });

    // Normal requests after each round of drips, each answered within a second (usually within
    // milliseconds).
    constexpr int ROUNDS = 6;
    const std::string creds = Json{{"username", "alice"}, {"password", PASSWORD}}.dump();
    // A flag and EXPECT are used here instead of ASSERT: returning early would destroy a thread
    // that has not been joined, which terminates the whole process.
    bool dripping = true;
    for (int round = 1; round <= ROUNDS && dripping; ++round) {
        {
            // The inner scope releases the lock before the timed requests. Holding it would stall
            // the dripper, and the requests would then be measured without any drips going on.
            std::unique_lock lock(m);
            dripping = cv.wait_for(lock, 10s, [&] { return drips >= round; });
            EXPECT_TRUE(dripping) << "no round " << round << " of drips";
        }
        // The wallet read is a light request, while the login has a password to verify, so both
        // kinds are timed in every round.
        for (const bool login : {false, true}) {
            const auto begin = std::chrono::steady_clock::now();
            const auto res = login ? call("POST", "/auth/login", creds) : call("GET", "/wallet/alice");
            const auto took = std::chrono::steady_clock::now() - begin;
            EXPECT_EQ(res.status, 200) << "round " << round;
            EXPECT_LT(took, 1s) << "round " << round << ": "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                << " ms";
        }
    }
    {
        // done is set under the lock so that the dripper cannot test it, find it false and then go
        // to sleep just after the notification has passed.
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_all();
    dripper.join();
    // The drippers were held open the whole time: none was answered or closed.
    int still_open = 0;
    // A connection turns readable when answer bytes or a close arrive, so one that is not readable
    // is still open and unanswered. The dripper has been joined by now, so nothing else touches
    // the sockets.
    for (auto& c : slow)
        still_open += c->readable(0ms) ? 0 : 1;
    EXPECT_EQ(still_open, SLOW);
}

// Each case stalls at another stage of a request, from the bare connection to the middle of a
// chunked body, and all must end in 408. The first shows that the deadline runs even when no byte
// was ever sent.
TEST_F(HostileClientTest, requestsMustArriveWithinOneTotalDeadline) {
    deadline_ms = 400;
    restart();
    struct Case {
        const char* name;
        std::string first;
        std::string drip; // sent every 50 ms until the router answers; empty: nothing more
    };
    // None of the drips can complete its request in time: the 1000-byte body, at one byte every 50
    // ms, would take 50 seconds.
    const std::vector<Case> cases = {
        {"connects and says nothing", "", ""},
        {"half a request line", "GET /wallet/al", ""},
        {"header lines dripped", "GET /wallet/alice HTTP/1.1\r\nHost: " + host() + "\r\n", "X-Drip: 1\r\n"},
        {"body dripped", post_head("/auth/login", "Content-Length: 1000\r\n"), " "},
        {"chunks dripped", post_head("/auth/login", "Transfer-Encoding: chunked\r\n"), "1\r\n \r\n"},
    };
    for (const Case& c : cases) {
        RawClient client(service_->port());
        client.send_all(c.first);
        // Each drip arrives well within any per-read time-out; only a total deadline ends this.
        bool answered = false;
        // Allows up to 300 waits of 50 ms, about 15 seconds, against a deadline of 400 ms, which
        // is due after some eight drips. The wide margin keeps a slow machine from failing the
        // test.
        for (int i = 0; i < 300 && !answered; ++i) {
            if (!c.drip.empty())
                client.send_all(c.drip);
            // This wait also sets the pace of the drips: it returns early only when the router has
            // answered or closed.
            answered = client.readable(50ms);
        }
        ASSERT_TRUE(answered) << c.name;
        const RawAnswer a = parse_answer(client.read_all(ANSWER_WAIT));
        EXPECT_EQ(a.status, 408) << c.name;
        EXPECT_FALSE(a.json().value_or(Json::object()).value("error", "").empty()) << c.name;
    }
    EXPECT_EQ(call("GET", "/wallet/nobody").status, 404);
}

TEST_F(HostileClientTest, oneAddressHoldsABoundedNumberOfConnections) {
    per_address = 4;
    restart();
    // Without a Host line and the closing blank line this stays an unfinished request, which keeps
    // its place under the cap until the test completes it.
    const std::string partial = "GET /wallet/nobody HTTP/1.1\r\n";
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < per_address; ++i) {
        held.push_back(std::make_unique<RawClient>(service_->port(), "127.0.0.2"));
        ASSERT_TRUE(held.back()->connected()) << "cannot bind a client socket to 127.0.0.2";
        held.back()->send_all(partial);
    }
    // The next one from the same address is refused at once.
    RawClient extra(service_->port(), "127.0.0.2");
    // The extra client sends nothing, so the 429 must be given on connecting, before there is a
    // request to read.
    const RawAnswer refused = parse_answer(extra.read_all(ANSWER_WAIT));
    EXPECT_EQ(refused.status, 429);
    EXPECT_FALSE(refused.json().value_or(Json::object()).value("error", "").empty());
    for (auto& c : held)
        EXPECT_FALSE(c->readable(0ms)); // the admitted ones are still waiting for their requests

    // Other addresses are not affected.
    const std::string get = "GET /wallet/nobody HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
    // The user does not exist, so 404 means that the request was admitted and handled.
    EXPECT_EQ(raw(get, "127.0.0.1").status, 404);
    EXPECT_EQ(raw(get, "127.0.0.3").status, 404);

    // A finished request frees its place.
    held.front()->send_all("Host: " + host() + "\r\n\r\n");
    EXPECT_EQ(parse_answer(held.front()->read_all(ANSWER_WAIT)).status, 404);
    held.front()->close();
    // Starting from 429 lets the loop run at least once. It tries for about two seconds, 100 times
    // 20 ms, and any other status ends it.
    int status = 429;
    for (int attempt = 0; attempt < 100 && status == 429; ++attempt) {
        status = raw(get, "127.0.0.2").status;
        if (status == 429)
            std::this_thread::sleep_for(20ms); // the router notices the close on its next turn
    }
    EXPECT_EQ(status, 404);
}

TEST_F(HostileClientTest, pagesOfOtherSitesAreRefused) {
    // Gives the router a second host name that it must accept besides its loopback names. The port
    // belongs to the name, as the router.test:80 case below shows.
    public_base = "http://router.test:9999";
    restart();
    register_and_login("alice");
    const std::string creds = Json{{"username", "alice"}, {"password", PASSWORD}}.dump();
    const std::string port = std::to_string(service_->port());
    struct Case {
        const char* name;
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers;
        long status;
    };
    // An empty header map leaves the headers that call sends by default. The 415 cases cover the
    // three types a form can send across sites, and the 421 cases a Host that is not the router's
    // own, as when a foreign name is made to resolve to loopback. A wrong port is refused like a
    // wrong name, and reads are held to this as well as posts.
    const std::vector<Case> cases = {
        {"the application's own login", "POST", "/auth/login", {}, 200},
        {"JSON with a charset",
         "POST",
         "/auth/login",
         {{"Content-Type", "application/json; charset=utf-8"}},
         200},
        {"JSON in capitals", "POST", "/auth/login", {{"Content-Type", "Application/JSON"}}, 200},
        {"localhost with the port", "POST", "/auth/login", {{"Host", "localhost:" + port}}, 200},
        {"the public base's host", "POST", "/auth/login", {{"Host", "router.test:9999"}}, 200},
        {"cross-site form as text/plain", "POST", "/auth/login", {{"Content-Type", "text/plain"}}, 415},
        {"cross-site form, urlencoded", "POST", "/auth/register", {{"Content-Type", FORM}}, 415},
        {"multipart form", "POST", "/auth/login", {{"Content-Type", "multipart/form-data; boundary=x"}}, 415},
        {"a body with no type at all", "POST", "/auth/login", {{"Content-Type", ""}}, 415},
        {"JSON posted to the pay form", "POST", "/checkout/pay", {}, 415},
        {"a rebound name with the port", "POST", "/auth/login", {{"Host", "evil.example:" + port}}, 421},
        {"a rebound name reading a wallet", "GET", "/wallet/alice", {{"Host", "evil.example:" + port}}, 421},
        {"loopback on another port", "GET", "/wallet/alice", {{"Host", "127.0.0.1:1"}}, 421},
        {"the public base's host on another port", "GET", "/wallet/alice", {{"Host", "router.test:80"}}, 421},
        {"localhost without the port", "GET", "/wallet/alice", {{"Host", "localhost"}}, 421},
    };
    for (const Case& c : cases) {
        const auto res = call(c.method, c.path, c.method == "POST" ? creds : "", c.headers);
        EXPECT_EQ(res.status, c.status) << c.name;
        if (c.status >= 400) {
            EXPECT_FALSE(res.json().value_or(Json::object()).value("error", "").empty()) << c.name;
        }
    }
    // No Host header at all, and two of them.
    const std::string no_host = "GET /wallet/alice HTTP/1.1\r\n\r\n";
    EXPECT_EQ(raw(no_host).status, 421);
    // The valid Host comes first, so a router that looked only at the first one would let this
    // request through.
    const std::string two_hosts =
        "GET /wallet/alice HTTP/1.1\r\nHost: " + host() + "\r\nHost: evil.example\r\n\r\n";
    EXPECT_EQ(raw(two_hosts).status, 421);
}

// Payment needs a token taken from the checkout page as well as the checkout's id, so knowing or
// guessing the id is not enough. Each refusal must leave the balance alone.
TEST_F(HostileClientTest, onlyTheCheckoutPageCanPay) {
    const Session s = register_and_login("alice");
    const std::string created =
        signed_call(s, "POST", "/checkout",
                    json::canonical(Json{{"user_id", s.user_id}, {"amount_cents", 300}}))
            .json()
            .value_or(Json::object())
            .value("sid", "");
    ASSERT_FALSE(created.empty());
    const std::string field = pay_field(created);
    // The field is the id, a dash and the token. The prefix has to be certain before substr cuts
    // the token out.
    ASSERT_EQ(field.rfind(created + "-", 0), 0u);
    const std::string token = field.substr(created.size() + 1);
    std::string wrong = token;
    // Changes the last character to one that surely differs, keeping the length, so only the
    // comparison of the content can refuse it.
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    struct Case {
        const char* name;
        std::string value;
    };
    for (const Case& c : std::vector<Case>{{"the id alone (a form of another site)", created},
                                           {"an empty token", created + "-"},
                                           {"a wrong token", created + "-" + wrong},
                                           {"a short token", created + "-" + token.substr(1)},
                                           {"the token alone", token}}) {
        const auto res = pay(c.value);
        // Either refusal will do, since some of these values may not name a checkout at all.
        EXPECT_TRUE(res.status == 403 || res.status == 404) << c.name << ": " << res.status;
    }
    EXPECT_EQ(balance(s.user_id), START_CENTS);
    // The genuine field still pays after all the failed tries, so a wrong token neither uses up
    // nor cancels the checkout.
    EXPECT_EQ(pay(field).status, 200);
    EXPECT_EQ(balance(s.user_id), START_CENTS + 300);
    // The token of one checkout does not pay another.
    const std::string other = signed_call(s, "POST", "/checkout",
                                          json::canonical(Json{{"user_id", s.user_id}, {"amount_cents", 5}}))
                                  .json()
                                  .value_or(Json::object())
                                  .value("sid", "");
    EXPECT_EQ(pay(other + "-" + token).status, 403);
    EXPECT_EQ(balance(s.user_id), START_CENTS + 300);
}

TEST_F(HostileClientTest, dataFolderAndFilesAreTheUsersAlone) {
    namespace fs = std::filesystem;
    const fs::path root = dir_.path().toStdString();
    // The router is stopped first, so that the test can open the database itself and loosen the
    // permissions before the next start.
    service_.reset();
    // A folder an earlier version left open to everyone, with a job that fails when rendered.
    fs::permissions(root, fs::perms::all, fs::perm_options::replace);
    {
        Database db((root / DB_FILE_NAME).string());
        UserRecord u{"alice", "pbkdf2-sha256", MIN_PBKDF2_ITERATIONS, "s", "h"};
        db.create_user(u, START_CENTS);
        // The job is stored as already processing with an empty object for its payload. The
        // restarted router takes it up and fails it, which produces the failure log whose mode is
        // checked below.
        ASSERT_EQ(
            db.create_job(JobRecord{std::string(32, 'b'), "alice", JobStatus::Processing, 7, 140, "{}", ""}),
            CreateJobOutcome::Created);
    }
    // The file is opened up only after the Database object has closed, so nothing but the router's
    // start can narrow it again.
    fs::permissions(root / DB_FILE_NAME, fs::perms::all, fs::perm_options::replace);
    start();
    const Session s = register_and_login("bob");
    const std::string sid = submit(s, job_for(s.user_id, {"One tile. And another."}));
    ASSERT_EQ(wait_result(s, sid).status, 200);
    // The result is asked for by user id, so the session for alice can do without a secret.
    // Waiting for "failed" also makes sure that the log has been written before its mode is read.
    ASSERT_EQ(
        wait_result({"alice", ""}, std::string(32, 'b')).json().value_or(Json::object()).value("status", ""),
        "failed");

    auto mode_of = [](const fs::path& p) {
        struct stat st {};
        // The mask drops the file type and keeps the permission bits. A missing file gives -1,
        // which matches no expected mode and so fails the check.
        return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    };
    // The -wal and -shm files are SQLite's companions to an open database, so the modes are read
    // while the router is still running.
    std::vector<std::pair<fs::path, int>> expected = {
        {root, 0700},
        {root / LOGS_DIR_NAME, 0700},
        {root / DB_FILE_NAME, 0600},
        {root / (std::string(DB_FILE_NAME) + "-wal"), 0600},
        {root / (std::string(DB_FILE_NAME) + "-shm"), 0600},
        {root / LOGS_DIR_NAME / (std::string(32, 'b') + "_failed.json"), 0600},
    };
    EXPECT_FALSE(fs::exists(root / TILES_DIR_NAME)); // tiles are in the database file
    for (const auto& [path, mode] : expected)
        EXPECT_EQ(mode_of(path), mode) << path << " is " << std::oct << mode_of(path);
}

// The expected prices come from the same tokenizer rules, loaded here from the source tree, so the
// test holds no token counts that would go stale when the rules change.
TEST_F(HostileClientTest, jobsArePricedFromTheRoutersOwnCount) {
    auto tokenizer =
        annotations::EnglishTokenizer::load(QStringLiteral(QUENOR_SOURCE_RESOURCES "/tokenizer"));
    auto count = [&](const std::string& text) {
        return static_cast<long long>(tokenizer->count(QString::fromStdString(text)));
    };
    // Rounds up to a whole cent: a product of 1 or 1000 costs 1, 1001 costs 2, and 0 stays 0.
    auto cost_of = [](long long tokens) { return (tokens * RATE + 999) / 1000; };
    const Session s = register_and_login("alice");

    std::string no_break_joined;
    // Joins 10,000 letters with U+00A0. The literal is split in two because "\xA0a" would be read
    // as one longer hexadecimal escape.
    for (int i = 0; i < 10'000; ++i)
        no_break_joined += i == 0 ? "a"
                                  : "\xC2\xA0"
                                    "a"; // 19,999 characters
    const std::string blanks = "  \t\n\n \xE3\x80\x80 \xC2\xA0\n";
    const std::string honest = "Hello, world! It's a fine day, isn't it? e.g. this: (quoted) text.";
    struct Case {
        const char* name;
        std::vector<std::string> texts;
        long long client_count;
        long long charged_tokens;
    };
    // The charge is the larger of the client's count and the router's own: 900 stands against a
    // smaller true count, while 0 and 1 are overruled.
    const std::vector<Case> cases = {
        {"an honest count is kept", {honest}, count(honest), count(honest)},
        {"a higher client count is charged", {honest}, 900, 900},
        {"white space alone costs its tokens", {blanks}, 0, count(blanks)},
        {"no-break spaces hide no words", {no_break_joined}, 1, count(no_break_joined)},
        {"25 selections of 20,000 characters joined by no-break spaces",
         std::vector<std::string>(25, no_break_joined), 1, 25 * count(no_break_joined)},
    };
    EXPECT_GT(count(blanks), 0);
    // Proves that the joined text counts at least one token per letter; otherwise the last two
    // cases would show nothing.
    EXPECT_GE(count(no_break_joined), 10'000);
    // The cases share one account and run in order, so what the earlier ones spent decides whether
    // a later one can still be paid for.
    long long spent = 0;
    for (const Case& c : cases) {
        const long long cost = cost_of(c.charged_tokens);
        const auto res = signed_call(s, "POST", "/route",
                                     json::canonical(job_for(s.user_id, c.texts, "block", c.client_count)));
        const Json answer = res.json().value_or(Json::object());
        // The price is given in a 402 answer as well as in a 202. The default of -1 can never
        // equal a cost, so a missing field fails.
        EXPECT_EQ(answer.value("cost_cents", -1LL), cost) << c.name;
        EXPECT_EQ(res.status, cost <= START_CENTS - spent ? 202 : 402) << c.name << ": " << res.body;
        if (res.status == 202)
            spent += cost;
    }
    EXPECT_EQ(balance(s.user_id), START_CENTS - spent);
}

// Parsing or freeing such nesting by recursion could exhaust the stack, and as the router runs
// inside the test process, that would end the whole run.
TEST_F(HostileClientTest, deeplyNestedBodiesAreRefusedAndTheRouterServesOn) {
    const Session s = register_and_login("alice");
    constexpr std::size_t DEPTH = 100'000;
    const std::string deep = std::string(DEPTH, '[') + std::string(DEPTH, ']');
    // Comes to 600,001 bytes: five for each opening, one for the number and one for each closing
    // brace. That is under the body limit, so the refusal must be 400 for the nesting and not 413
    // for the size.
    const std::string deep_object = [&] {
        std::string out;
        for (std::size_t i = 0; i < DEPTH; ++i)
            out += "{\"a\":";
        return out + "1" + std::string(DEPTH, '}');
    }();
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        bool signed_call;
    };
    // The last two are signed, so that they are not turned away for a missing signature before
    // their body is parsed.
    const std::vector<Case> cases = {
        {"login", "/auth/login", R"({"username":)" + deep + R"(,"password":"x"})", false},
        {"register", "/auth/register", R"({"username":"bob","password":)" + deep_object + "}", false},
        {"a bare deep array", "/auth/login", deep, false},
        {"route", "/route", R"({"user_id":"alice","selections":)" + deep + "}", true},
        {"checkout", "/checkout", R"({"user_id":"alice","amount_cents":)" + deep_object + "}", true},
    };
    for (const Case& c : cases) {
        const auto res =
            c.signed_call ? signed_call(s, "POST", c.path, c.body) : call("POST", c.path, c.body);
        EXPECT_EQ(res.status, 400) << c.name;
        EXPECT_FALSE(res.json().value_or(Json::object()).value("error", "").empty()) << c.name;
        EXPECT_EQ(call("GET", "/wallet/alice").status, 200) << "after " << c.name;
    }
    EXPECT_EQ(balance(s.user_id), START_CENTS);
}

TEST(RouterStart, refusesToStartWithoutItsTokenizerRules) {
    // Without its own count the router would price jobs by the client's word alone.
    QTemporaryDir dir;
    // Port 0 asks the system for any free port, so a port already in use cannot be the reason for
    // the failure.
    ServiceOptions o;
    o.port = 0;
    o.data_dir = dir.path().toStdString();
    o.tokenizer_dir = dir.filePath(QStringLiteral("no-rules")).toStdString();
    // The constructor stands outside EXPECT_THROW, so the missing rules must be reported by
    // start() itself.
    RouterService service(o);
    EXPECT_THROW(service.start(), std::runtime_error);
}

} // namespace
