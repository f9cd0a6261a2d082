// The router's Prometheus figures, read back as a scraper reads them: what a user's sign-ins and job add,
// how refusals are counted, that no label carries a name, a secret or an id, and where /metrics is served.
#include "server/metrics.h"
#include "server/routes_common.h"
#include "tests/server/router_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>

using namespace quenor;
using namespace quenor::server;
using namespace quenor::server::test;

namespace {

using Labels = std::map<std::string, std::string>;

// One line of the scrape. The labels sit in a sorted map, so two samples with the same labels
// compare equal whatever order they were written in.
struct Sample {
    std::string name;
    Labels labels;
    double value = 0;
};

// The sample lines of the text format, `name{label="value",...} value [timestamp]`; comments skipped.
// A line it cannot read fails the test.
std::vector<Sample> parse_exposition(const std::string& text) {
    std::vector<Sample> out;
    std::size_t at = 0;
    while (at < text.size()) {
        // A last line without a newline ends at the end of the text; at then passes the size and
        // the loop stops.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        Sample s;
        // The name ends at the brace that opens the labels or, when there are none, at the space
        // before the value.
        std::size_t i = line.find_first_of("{ ");
        if (i == std::string::npos) {
            ADD_FAILURE() << "unreadable line: " << line;
            continue;
        }
        s.name = line.substr(0, i);
        if (line[i] == '{') {
            ++i;
            // Each round starts at a label's key and leaves i on the next key or on the closing
            // brace. For a{b="c"} 2 the brace is at 1, the key b at 2 and eq at 3; the value
            // starts at 5, its closing quote is at 6 and the loop ends on the brace at 7.
            while (i < line.size() && line[i] != '}') {
                const std::size_t eq = line.find("=\"", i);
                if (eq == std::string::npos)
                    break;
                const std::string key = line.substr(i, eq - i);
                std::string value;
                for (i = eq + 2; i < line.size() && line[i] != '"'; ++i) {
                    // A backslash that is the last character of the line has nothing to escape and
                    // is kept as it stands.
                    if (line[i] != '\\' || i + 1 == line.size()) {
                        value += line[i];
                        continue;
                    }
                    ++i; // an escape: \\, \" or \n
                    value += line[i] == 'n' ? '\n' : line[i];
                }
                s.labels[key] = value;
                ++i; // the closing quote
                if (i < line.size() && line[i] == ',')
                    ++i;
            }
            // The line ran out before the closing brace, so there is no value to read.
            if (i >= line.size()) {
                ADD_FAILURE() << "unterminated labels: " << line;
                continue;
            }
            ++i; // '}'
        }
        // strtod skips the space before the number, understands +Inf and NaN, and stops after the
        // number, so a timestamp is left unread. If rest has not moved, there was no number at
        // all.
        const char* number = line.c_str() + i;
        char* rest = nullptr;
        s.value = std::strtod(number, &rest);
        if (rest == number) {
            ADD_FAILURE() << "no value: " << line;
            continue;
        }
        out.push_back(std::move(s));
    }
    return out;
}

// The sum over the samples of name that carry every label of want; 0 when there are none, as for a
// counter no event has made yet.
double total(const std::vector<Sample>& samples, const std::string& name, const Labels& want = {}) {
    // A sample may carry more labels than want asks for, so naming only the route adds up its
    // methods and statuses, and an empty want adds up every series of that name.
    double sum = 0;
    for (const Sample& s : samples) {
        if (s.name != name)
            continue;
        bool match = true;
        for (const auto& [k, v] : want)
            match = match && s.labels.count(k) != 0 && s.labels.at(k) == v;
        if (match)
            sum += s.value;
    }
    return sum;
}

// Tells a figure that is exported as 0 from one that is not exported at all; total gives 0 for
// both.
bool present(const std::vector<Sample>& samples, const std::string& name) {
    return std::any_of(samples.begin(), samples.end(), [&](const Sample& s) { return s.name == name; });
}

// Every histogram's buckets rise with le and end at +Inf with its _count.
void expect_histograms_whole(const std::vector<Sample>& samples) {
    // Both maps are keyed by the histogram's base name and its labels without le, so the buckets
    // of one series come together and find their _count under the same key.
    std::map<std::pair<std::string, Labels>, std::vector<std::pair<double, double>>> buckets;
    std::map<std::pair<std::string, Labels>, double> counts;
    const std::string suffix = "_bucket";
    for (const Sample& s : samples) {
        if (s.name.size() > suffix.size() &&
            s.name.compare(s.name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            Labels series = s.labels;
            // strtod reads "+Inf" as infinity, which puts that bucket last when the list is
            // sorted. The label is then erased, because a _count line has no le and the keys would
            // not match.
            const double le = std::strtod(series["le"].c_str(), nullptr);
            series.erase("le");
            buckets[{s.name.substr(0, s.name.size() - suffix.size()), series}].emplace_back(le, s.value);
        } else if (s.name.size() > 6 && s.name.compare(s.name.size() - 6, 6, "_count") == 0) {
            counts[{s.name.substr(0, s.name.size() - 6), s.labels}] = s.value;
        }
    }
    // Without this, a scrape that held no histogram would pass every check below by having nothing
    // to check.
    EXPECT_FALSE(buckets.empty());
    for (auto& [series, list] : buckets) {
        std::sort(list.begin(), list.end());
        // Buckets are cumulative: each counts all observations up to its le, so the next one can
        // never be smaller.
        for (std::size_t k = 1; k < list.size(); ++k)
            EXPECT_LE(list[k - 1].second, list[k].second) << series.first << " le=" << list[k].first;
        ASSERT_TRUE(std::isinf(list.back().first)) << series.first << " has no +Inf bucket";
        ASSERT_EQ(counts.count(series), 1u) << series.first << " has no _count";
        // Every observation is at or below infinity, so the last bucket must equal the number of
        // observations.
        EXPECT_EQ(list.back().second, counts[series]) << series.first;
    }
}

// Runs once for each kind of store. The tests take one scrape before and one after what they do
// and compare the two, because a counter's absolute value includes whatever came earlier.
class MetricsTest : public StoreRouterTest {
  protected:
    // A scrape is itself a request to the router and is counted as one, so tests that check
    // request figures must allow for it.
    std::vector<Sample> scrape() {
        const auto res = call_router(metrics_base(), "GET", METRICS_PATH);
        EXPECT_EQ(res.status, 200) << res.body;
        EXPECT_EQ(res.headers.count("content-type") ? res.headers.at("content-type") : "", METRICS_TYPE);
        return parse_exposition(res.body);
    }
    // Where the figures are served; MetricsAddressTest points it at the separate listener.
    virtual std::string metrics_base() { return base_; }
};

TEST_P(MetricsTest, aUsersSignInsAndJobShowInTheFigures) {
    const auto before = scrape();
    const Session s = register_and_login("metrics_user");
    // One wrong password, for exactly one failed sign-in in the figures below.
    EXPECT_EQ(
        call("POST", "/auth/login", Json{{"username", "metrics_user"}, {"password", "Wr0ngPassword"}}.dump())
            .status,
        401);
    const std::string sid = submit(s, job_for(s.user_id, {"The first sentence. And a second one!"}));
    ASSERT_FALSE(sid.empty());
    const auto done = wait_result(s, sid);
    ASSERT_EQ(done.status, 200) << done.body;
    ASSERT_EQ(done.json().value_or(Json::object()).value("status", ""), "done");
    // A raw path with an id in it, which must reach the figures as "other" only.
    EXPECT_EQ(call("GET", "/no-such-route/" + sid).status, 404);
    // The worker counts a job once its result is committed, which a poll may see a moment earlier.
    std::vector<Sample> after;
    // The scrape that first shows the job finished stays in after, and the checks below all read
    // that one.
    EXPECT_TRUE(eventually(
        [&] {
            after = scrape();
            return total(after, "quenor_jobs_finished_total", {}) >
                   total(before, "quenor_jobs_finished_total", {});
        },
        ANSWER_WAIT));

    auto delta = [&](const std::string& name, const Labels& labels = {}) {
        return total(after, name, labels) - total(before, name, labels);
    };
    EXPECT_EQ(delta("quenor_jobs_accepted_total"), 1);
    EXPECT_EQ(delta("quenor_jobs_finished_total"), 1);
    EXPECT_EQ(delta("quenor_jobs_failed_total"), 0);
    EXPECT_EQ(delta("quenor_failed_signins_total"), 1);
    EXPECT_EQ(delta("quenor_jobs_refused_total"), 0);
    // A level and not a running count, so it is read as it stands: with the only job finished,
    // nothing may be waiting.
    EXPECT_EQ(total(after, "quenor_jobs_queued"), 0);
    // One job makes one observation, although its text holds two sentences.
    EXPECT_EQ(delta("quenor_render_seconds_count"), 1);
    EXPECT_GT(delta("quenor_render_seconds_sum"), 0);
    EXPECT_EQ(
        delta("quenor_http_requests_total", {{"route", "/route"}, {"method", "POST"}, {"status", "202"}}), 1);
    EXPECT_GE(
        delta("quenor_http_requests_total", {{"route", "/result/"}, {"method", "GET"}, {"status", "200"}}),
        1);
    // Labels left out of want are not checked, so this adds up the 401 answers of every method.
    EXPECT_EQ(delta("quenor_http_requests_total", {{"route", "/auth/login"}, {"status", "401"}}), 1);
    EXPECT_EQ(delta("quenor_http_requests_total", {{"route", "other"}, {"method", "GET"}, {"status", "404"}}),
              1);
    EXPECT_EQ(delta("quenor_http_request_duration_seconds_count", {{"route", "/route"}, {"method", "POST"}}),
              1);
    // The scrape before this one is counted like any other request.
    EXPECT_GE(total(after, "quenor_http_requests_total", {{"route", METRICS_PATH}}), 1);
    expect_histograms_whole(after);

    // These may well be 0, so they are looked for by name first: the sum alone could not show that
    // one is missing.
    for (const char* name : {"quenor_db_connections_in_use", "quenor_db_pool_waits_total"}) {
        EXPECT_TRUE(present(after, name)) << name;
        EXPECT_GE(total(after, name), 0) << name;
    }
    // Looks for each secret inside the label values, not just equal to them, so a path with an id
    // in the middle is caught as well.
    for (const Sample& sample : after)
        for (const auto& [key, value] : sample.labels)
            for (const std::string& secret : {s.user_id, s.secret, sid})
                EXPECT_EQ(value.find(secret), std::string::npos) << sample.name << " " << key << "=" << value;
}

// Refused posts are counted by the reason their answer gives, whether the handler or the HTTP front
// refused them.
TEST_P(MetricsTest, refusedJobPostsAreCountedByReason) {
    const Session s = register_and_login("refused_user");
    Json bad_ref = job_for(s.user_id, {"Text."});
    bad_ref["billing"]["ref"] = "not a ref";
    const std::string good = json::canonical(job_for(s.user_id, {"Text."}));
    // The post is kept as a function so that it runs between the two scrapes and not while the
    // table is being built.
    struct Case {
        const char* what;
        std::function<http::Response()> post;
        int status;
        const char* reason;
    } cases[] = {
        {"unsigned",
         [&] {
             // Names the user but carries no signature.
             return call("POST", JOB_PATH, good, {{"X-Qnr-User", s.user_id}});
         },
         401, "unauthorized"},
        {"too dear",
         [&] {
             // The high count of 100'000 makes the job cost more than the wallet holds, though its
             // signature and form are in order.
             return signed_call(s, "POST", JOB_PATH,
                                json::canonical(job_for(s.user_id, {"Text."}, "sentence", 100'000)));
         },
         402, "insufficient_funds"},
        {"bad ref", [&] { return signed_call(s, "POST", JOB_PATH, json::canonical(bad_ref)); }, 400,
         "invalid"},
        {"a form",
         [&] {
             // Refused with 415 for its content type. It shares the reason "invalid" with the bad
             // ref, although the statuses differ.
             return call("POST", JOB_PATH, "a=1", {{"Content-Type", FORM_TYPE}});
         },
         415, "invalid"},
    };
    for (const Case& c : cases) {
        const auto before = scrape();
        EXPECT_EQ(c.post().status, c.status) << c.what;
        const auto after = scrape();
        EXPECT_EQ(total(after, "quenor_jobs_refused_total", {{"reason", c.reason}}) -
                      total(before, "quenor_jobs_refused_total", {{"reason", c.reason}}),
                  1)
            << c.what;
        // Summed over all reasons, so a refusal counted a second time under another reason would
        // show up here.
        EXPECT_EQ(total(after, "quenor_jobs_refused_total") - total(before, "quenor_jobs_refused_total"), 1)
            << c.what;
        EXPECT_EQ(total(after, "quenor_jobs_accepted_total"), total(before, "quenor_jobs_accepted_total"))
            << c.what;
    }

    // A method no route knows, refused before any route is looked at: counted, with fixed labels only.
    const auto before = scrape();
    // The bytes are written by hand, as the request has a made-up method and a Host that is not
    // this router's.
    RawClient client(service_->port());
    // The user's name is in both the method and the path, so either one copied into a label would
    // be found by the search at the end. The foreign Host gets 421.
    ASSERT_TRUE(
        client.send_all("BREW-" + s.user_id + " /" + s.user_id + " HTTP/1.1\r\nHost: elsewhere\r\n\r\n"));
    EXPECT_EQ(parse_answer(client.read_all(std::chrono::seconds(5))).status, 421);
    const auto after = scrape();
    // Both the route and the method must fall back to "other". A label for each unknown method
    // would let clients create new series without end.
    EXPECT_EQ(total(after, "quenor_http_requests_total",
                    {{"route", "other"}, {"method", "other"}, {"status", "421"}}) -
                  total(before, "quenor_http_requests_total",
                        {{"route", "other"}, {"method", "other"}, {"status", "421"}}),
              1);
    for (const Sample& sample : after)
        for (const auto& [key, value] : sample.labels)
            EXPECT_EQ(value.find(s.user_id), std::string::npos) << sample.name << " " << key << "=" << value;
}

// Each test runs once per store in QUENOR_TEST_STORES, with the store's kind in the test's name.
INSTANTIATE_TEST_SUITE_P(Stores, MetricsTest, ::testing::Values(QUENOR_TEST_STORES), store_kind_name);

// With --metrics-address the figures are served there alone.
class MetricsAddressTest : public MetricsTest {
  protected:
    void configure(ServiceOptions& o) override {
        // Called first, so the set-up this fixture inherits is kept and only the metrics address
        // is added.
        MetricsTest::configure(o);
        o.metrics_host = "127.0.0.1";
        // Port 0 has the system pick a free port, so tests running side by side do not collide;
        // metrics_port() tells which one it was.
        o.metrics_port = 0;
    }
    std::string metrics_base() override {
        return "http://127.0.0.1:" + std::to_string(service_->metrics_port());
    }
};

TEST_P(MetricsAddressTest, servedOnTheirOwnListenerOnly) {
    ASSERT_GT(service_->metrics_port(), 0);
    // Were the two ports equal, the checks below could not tell the listeners apart.
    ASSERT_NE(service_->metrics_port(), service_->port());
    EXPECT_EQ(call("GET", METRICS_PATH).status, 404);
    const auto figures = scrape();
    EXPECT_TRUE(present(figures, "quenor_jobs_accepted_total"));
    // Exactly the one request made above: on the router's own port /metrics is now an unknown
    // path, counted under "other" and not under its own name.
    EXPECT_EQ(total(figures, "quenor_http_requests_total", {{"route", "other"}, {"status", "404"}}), 1);
    // The router's own routes are not on the metrics listener.
    EXPECT_EQ(call_router(metrics_base(), "GET", "/healthz").status, 404);
}

// Tests written for a derived fixture need an instantiation of their own; the one for MetricsTest
// does not cover them.
INSTANTIATE_TEST_SUITE_P(Stores, MetricsAddressTest, ::testing::Values(QUENOR_TEST_STORES), store_kind_name);

TEST(MetricsOptions, addressIsALoopbackHostAndPort) {
    const struct {
        const char* value;
        const char* host; // nullptr: refused
        int port;
    } cases[] = {
        {"127.0.0.1:9100", "127.0.0.1", 9100},
        {"127.0.0.2:0", "127.0.0.2", 0},
        {"localhost:9101", "localhost", 9101},
        {"[::1]:9102", "::1", 9102},
        {"0.0.0.0:9100", nullptr, 0},
        {"192.168.1.5:9100", nullptr, 0},
        {"[::]:9100", nullptr, 0},
        {"example.org:9100", nullptr, 0},
        {"127.0.0.1", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
        {"127.0.0.1:70000", nullptr, 0},
        {":9100", nullptr, 0},
        {"::1:9100", nullptr, 0},
        {"[::1]9100", nullptr, 0},
    };
    for (const auto& c : cases) {
        const ParsedOptions p = parse_options({"--metrics-address", c.value});
        // For a refused value only the error is checked; the options that come with it are not
        // looked at.
        if (c.host == nullptr) {
            EXPECT_FALSE(p.error.empty()) << c.value;
            continue;
        }
        EXPECT_EQ(p.error, "") << c.value;
        EXPECT_EQ(p.options.metrics_host, c.host) << c.value;
        EXPECT_EQ(p.options.metrics_port, c.port) << c.value;
    }
    // An empty host means that no separate listener was asked for, and the figures are then served
    // on the router's own port.
    EXPECT_EQ(parse_options({}).options.metrics_host, "");
}

} // namespace
