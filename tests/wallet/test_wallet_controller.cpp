#include "tests/support/fake_router.h"

#include "wallet/wallet_controller.h"

#include "tests/support/event_loop.h"

#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>

using namespace quenor;

namespace {

constexpr auto SLOW_ROUTER = std::chrono::seconds(3);

using quenor::testing::turn_until;

QCoreApplication& application() {
    return quenor::testing::core_application();
}

// A router that takes three seconds over every answer.
class SlowRouter : public ::testing::Test {
  protected:
    void SetUp() override {
        application();
        router.get(R"(/wallet/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            std::this_thread::sleep_for(SLOW_ROUTER);
            res.set_content(R"({"balance_cents":777,"rate_cents_per_1k":60})", "application/json");
        });
        router.post("/checkout", [this](const httplib::Request& req, httplib::Response& res) {
            std::this_thread::sleep_for(SLOW_ROUTER);
            res.set_content(R"({"sid":"S1","checkout_url":"https://pay.example/S1"})", "application/json");
        });
        router.get("/checkout/status", [this](const httplib::Request& req, httplib::Response& res) {
            res.set_content(R"({"status":"paid"})", "application/json");
        });
        ticker.start(20);
        QObject::connect(&ticker, &QTimer::timeout, &ticker, [this] { ++ticks; });
    }

    router::RouterSession session() const { return {router.base(), "alice", std::string("secret")}; }

    quenor::testing::FakeRouter router;
    QTimer ticker;
    int ticks = 0;
};

// The thread that owns the wallet keeps handling its events while the router is slow, and a
// second press while a request is out sends nothing more.
TEST_F(SlowRouter, refreshAndTopUpLeaveTheThreadTurningAndSendOnce) {
    wallet::WalletController wallet;
    std::vector<QUrl> opened;
    wallet.set_url_opener([&opened](const QUrl& url) {
        opened.push_back(url);
        return true;
    });
    int refreshed = 0;
    QObject::connect(&wallet, &wallet::WalletController::refreshed, &wallet, [&refreshed](bool ok) {
        EXPECT_TRUE(ok);
        ++refreshed;
    });

    // A second refresh replaces the first (the user may have changed): one answer arrives.
    wallet.refresh(session(), false);
    wallet.refresh(session(), false);
    EXPECT_TRUE(wallet.refresh_inflight());
    ASSERT_TRUE(turn_until([&] { return refreshed > 0; }));
    EXPECT_GE(ticks, 50) << "a 20 ms timer kept firing through a 3 s answer";
    EXPECT_EQ(refreshed, 1);
    EXPECT_EQ(wallet.balance_cents(), 777);
    EXPECT_EQ(wallet.rate_cents_per_1k(), 60);

    ticks = 0;
    std::vector<bool> busy;
    QObject::connect(&wallet, &wallet::WalletController::top_up_busy, &wallet,
                     [&busy](bool b) { busy.push_back(b); });
    wallet.top_up(session(), 300);
    wallet.top_up(session(), 300);
    ASSERT_TRUE(turn_until([&] { return !opened.empty(); }));
    EXPECT_GE(ticks, 50);
    EXPECT_EQ(router.count("POST", "/checkout"), 1u);
    EXPECT_EQ(busy, (std::vector<bool>{true, false}));
    EXPECT_EQ(opened.front(), QUrl(QStringLiteral("https://pay.example/S1")));
    EXPECT_TRUE(wallet.checkout_polling());
}

// Destroying the wallet while it waits ends its calls: nothing arrives afterwards.
TEST_F(SlowRouter, destroyedWhileWaitingNothingArrives) {
    bool heard = false;
    {
        wallet::WalletController wallet;
        QObject::connect(&wallet, &wallet::WalletController::figures_changed, &ticker,
                         [&heard] { heard = true; });
        wallet.refresh(session(), false);
        ASSERT_TRUE(turn_until([&] { return router.count("GET", "/wallet/") == 1; }));
    }
    // A second wallet's answer comes after the first one's would have.
    wallet::WalletController later;
    bool done = false;
    QObject::connect(&later, &wallet::WalletController::refreshed, &later, [&done](bool) { done = true; });
    later.refresh(session(), false);
    ASSERT_TRUE(turn_until([&] { return done; }));
    EXPECT_FALSE(heard);
}

} // namespace
