/*
 * Checks how the wallet formats money, reads its settings from the environment, merges balance
 * answers and prepares its router requests. Most tests compare tables of inputs with exact
 * results. The last one sends prepared requests to a local fake router, whose handlers echo
 * parameters back, and then inspects what the router recorded. Tests that set environment
 * variables share a fixture, because the environment belongs to the whole process.
 */
#include "tests/support/fake_router.h"

#include "wallet/money.h"
#include "wallet/wallet_rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

using namespace quenor;
using namespace quenor::wallet;

// The minus sign follows the dollar sign, and thousands are grouped: -123456789 cents reads
// "$-1,234,567.89".
TEST(MoneyTexts, amountsAndRates) {
    const struct {
        long long cents;
        const char* text;
    } amounts[] = {
        {0, "$0.00"}, {300, "$3.00"},        {123456789, "$1,234,567.89"}, {-150, "$-1.50"},
        {5, "$0.05"}, {100000, "$1,000.00"}, {99999, "$999.99"},           {-123456789, "$-1,234,567.89"}};
    for (const auto& a : amounts)
        EXPECT_EQ(_money(a.cents), a.text);
    // Rates below 100 cents are written in cents and from 100 on in dollars. Unlike amounts,
    // dollar rates have no thousands separator, so 123456 gives "$1234.56".
    EXPECT_EQ(_rate_str(50), "50¢ / 1K tok");
    EXPECT_EQ(_rate_str(99), "99¢ / 1K tok");
    EXPECT_EQ(_rate_str(100), "$1.00 / 1K tok");
    EXPECT_EQ(_rate_str(150), "$1.50 / 1K tok");
    EXPECT_EQ(_rate_str(123456), "$1234.56 / 1K tok");
    EXPECT_EQ(balance_label_text(0, 50), "💳 Balance: $0.00 (50¢ / 1K tok)");
    EXPECT_EQ(balance_label_text(12345, 150), "💳 Balance: $123.45 ($1.50 / 1K tok)");
}

// Clears the variables before each test, so values from the caller's shell cannot change the
// result, and again afterwards, so later tests in the same process do not inherit them.
class PayConfEnv : public ::testing::Test {
  protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        for (const char* name :
             {"QNR_TOPUP_CENTS", "QNR_TOPUP_DEFAULT_CENTS", "QNR_ROUTER_BASE", "QNR_ROUTER_BASE_URL"})
            unsetenv(name);
    }
};

// An empty first variable falls through to the second, but one that holds unreadable text does
// not: "abc" with a default of "500" gives the built-in 300. Signs and outer spaces are accepted,
// and a number too large for the type counts as unreadable.
TEST_F(PayConfEnv, topUpAmountAndBaseAreReadAtEveryCall) {
    const struct {
        const char* cents; // nullptr = unset
        const char* deflt; // nullptr = unset
        long long expected;
    } cases[] = {{nullptr, nullptr, 300}, {nullptr, "500", 500}, {"abc", "500", 300},
                 {" 750 ", nullptr, 750}, {"", "500", 500},      {"+20", nullptr, 20},
                 {"-5", nullptr, -5},     {"1.5", nullptr, 300}, {"99999999999999999999", nullptr, 300}};
    for (const auto& c : cases) {
        // Without this, a variable set by the previous case would still be there where the table
        // says unset.
        clear();
        if (c.cents)
            setenv("QNR_TOPUP_CENTS", c.cents, 1);
        if (c.deflt)
            setenv("QNR_TOPUP_DEFAULT_CENTS", c.deflt, 1);
        EXPECT_EQ(_ensure_pay_conf().topup_default_cents, c.expected) << (c.cents ? c.cents : "-");
    }
    setenv("QNR_ROUTER_BASE_URL", "http://login.example", 1);
    EXPECT_EQ(_ensure_pay_conf().router_base_url, "http://login.example");
    // The other variable is still set at this point, so this also shows which of the two wins.
    // Outer spaces and trailing slashes are removed.
    setenv("QNR_ROUTER_BASE", "  http://main.example//  ", 1);
    EXPECT_EQ(_ensure_pay_conf().router_base_url, "http://main.example");
}

// Each figure is judged by itself: a missing, null, text, boolean or fractional value keeps the
// current one, while 120.0 counts as whole and becomes 120.
TEST(WalletAnswer, figuresThatAreNotWholeAreKept) {
    const WalletFigures current{700, 50};
    const struct {
        const char* answer;
        long long balance, rate;
    } cases[] = {{R"({"balance_cents":12345,"rate_cents_per_1k":99})", 12345, 99},
                 {R"({"balance_cents":12345})", 12345, 50},
                 {R"({"balance_cents":null,"rate_cents_per_1k":"100"})", 700, 50},
                 {R"({"balance_cents":2.5,"rate_cents_per_1k":120.0})", 700, 120},
                 {R"({"balance_cents":true})", 700, 50},
                 {R"([1,2])", 700, 50},
                 {R"(42)", 700, 50}};
    for (const auto& c : cases) {
        const WalletFigures got = apply_wallet_answer(json::parse(c.answer), current);
        EXPECT_EQ(got.balance_cents, c.balance) << c.answer;
        EXPECT_EQ(got.rate_cents_per_1k, c.rate) << c.answer;
    }
}

TEST(CheckoutRules, urlSchemesAndBodies) {
    EXPECT_FALSE(checkout_url_problem("https://pay.example/c/1?x=2"));
    EXPECT_FALSE(checkout_url_problem("HTTP://pay.example"));
    for (const char* bad :
         {"file:///etc/passwd", "javascript:alert(1)", "ms-settings:", "", "https://", "pay.example"})
        EXPECT_TRUE(checkout_url_problem(bad)) << bad;

    EXPECT_EQ(parse_checkout_body(""), Json::object());
    // Brackets nested 100,000 deep must come back as an ordinary error instead of exhausting the
    // stack.
    EXPECT_EQ(parse_checkout_body(std::string(100000, '[') + std::string(100000, ']'))["error"],
              "invalid_json");
    const Json invalid = parse_checkout_body(std::string(400, '<'));
    EXPECT_EQ(invalid["error"], "invalid_json");
    // Only the first 300 of the 400 characters are kept for diagnosis.
    EXPECT_EQ(invalid["raw_head"].get<std::string>().size(), 300u);
    EXPECT_TRUE(std::regex_match(new_topup_ref(), std::regex("topup:[0-9a-f]{32}")));
    EXPECT_EQ(topup_body("", 300, "r")["user_id"], "anon");
}

TEST(CheckoutRules, checkoutIsSignedOverTheFullPathAndCanonicalBody) {
    quenor::testing::FakeRouter router;
    router.post("/r/checkout", [&](const httplib::Request& req, httplib::Response& res) {
        res.set_content(R"({"sid":"S1","checkout_url":"https://pay.example/S1"})", "application/json");
    });
    router.get("/r/checkout/status", [&](const httplib::Request& req, httplib::Response& res) {
        res.set_content(R"({"status":"PAID","sid":")" + req.get_param_value("sid") + "\"}",
                        "application/json");
    });
    router.get(R"(/r/wallet/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
        res.set_content(R"({"balance_cents":1,"user":")" + std::string(req.matches[1]) + "\"}",
                        "application/json");
    });
    const std::string base = router.base() + "/r";
    const Json body = topup_body("carol", 500, new_topup_ref());
    const http::Response res = http::perform(prepare_checkout(base, body, "carol", std::string("k"), 5000));
    EXPECT_EQ(json::parse(res.body)["sid"], "S1");
    // The space and the ampersand need escaping in the query; a bare ampersand would end the
    // parameter after "a b".
    const http::Response status = http::perform(prepare_checkout_status(base, "a b&c", 5000));
    EXPECT_EQ(json::parse(status.body)["sid"], "a b&c");
    const http::Response wallet = http::perform(prepare_wallet(base, "d/e", 5000));
    EXPECT_EQ(json::parse(wallet.body)["user"], "d/e");

    const auto received = router.received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].body, json::canonical(body));
    EXPECT_EQ(received[0].user, "carol");
    // The token covers the path with the base's "/r" prefix and the exact body bytes received, so
    // either one changing would break verification.
    EXPECT_TRUE(
        quenor::testing::token_verifies(received[0].auth, "k", "POST", "/r/checkout", received[0].body));
    EXPECT_TRUE(received[1].auth.empty() && received[2].auth.empty());
    // A checkout without a secret fails while it is being prepared, before there is a request to
    // perform.
    EXPECT_THROW(prepare_checkout(base, body, "carol", std::nullopt, 5000), router::AuthError);
}
