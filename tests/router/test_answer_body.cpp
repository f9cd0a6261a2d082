#include "router/router_base.h"

#include <gtest/gtest.h>

using quenor::Json;
using namespace quenor::router;

// A job refusal reports any reason the router set; the login screen passes over false, 0 and
// empty lists as the router's way of saying "no reason".
TEST(AnswerReason, setForRefusalsTruthyForLogin) {
    const struct {
        const char* answer;
        const char* set;    // the reason's JSON when any value that is set counts, "" for none
        const char* truthy; // the same when only truthy values count
    } cases[] = {
        {R"({"error":"e","why":"w"})", R"("e")", R"("e")"},
        {R"({"error":"","why":"w"})", R"("w")", R"("w")"},
        {R"({"error":null,"why":"w"})", R"("w")", R"("w")"},
        {R"({"error":false,"why":"w"})", "false", R"("w")"},
        {R"({"error":0})", "0", ""},
        {R"({"why":[]})", "[]", ""},
        {R"({"status":"failed"})", "", ""},
        {R"(["error"])", "", ""},
    };
    for (const auto& c : cases) {
        const Json answer = Json::parse(c.answer);
        for (const bool truthy_only : {false, true}) {
            const Json* reason = answer_reason(answer, truthy_only);
            EXPECT_EQ(reason ? reason->dump() : "", truthy_only ? c.truthy : c.set)
                << c.answer << " truthy_only=" << truthy_only;
        }
    }
}
