/*
 * Sends the prepared requests to a fake router over HTTP and inspects what arrived: body bytes,
 * headers, path and whether the token verifies. Tests that use the network register their handlers
 * first, perform the request and then read received(). Together they pin down which path goes into
 * a signature: the job post signs a fixed one, the final check signs the full one, and the poll
 * carries no token.
 */
#include "tests/support/fake_router.h"

#include "router/job.h"
#include "router/poll_rules.h"

#include <gtest/gtest.h>

using namespace quenor;
using namespace quenor::pipeline;
using quenor::testing::FakeRouter;
using quenor::testing::token_verifies;

namespace {
// The non-ASCII letter means signer and verifier must agree on the secret's raw bytes.
const std::string SECRET = "s3cr3t-ü";

// Builds a job record that is awkward to serialise: quotes, a newline, a tab, non-ASCII letters
// and metadata keys given out of order.
Json sample_record() {
    JobInputs in;
    in.user_id = "alice";
    in.timestamp = "2026-03-14T09:15:02+00:00";
    in.items = gather_selection_items({Json{{"action", "selection"},
                                            {"text", "Zoë said \"hi\"\n\ttab"},
                                            {"metadata", {{"z", 1}, {"a", Json::array({"ü"})}}}}})
                   .items;
    // A fixed count of 4 stands in for a real tokeniser, which keeps the totals and the cost
    // predictable.
    in.totals = recount_tokens(in.items, [](const std::string&) { return 4; });
    in.segmentation = segmentation_for("Paragraph");
    in.session_id = "0a1b2c3d";
    in.ref = new_job_ref();
    return build_job_record(in);
}
} // namespace

TEST(RouterRequests, jobPostSendsCanonicalBytesWithVerifiableToken) {
    FakeRouter router;
    router.post("/route", [&](const httplib::Request& req, httplib::Response& res) {
        res.set_content(R"({"sid":"from-router"})", "application/json");
    });
    const Json record = sample_record();
    const http::Response res = http::perform(prepare_job_post(router.base(), "alice", record, SECRET, 5000));
    EXPECT_EQ(session_id_from_answer(parse_post_body(res.body)).value_or(""), "from-router");

    const auto received = router.received();
    // A fatal assertion, because the lines below index into the list.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].body, json::canonical(record));
    EXPECT_NE(received[0].body.find("Zoë"), std::string::npos) << "non-ASCII is sent as itself";
    // rfind with position 0 matches at the start alone, so this is a prefix test.
    EXPECT_EQ(received[0].body.rfind(R"({"billing":{"advisory_only":true,"cost_cents":1,)", 0), 0u)
        << "keys sorted at every level, no blanks";
    EXPECT_EQ(received[0].user, "alice");
    EXPECT_EQ(received[0].content_type, "application/json");
    EXPECT_TRUE(token_verifies(received[0].auth, SECRET, "POST", "/route", received[0].body));
    // The same token must fail under another secret, which shows that the check above can tell
    // secrets apart.
    EXPECT_FALSE(token_verifies(received[0].auth, "other", "POST", "/route", received[0].body));
}

TEST(RouterRequests, jobPostSignsFixedRoutePathUnderBasePath) {
    FakeRouter router;
    router.post("/api/v1/route", [](const httplib::Request&, httplib::Response&) {});
    http::perform(prepare_job_post(router.base() + "/api/v1", "u", sample_record(), SECRET, 5000));
    const auto received = router.received();
    ASSERT_EQ(received.size(), 1u);
    // The request goes to /api/v1/route but is signed as /route: the base path is left out of a
    // job post's signature.
    EXPECT_TRUE(token_verifies(received[0].auth, SECRET, "POST", "/route", received[0].body));
}

TEST(RouterRequests, finalCheckSignsFullPathAndPollIsUnsigned) {
    FakeRouter router;
    router.get(R"(/base/result/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
        // The status reveals which request carried a token: 401 with the header, 202 without it.
        res.status = req.has_header("X-Qnr-Auth") ? 401 : 202;
    });
    const std::string base = router.base() + "/base";
    const http::Response poll = http::perform(prepare_poll(base, "abc123", "bob", 5000));
    const http::Response final_check =
        http::perform(prepare_final_check(base, "abc123", "bob", SECRET, 5000));
    EXPECT_EQ(classify_poll(poll.status, parse_poll_body(poll.body)), PollAction::Pending);
    EXPECT_EQ(classify_final_check(final_check.status, parse_final_check_body(final_check.body)),
              FinalCheckAction::AuthRefused);

    const auto received = router.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].path, "/base/result/abc123");
    EXPECT_TRUE(received[0].auth.empty());
    EXPECT_EQ(received[0].user, "bob");
    // Unlike the job post, the final check signs the path with /base included, and an empty body.
    EXPECT_TRUE(token_verifies(received[1].auth, SECRET, "GET", "/base/result/abc123", ""));
}

TEST(RouterRequests, sessionIdCannotRedirectThePath) {
    FakeRouter router;
    router.get(R"(/result/(.*))", [](const httplib::Request&, httplib::Response&) {});
    // Registered so that an id which escaped from /result/ would find a route to land on.
    router.get(R"(/wallet/(.*))", [](const httplib::Request&, httplib::Response&) {});
    http::perform(prepare_poll(router.base(), "../wallet/x?y=1", "bob", 5000));
    const auto received = router.received();
    ASSERT_EQ(received.size(), 1u);
    // The ? of the id comes back as part of the path and does not start a query.
    EXPECT_EQ(received[0].path, "/result/../wallet/x?y=1")
        << "encoded, then decoded by the server as one segment";
}

TEST(RouterRequests, signedCallsRefuseWithoutSecret) {
    // Nothing is performed here: an absent or empty secret already throws while the request is
    // being prepared.
    EXPECT_THROW(prepare_job_post("http://127.0.0.1:1", "u", sample_record(), std::nullopt, 1000),
                 router::AuthError);
    EXPECT_THROW(prepare_final_check("http://127.0.0.1:1", "s", "u", std::string(), 1000), router::AuthError);
}
