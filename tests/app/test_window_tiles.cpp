// The window's history, deletion, join and chain, on a real window with its list and views.
#include "app/history_list.h"
#include "app/history_panel.h"
#include "app/quenor_browser_gui.h"
#include "tests/support/tile_fixtures.h"
#include "tests/support/web_wait.h"
#include "tiles/qnr_container.h"

#include <QCheckBox>
#include <QPushButton>
#include <QWebEngineView>

#include <gtest/gtest.h>

using quenor::Json;
namespace fs = std::filesystem;

namespace {

// One window serves the whole suite, built before the first test and deleted after the last, so
// whatever a test leaves in it is still there for the next one unless SetUp resets it.
class WindowTiles : public ::testing::Test {
  protected:
    static inline QuenorBrowserGUI* window = nullptr;
    static void SetUpTestSuite() { window = new QuenorBrowserGUI(std::string("tiles_window_user")); }
    static void TearDownTestSuite() {
        delete window;
        window = nullptr;
    }
    // The store is emptied before the list is rebuilt from it; in the other order the rows of the
    // previous test would stay listed.
    void SetUp() override {
        window->processed_results() = Json::object();
        window->clear_current_result();
        window->_build_history_list();
    }

    std::vector<std::pair<std::string, int>> listed() const {
        std::vector<std::pair<std::string, int>> out;
        // Through the item data the list hands out, as every reader of the list sees it.
        for (int row = 0; row < window->history_panel()->results_list()->count(); ++row) {
            // A row without data gives an empty map here, so a placeholder would come out as an
            // empty timestamp with index 0.
            const QVariantMap data =
                window->history_panel()->results_list()->index_at(row).data(Qt::UserRole).toMap();
            out.emplace_back(data.value("timestamp").toString().toStdString(), data.value("index").toInt());
        }
        return out;
    }
    // The row changes whenever the list is rebuilt, so tests look it up again just before using
    // it. A result below 0 counts as not listed.
    int item_for(const std::string& ts, int index) const {
        return window->history_panel()->results_list()->row_of({ts, index});
    }
    // Gives an empty string while the page has no body yet. The page changes some time after the
    // window's call returns, so checks on this text sit inside wait_until.
    std::string right_text() const {
        return quenor::testing::run_js(window->right_view(), "document.body ? document.body.innerText : ''")
            .toString()
            .toStdString();
    }
};

// K0 sorts before K1 as text, and the tests expect rows in that order even when K1 is put into the
// store first.
const std::string K0 = "2026-01-01 00:00:00.000000";
const std::string K1 = "2026-02-01 00:00:00.000000";

} // namespace

TEST_F(WindowTiles, emptyStoreShowsPlaceholders) {
    window->history_panel()->qnr_only_toggle()->setChecked(true);
    EXPECT_TRUE(window->history_mode());
    EXPECT_TRUE(window->history_panel()->join_button()->isEnabled());
    // A fatal check, because the lines after it read row 0.
    ASSERT_EQ(window->history_panel()->results_list()->count(), 1);
    EXPECT_EQ(window->history_panel()->results_list()->text(0).toStdString(), "No history yet.");
    EXPECT_FALSE(window->history_panel()->results_list()->index_at(0).data(Qt::UserRole).isValid())
        << "the placeholder carries no data";
    EXPECT_TRUE(quenor::testing::wait_until(
        [&] { return right_text().find("No result history yet.") != std::string::npos; }));
    // Besides testing the way back, this keeps history mode from carrying over into later tests on
    // the shared window.
    window->history_panel()->qnr_only_toggle()->setChecked(false);
    EXPECT_FALSE(window->history_mode());
    EXPECT_FALSE(window->history_panel()->join_button()->isEnabled());
}

TEST_F(WindowTiles, duplicatePairsAreListedOnce) {
    // SetUp's rebuild of the empty store leaves the placeholder row, which would make the count
    // below 2.
    window->_clear_history_list();
    window->_add_sample_item(K0, 2, "");
    // Timestamp and index alone identify a row: the different text neither adds a second row nor
    // changes the label of the first. With no text the label falls back to the number counted from
    // one, so index 2 reads "Sample 3".
    window->_add_sample_item(K0, 2, "again");
    ASSERT_EQ(window->history_panel()->results_list()->count(), 1);
    EXPECT_EQ(window->history_panel()->results_list()->text(0).toStdString(), K0 + " • Sample 3");
}

TEST_F(WindowTiles, deletingTheSecondOfThreeReindexesAtTheEnd) {
    window->processed_results() =
        Json{{K1, {{"selections", {{{"text", "a"}}, {{"text", "b"}}, {{"text", "c"}}}}}},
             {K0, {{"selections", {{{"text", "x"}}}}}}};
    window->_build_history_list();
    ASSERT_EQ(listed(), (std::vector<std::pair<std::string, int>>{{K0, 0}, {K1, 0}, {K1, 1}, {K1, 2}}));

    // The sample on show is the one about to be deleted, so the deletion must also clear the
    // current result and replace the page.
    window->set_current_result(K1, 1);
    window->history_panel()->results_list()->set_current_row(item_for(K1, 1));
    window->delete_selected_result();

    // Removing index 1 from a, b, c moves c from index 2 to 1. The rows must follow, or the row
    // for index 2 would point past the end of the record.
    EXPECT_EQ(window->processed_results()[K1]["selections"], (Json{{{"text", "a"}}, {{"text", "c"}}}));
    EXPECT_EQ(listed(), (std::vector<std::pair<std::string, int>>{{K0, 0}, {K1, 0}, {K1, 1}}));
    EXPECT_EQ(window->history_panel()->results_list()->text(2).toStdString(), K1 + " • c");
    EXPECT_FALSE(window->current_result_context().has_value());
    EXPECT_TRUE(quenor::testing::wait_until([&] { return right_text() == "Sample deleted."; }));

    window->set_current_result(K1, 0);
    // The current result is K1's first sample while the list's row is K0, which shows that the
    // deletion takes its target from the list.
    window->history_panel()->results_list()->set_current_row(item_for(K0, 0));
    window->delete_selected_result();
    // K0 held a single sample, and a record left without samples is dropped from the store as a
    // whole.
    EXPECT_FALSE(window->processed_results().contains(K0));
    EXPECT_EQ(listed(), (std::vector<std::pair<std::string, int>>{{K1, 0}, {K1, 1}}));
    EXPECT_TRUE(window->current_result_context().has_value());
}

TEST_F(WindowTiles, joinAndChainAddRecordsAndItems) {
    const fs::path root(window->session_dir());
    // Writes the container under the session folder but returns the relative path, the form a
    // record stores, so the call can stand inside the literal below.
    const auto container = [&](const std::string& rel, int w, int h, const Json& meta) {
        quenor::tiles::_write_qnr_container((root / rel).string(),
                                            fixtures::encode(fixtures::solid(w, h, Qt::red), "png"), meta);
        return rel;
    };
    window->processed_results() =
        Json{{K0,
              {{"selections",
                {{{"text", "one"}, {"qnr_path", container("qnr_tiles/w1.qnr", 10, 5, Json::object())}},
                 {{"text", "two"}, {"qnr_path", container("qnr_tiles/w2.qnr", 8, 5, Json::object())}}}}}}};
    window->_build_history_list();
    // The join takes the selected rows, so any selection left by the rebuild is dropped before
    // exactly two are chosen.
    window->history_panel()->results_list()->clearSelection();
    window->history_panel()->results_list()->set_selected(item_for(K0, 0), true);
    window->history_panel()->results_list()->set_selected(item_for(K0, 1), true);
    window->join_selected_tiles();

    ASSERT_EQ(window->processed_results().size(), 2u);
    // The new record's key is made during the join and cannot be known beforehand; the join makes
    // its result current, so the key is read from there.
    const std::string joined_key = window->current_result_context()->value("timestamp", std::string());
    // This refers into the store and must not be used once the record is erased below.
    const Json& joined = window->processed_results()[joined_key]["selections"][0];
    EXPECT_EQ(joined["text"], "Joined tiles (2)");
    EXPECT_TRUE(fs::exists(root / joined["png_path"].get<std::string>()));
    EXPECT_GE(item_for(joined_key, 0), 0);
    EXPECT_TRUE(quenor::testing::wait_until(
        [&] { return right_text().find("🧩 Joined Tiles") != std::string::npos; }));
    // Right after a join the latest result has no container: the chain does nothing.
    window->_chain_last_result();
    EXPECT_EQ(window->processed_results().size(), 2u);

    // With the joined record gone, K0 is the latest again, and its samples do have containers to
    // chain.
    window->processed_results().erase(joined_key);
    window->_chain_last_result();
    // One record was erased and one added, so the size is 2 again.
    ASSERT_EQ(window->processed_results().size(), 2u);
    const std::string chain_key = window->current_result_context()->value("timestamp", std::string());
    EXPECT_EQ(window->processed_results()[chain_key]["selections"][0]["text"], "Chained 2 clause tiles");
    EXPECT_TRUE(quenor::testing::wait_until([&] {
        // A missing image gives false and a broken one a height of 0, so neither can pass for 14.
        // The two tiles are 5 high each, which makes 10, and the chained image is 4 pixels higher
        // than that.
        return quenor::testing::run_js(window->right_view(),
                                       "(() => { const i = document.querySelector('img'); return !!i && "
                                       "i.complete && i.naturalHeight; })()")
                   .toInt() == 14;
    })) << "the chain image reaches the page from the data folder";
}
