// The address bar, the menu column, the results column and the arrival notice on their own: each
// panel's buttons ask by their signals, and what the window tells a panel shows in its widgets.
#include "app/arrival_notice.h"
#include "app/browsing_panel.h"
#include "app/history_panel.h"
#include "app/selections_panel.h"
#include "router/job_runner.h"
#include "router/sign_in_state.h"
#include "wallet/wallet_controller.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <utility>

namespace {

using namespace quenor::app;

// A click on the i-th button emits the i-th spied signal once, and none of the others.
void expect_each_button_asks_once(const std::vector<std::pair<const char*, QPushButton*>>& buttons,
                                  const std::vector<QSignalSpy*>& spies) {
    // Buttons and spies are paired by position alone, so both lists must be given in the same
    // order. With four of each, this makes sixteen comparisons.
    for (std::size_t b = 0; b < buttons.size(); ++b) {
        // Clearing before each click keeps the counts per click rather than running totals: for
        // the third button the expected counts are 0, 0, 1, 0.
        for (QSignalSpy* s : spies)
            s->clear();
        buttons[b].second->click();
        for (std::size_t i = 0; i < spies.size(); ++i)
            EXPECT_EQ(spies[i]->count(), i == b ? 1 : 0) << buttons[b].first << " signal " << i;
    }
}

TEST(BrowsingPanel, buttonsAskByTheirSignalsAndNavigationStateShows) {
    BrowsingPanel panel;
    QSignalSpy back(&panel, &BrowsingPanel::back_requested);
    QSignalSpy forward(&panel, &BrowsingPanel::forward_requested);
    QSignalSpy reload(&panel, &BrowsingPanel::reload_requested);
    QSignalSpy open(&panel, &BrowsingPanel::open_requested);
    QSignalSpy entered(&panel, &BrowsingPanel::address_entered);
    const std::vector<QSignalSpy*> spies{&back, &forward, &reload, &open};

    EXPECT_FALSE(panel.back_button()->isEnabled());
    EXPECT_FALSE(panel.forward_button()->isEnabled());
    // click() does nothing on a disabled button, and back and forward have just been seen to start
    // disabled, so both are enabled before the helper clicks them.
    panel.set_history_state(true, true);
    expect_each_button_asks_once({{"back", panel.back_button()},
                                  {"forward", panel.forward_button()},
                                  {"reload", panel.reload_button()},
                                  {"open", panel.open_button()}},
                                 spies);

    // The two flags act separately: turning back off must leave forward usable.
    panel.set_history_state(false, true);
    EXPECT_FALSE(panel.back_button()->isEnabled());
    EXPECT_TRUE(panel.forward_button()->isEnabled());

    // The spaces around the address are there to show that address() returns it trimmed.
    panel.show_address(QStringLiteral("  https://example.org/a  "));
    EXPECT_EQ(panel.address(), QStringLiteral("https://example.org/a"));
    QTest::keyClick(panel.url_entry(), Qt::Key_Return);
    // The spy has been listening since the start of the test, so a count of 1 also means that
    // neither the button clicks nor show_address() announced an entered address.
    EXPECT_EQ(entered.count(), 1);
}

TEST(BrowsingPanel, onlyTheNewestLoadCountsAndOverlappingConversionsTurnOnce) {
    BrowsingPanel panel;
    // Each begin_load() returns a token, and a later call makes the earlier token stale. A caller
    // can thus tell that a load finishing late has been overtaken.
    const auto first = panel.begin_load();
    const auto second = panel.begin_load();
    EXPECT_FALSE(panel.is_newest_load(first));
    EXPECT_TRUE(panel.is_newest_load(second));

    QSignalSpy changed(&panel, &BrowsingPanel::converting_changed);
    // Conversions are counted, not just flagged: after two starts and one end, one is still
    // running, so converting() stays true until the second end.
    panel.set_converting(true);
    panel.set_converting(true);
    panel.set_converting(false);
    EXPECT_TRUE(panel.converting());
    panel.set_converting(false);
    EXPECT_FALSE(panel.converting());
    // Four calls give two signals, true when the first conversion starts and false when the last
    // one ends. The overlapping start and the first end are silent.
    ASSERT_EQ(changed.count(), 2);
    EXPECT_TRUE(changed.at(0).at(0).toBool());
    EXPECT_FALSE(changed.at(1).at(0).toBool());
}

TEST(SelectionsPanel, buttonsAskModesMapAndTheSpinnerFollows) {
    QTemporaryDir dir;
    quenor::router::SignInState sign_in;
    quenor::pipeline::JobRunner runner(sign_in);
    quenor::wallet::WalletController wallet;
    // Declared after the runner and the wallet so that it is destroyed before them, taking the
    // panel it owns along while the objects the panel was built with still exist.
    QWidget window;
    auto* panel = new SelectionsPanel(runner, wallet, dir.path().toStdString(), &window);

    QSignalSpy split(panel, &SelectionsPanel::split_toggled);
    QSignalSpy process(panel, &SelectionsPanel::process_requested);
    QSignalSpy chain(panel, &SelectionsPanel::chain_requested);
    QSignalSpy logout(panel, &SelectionsPanel::logout_requested);
    const std::vector<QSignalSpy*> spies{&split, &process, &chain, &logout};
    expect_each_button_asks_once({{"split", panel->split_button()},
                                  {"process", panel->process_button()},
                                  {"chain", panel->chain_button()},
                                  {"logout", panel->logout_button()}},
                                 spies);
    // The helper clicked split exactly once, so this shows that a single click leaves it checked.
    EXPECT_TRUE(panel->split_checked());

    const std::vector<std::string> modes{"sentence", "paragraph", "block", "chain"};
    // This has to be an ASSERT: the loop below uses the dropdown's index to look into modes, and
    // an extra entry would read past its end. The order of modes is therefore part of the check.
    ASSERT_EQ(panel->segmentation_mode_dropdown()->count(), static_cast<int>(modes.size()));
    for (int i = 0; i < panel->segmentation_mode_dropdown()->count(); ++i) {
        panel->segmentation_mode_dropdown()->setCurrentIndex(i);
        EXPECT_EQ(panel->segmentation_mode(), modes[static_cast<std::size_t>(i)]);
    }

    // The window is never shown, so isVisibleTo() asks whether the label would appear if the
    // window did.
    EXPECT_FALSE(panel->spinner_label()->isVisibleTo(&window));
    panel->set_spinning(true);
    EXPECT_TRUE(panel->spinner_label()->isVisibleTo(&window));
    panel->set_spinning(false);
    EXPECT_FALSE(panel->spinner_label()->isVisibleTo(&window));
    for (QWidget* w : panel->focus_chain())
        EXPECT_NE(w, nullptr);
}

TEST(HistoryPanel, historyModeEnablesTheSampleButtonsAndEditsAreAnnounced) {
    QWidget window;
    auto* panel = new HistoryPanel(&window);
    QSignalSpy toggled(panel, &HistoryPanel::history_toggled);
    QSignalSpy searched(panel, &HistoryPanel::search_edited);
    QSignalSpy exported(panel, &HistoryPanel::export_requested);
    QSignalSpy deleted(panel, &HistoryPanel::delete_requested);
    QSignalSpy joined(panel, &HistoryPanel::join_requested);

    EXPECT_FALSE(panel->join_button()->isVisibleTo(&window));
    // On comes before off, so the second pass checks that leaving history mode undoes what
    // entering it did, not merely that the panel starts that way. The join button is hidden as
    // well as disabled; for the other two only the enabled state is checked.
    for (const bool on : {true, false}) {
        panel->set_history_mode(on);
        EXPECT_EQ(panel->join_button()->isVisibleTo(&window), on);
        EXPECT_EQ(panel->join_button()->isEnabled(), on);
        EXPECT_EQ(panel->export_result_button()->isEnabled(), on);
        EXPECT_EQ(panel->delete_result_button()->isEnabled(), on);
    }

    panel->set_history_checked(true);
    panel->set_history_checked(true); // no change, no second signal
    ASSERT_EQ(toggled.count(), 1);
    // The signal carries the check state, not a yes or no: Qt::Checked is 2, so a plain true,
    // which reads as 1, would fail.
    EXPECT_EQ(toggled.at(0).at(0).toInt(), int(Qt::Checked));
    EXPECT_TRUE(panel->history_checked());

    // The loop above ended with history mode off, which left these buttons disabled, and clicks on
    // them would emit nothing.
    panel->set_history_mode(true);
    panel->join_button()->click();
    panel->export_result_button()->click();
    panel->delete_result_button()->click();
    EXPECT_EQ(joined.count() + exported.count() + deleted.count(), 3);

    QTest::keyClicks(panel->history_search(), QStringLiteral("ab"));
    // One signal per keystroke: "a" and then "ab", without waiting for Enter.
    EXPECT_EQ(searched.count(), 2);
    EXPECT_EQ(panel->search_text(), QStringLiteral("ab"));
    panel->clear_search();
    EXPECT_TRUE(panel->search_text().isEmpty());
    // Clearing from code is announced like typing. Without that signal the last one recorded would
    // still carry "ab".
    EXPECT_EQ(searched.last().at(0).toString(), QString());

    panel->show_memory(QStringLiteral("🧠 Memory: 1.00 MB / 50.00 MB"));
    EXPECT_EQ(panel->memory_label()->text(), QStringLiteral("🧠 Memory: 1.00 MB / 50.00 MB"));
}

TEST(ArrivalNotice, countsSamplesInWordsAndAsksToShowOrGoesAway) {
    QWidget window;
    auto* notice = new ArrivalNotice(&window);
    EXPECT_FALSE(notice->isVisibleTo(&window));
    notice->announce(1);
    EXPECT_EQ(notice->arrival_label()->text(), QStringLiteral("Result ready: 1 sample"));
    // A second announcement replaces the first instead of adding to it: 1 and then 3 reads as 3
    // samples, not 4.
    notice->announce(3);
    EXPECT_EQ(notice->arrival_label()->text(), QStringLiteral("Result ready: 3 samples"));
    EXPECT_TRUE(notice->isVisibleTo(&window));

    QSignalSpy show(notice, &ArrivalNotice::show_requested);
    QSignalSpy dismissed(notice, &ArrivalNotice::dismissed);
    notice->arrival_show_button()->click();
    EXPECT_EQ(show.count(), 1);
    EXPECT_TRUE(notice->isVisibleTo(&window)); // the window decides when it has shown them
    // Unlike the show button, this one hides the notice by itself as well as emitting its signal,
    // with nothing connected here to do it.
    notice->dismiss_button()->click();
    EXPECT_EQ(dismissed.count(), 1);
    EXPECT_FALSE(notice->isVisibleTo(&window));
}

} // namespace
