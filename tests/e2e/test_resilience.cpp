// The flow again, with a router that goes away in the middle of a job and one that answers
// slowly. The pipeline runs on a faster clock (timer_scale) so that its 75-second watchdog and
// its request time-outs pass in seconds; the code paths are the same.
#include "app/login_screen.h"
#include "app/quenor_browser_gui.h"
#include "app/selections_panel.h"
#include "app/wallet_panel.h"
#include "router/job_runner.h"
#include "server/database.h"
#include "server/router_service.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/flow_helpers.h"
#include "tests/support/web_wait.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <filesystem>

using namespace quenor::e2e;
using quenor::Json;
using quenor::testing::wait_until;
namespace fs = std::filesystem;

namespace {

const QString USER = QStringLiteral("katherine_j");
const QString PASSAGE = QStringLiteral("The launch window is narrow. Every figure was checked twice.");
// 75 s watchdog -> 15 s, 1.5 s poll -> 0.3 s, 8 s poll time-out -> 1.6 s, 12 s post time-out -> 2.4 s.
constexpr double TIMER_SCALE = 0.2;
// Well inside every scaled time-out, and well beyond the scaled poll time-out.
constexpr int SLOW_MS = 300;
constexpr int TOO_SLOW_MS = 4000;
const char* const TIMED_OUT = "⚠️ Processing timed out. Please try again.";

class Resilience : public ::testing::Test {
  protected:
    static inline QuenorBrowserGUI* window = nullptr;
    static inline QTemporaryDir* documents = nullptr;
    static inline bool broken = false;

    static void SetUpTestSuite() {
        documents = new QTemporaryDir();
        window = new QuenorBrowserGUI();
        window->set_timer_scale(TIMER_SCALE);
        window->show_login();
    }
    static void TearDownTestSuite() {
        qputenv("QNR_ROUTER_BASE", QByteArray::fromStdString(router().base_url()));
        delete window;
        window = nullptr;
        delete documents;
    }
    void SetUp() override {
        if (broken)
            GTEST_SKIP() << "an earlier step of the story failed";
    }
    void TearDown() override {
        if (HasFatalFailure())
            broken = true;
    }

    static std::string results_file() {
        return (fs::path(window->session_dir()) / "processed_results.json").string();
    }
    // Presses Process and waits until the router has accepted the job and polling has begun.
    static bool press_and_wait_for_polling() {
        QTest::mouseClick(window->selections_panel()->process_button(), Qt::LeftButton);
        return wait_until([] { return window->job_runner()->poll_timer() != nullptr; }, JOB_WAIT_MS);
    }
    static bool job_ended() {
        return window->selections_panel()->process_button()->isEnabled() &&
               window->selections_panel()->spinner_label()->isHidden();
    }
    // Waits until the poll timer has fired n more times.
    static bool wait_for_poll_ticks(int n) {
        int ticks = 0;
        const auto counting = QObject::connect(window->job_runner(), &quenor::pipeline::JobRunner::poll_sent,
                                               window, [&ticks] { ++ticks; });
        const bool reached =
            wait_until([&] { return ticks >= n || !window->job_runner()->poll_timer(); }, JOB_WAIT_MS) &&
            ticks >= n;
        QObject::disconnect(counting);
        return reached;
    }
    static bool shows_error(const char* message) {
        return wait_for_text(window->right_view(), QString::fromUtf8(message), JOB_WAIT_MS);
    }
};

TEST_F(Resilience, Step01_signInAndSelect) {
    ASSERT_TRUE(register_and_sign_in(*window, USER));
    const QString path = write_text_document(documents->path(), QStringLiteral("launch.txt"), PASSAGE);
    ASSERT_TRUE(open_through_address_field(*window, path));
    ASSERT_TRUE(highlight_in_left_view(*window, PASSAGE, true));
    ASSERT_TRUE(wait_until([] { return annotations_of(*window).size() == 1; }, UI_WAIT_MS));
}

TEST_F(Resilience, Step02_routerKilledMidJobAndRestarted) {
    const auto ledger_before = router().service().database().ledger_totals(USER.toStdString());
    ASSERT_TRUE(press_and_wait_for_polling());
    const std::string sid = window->job_runner()->_active_session_id().value_or("");
    ASSERT_FALSE(sid.empty());

    // The router goes away before the first poll; polls fail, the job stays in hand.
    router().stop();
    ASSERT_TRUE(wait_for_poll_ticks(3));
    EXPECT_TRUE(window->job_runner()->processing_active());
    EXPECT_FALSE(window->selections_panel()->spinner_label()->isHidden());
    EXPECT_FALSE(window->selections_panel()->process_button()->isEnabled());

    // Back again within the watchdog: the next poll brings the result.
    router().start();
    ASSERT_TRUE(wait_until([] { return job_ended(); }, JOB_WAIT_MS));
    ASSERT_EQ(window->processed_results().size(), 1u);
    EXPECT_TRUE(read_json_file(results_file()).contains(latest_key(*window)));
    EXPECT_EQ(window->processed_results()[latest_key(*window)]["selections"].size(), 2u);

    // Paid exactly once, and the label agrees with the router.
    const auto job = router().service().database().job(sid);
    ASSERT_TRUE(job.has_value());
    const auto ledger = router().service().database().ledger_totals(USER.toStdString());
    EXPECT_EQ(ledger.debits - ledger_before.debits, job->cost_cents);
    const long long balance = router().service().database().balance(USER.toStdString()).value_or(-1);
    EXPECT_EQ(balance, ledger.credits - ledger.debits);
    EXPECT_EQ(window->wallet_panel()->balance_label()->text(), balance_text(balance));
}

TEST_F(Resilience, Step03_restartedRouterWantsANewSignIn) {
    // The restarted router has forgotten every sign-in. Process is refused (401) and the right pane
    // says so: no result, nothing charged, the button usable again.
    const auto ledger_before = router().service().database().ledger_totals(USER.toStdString());
    const std::size_t results_before = window->processed_results().size();
    QTest::mouseClick(window->selections_panel()->process_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_until([] { return job_ended(); }, JOB_WAIT_MS));
    EXPECT_EQ(window->processed_results().size(), results_before);
    EXPECT_EQ(router().service().database().ledger_totals(USER.toStdString()).debits, ledger_before.debits);
    EXPECT_TRUE(
        wait_for_text(window->right_view(), QStringLiteral("Your sign-in has expired. Please log in again")));

    QTest::mouseClick(window->selections_panel()->logout_button(), Qt::LeftButton);
    QString status;
    ASSERT_TRUE(sign_in_through(*window, USER, &status)) << status.toStdString();
}

TEST_F(Resilience, Step04_routerDownPastTheWatchdogThenBack) {
    const std::string stored = read_json_file(results_file()).dump();
    const std::size_t log_entries = window->logger()->entries.size();
    ASSERT_TRUE(press_and_wait_for_polling());
    router().stop();

    // The watchdog's last-chance fetch fails too: the user is told, the window is usable again.
    ASSERT_TRUE(shows_error(TIMED_OUT)) << page_text(window->right_view()).toStdString();
    EXPECT_TRUE(job_ended());
    EXPECT_FALSE(window->job_runner()->processing_active());
    // Nothing the user had is lost: selections, activity log and stored results are as before.
    EXPECT_EQ(window->selections_panel()->selection_list()->count(), 1);
    EXPECT_EQ(window->logger()->entries.size(), log_entries);
    EXPECT_EQ(read_json_file(results_file()).dump(), stored);
    // The router had accepted (and charged) the job: it stays pending.
    ASSERT_EQ(window->job_runner()->pending()->jobs().size(), 1u);
    const std::size_t stored_before = window->processed_results().size();

    // The restarted router has forgotten every sign-in, not the job: after signing in again the
    // job's result is collected and stored once, and Process works.
    router().start();
    QTest::mouseClick(window->selections_panel()->logout_button(), Qt::LeftButton);
    QString status;
    ASSERT_TRUE(sign_in_through(*window, USER, &status)) << status.toStdString();
    ASSERT_TRUE(wait_until([] { return window->job_runner()->pending()->jobs().empty(); }, JOB_WAIT_MS));
    EXPECT_EQ(window->processed_results().size(), stored_before + 1);
    EXPECT_TRUE(window->statusBar()->currentMessage().startsWith(
        QString::fromUtf8(quenor::pipeline::MSG_LATE_RESULT)));
    const std::size_t before = window->processed_results().size();
    ASSERT_TRUE(process_and_wait(*window, JOB_WAIT_MS));
    EXPECT_EQ(window->processed_results().size(), before + 1);
}

TEST_F(Resilience, Step05_slowRouter) {
    SlowProxy proxy(router().base_url());
    qputenv("QNR_ROUTER_BASE", QByteArray::fromStdString(proxy.base_url()));

    // Slow, but inside every time-out: the job goes through.
    proxy.delay_ms = SLOW_MS;
    std::size_t before = window->processed_results().size();
    ASSERT_TRUE(process_and_wait(*window, JOB_WAIT_MS));
    EXPECT_EQ(window->processed_results().size(), before + 1);
    EXPECT_FALSE(page_text(window->right_view()).contains(QStringLiteral("⚠️")));

    // Result answers slower than the poll and final-check time-outs: the watchdog ends the job
    // with its message, and the store is unchanged.
    proxy.delay_ms = 0;
    proxy.result_delay_ms = TOO_SLOW_MS;
    before = window->processed_results().size();
    const std::string stored = read_json_file(results_file()).dump();
    QTest::mouseClick(window->selections_panel()->process_button(), Qt::LeftButton);
    ASSERT_TRUE(shows_error(TIMED_OUT)) << page_text(window->right_view()).toStdString();
    EXPECT_TRUE(wait_until([] { return job_ended(); }, JOB_WAIT_MS));
    EXPECT_EQ(window->processed_results().size(), before);
    EXPECT_EQ(read_json_file(results_file()).dump(), stored);

    // Fast again: the job the watchdog gave up on is collected in the background and stored
    // once, and the next press works.
    proxy.result_delay_ms = 0;
    ASSERT_TRUE(wait_until([] { return window->job_runner()->pending()->jobs().empty(); }, JOB_WAIT_MS));
    EXPECT_EQ(window->processed_results().size(), before + 1);
    ASSERT_TRUE(process_and_wait(*window, JOB_WAIT_MS));
    EXPECT_EQ(window->processed_results().size(), before + 2);

    // The post's answer is held back past its time-out after the router has taken (and charged)
    // the job: the pane says the job is kept, and the same press again is charged nothing more.
    const auto ledger_before = router().service().database().ledger_totals(USER.toStdString());
    before = window->processed_results().size();
    proxy.delay_ms = TOO_SLOW_MS;
    QTest::mouseClick(window->selections_panel()->process_button(), Qt::LeftButton);
    ASSERT_TRUE(shows_error("Send again")) << page_text(window->right_view()).toStdString();
    ASSERT_TRUE(wait_until([] { return job_ended(); }, JOB_WAIT_MS));
    ASSERT_EQ(window->job_runner()->pending()->jobs().size(), 1u);
    const long long cost = window->job_runner()->pending()->jobs().front().cost_cents;
    ASSERT_GT(cost, 0);
    proxy.delay_ms = 0;
    ASSERT_TRUE(process_and_wait(*window, JOB_WAIT_MS));
    EXPECT_EQ(window->processed_results().size(), before + 1);
    EXPECT_TRUE(window->job_runner()->pending()->jobs().empty());
    const auto ledger = router().service().database().ledger_totals(USER.toStdString());
    EXPECT_EQ(ledger.debits - ledger_before.debits, cost) << "charged once";
    qputenv("QNR_ROUTER_BASE", QByteArray::fromStdString(router().base_url()));
}

} // namespace
