// The wallet's operations in the window against a fake router: figures, top-up and checkout.
#include "app/selections_panel.h"
#include "tests/app/window_pipeline_test.h"

using namespace quenor;
using namespace window_pipeline_test;

namespace {

// Receives the addresses the window hands to the desktop.
class UrlSink : public QObject {
    Q_OBJECT
  public slots:
    // Qt calls the handler by its name through the meta-object, so this has to be a slot of a
    // Q_OBJECT class.
    void open(const QUrl& url) { opened.push_back(url); }

  public:
    std::vector<QUrl> opened;
};

// Its own suite name: gtest allows one fixture type per suite across the program.
class WindowWallet : public WindowPipeline {};

// The rows run in order on one window, and each label depends on the rows before it. A null,
// fractional or non-numeric figure keeps the last good one: the third row rejects 7.5 but takes
// the rate of 100, which is then shown in dollars instead of cents.
TEST_F(WindowWallet, walletFiguresOfAnyKind) {
    const struct {
        const char* answer;
        const char* label;
    } cases[] = {{R"({"balance_cents":12345,"rate_cents_per_1k":99})", "💳 Balance: $123.45 (99¢ / 1K tok)"},
                 {R"({"balance_cents":null,"rate_cents_per_1k":"abc"})", "💳 Balance: $123.45 (99¢ / 1K tok)"},
                 {R"({"balance_cents":7.5,"rate_cents_per_1k":100})", "💳 Balance: $123.45 ($1.00 / 1K tok)"},
                 {"not json", "💳 Balance: $123.45 ($1.00 / 1K tok)"}};
    QuenorBrowserGUI& w = make_window();
    for (const auto& c : cases) {
        on_wallet = [&](auto&, auto& res) { reply(res, 200, c.answer); };
        w.refresh_balance();
        // The answer is taken in by the event loop that wait_until turns, so the label is read
        // only after the refresh has ended.
        ASSERT_TRUE(wait_until([&] { return !w.wallet()->refresh_inflight(); }));
        EXPECT_EQ(w.wallet_panel()->balance_label()->text(), QString::fromUtf8(c.label)) << c.answer;
    }
}

TEST_F(WindowWallet, topUpOpensOnlyWebCheckoutAndPollsUntilPaid) {
    UrlSink sink;
    // Registered for the whole process, so no real browser opens; the fixture's TearDown removes
    // it.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &sink, "open");
    qputenv("QNR_TOPUP_DEFAULT_CENTS", "500");
    QuenorBrowserGUI& w = make_window();
    w.selections_panel()->split_button()->click();

    // An answer without checkout_url must end in a message on the page.
    on_checkout = [](auto&, auto& res) { reply(res, 200, R"({"sid":"C1"})"); };
    w.top_up_wallet();
    EXPECT_FALSE(w.wallet_panel()->topup_button()->isEnabled());
    // Called directly, so the refusal comes from the method itself and not from the disabled
    // button; the count of one request below proves it.
    w.top_up_wallet(); // refused while the first is under way
    EXPECT_TRUE(wait_for_right_text(QStringLiteral("router did not return sid/checkout_url")));
    EXPECT_EQ(router.count("POST", "/checkout"), 1u);

    on_checkout = [](auto&, auto& res) {
        reply(res, 200, R"({"sid":"C1","checkout_url":"file:///etc/passwd"})");
    };
    w.top_up_wallet();
    EXPECT_TRUE(wait_for_right_text(QStringLiteral("Could not open checkout URL: ")));
    // An address that was not opened must not start a poll for its payment.
    EXPECT_FALSE(w.wallet()->checkout_polling());

    on_checkout = [](auto&, auto& res) {
        reply(res, 200, R"({"sid":"C1","checkout_url":"https://pay.example/C1"})");
    };
    // Atomic because the router's thread counts while the test's thread reads. Polls 1 and 2
    // answer open and the third "PaId", so the status has to be matched whatever its case.
    std::atomic<int> ticks{0};
    on_checkout_status = [&](auto&, auto& res) {
        reply(res, 200, ++ticks < 3 ? R"({"status":"open"})" : R"({"status":"PaId"})");
    };
    w.top_up_wallet();
    ASSERT_TRUE(wait_until([&] { return !sink.opened.empty(); }));
    EXPECT_EQ(sink.opened.back(), QUrl(QStringLiteral("https://pay.example/C1")));
    // The tick count keeps the moment before the poll has started from passing for its end.
    ASSERT_TRUE(wait_until([&] { return ticks >= 3 && !w.wallet()->checkout_polling(); }));
    EXPECT_TRUE(w.wallet_panel()->topup_button()->isEnabled());

    const auto received = router.received();
    for (const auto& r : received) {
        if (r.method == "POST" && r.path == "/checkout") {
            EXPECT_EQ(json::parse(r.body)["amount_cents"], 500);
            // The token is checked against the exact body received, for each of the checkouts
            // above.
            EXPECT_TRUE(token_verifies(r.auth, SECRET, "POST", "/checkout", r.body));
        }
    }
    qunsetenv("QNR_TOPUP_DEFAULT_CENTS");
}

TEST_F(WindowWallet, checkoutPollEndsOnRiseOrTimeout) {
    QuenorBrowserGUI& w = make_window();
    w.wallet()->take_figures(100, std::nullopt);
    // The baseline a rise is measured from. The checkout status stays open by default, so only the
    // balance or the time limit can end this poll.
    w.wallet()->set_pre_checkout_balance(100);
    std::atomic<int> wallet_calls{0};
    on_wallet = [&](auto&, auto& res) {
        reply(res, 200, ++wallet_calls < 3 ? R"({"balance_cents":100})" : R"({"balance_cents":101})");
    };
    // The rise must come before the poll's time is up: a slower clock here, so that a busy machine
    // answering the requests late cannot turn the rise into a time-out.
    w.set_timer_scale(10 * SCALE);
    // At ten times SCALE the 120 s limit becomes 12 s, still inside wait_until's 15 s, with polls
    // 200 ms apart. The third wallet answer, 101 against 100, ends it early.
    w._start_checkout_poll_router("C2");
    ASSERT_TRUE(wait_until([&] { return !w.wallet()->checkout_polling(); }));
    EXPECT_EQ(w.balance_cents(), 101);
    w.set_timer_scale(SCALE);

    on_wallet = [&](auto&, auto& res) { reply(res, 200, R"({"balance_cents":101})"); };
    // Baseline and answer are now equal, so no rise can end the poll; back at SCALE the limit
    // passes in 1.2 s.
    w.wallet()->set_pre_checkout_balance(101);
    w._start_checkout_poll_router("C3");
    EXPECT_TRUE(wait_until([&] { return !w.wallet()->checkout_polling(); })); // the scaled 120 s pass
    EXPECT_EQ(w.balance_cents(), 101);
}

} // namespace

#include "test_window_wallet.moc"
