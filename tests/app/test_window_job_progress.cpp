// What the window shows while a job is out (elapsed time, checks, Cancel) and when its result
// arrives with History off (the notice and its Show button), against a fake router on a fast clock.
#include "app/arrival_notice.h"
#include "app/history_list.h"
#include "app/history_panel.h"
#include "app/job_progress_panel.h"
#include "app/quenor_browser_gui.h"
#include "app/selections_panel.h"
#include "router/job_progress.h"
#include "router/job_runner.h"
#include "router/pending_jobs.h"
#include "tests/support/router_window_test.h"
#include "tests/support/web_wait.h"

#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QSplitter>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>

using namespace quenor;
using quenor::testing::RouterWindowTest;
using quenor::testing::wait_until;

namespace {

// A hundredth of real time: 1.5 s between polls becomes 15 ms, and the collector's 30 s becomes
// 300 ms. The waiting times in the tests below are chosen against these two figures.
constexpr double SCALE = 0.01; // poll every 15 ms; the background collection after 300 ms
const std::string SECRET = "progress-secret";

void reply(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
}

// Milliseconds are cut to whole seconds, not rounded, so 12900 gives 12, and a negative time
// counts as 0. The check count is left out at zero and is singular at one. A "pending" status adds
// nothing to the text, while another status is appended with markup characters and line breaks
// removed: "<b>x</b>" keeps just its letters, "bxb".
TEST(JobProgressText, saysTimeChecksAndTheRoutersState) {
    struct Case {
        long long ms;
        int checks;
        const char* status;
        const char* text;
    };
    for (const Case& c : std::vector<Case>{
             {0, 0, "", "Processing… 0 s"},
             {12'900, 3, "pending", "Processing… 12 s · 3 checks"},
             {1'000, 1, "", "Processing… 1 s · 1 check"},
             {5'000, 2, "rendering", "Processing… 5 s · 2 checks · rendering"},
             {5'000, 2, "<b>x</b>\n", "Processing… 5 s · 2 checks · bxb"},
             {-5, 0, "", "Processing… 0 s"},
         })
        EXPECT_EQ(pipeline::job_progress_text(c.ms, c.checks, c.status), c.text);
}

class WindowJobProgress : public RouterWindowTest {
  protected:
    void SetUp() override {
        RouterWindowTest::SetUp();
        // Every post is accepted under the same session id, which is why the tests can count
        // requests to /result/S1.
        router.post("/route", [this](const httplib::Request& req, httplib::Response& res) {
            reply(res, 200, R"({"session_id":"S1"})");
        });
        router.get(R"(/result/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            // Until ready is set, each poll gets a 202 and the job stays open. Afterwards the
            // answer carries three selections, the number that the arrival notice and the list are
            // checked against.
            if (ready)
                return reply(
                    res, 200,
                    R"({"status":"done","selections":[{"text":"one"},{"text":"two"},{"text":"three"}]})");
            reply(res, 202, R"({"status":"pending"})");
        });
        router.get(R"(/wallet/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            reply(res, 200, R"({"balance_cents":100,"rate_cents_per_1k":50})");
        });
    }
    // The log entry gives process_selections something to send.
    QuenorBrowserGUI& make_window() {
        open_signed_in_window(SECRET, SCALE);
        window->logger()->create_entry("selection", "https://a.example/", "hello world", "", 2);
        return *window;
    }
    // Writes each selected sample as its key, "#" and its index, so that a whole selection can be
    // compared as one set.
    std::set<std::string> selected_keys() const {
        std::set<std::string> out;
        for (const int row : window->history_panel()->results_list()->selected_rows()) {
            const auto sample = window->history_panel()->results_list()->sample(row).value();
            out.insert(sample.first + "#" + std::to_string(sample.second));
        }
        return out;
    }

    // Atomic because the test changes it while the fake router's handlers read it on the server's
    // own threads.
    std::atomic<bool> ready{false};
};

TEST_F(WindowJobProgress, labelCountsChecksAndCancelLeavesTheJobToTheCollector) {
    QuenorBrowserGUI& w = make_window();
    w.process_selections();
    // isVisibleTo asks whether the widget would show if the window did, so the check does not
    // depend on the window being on screen.
    EXPECT_TRUE(w.job_progress_panel()->job_progress_label()->isVisibleTo(&w));
    EXPECT_TRUE(w.job_progress_panel()->cancel_job_button()->isVisibleTo(&w));
    // The text is there as soon as the call returns, before any check has been made, so it starts
    // with the time alone.
    EXPECT_TRUE(
        w.job_progress_panel()->job_progress_label()->text().startsWith(QStringLiteral("Processing… 0 s")));
    // Each check lasts one scaled poll (15 ms), so the count is read as at least 3, not exactly.
    const QRegularExpression checks(QStringLiteral("· (\\d+) checks$"));
    // The pattern wants the plural and the end of the text right after it, so "1 check" does not
    // match and the wait goes on.
    ASSERT_TRUE(wait_until([&] {
        const QRegularExpressionMatch m = checks.match(w.job_progress_panel()->job_progress_label()->text());
        return m.hasMatch() && m.captured(1).toInt() >= 3;
    }));
    // The router has been answering "pending" all along; the anchored pattern shows that this word
    // is not added to the label.
    EXPECT_TRUE(w.job_progress_panel()->job_progress_label()->text().contains(
        QRegularExpression(QStringLiteral("^Processing… \\d+ s · \\d+ checks$"))))
        << w.job_progress_panel()->job_progress_label()->text().toStdString();

    // click() runs the connected slots before it returns, so the effects of Cancel are checked at
    // once, without waiting.
    w.job_progress_panel()->cancel_job_button()->click();
    EXPECT_FALSE(w.job_runner()->processing_active());
    EXPECT_TRUE(w.selections_panel()->process_button()->isEnabled());
    EXPECT_FALSE(w.job_progress_panel()->job_progress_label()->isVisibleTo(&w));
    EXPECT_FALSE(w.job_progress_panel()->cancel_job_button()->isVisibleTo(&w));
    // Cancel ends the waiting in the window, not the job: its record stays in the pending list,
    // where the collector finds it.
    ASSERT_EQ(w.job_runner()->pending()->jobs().size(), 1u) << "the router keeps the job";
    EXPECT_EQ(w.job_runner()->pending()->jobs().front().session_id, "S1");
    // Polling has stopped: no request for a while (the collector waits 30 s, scaled). A check
    // already on the wire when Cancel was pressed may still reach the router, so the count is
    // taken once it has held still for one poll interval.
    std::size_t polls = router.count("GET", "/result/S1");
    // Compares the count every 50 ms and stops when two readings agree, or after a second at most.
    // With readings of 4, 5 and 5 it stops at the third. Fifty milliseconds spans three polls of
    // 15 ms, so a poll timer still running would be noticed.
    for (QDeadlineTimer settle(1000); !settle.hasExpired();) {
        QDeadlineTimer interval(50);
        while (!interval.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const std::size_t now = router.count("GET", "/result/S1");
        if (now == polls)
            break;
        polls = now;
    }
    // Ten poll intervals long, but short of the collector's 300 ms: one settling round and this
    // wait make 50 + 150 = 200 ms. A much longer wait would count the collector's own request as a
    // poll.
    QDeadlineTimer quiet(150);
    while (!quiet.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_EQ(router.count("GET", "/result/S1"), polls);

    // The collector picks it up later and stores it once.
    ready = true;
    ASSERT_TRUE(wait_until([&] { return !w.processed_results().empty(); }));
    // Waited for separately, so the test does not assume that the record is gone at the very
    // moment the result appears.
    EXPECT_TRUE(wait_until([&] { return w.job_runner()->pending()->jobs().empty(); }));
    // Two collector rounds of 300 ms, long enough for a second delivery of the same job to show up
    // as another result.
    QDeadlineTimer later(600);
    while (!later.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_EQ(w.processed_results().size(), 1u);
}

TEST_F(WindowJobProgress, arrivalNoticeShowsTheNewSamplesWithHistoryOff) {
    // Set before the job is sent, so the first poll already brings the result.
    ready = true;
    QuenorBrowserGUI& w = make_window();
    const std::string older = "2026-01-01 00:00:00.000000";
    w.processed_results()[older] = Json{{"selections", {{{"text", "older"}}}}};
    // Puts the older sample in the list, so that a list left alone (1 row) can be told from a
    // rebuilt one (4 rows).
    w._build_history_list();
    ASSERT_FALSE(w.history_mode());
    // Index 1 is the right pane. It must start closed, or its later width would not prove that the
    // arrival opened it.
    ASSERT_EQ(w.splitter()->sizes().value(1), 0);

    w.process_selections();
    // Both conditions are needed: the result has to be stored beside the older one, and the job
    // has to be over with Process enabled again.
    ASSERT_TRUE(wait_until([&] {
        return w.processed_results().size() == 2 && w.selections_panel()->process_button()->isEnabled();
    }));
    EXPECT_EQ(w.history_panel()->results_list()->count(), 1) << "the list itself waits for the next rebuild";
    EXPECT_TRUE(w.arrival_notice()->isVisibleTo(&w));
    EXPECT_EQ(w.arrival_notice()->arrival_label()->text(), QStringLiteral("Result ready: 3 samples"));
    EXPECT_GT(w.splitter()->sizes().value(1), 0) << "the right pane opens to show it";
    // Opening the pane for the notice does not turn History on; that is left to the Show button.
    EXPECT_FALSE(w.history_mode());

    // The new result's key is made when it is stored, so the test has to ask the store for it.
    const std::string key = w.processed_results().latest_key();
    w.arrival_notice()->arrival_show_button()->click();
    EXPECT_TRUE(w.history_mode());
    EXPECT_TRUE(w.history_panel()->qnr_only_toggle()->isChecked());
    EXPECT_FALSE(w.arrival_notice()->isVisibleTo(&w));
    // Show turns History on and the list is rebuilt: the older sample and the three new ones make
    // 4 rows.
    EXPECT_EQ(w.history_panel()->results_list()->count(), 4);
    // The selection covers all three new samples and leaves the older one out.
    EXPECT_EQ(selected_keys(), (std::set<std::string>{key + "#0", key + "#1", key + "#2"}));
    ASSERT_TRUE(w.current_result_context());
    // With several samples selected, one is still the current result: the first of the new ones,
    // at index 0.
    EXPECT_EQ((*w.current_result_context())["timestamp"], key);
    EXPECT_EQ((*w.current_result_context())["index"], 0);
}

} // namespace
