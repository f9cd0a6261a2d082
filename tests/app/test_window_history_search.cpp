// The history list's search field on a real window: what each query shows, the count, and the
// selection when the search is cleared.
#include "app/history_list.h"
#include "app/history_panel.h"
#include "app/quenor_browser_gui.h"
#include "core/atomic_file.h"
#include "results/results_store.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>

#include <gtest/gtest.h>

#include <set>

using quenor::Json;

namespace {

// The keys fall on different days, so a date typed as a query can pick out one result with all its
// samples.
const std::string K1 = "2026-12-15 10:00:00.000000";
const std::string K2 = "2026-12-16 09:00:00.000000";

using Shown = std::set<std::pair<std::string, int>>;

class WindowHistorySearch : public ::testing::Test {
  protected:
    // One window serves all the tests of the suite, so whatever a test leaves in it reaches the
    // next one unless SetUp resets it.
    static inline QuenorBrowserGUI* window = nullptr;
    static void SetUpTestSuite() { window = new QuenorBrowserGUI(std::string("search_window_user")); }
    static void TearDownTestSuite() {
        delete window;
        window = nullptr;
    }
    // The search is cleared first because a rebuild keeps the current query applied: a word left
    // by the previous test would hide rows of the fresh list. The results are replaced as a whole,
    // which also drops any result that a test added.
    void SetUp() override {
        window->history_panel()->history_search()->clear();
        window->processed_results() = Json::parse(R"({
          ")" + K1 + R"(": {"selections": [
            {"text": "Café au lait", "url": "https://news.example/a", "metadata": {"symbolic_tags": ["Morning"]}},
            {"text": "ÉCOLE normale", "metadata": {"Emo-cog assessment": {"dominant_states": [{"state": "joy"}]}}}]},
          ")" + K2 + R"(": {"selections": [
            {"text": "plain words", "url": "https://docs.example/b"},
            {"text": "more plain words"},
            {"text": "last one"}]}
        })");
        // The list is built from the results, so this has to come after they are assigned.
        window->_build_history_list();
    }
    // Turns a row number into the sample's key and index, which stay the same when rows move. The
    // row must hold a sample; value() is called without a check.
    static std::pair<std::string, int> key_of(int row) {
        return window->history_panel()->results_list()->sample(row).value();
    }
    // Filtering hides rows and does not remove them, so count() still covers the whole list and
    // each row is asked whether it is hidden. The set makes the comparison independent of row
    // order.
    static Shown shown() {
        Shown out;
        for (int row = 0; row < window->history_panel()->results_list()->count(); ++row)
            if (!window->history_panel()->results_list()->isRowHidden(row))
                out.insert(key_of(row));
        return out;
    }
    static Shown selected() {
        Shown out;
        for (const int row : window->history_panel()->results_list()->selected_rows())
            out.insert(key_of(row));
        return out;
    }
    static int item_for(const std::pair<std::string, int>& key) {
        return window->history_panel()->results_list()->row_of(key);
    }
    // setText emits textChanged just as typing does, and the event loop then runs once so that
    // queued work is done before the caller looks at the list.
    static void type(const QString& text) {
        window->history_panel()->history_search()->setText(text);
        QCoreApplication::processEvents();
    }
};

TEST_F(WindowHistorySearch, queriesFilterTheListAndTheCountFollows) {
    struct Case {
        const char* query;
        Shown expected;
        const char* count;
    };
    const Shown all = {{K1, 0}, {K1, 1}, {K2, 0}, {K2, 1}, {K2, 2}};
    // The cases run in order on the same list, each query replacing the one before. "CAFE" finds
    // "Café", so both case and accent are ignored; "plain words" also finds "more plain words", so
    // a match may start anywhere in the text. A date matches the result's key and therefore all
    // three of its samples. With an empty query the count drops the "of" form.
    const std::vector<Case> cases = {
        {"", all, "5 samples"},
        {"CAFE", {{K1, 0}}, "1 of 5 samples shown"},                         // case
        {"école", {{K1, 1}}, "1 of 5 samples shown"},                        // accents
        {"2026-12-16", {{K2, 0}, {K2, 1}, {K2, 2}}, "3 of 5 samples shown"}, // date
        {"docs.example", {{K2, 0}}, "1 of 5 samples shown"},                 // address
        {"morning", {{K1, 0}}, "1 of 5 samples shown"},                      // tag
        {"Joy", {{K1, 1}}, "1 of 5 samples shown"},                          // dominant state
        {"plain words", {{K2, 0}, {K2, 1}}, "2 of 5 samples shown"},
        {"nothing like this", {}, "0 of 5 samples shown"}, // no match
        {"", all, "5 samples"},                            // cleared
    };
    for (const Case& c : cases) {
        // The queries hold UTF-8 text such as "école", which must be decoded as such to match.
        type(QString::fromUtf8(c.query));
        EXPECT_EQ(shown(), c.expected) << "query \"" << c.query << "\"";
        EXPECT_EQ(window->history_panel()->history_count_label()->text().toStdString(), c.count)
            << "query \"" << c.query << "\"";
    }
}

TEST_F(WindowHistorySearch, clearingRestoresTheSelectionUnlessTheUserChoseAnother) {
    quenor::app::HistoryList* list = window->history_panel()->results_list();
    list->clearSelection();
    list->set_selected(item_for({K1, 0}), true);
    list->set_selected(item_for({K2, 2}), true);
    // NoUpdate moves the current row without touching the selection, so both samples stay
    // selected.
    list->set_current_row(item_for({K2, 2}), QItemSelectionModel::NoUpdate);

    type(QStringLiteral("cafe"));
    // The second sample's row is hidden by the query and leaves the selection for as long as the
    // search lasts.
    EXPECT_EQ(selected(), (Shown{{K1, 0}})) << "hidden samples are not acted on";
    type(QStringLiteral(""));
    EXPECT_EQ(selected(), (Shown{{K1, 0}, {K2, 2}}));
    // The current row comes back along with the selection, although its row was hidden in between.
    EXPECT_EQ(key_of(list->current_row()), std::make_pair(K2, 2));

    // A sample chosen during the search stays the choice.
    type(QStringLiteral("plain"));
    // "plain" leaves two rows in view, and ClearAndSelect makes one of them the whole selection,
    // as a click would.
    list->set_current_row(item_for({K2, 1}), QItemSelectionModel::ClearAndSelect);
    type(QStringLiteral(""));
    // The selection from before the search is not merged in: the newer choice replaces it.
    EXPECT_EQ(selected(), (Shown{{K2, 1}}));
    EXPECT_EQ(shown().size(), 5u);
}

TEST_F(WindowHistorySearch, samplesAddedWhileSearchingAreFilteredAndCounted) {
    type(QStringLiteral("morning"));
    const std::string key = "2026-12-17 00:00:00.000000";
    window->processed_results()[key] =
        Json{{"selections", {{{"text", "evening"}}, {{"text", "good morning"}}}}};
    // Both samples are added while "morning" is in the field. Index 0 does not contain the word
    // and must be hidden as it arrives; index 1 does and must show.
    window->_add_sample_item(key, 0, "evening");
    window->_add_sample_item(key, 1, "good morning");
    EXPECT_EQ(shown(), (Shown{{K1, 0}, {key, 1}}));
    // The total is 5 + 2 = 7. Two match: the first sample through its tag, the added one through
    // its text.
    EXPECT_EQ(window->history_panel()->history_count_label()->text().toStdString(), "2 of 7 samples shown");
    // A rebuild of the whole list keeps the search applied.
    window->_build_history_list();
    EXPECT_EQ(shown(), (Shown{{K1, 0}, {key, 1}}));
    EXPECT_EQ(window->history_panel()->history_count_label()->text().toStdString(), "2 of 7 samples shown");
    window->focus_history_search();
    // Focusing the field selects the whole query, so the next key typed replaces it.
    EXPECT_EQ(window->history_panel()->history_search()->selectedText(), QStringLiteral("morning"));
}

} // namespace
