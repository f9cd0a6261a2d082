#pragma once
// Opens, side by side, every window and dialog a user meets in one signed-in session, so that what
// a screen reader finds in them can be checked in one go. The window must be signed in to a router
// that answers the wallet with a balance of at least $10.00 (DialogsWindowTest's).
#include "activity_log/log_manager.h"
#include "app/quenor_browser_gui.h"
#include "app/wallet_panel.h"
#include "sync/history_sync.h"
#include "tests/support/router_window_test.h"

#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

#include <vector>

namespace quenor::testing {

// The dialogs, each left open: the cost question of a job over the confirmation amount, the
// question of that amount, and the two questions history sync asks (whether to add this folder's
// results to the account, and what to do about samples deleted on another machine). Empty when
// one of them did not open.
inline std::vector<QWidget*> open_every_dialog(QuenorBrowserGUI& w) {
    std::vector<QWidget*> out;
    w.set_confirm_above_cents(100);
    w.logger()->create_entry("selection", "", "one", "", 10000);
    w.logger()->create_entry("selection", "", "two", "", 10000);
    w.process_selections();
    if (!w.cost_dialog())
        return {};
    out.push_back(w.cost_dialog());
    w.wallet_panel()->cost_confirm_button()->click();
    auto* amount = w.findChild<QInputDialog*>(QStringLiteral("confirm_above_dialog"));
    if (!amount)
        return {};
    out.push_back(amount);

    // A window signed in the way tests sign in has not started syncing.
    if (!w.history_sync())
        w._start_history_sync();
    sync::HistorySync* sync = w.history_sync();
    if (!sync)
        return {};
    w.processed_results()["2026-01-01 00:00:00.000000"] = Json{{"selections", {{{"text", "kept here"}}}}};
    emit sync->synced();
    if (!w.sync_question())
        return {};
    out.push_back(w.sync_question());
    emit sync->deletions_to_confirm(sync::MassDeletion{{{"2025-12-31 23:59:59.000000", 0}}, true});
    if (!w.sync_question() || w.sync_question() == out.back())
        return {};
    out.push_back(w.sync_question());
    return out;
}

// A window test whose router answers the wallet with $50.00, enough for every dialog to open.
class DialogsWindowTest : public RouterWindowTest {
  protected:
    void SetUp() override {
        RouterWindowTest::SetUp();
        router.get(R"(/wallet/(.*))", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"balance_cents":5000,"currency":"USD"})", "application/json");
        });
    }
};

} // namespace quenor::testing
