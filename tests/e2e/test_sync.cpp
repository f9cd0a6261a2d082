// One account on three machines (three data folders in one process, each with its own window),
// against the local router: a result made on one shows on the others, a deletion and its undo
// follow, the list changes in place under the user's selection, results the folder held before
// sync are added only when the user says so, and a machine that starts empty gets the whole
// history and shows its tiles.
#include "app/history_list.h"
#include "app/history_panel.h"
#include "app/quenor_browser_gui.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/flow_helpers.h"
#include "tests/support/web_wait.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QUndoStack>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <memory>

using namespace quenor::e2e;
using quenor::Json;
using quenor::testing::run_js;
using quenor::testing::wait_until;

namespace {

const QString USER = QStringLiteral("sync_traveller");
const QString PASSAGE = QStringLiteral("Results follow the user from one desk to the next.");
const std::string OLD_KEY = "2026-01-05 09:00:00.000000";
// What the user waits at most for a change made on another machine.
constexpr int SYNC_WAIT_MS = 10000;

std::unique_ptr<QuenorBrowserGUI> machine(const char* name) {
    auto w = std::make_unique<QuenorBrowserGUI>(std::string(name));
    w->show_login();
    return w;
}

const Json* record_of(const QuenorBrowserGUI& w, const std::string& key) {
    return w.processed_results().find(key);
}

std::size_t samples_of(const QuenorBrowserGUI& w, const std::string& key) {
    const Json* r = record_of(w, key);
    return r ? r->at("selections").size() : 0;
}

void answer(QuenorBrowserGUI& w, const QString& button) {
    ASSERT_TRUE(wait_until([&] { return w.sync_question() != nullptr; }, SYNC_WAIT_MS));
    for (QAbstractButton* b : w.sync_question()->buttons())
        if (b->text() == button)
            return QTest::mouseClick(b, Qt::LeftButton);
    FAIL() << "no button " << button.toStdString();
}

TEST(HistorySyncFlow, oneAccountShowsOneHistoryOnEveryMachine) {
    // Machine A held a result from before sync existed.
    auto a = machine("machine_a");
    a->processed_results()[OLD_KEY] = Json{{"selections", Json::array({Json{{"text", "kept from before"}}})}};
    ASSERT_TRUE(a->save_processed_results());
    ASSERT_TRUE(register_and_sign_in(*a, USER));
    // It is uploaded only once the user says so.
    answer(*a, QStringLiteral("Add"));

    auto b = machine("machine_b");
    ASSERT_TRUE(sign_in_through(*b, USER));
    ASSERT_TRUE(wait_until([&] { return record_of(*b, OLD_KEY) != nullptr; }, SYNC_WAIT_MS));
    EXPECT_TRUE(wait_until(
        [&] { return b->history_panel()->sync_state_label()->text().startsWith(QStringLiteral("Synced ")); },
        SYNC_WAIT_MS))
        << b->history_panel()->sync_state_label()->text().toStdString();

    // A real job on A: its record reaches B.
    QTemporaryDir documents;
    const QString path = write_text_document(documents.path(), QStringLiteral("desk.txt"), PASSAGE);
    ASSERT_TRUE(open_through_address_field(*a, path));
    ASSERT_TRUE(highlight_in_left_view(*a, PASSAGE, true));
    ASSERT_TRUE(wait_until([&] { return annotations_of(*a).size() == 1; }, UI_WAIT_MS));
    ASSERT_TRUE(process_and_wait(*a, JOB_WAIT_MS));
    const std::string key = latest_key(*a);
    ASSERT_NE(key, OLD_KEY);
    ASSERT_TRUE(wait_until([&] { return record_of(*b, key) != nullptr; }, SYNC_WAIT_MS));
    EXPECT_EQ(*record_of(*b, key), *record_of(*a, key));
    const std::size_t made = samples_of(*a, key);
    ASSERT_GE(made, 1u);

    // A lists its history with the old result's sample selected; B deletes a sample of the new
    // record: A's list loses that row in place and keeps the selection.
    a->history_panel()->qnr_only_toggle()->setChecked(true);
    b->history_panel()->qnr_only_toggle()->setChecked(true);
    const int old_row = sample_item(*a, OLD_KEY, 0);
    ASSERT_GE(old_row, 0);
    a->history_panel()->results_list()->set_current_row(old_row);
    const int rows_before = a->history_panel()->results_list()->count();

    ASSERT_TRUE(b->_delete_sample(key, 0));
    ASSERT_TRUE(wait_until([&] { return samples_of(*a, key) == made - 1; }, SYNC_WAIT_MS));
    EXPECT_EQ(a->history_panel()->results_list()->count(), rows_before - 1);
    const int selected = a->history_panel()->results_list()->current_row();
    ASSERT_GE(selected, 0);
    EXPECT_EQ(a->history_panel()->results_list()->sample(selected), (quenor::app::HistorySample{OLD_KEY, 0}));

    // Its undo on B brings it back on A.
    b->undo_stack()->undo();
    ASSERT_TRUE(wait_until([&] { return samples_of(*a, key) == made; }, SYNC_WAIT_MS));
    EXPECT_EQ(a->history_panel()->results_list()->count(), rows_before);
    EXPECT_TRUE(wait_until(
        [&] { return a->processed_results().to_json() == b->processed_results().to_json(); }, SYNC_WAIT_MS));

    // A third machine that starts empty gets the whole history and shows the tiles.
    auto c = machine("machine_c");
    ASSERT_TRUE(sign_in_through(*c, USER));
    ASSERT_TRUE(wait_until(
        [&] { return c->processed_results().to_json() == a->processed_results().to_json(); }, SYNC_WAIT_MS));
    EXPECT_EQ(c->sync_question(), nullptr); // nothing of its own to offer
    c->history_panel()->qnr_only_toggle()->setChecked(true);
    const int row = sample_item(*c, key, 0);
    ASSERT_GE(row, 0);
    click_item(*c, row);
    EXPECT_TRUE(wait_until(
        [&] {
            return run_js(c->right_view(), QStringLiteral("(function(){var i=document.querySelector('img');"
                                                          "return !!i && i.complete && i.naturalWidth;})()"))
                .toBool();
        },
        UI_WAIT_MS));

    // Signing out stops sync: a deletion on A no longer reaches the signed-out B.
    b->logout_user();
    EXPECT_EQ(b->history_sync(), nullptr);
    ASSERT_TRUE(a->_delete_sample(OLD_KEY, 0));
    ASSERT_TRUE(wait_until([&] { return record_of(*c, OLD_KEY) == nullptr; }, SYNC_WAIT_MS));
    EXPECT_NE(record_of(*b, OLD_KEY), nullptr);

    // A deletes everything left: C asks before following. Signing out with the question open
    // answers nothing: no sample is restored for the others, none deleted here.
    while (samples_of(*a, key) > 0)
        ASSERT_TRUE(a->_delete_sample(key, 0));
    ASSERT_TRUE(wait_until([&] { return c->sync_question() != nullptr; }, SYNC_WAIT_MS));
    const std::size_t kept = samples_of(*c, key);
    EXPECT_GT(kept, 0u);
    const std::string outbox = c->session_dir() + "/sync/" + c->user_id() + "/sync_state.json.outbox";
    c->logout_user();
    QCoreApplication::processEvents();
    EXPECT_EQ(samples_of(*c, key), kept);
    const Json waiting = read_json_file(outbox);
    EXPECT_TRUE(waiting.is_null() || waiting.value("outbox", Json::array()).empty()) << waiting.dump();
}

} // namespace
