// Requests of every route, mangled at random (bytes flipped, inserted, deleted, repeated, line ends
// changed, numbers made huge, cut short), sent to the router on many connections at once: each is
// answered or let go, none with an internal error, and the router serves on. The short run here is
// part of the tests; QNR_MUTATIONS=N runs N of them (the long run under the sanitizers: see
// server/README.md).
#include "server/router_service.h"
#include "tests/server/router_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

using namespace quenor;
using namespace quenor::server;
using namespace quenor::server::test;
using namespace std::chrono_literals;

namespace {

// With the twelve seeds below, 1600 requests use each seed 133 or 134 times, as index i takes seed
// i % 12.
constexpr int DEFAULT_MUTATIONS = 1'600;
constexpr int SENDERS = 8;
// Sender t seeds its generator with SEED + t, so no two senders mangle alike. Which request index
// a sender gets still depends on thread timing, so two runs need not send the same bytes.
constexpr unsigned SEED = 20261216;

class MutatedRequestTest : public RouterServiceTest {
  protected:
    // A request cut short leaves the router waiting for the rest, so the short deadline and idle
    // time free its connection well before the sender's 5 s read runs out. All senders share one
    // address, hence the high connection limit. Zero in the last three settings cannot mean "none
    // allowed": the test registers and signs in under them.
    void configure(ServiceOptions& o) override {
        o.request_deadline_ms = 300;
        o.keep_alive_idle_ms = 50;
        o.max_connections_per_address = 256;
        o.failed_logins_per_address = 0;
        o.failed_logins_per_name = 0;
        o.register_per_hour = 0;
    }

    // The token covers the method, path and body as given here, before any mangling. It is made
    // once per seed, so all mutations of that seed carry the same token.
    std::string signed_head(const Session& s, const std::string& path, const std::string& body) const {
        return head("POST", path,
                    "Content-Type: application/json\r\nX-Qnr-User: " + s.user_id +
                        "\r\nX-Qnr-Auth: " + auth_token("POST", path, body, s.secret) + "\r\n",
                    body);
    }
};

// Applies one to four random edits, each to the outcome of the one before, and stops early once
// nothing is left. The result can be empty, or equal to the input when an edit finds nothing to
// change.
std::string mutate(std::string r, std::mt19937& rng) {
    // Gives an index from 0 to n - 1. The check for zero matters because n - 1 would wrap round to
    // the largest size_t.
    auto pick = [&](std::size_t n) {
        return n == 0 ? std::size_t{0} : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    // The NUL byte is built by count, since a string made from the literal "\0" would be empty.
    static const std::string specials[] = {"\r",
                                           "\n",
                                           "\r\n",
                                           std::string(1, '\0'),
                                           ":",
                                           " ",
                                           "\t",
                                           ",",
                                           "%",
                                           "%0",
                                           "99999999999999999999",
                                           "-1",
                                           "Transfer-Encoding: chunked\r\n",
                                           "Content-Length: 5\r\n",
                                           "Expect: 100-continue\r\n",
                                           "\xff\xfe",
                                           "{",
                                           "[[[[[[[[",
                                           "\"",
                                           "0\r\n\r\n"};
    const int steps = 1 + static_cast<int>(pick(4));
    for (int i = 0; i < steps && !r.empty(); ++i) {
        // Drawn anew each round because the length changes. The loop condition rules out an empty
        // string, so at is a valid index for every edit below.
        const std::size_t at = pick(r.size());
        switch (pick(7)) {
        case 0:
            r[at] = static_cast<char>(pick(256));
            break;
        case 1:
            r.insert(at, specials[pick(std::size(specials))]);
            break;
        case 2:
            // A count that runs past the end is cut to what is there, so near the end this erases
            // fewer bytes.
            r.erase(at, 1 + pick(32));
            break;
        case 3:
            // substr makes a copy first, so the string is not read while it is being changed.
            r.insert(at, r.substr(at, 1 + pick(64)));
            break;
        case 4: {
            // The search starts at the chosen place; with no line end after it, this round changes
            // nothing.
            const std::size_t crlf = r.find("\r\n", at);
            if (crlf != std::string::npos)
                r.erase(crlf, 1); // a bare LF
            break;
        }
        case 5: {
            // The inserted number is 2^64, one more than 64 bits hold. With the digit found at the
            // 5, "Content-Length: 57" becomes "Content-Length: 1844674407370955161657".
            const std::size_t digit = r.find_first_of("0123456789", at);
            if (digit != std::string::npos)
                r.insert(digit, "18446744073709551616");
            break;
        }
        default:
            // at is below the size, so this drops at least one byte; at 0 it empties the request
            // and ends the loop.
            r.resize(at);
        }
    }
    return r;
}

TEST_F(MutatedRequestTest, everyMangledRequestIsAnsweredOrLetGoAndTheRouterServesOn) {
    const Session s = register_and_login("alice");
    const std::string job = json::canonical(job_for(s.user_id, {"A line to draw. And another."}));
    // A job that exists, so the /result seed names a real session.
    const std::string sid = submit(s, job_for(s.user_id, {"Already here."}));
    const std::string creds = Json{{"username", "alice"}, {"password", PASSWORD}}.dump();
    const std::string checkout = json::canonical(Json{{"user_id", s.user_id}, {"amount_cents", 100}});
    const std::string json_type = "Content-Type: application/json\r\n";
    const std::vector<std::string> seeds = {
        head("POST", "/auth/register", json_type, Json{{"username", "bob"}, {"password", PASSWORD}}.dump()),
        head("POST", "/auth/login", json_type, creds),
        head("POST", "/auth/login", json_type + "Transfer-Encoding: chunked\r\n", "") + "5\r\n" +
            creds.substr(0, 5) + "\r\n" + std::to_string(creds.size() - 5) + "\r\n" + creds.substr(5) +
            "\r\n0\r\n\r\n",
        signed_head(s, "/route", job),
        head("GET", "/result/" + sid, "X-Qnr-User: alice\r\n", ""),
        head("GET", "/wallet/alice", "", ""),
        signed_head(s, "/checkout", checkout),
        head("GET", "/checkout/status?sid=" + std::string(32, 'a'), "", ""),
        head("POST", "/checkout/pay", "Content-Type: application/x-www-form-urlencoded\r\n",
             "sid=" + std::string(32, 'a') + "-" + std::string(32, 'b')),
        head("GET", "/qnr/" + std::string(32, 'c') + ".qnr", "", ""),
        head("POST", "/auth/login", json_type + "Expect: 100-continue\r\n", creds),
        head("GET", "/wallet/alice", "", "") + head("GET", "/wallet/nobody", "", ""),
    };
    const char* wanted = std::getenv("QNR_MUTATIONS");
    // atoi gives 0 for text that is no number, so "abc", "0" and "-5" all fall back to the
    // default.
    const int total = wanted != nullptr && std::atoi(wanted) > 0 ? std::atoi(wanted) : DEFAULT_MUTATIONS;
    std::atomic<int> next{0}, answered{0}, internal_errors{0};
    std::mutex m;
    std::string first_error;
    std::vector<std::thread> senders;
    for (int t = 0; t < SENDERS; ++t)
        senders.emplace_back([&, t] {
            std::mt19937 rng(SEED + static_cast<unsigned>(t));
            // The atomic counter hands each index to one sender. Each sender stops at its first
            // index past the end, so next finishes at total + SENDERS.
            for (int i = next++; i < total; i = next++) {
                const std::string request = mutate(seeds[static_cast<std::size_t>(i) % seeds.size()], rng);
                // A new connection per request, so bytes left over from one mutation cannot spoil
                // the next.
                RawClient c(service_->port());
                c.send_all(request);
                const RawAnswer a = parse_answer(c.read_all(5s));
                // Status 0 counts as let go, which is allowed and is no failure by itself.
                answered += a.status != 0 ? 1 : 0;
                // 501 and 503 are deliberate refusals; other statuses from 500 up count as
                // internal errors.
                if (a.status >= 500 && a.status != 501 && a.status != 503) {
                    ++internal_errors;
                    // The counters are atomic but the string is not. Only the first failing
                    // request is kept, enough to replay it.
                    std::lock_guard lock(m);
                    if (first_error.empty())
                        first_error = std::to_string(a.status) + " for:\n" + request;
                }
            }
        });
    // After the joins no sender touches first_error, so it is read below without the lock.
    for (auto& t : senders)
        t.join();
    std::printf("[mutations] %d requests, %d answered\n", total, answered.load());
    EXPECT_EQ(internal_errors, 0) << first_error;
    // Guards against a router that passes by dropping everything: of 1600 requests at least 801
    // must get an answer.
    EXPECT_GT(answered, total / 2);
    EXPECT_EQ(call("GET", "/wallet/alice").status, 200);
    // The mangled sign-ins that still went through pushed the first one out: sign in again.
    const Json login = call("POST", "/auth/login", creds).json().value_or(Json::object());
    const Session again{login.value("user_id", ""), login.value("hmac_secret", "")};
    EXPECT_EQ(wait_result(again, submit(again, job_for(again.user_id, {"Still drawing."}))).status, 200);
}

} // namespace
