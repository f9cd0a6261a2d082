/*
 * Each route of the router forwards to a std::function member, so a test scripts the answers by
 * assigning to those members. The handlers run on the router's threads while the test's thread
 * turns the Qt event loop in wait_until, which is why the counters they share are atomic. SetUp
 * only registers routes; a test then calls make_window, acts on the window and waits for what it
 * expects. TearDown stops the window, lets running handlers finish and only then closes it.
 */
#pragma once
// The window against a fake router on a clock scaled down: the fixture of the job and wallet
// tests, which share one program.
#include "app/history_list.h"
#include "app/quenor_browser_gui.h"
#include "app/wallet_panel.h"
#include "core/atomic_file.h"
#include "router/job.h"
#include "router/job_collector.h"
#include "router/job_runner.h"
#include "router/pending_jobs.h"
#include "router/sign_in_state.h"
#include "tests/support/router_window_test.h"
#include "tests/support/tile_fixtures.h"
#include "tests/support/web_wait.h"
#include "tiles/qnr_container.h"
#include "tiles/tile_fetcher.h"
#include "wallet/wallet_controller.h"

#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace window_pipeline_test {

using namespace quenor;
using quenor::testing::RouterWindowTest;
using quenor::testing::token_verifies;

// A factor on the window's delays: the 120 s checkout limit times 0.01 gives the 1.2 s named here.
constexpr double SCALE = 0.01; // watchdog 750 ms, poll every 15 ms, checkout poll 1.2 s every 20 ms
// The window signs with this and the tests verify with it, so both must use the same constant.
const std::string SECRET = "window-secret";

// Keeps the event loop turning, since a plain sleep would hold back the timers and replies being
// waited for. The condition is tested before the deadline, so one that already holds succeeds
// whatever the timeout. With no events pending processEvents returns at once and the loop spins.
inline bool wait_until(const std::function<bool()>& predicate, int timeout_ms = 15000) {
    QDeadlineTimer deadline(timeout_ms);
    while (!predicate()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

class WindowPipeline : public RouterWindowTest {
  protected:
    void SetUp() override {
        RouterWindowTest::SetUp();
        // The member is looked up at each request, so a function assigned later takes effect
        // without registering the route again.
        router.post("/route", [this](const httplib::Request& req, httplib::Response& res) {
            ++in_flight;
            on_post(req, res);
            --in_flight;
        });
        router.get(R"(/result/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            ++in_flight;
            // Polls and the final fetch share one path; the signed header is what tells them
            // apart.
            if (req.has_header("X-Qnr-Auth")) {
                on_final(req, res);
            } else {
                // The count includes this request: a lone poll gives 1, and a second one
                // overlapping it gives 2, which the maximum keeps for tests to check.
                const int polls_now = ++polls_in_flight;
                max_polls_in_flight = std::max(max_polls_in_flight.load(), polls_now);
                on_poll(req, res);
                --polls_in_flight;
            }
            --in_flight;
        });
        router.get(R"(/wallet/(.*))",
                   [this](const httplib::Request& req, httplib::Response& res) { on_wallet(req, res); });
        router.post("/checkout",
                    [this](const httplib::Request& req, httplib::Response& res) { on_checkout(req, res); });
        router.get("/checkout/status", [this](const httplib::Request& req, httplib::Response& res) {
            on_checkout_status(req, res);
        });
    }
    void TearDown() override {
        // Stopping comes first so that the wait below is not prolonged by new requests.
        stop_window();
        // The handlers still running finish before the handler functions they call are destroyed.
        wait_until([this] { return in_flight == 0; }, 5000);
        close_window();
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    // The window opens here and not in SetUp, so a test can set handlers or environment variables
    // first. Each text becomes one logged selection, and an empty vector leaves the log without
    // any. The reference is valid until TearDown closes the window.
    QuenorBrowserGUI& make_window(const std::vector<std::string>& selections = {"hello world"}) {
        open_signed_in_window(SECRET, SCALE);
        for (const auto& text : selections)
            window->logger()->create_entry("selection", "https://a.example/", text, "", 2);
        return *window;
    }
    std::string session_dir() const { return root.filePath("Quenor/anon/sessions").toStdString(); }

    QString right_text() {
        QString text;
        bool done = false;
        // The text arrives later through a callback that writes to these locals, so the function
        // turns the event loop until it has run.
        window->right_view()->page()->toPlainText([&](const QString& t) {
            text = t;
            done = true;
        });
        wait_until([&] { return done; });
        return text;
    }
    bool wait_for_right_text(const QString& needle) {
        // Reads the whole page again on each round, because the content can be replaced at any
        // time.
        return wait_until([&] { return right_text().contains(needle); }, 10000);
    }

    static void reply(httplib::Response& res, int status, const std::string& body) {
        res.status = status;
        // An empty body sets no content at all, as for the bare 202 of an unfinished job.
        if (!body.empty())
            res.set_content(body, "application/json");
    }

    std::atomic<int> in_flight{0};
    std::atomic<int> polls_in_flight{0};
    std::atomic<int> max_polls_in_flight{0};
    // By default a job is accepted but its polls and final fetch answer 202 for ever, and a
    // checkout stays open. A test that needs an ending replaces the function for that step, while
    // no request is running it.
    std::function<void(const httplib::Request&, httplib::Response&)> on_post = [](auto&, auto& res) {
        reply(res, 200, R"({"session_id":"S1"})");
    };
    std::function<void(const httplib::Request&, httplib::Response&)> on_poll = [](auto&, auto& res) {
        reply(res, 202, "");
    };
    std::function<void(const httplib::Request&, httplib::Response&)> on_final = [](auto&, auto& res) {
        reply(res, 202, "");
    };
    std::function<void(const httplib::Request&, httplib::Response&)> on_wallet = [](auto&, auto& res) {
        reply(res, 200, R"({"balance_cents":100,"rate_cents_per_1k":50})");
    };
    std::function<void(const httplib::Request&, httplib::Response&)> on_checkout = [](auto&, auto& res) {
        reply(res, 200, R"({"sid":"C1","checkout_url":"https://pay.example/C1"})");
    };
    std::function<void(const httplib::Request&, httplib::Response&)> on_checkout_status =
        [](auto&, auto& res) { reply(res, 200, R"({"status":"open"})"); };
};

} // namespace window_pipeline_test
