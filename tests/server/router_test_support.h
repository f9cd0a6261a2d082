#pragma once
// The router run in-process for the tests: a fixture with the application's own HTTP client and
// QNR1 signing, and a raw socket client for what no well-behaved client sends.
#include "router/http_client.h"
#include "router/router_base.h"
#include "router/signing.h"
#include "server/database.h"
#include "server/router_service.h"
#include "tests/server/raw_client.h"
#include "tests/support/pg_test_server.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quenor::server::test {

using namespace quenor;

constexpr int TIMEOUT_MS = 10000;
constexpr auto JOB_WAIT = std::chrono::seconds(60);
constexpr const char* PASSWORD = "Passw0rdX";
constexpr long long START_CENTS = 500;
constexpr long long RATE = 50;
// How long a raw client waits for the router to answer or close.
constexpr auto ANSWER_WAIT = std::chrono::seconds(15);

struct Session {
    std::string user_id;
    std::string secret;
};

// One request to the router at base, JSON bodies labelled as such.
inline http::Response call_router(const std::string& base, const std::string& method, const std::string& path,
                                  const std::string& body = "",
                                  std::map<std::string, std::string> headers = {}) {
    http::Request r;
    r.method = method;
    r.url = base + path;
    r.body = body;
    r.headers = std::move(headers);
    if (!body.empty())
        r.headers.emplace("Content-Type", "application/json");
    r.timeout_ms = TIMEOUT_MS;
    return http::perform(r);
}

inline long long now_unix() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Polls until holds() is true; false once within has passed. The router finishes much of its work
// (sweeps, imports, other processes' jobs) after the answer a test could check at once.
inline bool eventually(const std::function<bool()>& holds,
                       std::chrono::seconds within = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The X-Qnr-Auth value the application sends: method, the path as sent, the bytes as sent.
inline std::string auth_token(const std::string& method, const std::string& path, const std::string& body,
                              const std::string& secret) {
    router::TokenRequest t;
    t.method = method;
    t.path = path;
    t.body_bytes = body;
    return "QNR1 " + router::generate_auth_token(t, secret);
}

inline std::map<std::string, std::string> signed_headers(const Session& s, const std::string& method,
                                                         const std::string& path, const std::string& body) {
    return {{"X-Qnr-User", s.user_id}, {"X-Qnr-Auth", auth_token(method, path, body, s.secret)}};
}

inline Session sign_up(const std::string& base, const std::string& name) {
    const Json creds{{"username", name}, {"password", PASSWORD}};
    EXPECT_EQ(call_router(base, "POST", "/auth/register", creds.dump()).status, 201);
    const auto res = call_router(base, "POST", "/auth/login", creds.dump());
    EXPECT_EQ(res.status, 200) << res.body;
    const Json j = res.json().value_or(Json::object());
    return {j.value("user_id", ""), j.value("hmac_secret", "")};
}

// Polls as the application does until the job leaves "pending"; returns the final answer.
inline http::Response wait_result(const std::string& base, const Session& s, const std::string& sid) {
    http::Response res;
    eventually(
        [&] {
            res = call_router(base, "GET", "/result/" + router::path_segment(sid), "",
                              {{"X-Qnr-User", s.user_id}});
            return res.status != 202;
        },
        JOB_WAIT);
    return res;
}

// A billing.ref of the application's form, new on every call, as the application makes one per job.
inline std::string fresh_job_ref() {
    static std::atomic<unsigned long long> made{0};
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", ++made);
    return "job:" + std::string(16, 'e') + digits;
}

inline Json job_for(const std::string& user, std::vector<std::string> texts,
                    const std::string& mode = "sentence", long long token_count = 10) {
    Json sels = Json::array();
    for (std::size_t i = 0; i < texts.size(); ++i)
        sels.push_back(Json{{"id", nullptr},
                            {"selection_index", i},
                            {"selection_ref", "idx:" + std::to_string(i)},
                            {"text", texts[i]},
                            {"url", "https://example.org/"},
                            {"position", Json::object()},
                            {"token_count", token_count},
                            {"metadata", Json::object()}});
    return Json{{"user_id", user},
                {"timestamp", "2026-03-14T09:15:02+00:00"},
                {"selections", sels},
                {"billing", Json{{"total_tokens", 0},
                                 {"cost_cents", 0},
                                 {"rate_cents_per_1k", 50},
                                 {"rounding", "ceil"},
                                 {"advisory_only", true},
                                 {"ref", fresh_job_ref()}}},
                {"params", Json{{"segmentation_mode", mode}, {"force_single_segment", mode == "block"}}},
                {"session_id", "abcd1234"}};
}

class RouterServiceTest : public ::testing::Test {
  protected:
    // Lets a test group change the router's settings before each start.
    virtual void configure(ServiceOptions&) {}

    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        start();
    }
    void TearDown() override { service_.reset(); }

    void start() {
        ServiceOptions o;
        o.port = 0;
        o.data_dir = dir_.path().toStdString();
        o.starting_credit_cents = START_CENTS;
        o.rate_cents_per_1k = RATE;
        o.pbkdf2_iterations = MIN_PBKDF2_ITERATIONS;
        configure(o);
        service_ = std::make_unique<RouterService>(o);
        service_->start();
        base_ = service_->base_url();
    }
    void restart() {
        service_.reset();
        start();
    }

    http::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                        std::map<std::string, std::string> headers = {}) {
        return call_router(base_, method, path, body, std::move(headers));
    }
    http::Response signed_call(const Session& s, const std::string& method, const std::string& path,
                               const std::string& body = "") {
        return call(method, path, body, signed_headers(s, method, path, body));
    }

    Session register_and_login(const std::string& name) { return sign_up(base_, name); }

    std::string submit(const Session& s, const Json& job) {
        const auto res = signed_call(s, "POST", "/route", json::canonical(job));
        EXPECT_EQ(res.status, 202) << res.body;
        return res.json().value_or(Json::object()).value("session_id", "");
    }

    http::Response wait_result(const Session& s, const std::string& sid) {
        return test::wait_result(base_, s, sid);
    }

    // What the ledger holds as charged to user: job debits less refunds.
    long long debits_of(const std::string& user) { return service_->database().ledger_totals(user).debits; }

    long long balance(const std::string& user) {
        return call("GET", "/wallet/" + user).json().value_or(Json::object()).value("balance_cents", -1LL);
    }

    // The checkout page's Pay form field, as a browser would send it back.
    std::string pay_field(const std::string& checkout_sid) {
        const auto page = call("GET", "/checkout/pay?sid=" + checkout_sid);
        std::smatch m;
        const std::regex field("name='sid' value='([^']*)'");
        return std::regex_search(page.body, m, field) ? m[1].str() : std::string();
    }

    http::Response pay(const std::string& field_value) {
        return call("POST", "/checkout/pay", "sid=" + field_value,
                    {{"Content-Type", "application/x-www-form-urlencoded"}});
    }

    // The router's SQLite file.
    std::string db_path() const { return dir_.filePath(QString::fromLatin1(DB_FILE_NAME)).toStdString(); }

    // The Host header a client of this router sends.
    std::string host() const { return "127.0.0.1:" + std::to_string(service_->port()); }

    // A whole request as it goes on the wire; extra is header lines, each ended by CR LF. A body brings
    // its Content-Length.
    std::string head(const std::string& method, const std::string& target, const std::string& extra,
                     const std::string& body) const {
        return method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extra +
               (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n" +
               body;
    }

    // One request over a raw socket from the loopback address from; the answer as parsed from the wire.
    RawAnswer raw(const std::string& bytes, const std::string& from = "127.0.0.1") {
        RawClient c(service_->port(), from);
        EXPECT_TRUE(c.connected());
        c.send_all(bytes);
        return parse_answer(c.read_all(ANSWER_WAIT));
    }

    QTemporaryDir dir_;
    std::unique_ptr<RouterService> service_;
    std::string base_;
};

// The store a test runs against: the SQLite file of one router, or a fresh PostgreSQL database.
enum class StoreKind { Sqlite, Postgres };

inline std::string store_kind_name(const ::testing::TestParamInfo<StoreKind>& info) {
    return info.param == StoreKind::Sqlite ? "sqlite" : "postgres";
}

// The router's tests, one table of cases for every store.
class StoreRouterTest : public RouterServiceTest, public ::testing::WithParamInterface<StoreKind> {
  protected:
    void SetUp() override {
        if (GetParam() == StoreKind::Postgres) {
            // Fails (never skips) with the reason when no server can be started.
            try {
                database_ = PgTestServer::shared().create_database();
            } catch (const std::exception& e) {
                FAIL() << e.what();
            }
        }
        RouterServiceTest::SetUp();
    }
    void configure(ServiceOptions& o) override {
        if (GetParam() == StoreKind::Postgres) {
            o.database = database_;
            o.signing_key = TEST_SIGNING_KEY;
        }
    }
    bool shared_store() const { return GetParam() == StoreKind::Postgres; }
    // What Database opens: the router's file, or the database's address.
    std::string store_location() const { return shared_store() ? database_ : db_path(); }

    std::string database_;
};

} // namespace quenor::server::test
