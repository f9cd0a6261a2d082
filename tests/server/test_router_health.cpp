// What a load balancer asks every router, over either store: is it serving, and can it work.
#include "tests/server/router_test_support.h"

#include <gtest/gtest.h>

using namespace quenor;
using namespace quenor::server;
using namespace quenor::server::test;

namespace {

TEST_P(StoreRouterTest, healthAndReadinessAnswerWithoutSigning) {
    struct Case {
        const char* path;
        const char* status_word;
    };
    for (const Case& c : {Case{"/healthz", "ok"}, Case{"/readyz", "ready"}}) {
        const auto res = call("GET", c.path);
        EXPECT_EQ(res.status, 200) << c.path << ": " << res.body;
        EXPECT_EQ(res.json().value_or(Json::object()).value("status", ""), c.status_word) << c.path;
    }
}

} // namespace
