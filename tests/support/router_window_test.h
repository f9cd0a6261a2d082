#pragma once
// The main window against a fake router in this process, with a data folder of its own: where the
// window tests of jobs, the wallet and the controls start from.
#include "app/quenor_browser_gui.h"
#include "app/selections_panel.h"
#include "router/job_runner.h"
#include "router/sign_in_state.h"
#include "tests/support/fake_router.h"
#include "tests/support/web_wait.h"
#include "tiles/tile_fetcher.h"
#include "wallet/wallet_controller.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quenor::testing {

class RouterWindowTest : public ::testing::Test {
  protected:
    // A window reads both when it is made.
    void SetUp() override {
        qputenv("LOCALAPPDATA", root.path().toLocal8Bit());
        qputenv("QNR_ROUTER_BASE", QByteArray::fromStdString(router.base()));
    }
    void TearDown() override {
        stop_window();
        close_window();
    }

    // Nothing new goes out: a pending job would otherwise be asked after in the background.
    void stop_window() {
        if (window) {
            window->job_runner()->stop();
            window->wallet()->stop();
            window->tile_fetcher()->stop();
        }
    }
    void close_window() {
        QCoreApplication::processEvents();
        window.reset();
    }

    // A new window signed in as alice, its timers scaled by scale.
    QuenorBrowserGUI& open_signed_in_window(const std::string& secret, double scale) {
        window.reset();
        window = std::make_unique<QuenorBrowserGUI>();
        // The first wallet refresh is under way; its answer must not land in the middle of a test.
        EXPECT_TRUE(wait_until([this] { return !window->wallet()->refresh_inflight(); }, 15000));
        window->set_timer_scale(scale);
        window->sign_in_state()->sign_in("alice", secret);
        window->logger()->user_id = "alice";
        return *window;
    }
    bool job_idle() const {
        return !window->job_runner()->_process_inflight() &&
               window->selections_panel()->process_button()->isEnabled();
    }

    QTemporaryDir root;
    FakeRouter router;
    std::unique_ptr<QuenorBrowserGUI> window;
};

} // namespace quenor::testing
