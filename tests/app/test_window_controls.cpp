// The window's keyboard, undo and cost confirmation, driven as a user drives them: keys pressed
// on the shown window, removals undone and redone with the files compared byte for byte, and the
// questions before an expensive job answered by clicking their buttons. A fake router stands in
// for the real one.
#include "app/browsing_panel.h"
#include "app/history_list.h"
#include "app/history_panel.h"
#include "app/quenor_browser_gui.h"
#include "app/selections_panel.h"
#include "app/wallet_panel.h"
#include "core/atomic_file.h"
#include "results/results_store.h"
#include "router/job_runner.h"
#include "router/sign_in_state.h"
#include "tests/support/router_window_test.h"
#include "tests/support/web_wait.h"
#include "wallet/cost_check.h"
#include "wallet/wallet_controller.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUndoStack>
#include <QVariantMap>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

using namespace quenor;
using quenor::testing::RouterWindowTest;
using quenor::testing::wait_until;

namespace {

const std::string SECRET = "controls-secret";
// Record keys whose text order is also their date order. fill_store assigns them as K1, K0, K2, so
// the store is not filled by date, and K0, with its single sample, is the record that disappears
// when that sample is deleted.
const std::string K0 = "2026-01-01 00:00:00.000000";
const std::string K1 = "2026-02-01 00:00:00.000000";
const std::string K2 = "2026-03-01 00:00:00.000000";

// Fixture for the tests below. It gives the fake router its answers and reads the window's widgets
// back as plain strings, so a test can take a snapshot, act, and compare. The base class owns the
// router and the window. The handlers capture this fixture and read its balance on every wallet
// request.
class WindowControls : public RouterWindowTest {
  protected:
    void SetUp() override {
        RouterWindowTest::SetUp();
        router.post("/route", [this](const httplib::Request& req, httplib::Response& res) {
            // Refused at once: the job ends without polling, and the window is free again.
            res.status = 500;
            res.set_content(R"({"error":"not today"})", "application/json");
        });
        // The pattern takes any wallet name and gives the same figures, for example
        // {"balance_cents":100,"rate_cents_per_1k":50}. The rate is fixed because the cost table
        // relies on it: 20,000 tokens at 50¢ per 1,000 come to 1,000¢, shown as $10.00.
        router.get(R"(/wallet/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            res.set_content(R"({"balance_cents":)" + std::to_string(balance.load()) +
                                R"(,"rate_cents_per_1k":50})",
                            "application/json");
        });
        // The checkout fails on purpose. The cost test needs no more than the number of posts that
        // reached this path, which tells whether the top-up button was followed.
        router.post("/checkout",
                    [this](const httplib::Request& req, httplib::Response& res) { res.status = 500; });
    }
    // Opens a signed-in window and makes it the fixture's current one. A test that calls this
    // again gets a new window, so it must use the new reference or the window member and drop the
    // reference it had before.
    QuenorBrowserGUI& make_window() { return open_signed_in_window(SECRET, 0.01); }
    // Needed before any test that presses keys: a widget reports the keyboard focus only while its
    // window is the active one, so waits on hasFocus() would time out otherwise. The assertion
    // returns from this helper alone, not from the test that called it.
    void show_window() {
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
    std::string store_path() const { return window->session_dir() + "/processed_results.json"; }

    // Reads the rows as the list displays them, top to bottom, so equality covers the order as
    // well as the texts. Rows marked as not sent are included.
    QStringList selection_texts() const {
        QStringList out;
        for (int row = 0; row < window->selections_panel()->selection_list()->count(); ++row)
            out.push_back(window->selections_panel()->selection_list()->item(row)->text());
        return out;
    }
    // Each row of the results list: its label and its sample.
    QStringList result_rows() const {
        // Joins label, timestamp and index with bars. Comparing two of these lists catches a row
        // that kept its label but now points at another sample, as happens to b2 when b1 before it
        // is deleted and its index goes from 2 to 1.
        QStringList out;
        for (int row = 0; row < window->history_panel()->results_list()->count(); ++row) {
            const QVariantMap data =
                window->history_panel()->results_list()->index_at(row).data(Qt::UserRole).toMap();
            out.push_back(window->history_panel()->results_list()->text(row) + u'|' +
                          data.value("timestamp").toString() + u'|' + data.value("index").toString());
        }
        return out;
    }
    // The row depends on how the list stands at the moment of the call, so look it up again after
    // a deletion or an undo instead of keeping the number. A negative result means the sample is
    // not listed, which is why callers check for at least 0.
    int result_item(const std::string& ts, int index) const {
        return window->history_panel()->results_list()->row_of({ts, index});
    }
    // Runs a script in the right page and returns its visible text. While a page is being replaced
    // it may have no body yet, and the script then gives an empty string instead of failing, so a
    // polling caller just tries again.
    QString right_text() const {
        return quenor::testing::run_js(window->right_view(),
                                       QStringLiteral("document.body ? document.body.innerText : ''"))
            .toString();
    }
    // The right page is drawn in another process and lags behind the calls that change it, so its
    // text is polled until the needle appears or the time runs out. Reading it once right after a
    // change could still see the old page.
    bool right_shows(const QString& needle) const {
        return wait_until([&] { return right_text().contains(needle); }, 10000);
    }

    // Three records saved by the window, listed in store order.
    void fill_store() {
        // Starts from an empty store, so nothing an earlier step left can slip into the snapshots.
        // The samples differ on purpose: one has a url, one has metadata with a fraction, one has
        // letters outside ASCII. Comparing the saved file byte for byte therefore covers more than
        // plain text.
        window->processed_results() = Json::object();
        window->processed_results()[K1] = {{"selections",
                                            {{{"text", "b0"}},
                                             {{"text", "b1"}, {"url", "https://b"}},
                                             {{"text", "b2"}, {"metadata", {{"m", 1.5}}}}}}};
        window->processed_results()[K0] = {{"selections", {{{"text", "a0 Grüße"}}}}};
        window->processed_results()[K2] = {{"selections", {{{"text", "c0"}}, {{"text", "c1"}}}}};
        ASSERT_TRUE(window->save_processed_results());
        // The records were assigned straight into the store, so the list is rebuilt by hand here.
        // Without it the rows that result_item looks for would not match the store.
        window->_build_history_list();
    }

    // Atomic because the router's handler reads it on a server thread while a test sets it on its
    // own. In cents: 100 is $1.00.
    std::atomic<long long> balance{100};
};

// ---------------------------------------------------------------------------------------------
// Keyboard

TEST_F(WindowControls, shortcutsDoWhatTheirControlsDo) {
    QuenorBrowserGUI& w = make_window();
    show_window();
    // This entry goes to the log and not to the selections list. The later step that deletes one
    // row and expects just "second selection" to remain depends on that.
    w.logger()->create_entry("selection", "https://a.example/", "hello world", "", 2);
    w.add_to_right_pane(QStringLiteral("first selection"));
    w.add_to_right_pane(QStringLiteral("second selection"));
    fill_store();
    std::vector<std::string> export_titles;
    // Stands in for the save dialog: it notes the title and returns no path, as if the user had
    // cancelled, so the export stops there and writes nothing.
    w.set_export_save_dialog([&](const std::string& title, const std::string&, const std::string&) {
        export_titles.push_back(title);
        return std::optional<std::pair<std::string, std::string>>();
    });
    // Ctrl+O's dialog would wait for a user: the action is watched instead of run.
    QObject::disconnect(w.open_file_action(), &QAction::triggered, nullptr, nullptr);
    // The spy has to come after the disconnect, which drops every connection of the signal whoever
    // the receiver is. Made earlier, the spy would be cut off too and would count no presses.
    QSignalSpy open_spy(w.open_file_action(), &QAction::triggered);

    // The rows run in this order on one window, and later ones build on earlier ones: the first
    // Escape empties the "b1" typed for Ctrl+F, the second then finds an empty field, and Ctrl+Z
    // restores what Delete has just removed. Keep the order when adding a row. The lambdas look
    // rows up when they run, not when the table is built, since deletions move them.
    const struct {
        const char* what;
        QWidget* focus;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        std::function<void()> before;
        std::function<bool()> done;
    } cases[] = {
        {"Ctrl+L selects the address", w.history_panel()->results_list(), Qt::Key_L, Qt::ControlModifier,
         [&] { w.browsing_panel()->url_entry()->setText(QStringLiteral("typed")); },
         [&] {
             // Both halves matter: the focus shows where typing will go, and the selection shows
             // that typing replaces the whole address instead of adding to it.
             return w.browsing_panel()->url_entry()->hasFocus() &&
                    w.browsing_panel()->url_entry()->selectedText() == QStringLiteral("typed");
         }},
        {"Ctrl+O opens a file", w.selections_panel()->selection_list(), Qt::Key_O, Qt::ControlModifier, [] {},
         [&] { return open_spy.count() == 1; }},
        {"Ctrl+H turns History on", w.selections_panel()->selection_list(), Qt::Key_H, Qt::ControlModifier,
         [] {}, [&] { return w.history_mode() && w.history_panel()->qnr_only_toggle()->isChecked(); }},
        {"Ctrl+F goes to the search", w.history_panel()->results_list(), Qt::Key_F, Qt::ControlModifier,
         [&] { w.history_panel()->history_search()->setText(QStringLiteral("b1")); },
         [&] {
             return w.history_panel()->history_search()->hasFocus() &&
                    w.history_panel()->history_search()->selectedText() == QStringLiteral("b1");
         }},
        {"Escape empties the search", w.history_panel()->history_search(), Qt::Key_Escape, Qt::NoModifier,
         [] {}, [&] { return w.history_panel()->history_search()->text().isEmpty(); }},
        {"Escape on an empty search leaves it", w.history_panel()->history_search(), Qt::Key_Escape,
         Qt::NoModifier, [] {}, [&] { return w.history_panel()->results_list()->hasFocus(); }},
        {"Ctrl+E exports the chosen samples", w.history_panel()->results_list(), Qt::Key_E,
         Qt::ControlModifier, [&] { w.history_panel()->results_list()->set_current_row(result_item(K2, 0)); },
         [&] { return export_titles == std::vector<std::string>{"Export Result"}; }},
        {"Enter in the results shows the current sample", w.history_panel()->results_list(), Qt::Key_Return,
         Qt::NoModifier, [&] { w.history_panel()->results_list()->set_current_row(result_item(K2, 1)); },
         [&] { return right_text().contains(QStringLiteral("c1")); }},
        {"Delete in the results deletes the current sample", w.history_panel()->results_list(),
         Qt::Key_Delete, Qt::NoModifier,
         [&] { w.history_panel()->results_list()->set_current_row(result_item(K0, 0)); },
         [&] { return !w.processed_results().contains(K0); }},
        {"Delete in the selections removes the chosen one", w.selections_panel()->selection_list(),
         Qt::Key_Delete, Qt::NoModifier, [&] { w.selections_panel()->selection_list()->setCurrentRow(0); },
         [&] { return selection_texts() == QStringList{QStringLiteral("second selection")}; }},
        {"Ctrl+Z brings it back", w.selections_panel()->selection_list(), Qt::Key_Z, Qt::ControlModifier,
         [] {}, [&] { return selection_texts().size() == 2; }},
        {"Ctrl+Shift+Z removes it again", w.selections_panel()->selection_list(), Qt::Key_Z,
         Qt::ControlModifier | Qt::ShiftModifier, [] {}, [&] { return selection_texts().size() == 1; }},
        {"Ctrl+H turns History off", w.history_panel()->results_list(), Qt::Key_H, Qt::ControlModifier, [] {},
         [&] { return !w.history_mode(); }},
        {"Delete in the results does nothing while History is off", w.history_panel()->results_list(),
         Qt::Key_Delete, Qt::NoModifier,
         [&] { w.history_panel()->results_list()->set_current_row(result_item(K2, 1)); },
         [&] { return w.processed_results().find(K2)->at("selections").size() == 2; }},
        {"Ctrl+Enter processes", w.browsing_panel()->url_entry(), Qt::Key_Return, Qt::ControlModifier, [] {},
         [&] { return router.count("POST", "/route") == 1; }},
    };
    // Focus comes first and is waited for, because some keys mean different things in different
    // widgets: Delete removes a sample in one list and a selection in the other. The preparation
    // follows, then the key. A row that fails its final check is reported and the rest still run,
    // but a missing focus ends the test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.focus->setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(wait_until([&] { return c.focus->hasFocus(); }, 5000));
        c.before();
        QTest::keyClick(c.focus, c.key, c.modifiers);
        EXPECT_TRUE(wait_until(c.done, 10000));
    }
    // The last row sent a job. Waiting for it to end keeps the window from being torn down while a
    // request is still in flight.
    EXPECT_TRUE(wait_until([&] { return job_idle(); }));
}

// Text selected in the page with the keyboard is added without the mouse, and the menu key opens
// the page's menu with Add Selection in it.
TEST_F(WindowControls, aSelectionIsAddedFromTheKeyboard) {
    QuenorBrowserGUI& w = make_window();
    show_window();
    QTemporaryDir docs;
    const QString path = docs.filePath(QStringLiteral("words.txt"));
    write_file_atomic(path.toStdString(), "typed without a mouse");
    // The load is started inside the wait, so its finish cannot be missed by a listener attached
    // too late.
    ASSERT_TRUE(quenor::testing::wait_for_load(w.left_view(), [&] { w.load_file(path); }));
    w.left_view()->setFocus(Qt::OtherFocusReason);
    // A web view hands its focus to an inner widget, and that widget is the one that receives
    // keys. The view itself is the fallback when it has no such proxy.
    QWidget* page = w.left_view()->focusProxy() ? w.left_view()->focusProxy() : w.left_view();
    w.left_view()->page()->triggerAction(QWebEnginePage::SelectAll);
    // Selecting all is carried out by the page's own process, so the selection does not exist yet
    // when triggerAction returns. Pressing the shortcut too soon would find nothing to add.
    ASSERT_TRUE(wait_until([&] { return w.left_view()->hasSelection(); }, 5000));
    QTest::keyClick(page, Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(
        wait_until([&] { return selection_texts().join(u' ').contains("typed without a mouse"); }, 10000));

    QStringList offered;
    // Set before the menu key is pressed: if the menu runs its own event loop, the key press does
    // not return until the menu closes, but the timer still fires inside that loop. It copies the
    // entries and closes the menu. With no menu open it leaves the list empty, and the wait below
    // then fails.
    QTimer::singleShot(300, [&] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            for (QAction* a : menu->actions())
                offered << a->text();
            menu->close();
        }
    });
    QTest::keyClick(page, Qt::Key_Menu);
    EXPECT_TRUE(wait_until([&] { return !offered.isEmpty(); }, 5000));
    EXPECT_TRUE(offered.join(u'|').contains(QStringLiteral("Add Selection")))
        << offered.join(u'|').toStdString();
}

TEST_F(WindowControls, backForwardAndReloadFromTheKeyboard) {
    QuenorBrowserGUI& w = make_window();
    show_window();
    QTemporaryDir docs;
    const QString first = docs.filePath(QStringLiteral("first.txt"));
    const QString second = docs.filePath(QStringLiteral("second.txt"));
    write_file_atomic(first.toStdString(), "first page");
    write_file_atomic(second.toStdString(), "second page");
    ASSERT_TRUE(quenor::testing::wait_for_load(w.left_view(), [&] { w.load_file(first); }));
    // The addresses are taken from the view after each load instead of being built from the paths,
    // so the later comparisons use exactly the form the view reports.
    const QUrl first_url = w.left_view()->url();
    ASSERT_TRUE(quenor::testing::wait_for_load(w.left_view(), [&] { w.load_file(second); }));
    const QUrl second_url = w.left_view()->url();
    // Guards the rest of the test: with equal addresses, going back and forward would look right
    // without having moved.
    ASSERT_NE(first_url, second_url);
    ASSERT_TRUE(wait_until([&] { return w.browsing_panel()->back_button()->isEnabled(); }));

    // The focus is put outside the page on purpose. Alt+Left and Alt+Right must work for the whole
    // window, not just when the page has the keyboard, and must not be taken as cursor movement in
    // the address field.
    w.browsing_panel()->url_entry()->setFocus();
    EXPECT_TRUE(quenor::testing::wait_for_load(w.left_view(), [&] {
        QTest::keyClick(w.browsing_panel()->url_entry(), Qt::Key_Left, Qt::AltModifier);
    }));
    EXPECT_EQ(w.left_view()->url(), first_url);
    EXPECT_TRUE(quenor::testing::wait_for_load(w.left_view(), [&] {
        QTest::keyClick(w.browsing_panel()->url_entry(), Qt::Key_Right, Qt::AltModifier);
    }));
    EXPECT_EQ(w.left_view()->url(), second_url);
    // Either key must start a real load, which is what the wait watches for. The address alone
    // would prove nothing here, because a reload leaves it as it was.
    for (const QKeyCombination key :
         {QKeyCombination(Qt::Key_F5), QKeyCombination(Qt::ControlModifier, Qt::Key_R)})
        EXPECT_TRUE(quenor::testing::wait_for_load(w.left_view(), [&] {
            QTest::keyClick(w.selections_panel()->selection_list(), key.key(), key.keyboardModifiers());
        }));
    EXPECT_EQ(w.left_view()->url(), second_url);
}

TEST_F(WindowControls, tooltipsNameTheKeysAndTabReachesEveryControl) {
    QuenorBrowserGUI& w = make_window();
    show_window();
    const struct {
        QWidget* widget;
        const char* keys;
    } tips[] = {{w.browsing_panel()->back_button(), "Alt+Left"},
                {w.browsing_panel()->forward_button(), "Alt+Right"},
                {w.browsing_panel()->reload_button(), "F5, Ctrl+R"},
                {w.browsing_panel()->url_entry(), "Ctrl+L"},
                {w.browsing_panel()->open_button(), "Ctrl+O"},
                {w.selections_panel()->process_button(), "Ctrl+Return"},
                {w.history_panel()->qnr_only_toggle(), "Ctrl+H"},
                {w.history_panel()->history_search(), "Ctrl+F"},
                {w.history_panel()->export_result_button(), "Ctrl+E"},
                {w.history_panel()->delete_result_button(), "Del"},
                {w.selections_panel()->selection_list(), "Ctrl+Z"}};
    // Looks for the key name inside the tooltip, so the wording around it may change freely. The
    // names follow Qt's spelling, which is why the process button is expected to say Ctrl+Return
    // and not Ctrl+Enter.
    for (const auto& t : tips)
        EXPECT_TRUE(t.widget->toolTip().contains(QString::fromUtf8(t.keys)))
            << t.widget->toolTip().toStdString();

    // From the address field, Tab visits every control that takes the focus, in order, before
    // it enters the left view.
    const QList<QWidget*> order{w.browsing_panel()->open_button(),
                                w.selections_panel()->logo_button(),
                                w.selections_panel()->split_button(),
                                w.selections_panel()->selection_list(),
                                w.selections_panel()->segmentation_mode_dropdown(),
                                w.selections_panel()->process_button(),
                                w.wallet_panel()->topup_button(),
                                w.wallet_panel()->cost_confirm_button(),
                                w.selections_panel()->chain_button(),
                                w.selections_panel()->logout_button(),
                                w.history_panel()->qnr_only_toggle(),
                                w.history_panel()->history_search(),
                                w.history_panel()->join_button(),
                                w.history_panel()->results_list(),
                                w.history_panel()->export_result_button(),
                                w.history_panel()->delete_result_button()};
    // Tab passes over hidden and disabled widgets, and which ones those are depends on the
    // window's state at this point. Filtering the full order by the current state keeps the
    // expectation true without listing states here.
    QList<QWidget*> expected;
    for (QWidget* widget : order)
        if (widget->isVisible() && widget->isEnabled())
            expected.push_back(widget);
    w.browsing_panel()->url_entry()->setFocus();
    ASSERT_TRUE(wait_until([&] { return w.browsing_panel()->url_entry()->hasFocus(); }, 5000));
    QList<QWidget*> visited;
    // The limit is well above the 16 controls listed, leaving room for stops that are not in the
    // list, and it ends the loop if the focus goes round without ever reaching the left view.
    for (int i = 0; i < 40; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* now = QApplication::focusWidget();
        // Stops at the view or at a widget inside it, because the page may take Tab for its own
        // links and fields. A null focus stops the loop as well, before the next press would be
        // sent to no widget.
        if (!now || now == w.left_view() || w.left_view()->isAncestorOf(now))
            break;
        if (!visited.contains(now))
            visited.push_back(now);
    }
    // Drops the stops that are not in the list but keeps the order of the rest. The comparison
    // thus finds a missing control or two in the wrong order, while an extra focusable widget in
    // between is tolerated.
    QList<QWidget*> controls;
    for (QWidget* widget : visited)
        if (order.contains(widget))
            controls.push_back(widget);
    EXPECT_EQ(controls, expected);
}

// ---------------------------------------------------------------------------------------------
// Undo

// Every way of removing a selection, undone and redone: the list, the working record, the pane
// and the activity log's file come back byte for byte.
TEST_F(WindowControls, selectionRemovalsUndoAndRedoExactly) {
    QuenorBrowserGUI& w = make_window();
    const QString texts[] = {QStringLiteral("alpha selection"), QStringLiteral("beta selection, Grüße"),
                             QStringLiteral("gamma"), QStringLiteral("delta selection")};
    for (const QString& t : texts)
        w.add_to_right_pane(t);
    // Snapshots of the full state with its four selections. Every case must return to exactly
    // these, which also lets the next case start from the same place.
    const QStringList list_before = selection_texts();
    const std::string state_before = w.current_state().dump();
    const std::string log_before = read_file(w.logger()->log_path);
    ASSERT_EQ(list_before.size(), 4);

    // The removed field is both the number of rows that go and the number of undo steps that bring
    // them back, since one removal is one step. The removal by text is given in capitals and with
    // a line break, so it must match "delta selection" regardless of case and kind of white space.
    const struct {
        const char* what;
        std::function<void()> remove;
        int removed;
    } cases[] = {
        {"by index (a double-click on a card)", [&] { w.remove_annotation_by_index(1); }, 1},
        {"by text (Remove highlighted)",
         [&] { w.remove_annotation_by_text(QStringLiteral("DELTA\nselection")); }, 1},
        {"from the list's menu",
         [&] { w._remove_from_selections(w.selections_panel()->selection_list()->item(0), texts[0]); }, 1},
        {"by the Delete key",
         [&] {
             w.selections_panel()->selection_list()->setCurrentRow(2);
             w.remove_current_selection();
         },
         1},
        {"two in a row",
         [&] {
             // The second index counts in the list the first removal left. Index 0 takes alpha,
             // leaving beta, gamma, delta; index 2 is then delta, so beta and gamma remain.
             w.remove_annotation_by_index(0);
             w.remove_annotation_by_index(2);
         },
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.remove();
        ASSERT_EQ(selection_texts().size(), 4 - c.removed);
        const QStringList list_after = selection_texts();
        const std::string state_after = w.current_state().dump();
        const std::string log_after = read_file(w.logger()->log_path);
        // Shows that the removal reached the log's file. If the file had not changed, finding it
        // equal to the old one after the undo would say nothing.
        EXPECT_NE(log_after, log_before);

        // The second round undoes a removal that was itself redone, which catches a step that
        // restores correctly once but loses or shifts something on the way. A round ends in the
        // removed state, so one more set of undos follows the loop.
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < c.removed; ++i)
                w.undo_stack()->undo();
            EXPECT_EQ(selection_texts(), list_before);
            EXPECT_EQ(w.current_state().dump(), state_before);
            EXPECT_EQ(read_file(w.logger()->log_path), log_before);
            for (int i = 0; i < c.removed; ++i)
                w.undo_stack()->redo();
            EXPECT_EQ(selection_texts(), list_after);
            EXPECT_EQ(w.current_state().dump(), state_after);
            EXPECT_EQ(read_file(w.logger()->log_path), log_after);
        }
        for (int i = 0; i < c.removed; ++i)
            w.undo_stack()->undo();
        EXPECT_EQ(read_file(w.logger()->log_path), log_before);
    }
    // The pane shows every card again.
    w.render_right_pane();
    for (const QString& t : texts)
        EXPECT_TRUE(right_shows(t)) << t.toStdString();

    // A selection added again after its removal is not put back twice.
    w.remove_annotation_by_index(0);
    // The text is already back by the time the removal is undone. The undo must notice this in the
    // list and in the log alike, so both are counted and both must hold it once.
    w.add_to_right_pane(texts[0]);
    w.undo_stack()->undo();
    EXPECT_EQ(selection_texts().count(texts[0]), 1);
    EXPECT_EQ(w.logger()->selection_entries(texts[0].toStdString()).size(), 1u);
}

// Deleting a sample, undone and redone: the store's file, the store and the results list come
// back exactly, whether the record keeps other samples or goes with its last one.
TEST_F(WindowControls, sampleDeletionsUndoAndRedoExactly) {
    QuenorBrowserGUI& w = make_window();
    fill_store();
    // A store read back from its file, as after a start: unchanged records are copied from it.
    quenor::results::StoreLoad loaded = quenor::results::load_results_store(store_path());
    ASSERT_EQ(loaded.kind, quenor::results::LoadOutcome::Loaded);
    w.processed_results() = std::move(loaded.store);
    w._build_history_list();
    // History is switched on because the results list's deletion belongs to that mode; the
    // shortcuts test shows Delete doing nothing while it is off.
    w.history_panel()->qnr_only_toggle()->setChecked(true);

    const std::string file_before = read_file(store_path());
    const std::string store_before = w.processed_results().to_json().dump();
    const QStringList rows_before = result_rows();

    // The positions cover what an undo has to restore: a place between two samples, a place at the
    // front, a whole record that vanished with its sample, and the end of the file. Deleting K1's
    // index 1 leaves b0 and b2, so putting b1 back must also return b2 to index 2.
    const struct {
        const char* what;
        std::string ts;
        int index;
    } cases[] = {{"the middle sample of three", K1, 1},
                 {"the first sample of three", K1, 0},
                 {"the only sample: the record goes", K0, 0},
                 {"the last record in the file", K2, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GE(result_item(c.ts, c.index), 0);
        // The deletion acts on the current row, so the row is chosen first. The check before it
        // stops the test if the sample is not listed, where otherwise some other row or none would
        // be deleted.
        w.history_panel()->results_list()->set_current_row(result_item(c.ts, c.index));
        w.delete_selected_result();
        const std::string file_after = read_file(store_path());
        const QStringList rows_after = result_rows();
        ASSERT_NE(file_after, file_before);

        for (int round = 0; round < 2; ++round) {
            w.undo_stack()->undo();
            EXPECT_EQ(read_file(store_path()), file_before);
            EXPECT_EQ(w.processed_results().to_json().dump(), store_before);
            EXPECT_EQ(result_rows(), rows_before);
            // Checked on its own because a failed lookup also gives a negative row: with no
            // current row and no restored sample, the equality below could hold for the wrong
            // reason. Together they say that an undo puts the sample back and selects it.
            ASSERT_GE(w.history_panel()->results_list()->current_row(), 0);
            EXPECT_EQ(w.history_panel()->results_list()->current_row(), result_item(c.ts, c.index));
            w.undo_stack()->redo();
            EXPECT_EQ(read_file(store_path()), file_after);
            EXPECT_EQ(result_rows(), rows_after);
        }
        w.undo_stack()->undo();
        EXPECT_EQ(read_file(store_path()), file_before);
    }
    // The last case deleted and restored K2's index 1, whose text is c1, so the right pane should
    // now be showing that sample.
    EXPECT_TRUE(right_shows(QStringLiteral("c1")));
}

// ---------------------------------------------------------------------------------------------
// Cost confirmation

TEST_F(WindowControls, costIsCheckedBeforeAJobIsSent) {
    enum class Ask { None, OverBalance, OverThreshold };
    // The cost in cents is tokens times 50 divided by 1,000: 2,000 tokens cost 100¢, below the
    // default 500¢, and 20,000 cost 1,000¢, above it. Amount 0 turns the threshold question off
    // but not the balance one. The last row exceeds both the balance and the threshold, and the
    // balance question is the one expected.
    const struct {
        const char* what;
        long long balance;
        std::optional<long long> confirm_above; // none: the default
        long long tokens;                       // at 50¢ / 1K
        Ask ask;
        const char* answer; // the button clicked, or "" when nothing is asked
        std::vector<const char*> shown;
        std::size_t posts;
        std::size_t checkouts;
    } cases[] = {
        {"below the default amount: sent as before", 5000, std::nullopt, 2000, Ask::None, "", {}, 1, 0},
        {"over the default amount, confirmed",
         5000,
         std::nullopt,
         20000,
         Ask::OverThreshold,
         "✅ Send",
         {"20,000 tokens", "$10.00", "$50.00", "$5.00"},
         1,
         0},
        {"over the default amount, cancelled",
         5000,
         std::nullopt,
         20000,
         Ask::OverThreshold,
         "Cancel",
         {},
         0,
         0},
        {"amount 0 never asks", 5000, 0, 20000, Ask::None, "", {}, 1, 0},
        {"over a chosen amount", 5000, 900, 20000, Ask::OverThreshold, "Cancel", {"$9.00"}, 0, 0},
        {"over the balance, cancelled", 500, 0, 20000, Ask::OverBalance, "Cancel", {"$10.00", "$5.00"}, 0, 0},
        {"over the balance, top up", 500, std::nullopt, 20000, Ask::OverBalance, "💸 Top up…", {}, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set before the window is opened, because the window gets its balance from the router on
        // the way in. The check after opening confirms that the figure has arrived before anything
        // is priced.
        balance = c.balance;
        // The amount is kept on disk between windows, so a row would inherit the one saved before
        // it. The last row relies on the default and would otherwise get the 0 of the row above
        // and ask for the wrong reason. Removal has to precede the new window, and a file that
        // does not exist is no error.
        std::filesystem::remove(
            wallet::cost_settings_path(root.filePath("Quenor/anon/sessions").toStdString()));
        QuenorBrowserGUI& w = make_window();
        ASSERT_EQ(w.balance_cents(), c.balance);
        if (c.confirm_above) {
            ASSERT_TRUE(w.set_confirm_above_cents(*c.confirm_above));
        }
        // Two selections; their counts as the log holds them.
        w.logger()->create_entry("selection", "", "one", "", c.tokens / 2);
        // The tokens are split over two entries, so the question's "20,000 tokens" appears only if
        // the counts are added up: 10,000 and 10,000.
        w.logger()->create_entry("selection", "", "two", "", c.tokens / 2);
        // The router keeps counting through the whole table, so the row's own requests are
        // measured as the difference from here.
        const std::size_t posts = router.count("POST", "/route");
        const std::size_t checkouts = router.count("POST", "/checkout");

        w.process_selections();
        if (c.ask == Ask::None) {
            EXPECT_FALSE(w.cost_dialog());
        } else {
            ASSERT_TRUE(w.cost_dialog());
            EXPECT_EQ(w.cost_dialog()->objectName(),
                      c.ask == Ask::OverBalance ? "over_balance_dialog" : "over_threshold_dialog");
            for (const char* part : c.shown)
                EXPECT_TRUE(w.cost_dialog()->text().contains(QString::fromUtf8(part)))
                    << part << " in " << w.cost_dialog()->text().toStdString();
            EXPECT_TRUE(w.selections_panel()->process_button()->isEnabled())
                << "nothing is under way while the user decides";
            // A second press while the question is open asks nothing more and sends nothing.
            QMessageBox* open = w.cost_dialog();
            w.process_selections();
            EXPECT_EQ(w.cost_dialog(), open);
            // The button is found by its label, as a user would find it. A label that matches no
            // button stops the test here, before a null pointer is clicked.
            QAbstractButton* chosen = nullptr;
            for (QAbstractButton* b : w.cost_dialog()->buttons())
                if (b->text() == QString::fromUtf8(c.answer))
                    chosen = b;
            ASSERT_NE(chosen, nullptr) << c.answer;
            chosen->click();
        }
        EXPECT_TRUE(
            wait_until([&] { return router.count("POST", "/checkout") == checkouts + c.checkouts; }, 10000));
        EXPECT_TRUE(
            wait_until([&] { return job_idle() && router.count("POST", "/route") == posts + c.posts; }));
        QTest::qWait(50); // a post that should not come would have come by now
        EXPECT_EQ(router.count("POST", "/route"), posts + c.posts);
        // The log must still hold both entries whatever the answer was: a refused job, a cancelled
        // one and a top-up all leave the user's selections for another try.
        EXPECT_EQ(w.logger()->entries.size(), 2u) << "the selections stay";
    }
}

// An over-long selection listed first takes none of the 25 places, so the 26th and 27th short
// ones are the ones past the limit: the list, the pane, the message at Process and the job agree.
TEST_F(WindowControls, selectionsThatAreNotSentAreMarkedAndNamed) {
    const QString OVER_LONG = QStringLiteral("Not sent: over 20,000 characters");
    const QString PAST = QStringLiteral("Not sent: past the 25th selection");
    const QString SAID_OVER_LONG = QStringLiteral("1 selection over 20,000 characters was not sent");
    const QString SAID_PAST = QStringLiteral("2 selections past the 25th were not sent");
    // The row without an amount comes first because a chosen amount is saved and read back by the
    // next window. One cent is the lowest amount that still asks, since 0 means not asking.
    const struct {
        const char* what;
        std::optional<long long> confirm_above;
    } cases[] = {{"sent without a question: the status line says it", std::nullopt},
                 {"asked first: the question says it", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QuenorBrowserGUI& w = make_window();
        if (c.confirm_above) {
            ASSERT_TRUE(w.set_confirm_above_cents(*c.confirm_above));
        }
        // "long " has 5 characters and 19,996 more follow, which makes 20,001: one past the limit.
        // The 27 short texts then take indexes 1 to 27, so the index in texts is also the number
        // in the text.
        std::vector<std::string> texts = {"long " + std::string(20000 - 4, 'x')};
        for (int i = 1; i <= 27; ++i)
            texts.push_back("short selection number " + std::to_string(i));
        for (const std::string& t : texts)
            w.add_to_right_pane(QString::fromStdString(t));
        // The pane's total covers the selections sent, from the first short one to the given one.
        const auto total_through = [&](std::size_t first, std::size_t last) {
            long long total = 0;
            for (std::size_t i = first; i <= last; ++i)
                total += w._token_count(texts[i]);
            return QStringLiteral("Total: %1 tokens").arg(total);
        };
        const auto marks = [&] {
            QStringList out;
            for (int row = 0; row < w.selections_panel()->selection_list()->count(); ++row)
                out.push_back(
                    app::SelectionsPanel::not_sent(w.selections_panel()->selection_list()->item(row)));
            return out;
        };
        // One place for each of the 28 rows, empty for those that are sent. Index 0 is too long, 1
        // to 25 fill the 25 places, and 26 and 27 are left over.
        QStringList expected_marks(28, QString());
        expected_marks[0] = OVER_LONG;
        expected_marks[26] = expected_marks[27] = PAST;
        EXPECT_EQ(marks(), expected_marks);
        EXPECT_GT(w.selections_panel()->selection_list()->sizeHintForRow(0),
                  w.selections_panel()->selection_list()->sizeHintForRow(1))
            << "a mark is drawn on a line of its own under the preview";
        EXPECT_TRUE(right_shows(total_through(1, 25))) << right_text().toStdString();
        EXPECT_TRUE(right_shows(QStringLiteral("3 selections marked “Not sent” are left out of the total")));
        // Collects the note of each card, or an empty string where there is none, so positions
        // match the list's rows. It is read without waiting because the checks just above have
        // already waited for this version of the pane.
        const QStringList card_marks =
            quenor::testing::run_js(w.right_view(),
                                    QStringLiteral("Array.from(document.querySelectorAll('.ann'))"
                                                   ".map(function (card) {"
                                                   "  var note = card.querySelector('.unsent-note');"
                                                   "  return note ? note.textContent : ''; })"))
                .toStringList();
        QStringList expected_card_marks;
        for (const QString& mark : expected_marks)
            expected_card_marks.push_back(mark.isEmpty() ? mark : QStringLiteral("⚠️ ") + mark);
        EXPECT_EQ(card_marks, expected_card_marks);

        // Process, sending when asked: what the window said, and the texts the job carried.
        const auto process = [&](QString& said, std::vector<std::string>& sent) {
            const std::size_t posts = router.count("POST", "/route");
            // Clears what an earlier step left in the status line, so the message read below must
            // come from this press of Process.
            w.statusBar()->clearMessage();
            w.process_selections();
            if (c.confirm_above) {
                ASSERT_TRUE(w.cost_dialog());
                said = w.cost_dialog()->text();
                for (QAbstractButton* b : w.cost_dialog()->buttons())
                    if (b->text() == QStringLiteral("✅ Send"))
                        b->click();
            } else {
                EXPECT_FALSE(w.cost_dialog());
                said = w.statusBar()->currentMessage();
            }
            ASSERT_TRUE(
                wait_until([&] { return job_idle() && router.count("POST", "/route") == posts + 1; }));
            // The router remembers requests from earlier rows and calls too. The list is cleared
            // at each matching post, so what remains at the end is the content of the latest job.
            for (const auto& r : router.received())
                if (r.method == "POST" && r.path == "/route") {
                    sent.clear();
                    const Json job = json::parse(r.body);
                    for (const Json& item : job["selections"])
                        sent.push_back(item["text"]);
                }
        };
        // The same sentences are laid out in two ways: one per line in the question, and joined by
        // semicolons in the status line.
        const QString separator = c.confirm_above ? QStringLiteral("\n") : QStringLiteral("; ");
        QString said;
        std::vector<std::string> sent;
        process(said, sent);
        EXPECT_TRUE(said.contains(SAID_OVER_LONG + separator + SAID_PAST)) << said.toStdString();
        // The end is not included, so this is texts 1 to 25: exactly 25 selections, in list order,
        // without the over-long one at index 0.
        EXPECT_EQ(sent, std::vector<std::string>(texts.begin() + 1, texts.begin() + 26));

        // With one of the first 25 gone, the 26th takes its place in the job and loses its mark.
        w.remove_annotation_by_index(1);
        // Dropping one place moves the rest up: the old 26 is now at 25 and loses its mark, while
        // the old 27 is now at 26 and keeps it. Index 0 is unchanged.
        expected_marks.removeAt(1);
        expected_marks[25] = QString();
        EXPECT_EQ(marks(), expected_marks);
        EXPECT_EQ(w.selections_panel()->selection_list()->sizeHintForRow(25),
                  w.selections_panel()->selection_list()->sizeHintForRow(24))
            << "a row that loses its mark loses its second line";
        // The texts are still numbered as at the start, so the 25 now sent are 2 to 26.
        EXPECT_TRUE(right_shows(total_through(2, 26))) << right_text().toStdString();

        // The over-long one removed is gone from the job's log too, so nothing speaks of it; undone,
        // it is back with its mark.
        w.remove_annotation_by_index(0);
        process(said, sent);
        EXPECT_TRUE(said.endsWith(QStringLiteral("1 selection past the 25th was not sent")))
            << said.toStdString();
        EXPECT_FALSE(said.contains(QStringLiteral("20,000"))) << said.toStdString();
        // With the over-long text and the first short one gone, 26 are left, 2 to 27. The job
        // carries 2 to 26, and 27 is the single one the message names.
        EXPECT_EQ(sent, std::vector<std::string>(texts.begin() + 2, texts.begin() + 27));
        w.undo_stack()->undo();
        expected_marks[0] = OVER_LONG;
        EXPECT_EQ(marks(), expected_marks);
    }
}

TEST_F(WindowControls, amountToConfirmIsSetFromTheWindowAndKept) {
    QuenorBrowserGUI& w = make_window();
    EXPECT_EQ(w.confirm_above_cents(), wallet::DEFAULT_CONFIRM_ABOVE_CENTS);
    EXPECT_EQ(w.wallet_panel()->cost_confirm_button()->text(), QStringLiteral("Confirm jobs over $5.00"));
    // Works as long as the click returns with the dialog still open, so that it can be found by
    // name and filled in. The prefilled 5.00 holds for both calls below: the first answer is
    // refused and leaves the amount alone, and the second sees it before changing it.
    const auto answer = [&](const QString& text) {
        w.wallet_panel()->cost_confirm_button()->click();
        auto* dialog = w.findChild<QInputDialog*>(QStringLiteral("confirm_above_dialog"));
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->textValue(), QStringLiteral("5.00"));
        dialog->setTextValue(text);
        dialog->accept();
        // A closed dialog that is due for deletion would otherwise stay a child of the window
        // until the event loop runs, and the next lookup by name could find it instead of the new
        // one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    answer(QStringLiteral("not money"));
    EXPECT_EQ(w.confirm_above_cents(), 500);
    EXPECT_TRUE(right_shows(QStringLiteral("Not an amount in dollars: not money")));
    // A leading dollar sign is accepted, and the dollars become cents: 12.50 is kept as 1250. The
    // checks below follow it to the window, the button's label and the file in the session folder.
    answer(QStringLiteral("$12.50"));
    EXPECT_EQ(w.confirm_above_cents(), 1250);
    EXPECT_EQ(w.wallet_panel()->cost_confirm_button()->text(), QStringLiteral("Confirm jobs over $12.50"));
    EXPECT_EQ(wallet::load_confirm_above(w.session_dir()), 1250);

    // A new window on the same data folder reads it back.
    make_window();
    // Read through the window member, since w still refers to the window that was open before this
    // one.
    EXPECT_EQ(window->confirm_above_cents(), 1250);
}

} // namespace
