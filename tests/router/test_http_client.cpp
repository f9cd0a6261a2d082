/*
 * Runs the blocking and the asynchronous HTTP calls against a real httplib server on the loopback
 * address. The fixture starts the server on a port the system picks, serves it from a thread of
 * its own and stops it after each test; its routes return chosen statuses, echo what arrived,
 * reply late or send bodies of known size. Blocking tests check the returned response or the
 * TransportError. Asynchronous ones start an exchange and then turn the Qt event loop until the
 * callback has delivered an Outcome, so they need the application object first. One test puts the
 * same requests through both ways and compares the results.
 */
#include "router/async_http.h"
#include "router/http_client.h"
#include "router/router_base.h"

#include "tests/support/event_loop.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

using namespace quenor;
using quenor::router::path_segment;
using quenor::router::query_value;

namespace {

// Must stay well below SLOW_REPLY: a request that gives up after 150 ms ends long before the 600
// ms answer, while one with a time-out of some seconds gets it.
constexpr int SHORT_TIMEOUT_MS = 150;
constexpr auto SLOW_REPLY = std::chrono::milliseconds(600);
constexpr std::size_t BIG_BODY_BYTES = 1000;
// One MiB over the cap for JSON answers, so it has to be refused under that cap and still fit
// under http::MAX_BODY_BYTES.
constexpr std::size_t HUGE_JSON_BYTES = http::MAX_JSON_ANSWER_BYTES + (1 << 20);

// Keeps a header that was not sent apart from one sent empty; get_header_value() alone gives an
// empty string for both.
std::string header_or_none(const httplib::Request& req, const char* name) {
    return req.has_header(name) ? req.get_header_value(name) : "<none>";
}

class HttpClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The query picks the answer, so a test can ask for any status and body without a route of
        // its own. A missing status would make stoi throw.
        server_.Get("/reply", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.get_param_value("status"));
            res.set_content(req.get_param_value("body"), "text/plain");
        });
        // Echoes the body byte for byte and reports what arrived in headers of its own.
        auto echo = [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Seen-Method", req.method);
            // The target is the request line's path as sent, before percent-decoding, which lets a
            // test see the encoding itself.
            res.set_header("X-Seen-Target", req.target);
            res.set_header("X-Seen-User", header_or_none(req, "X-Qnr-User"));
            res.set_header("X-Seen-Auth", header_or_none(req, "X-Qnr-Auth"));
            res.set_header("X-Seen-Type", header_or_none(req, "Content-Type"));
            res.set_header("X-Seen-Agent", header_or_none(req, "User-Agent"));
            res.set_content(req.body, "application/octet-stream");
        };
        server_.Post("/echo", echo);
        // The pattern takes in everything after /result/, slashes included, so a badly encoded id
        // still reaches the echo and shows up in the reported target.
        server_.Get(R"(/result/.*)", echo);
        server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(SLOW_REPLY);
            res.set_content("{}", "application/json");
        });
        // Sent with a Content-Length, so the size is known before the first byte of the body.
        // /big-chunked sends as many bytes without announcing a size.
        server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(BIG_BODY_BYTES, 'x'), "application/octet-stream");
        });
        server_.Get("/huge-json", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/json",
                                             [](std::size_t offset, httplib::DataSink& sink) {
                                                 // offset counts the bytes already sent, and the body
                                                 // ends only on a chunk border. The exact size check
                                                 // in the cap test therefore holds only while
                                                 // HUGE_JSON_BYTES is a multiple of 64 KiB.
                                                 if (offset >= HUGE_JSON_BYTES) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 const std::string chunk(64 * 1024, '[');
                                                 return sink.write(chunk.data(), chunk.size());
                                             });
        });
        server_.Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [](std::size_t offset, httplib::DataSink& sink) {
                                                 // Ten chunks of 100 bytes make exactly
                                                 // BIG_BODY_BYTES. A new chunk size has to divide
                                                 // 1000 evenly, or the size check fails.
                                                 if (offset >= BIG_BODY_BYTES) {
                                                     // done() ends the body properly; returning true
                                                     // tells httplib that the provider did not fail.
                                                     // Returning false would break the connection off.
                                                     sink.done();
                                                     return true;
                                                 }
                                                 const std::string chunk(100, 'y');
                                                 return sink.write(chunk.data(), chunk.size());
                                             });
        });
        // Binding comes before the thread starts, so the port is known, and stored, by the time a
        // test builds its first URL.
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() is ignored until the accept loop runs; wait for it so TearDown cannot hang.
        while (!server_.is_running())
            std::this_thread::yield();
    }

    void TearDown() override {
        // stop() has to come before the join, since listen_after_bind() returns only once the
        // server is stopped.
        server_.stop();
        // googletest calls TearDown even when SetUp failed. If the port check stopped SetUp, the
        // thread was never started, and joining it would throw.
        if (thread_.joinable())
            thread_.join();
    }

    // path goes in as given and must start with a slash; callers encode ids and query values
    // themselves.
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

} // namespace

TEST_F(HttpClientTest, statusesAndBodies) {
    // ok covers the 2xx statuses tried here, whatever the body. json is empty when the body is
    // missing or does not parse, and an error status can still carry JSON, as the 500 case does.
    struct Case {
        int status;
        std::string body;
        bool ok;
        std::optional<Json> json;
    };
    const std::vector<Case> cases = {
        {200, R"({"balance_cents":1250,"rate_cents_per_1k":50})", true,
         Json{{"balance_cents", 1250}, {"rate_cents_per_1k", 50}}},
        {202, "", true, std::nullopt},
        {200, "", true, std::nullopt},
        {200, "<html>not json</html>", true, std::nullopt},
        {404, "not found", false, std::nullopt},
        {500, R"({"error":"boom"})", false, Json{{"error", "boom"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        // The bodies hold quotes, braces and spaces, so they need encoding to travel inside the
        // query.
        const auto response = http::get(
            url("/reply?status=" + std::to_string(c.status) + "&body=" + query_value(c.body)), 2000);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.ok(), c.ok);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.has_body(), !c.body.empty());
        // The route labels everything text/plain, so json() has to judge the body itself and not
        // its content type.
        EXPECT_EQ(response.json(), c.json);
        // Header names are looked up in lower case, although the server sends Content-Type.
        EXPECT_EQ(response.headers.at("content-type"), "text/plain");
    }
}

TEST_F(HttpClientTest, postSendsHeadersAndExactBytes) {
    std::string body;
    // All 256 byte values, beginning with NUL: code that treated the body as a C string would send
    // nothing at all.
    for (int i = 0; i < 256; ++i)
        body += static_cast<char>(i);
    // Adds JSON with a two-byte UTF-8 character, which must not be re-encoded on the way.
    body += "{\"a\":\"caf\xC3\xA9\"}";
    const auto response = http::post_json(
        url("/echo"), body, 2000, {{"X-Qnr-User", "u-1"}, {"X-Qnr-Auth", "QNR1 1:n:60:POST:/route:h:s"}});
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.body, body);
    EXPECT_EQ(response.headers.at("x-seen-method"), "POST");
    EXPECT_EQ(response.headers.at("x-seen-user"), "u-1");
    EXPECT_EQ(response.headers.at("x-seen-auth"), "QNR1 1:n:60:POST:/route:h:s");
    EXPECT_EQ(response.headers.at("x-seen-type"), "application/json");
    EXPECT_EQ(response.headers.at("x-seen-agent"), "<none>");
}

TEST_F(HttpClientTest, encodedSessionIdArrivesAsOneSegment) {
    // Without encoding, "s/../1?x#y" would fall apart: the dots would fold the path to /result/1,
    // x would become the query and y a fragment that is never sent.
    const auto response =
        http::get(url("/result/" + path_segment("s/../1?x#y")), 2000, {{"X-Qnr-User", "u-1"}});
    ASSERT_EQ(response.status, 200);
    // Slash, question mark and hash are escaped with upper-case hex digits, while the dots stay as
    // they are.
    EXPECT_EQ(response.headers.at("x-seen-target"), "/result/s%2F..%2F1%3Fx%23y");
    EXPECT_EQ(response.headers.at("x-seen-type"), "<none>");
    EXPECT_EQ(response.headers.at("x-seen-agent"), "<none>");
}

TEST_F(HttpClientTest, timeOutIsATransportError) {
    try {
        // Gives up after 150 ms, while the handler sleeps for 600 ms before it writes anything.
        http::get(url("/slow"), SHORT_TIMEOUT_MS);
        FAIL() << "no time-out";
    } catch (const http::TransportError& error) {
        // The search is case-sensitive, so the message has to keep the capital T of curl's
        // wording.
        EXPECT_NE(std::string(error.what()).find("Timeout"), std::string::npos) << error.what();
    }
}

TEST_F(HttpClientTest, refusedConnectionIsATransportError) {
    // A bound socket that never listens: its port is ours and refuses connections.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Zeroing the address leaves the port at 0, which asks the system for any free one;
    // getsockname() then tells which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // The socket stays open until the request is over, so no other program can take the port and
    // answer in the meantime.
    const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/wallet/u";
    try {
        http::get(refused, 2000);
        ADD_FAILURE() << "no error";
    } catch (const http::TransportError& error) {
        EXPECT_NE(std::string(error.what()).find("connect"), std::string::npos) << error.what();
    }
    ::close(fd);
}

TEST_F(HttpClientTest, oversizedBodyIsCutOff) {
    // Both ways of learning the size are tried: /big announces 1000 bytes up front, /big-chunked
    // goes over the limit only while the body is being read.
    for (const char* path : {"/big", "/big-chunked"}) {
        SCOPED_TRACE(path);
        http::Request request;
        request.url = url(path);
        try {
            http::perform(request, 100);
            ADD_FAILURE() << "no error";
        } catch (const http::TransportError& error) {
            EXPECT_NE(std::string(error.what()).find("limit of 100 bytes"), std::string::npos)
                << error.what();
        }
        // The limit is inclusive: a body of exactly 1000 bytes passes a cap of 1000.
        EXPECT_EQ(http::perform(request, BIG_BODY_BYTES).body.size(), BIG_BODY_BYTES);
    }
}

// A JSON answer is parsed whole on arrival; one far larger than any router answer is read no further.
TEST_F(HttpClientTest, jsonAnswersAreCappedTileFetchesAreNot) {
    http::Request request;
    request.url = url("/huge-json");
    try {
        // Called without a cap, so the default applies, and the error text shows that it is
        // MAX_JSON_ANSWER_BYTES.
        http::perform(request);
        ADD_FAILURE() << "no error";
    } catch (const http::TransportError& error) {
        EXPECT_NE(std::string(error.what())
                      .find("limit of " + std::to_string(http::MAX_JSON_ANSWER_BYTES) + " bytes"),
                  std::string::npos)
            << error.what();
    }
    // get() has the same default cap. The 10 second time-out leaves room for the transfer.
    EXPECT_THROW(http::get(url("/huge-json"), 10000), http::TransportError);
    // Only the cap passed by hand differs from the call above, and now the whole body arrives.
    EXPECT_EQ(http::get(url("/huge-json"), 10000, {}, http::MAX_BODY_BYTES).body.size(), HUGE_JSON_BYTES);
}

TEST_F(HttpClientTest, otherSchemesAreRefused) {
    EXPECT_THROW(http::get("file:///etc/hostname", 2000), http::TransportError);
}

TEST_F(HttpClientTest, concurrentCallsKeepTheirOwnAnswers) {
    constexpr int THREADS = 6;
    constexpr int CALLS = 5;
    std::vector<std::thread> workers;
    // One counter for each thread. Every worker writes its own element alone and the main thread
    // reads them after the joins, so no lock is needed.
    std::vector<int> matched(THREADS, 0);
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop goes on changing it while the workers run.
        workers.emplace_back([this, t, &matched] {
            for (int i = 0; i < CALLS; ++i) {
                const std::string body =
                    "{\"thread\":" + std::to_string(t) + ",\"call\":" + std::to_string(i) + "}";
                try {
                    const auto response =
                        http::post_json(url("/echo"), body, 5000, {{"X-Qnr-User", std::to_string(t)}});
                    // The body and the user header both name the thread, so an answer or a header
                    // list that slipped over from another call is noticed.
                    if (response.body == body && response.headers.at("x-seen-user") == std::to_string(t))
                        ++matched[t];
                } catch (const std::exception&) {
                    // counted as a mismatch below; a throw must not end the test program
                }
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    for (int t = 0; t < THREADS; ++t)
        EXPECT_EQ(matched[t], CALLS) << "thread " << t;
}

namespace {

using quenor::testing::turn_until;

QCoreApplication& application() {
    return quenor::testing::core_application();
}

// Makes an asynchronous exchange read like a blocking call: it starts the request, turns the event
// loop until the callback has stored the outcome, and returns it. Call application() first, as the
// loop needs it.
http::Outcome await(http::AsyncClient& client, const http::Request& request,
                    std::size_t max_body = http::MAX_JSON_ANSWER_BYTES) {
    std::optional<http::Outcome> got;
    client.start(
        request, [&got](http::Outcome o) { got = std::move(o); }, max_body);
    // No event has been handled since start() returned, so a value here could only come from a
    // callback run inside start().
    EXPECT_FALSE(got.has_value()) << "the callback never runs inside start()";
    EXPECT_TRUE(turn_until([&] { return got.has_value(); }));
    // If the wait ran out, the caller still gets an Outcome, one with an error text, instead of
    // reading an empty optional.
    return got.value_or(http::Outcome{{}, "no outcome"});
}

} // namespace

// While an answer is slow, the thread that asked keeps handling its events.
TEST_F(HttpClientTest, asyncExchangeLeavesTheEventLoopTurning) {
    application();
    http::AsyncClient client;
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, &ticker, [&ticks] { ++ticks; });
    // A tick every 10 ms would give about 60 during the 600 ms reply. The test asks for 10, so a
    // busy machine does not fail it, while a blocked loop would.
    ticker.start(10);
    http::Request request;
    request.url = url("/slow");
    request.timeout_ms = 10000;
    const http::Outcome outcome = await(client, request);
    EXPECT_FALSE(outcome.transport_failed()) << outcome.error;
    EXPECT_EQ(outcome.response.body, "{}");
    EXPECT_GE(ticks, 10) << "the timer kept firing during a reply of " << SLOW_REPLY.count() << " ms";
    // The exchange is already off the client's books by the time await() returns.
    EXPECT_EQ(client.in_flight(), 0u);
}

// The same preparation as the blocking call: the same answers and the same failure texts.
TEST_F(HttpClientTest, asyncOutcomesMatchTheBlockingCall) {
    application();
    http::AsyncClient client;
    const struct {
        const char* what;
        // Filled by position below: method, URL, headers, body and time-out in milliseconds.
        http::Request request;
        std::size_t max_body;
    } cases[] = {
        {"an error status",
         {"GET", url("/reply?status=404&body=gone"), {}, {}, 2000},
         http::MAX_JSON_ANSWER_BYTES},
        {"a posted body",
         {"POST", url("/echo"), {{"X-Qnr-User", "u-1"}}, "{\"a\":1}", 2000},
         http::MAX_JSON_ANSWER_BYTES},
        {"a JSON answer over its cap",
         {"GET", url("/huge-json"), {}, {}, 10000},
         http::MAX_JSON_ANSWER_BYTES},
        {"a body over a small cap", {"GET", url("/big-chunked"), {}, {}, 2000}, 100},
        {"a time-out", {"GET", url("/slow"), {}, {}, SHORT_TIMEOUT_MS}, http::MAX_JSON_ANSWER_BYTES},
        {"another scheme", {"GET", "file:///etc/hostname", {}, {}, 2000}, http::MAX_JSON_ANSWER_BYTES},
        {"a header with a line break",
         {"GET", url("/echo"), {{"X-Qnr-User", "a\r\nX-Evil: 1"}}, {}, 2000},
         http::MAX_JSON_ANSWER_BYTES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Stays empty when the blocking call succeeds, so the text doubles as the flag for which
        // outcome the asynchronous call has to match.
        std::string blocking_error;
        http::Response blocking;
        try {
            blocking = http::perform(c.request, c.max_body);
        } catch (const http::TransportError& e) {
            blocking_error = e.what();
        }
        const http::Outcome outcome = await(client, c.request, c.max_body);
        if (!blocking_error.empty()) {
            ASSERT_TRUE(outcome.transport_failed());
            // curl words time-outs with the time it took; compare up to the figures.
            EXPECT_EQ(outcome.error.substr(0, 24), blocking_error.substr(0, 24));
            continue;
        }
        ASSERT_FALSE(outcome.transport_failed()) << outcome.error;
        EXPECT_EQ(outcome.response.status, blocking.status);
        EXPECT_EQ(outcome.response.body, blocking.body);
        // Only /echo sends this header. at() would throw for the /reply case, so a missing header
        // gets a text of its own and both sides can still be compared.
        const auto seen_user = [](const http::Response& r) {
            const auto it = r.headers.find("x-seen-user");
            return it == r.headers.end() ? std::string("<no echo>") : it->second;
        };
        EXPECT_EQ(seen_user(outcome.response), seen_user(blocking));
    }
}

// Cancelled exchanges, and those of a client that is gone, never call back.
TEST_F(HttpClientTest, asyncCancelAndDestroyEndExchangesSilently) {
    application();
    http::Request slow;
    slow.url = url("/slow");
    slow.timeout_ms = 10000;
    bool called = false;
    auto client = std::make_unique<http::AsyncClient>();
    // Two exchanges on one client, ended in two ways: the first by cancel(), the second by
    // destroying the client.
    const auto first = client->start(slow, [&called](http::Outcome) { called = true; });
    client->start(slow, [&called](http::Outcome) { called = true; });
    client->cancel(first);
    // The count drops as soon as cancel() returns, with no turn of the event loop in between.
    EXPECT_EQ(client->in_flight(), 1u);
    client.reset();

    // A later exchange to the same slow address outlasts the two that were ended.
    http::AsyncClient other;
    EXPECT_FALSE(await(other, slow).transport_failed());
    EXPECT_FALSE(called);

    // A callback may end its own client.
    auto self_ending = std::make_unique<http::AsyncClient>();
    bool ended = false;
    http::Request quick;
    quick.url = url("/reply?status=200&body=x");
    // reset() destroys the client while its callback is still running, and ended is written after
    // that through the callback's captures. The client must therefore keep a running callback
    // alive until it returns and touch none of its own members afterwards.
    self_ending->start(quick, [&](http::Outcome) {
        self_ending.reset();
        ended = true;
    });
    EXPECT_TRUE(turn_until([&] { return ended; }));
}
