// The window's two export commands, driven through the results list with the save dialog replaced.
#include "app/history_list.h"
#include "app/history_panel.h"
#include "app/quenor_browser_gui.h"
#include "core/atomic_file.h"
#include "tests/support/tile_fixtures.h"
#include "tests/support/web_wait.h"
#include "tiles/qnr_container.h"

#include <QImage>
#include <QTemporaryDir>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <filesystem>

using quenor::Json;

namespace {

// Keys of the two stored results, TS1 being the earlier. Each result holds a single selection, so
// 0 is the one valid sample index for either key.
const std::string TS1 = "2025-01-31 10:22:33.123456";
const std::string TS2 = "2025-02-01 08:00:00.000001";

// The tile is 8 pixels wide and 4 high. The stacking check depends on that size: two such tiles
// one above the other give an 8 by 8 image.
std::string png_bytes() {
    return fixtures::encode(fixtures::solid(8, 4, Qt::red, QImage::Format_RGB32), "PNG");
}

class WindowExportTest : public ::testing::Test {
  protected:
    // Declared before the window, so it is destroyed after it: the folder that receives the
    // exports outlasts the window that writes to it.
    QTemporaryDir out;
    std::unique_ptr<QuenorBrowserGUI> gui;
    std::vector<std::string> titles;
    // The path and file filter that the replaced dialog hands back. A test sets it before each
    // command that gets as far as asking for a file.
    std::pair<std::string, std::string> answer;

    void SetUp() override {
        gui = std::make_unique<QuenorBrowserGUI>(std::string("export_window_test"));
        // The tile goes under the session folder because the results name it by the relative path
        // "qnr_tiles/a.qnr".
        quenor::tiles::_write_qnr_container(gui->session_dir() + "/qnr_tiles/a.qnr", png_bytes(),
                                            Json{{"k", 1}});
        gui->processed_results() = Json::object();
        gui->processed_results()[TS1] = {
            {"selections", {{{"text", "alpha"}, {"qnr_path", "qnr_tiles/a.qnr"}}}}};
        // This result starts with an address and no tile; the stacking step gives it one later.
        gui->processed_results()[TS2] = {{"selections", {{{"text", "beta"}, {"url", "https://b.example"}}}}};
        // The rows are added by hand to fix their numbers: the samples are rows 0 and 1, and the
        // placeholder appended last is row 2.
        gui->_clear_history_list();
        gui->_add_sample_item(TS1, 0, "alpha");
        gui->_add_sample_item(TS2, 0, "beta");
        gui->history_panel()->results_list()->rows()->append_placeholder("No history yet.");
        // The callback captures the fixture, so it returns whatever answer holds when the command
        // runs, not its value at set-up. Each call also leaves its title in titles, which is how a
        // test tells whether a dialog was asked for at all.
        gui->set_export_save_dialog([this](const std::string& title, const std::string&, const std::string&) {
            titles.push_back(title);
            return std::optional(answer);
        });
    }

    std::string path(const char* name) const { return out.filePath(QString::fromUtf8(name)).toStdString(); }

    // Runs a command and returns the text of the page it leaves in the right view.
    QString page_after(const std::function<void()>& command) {
        // The command is handed to the wait instead of being called before it, because its outcome
        // is a page loaded into the right view; the text is read once that load is over.
        EXPECT_TRUE(quenor::testing::wait_for_load(gui->right_view(), command));
        return quenor::testing::run_js(gui->right_view(), QStringLiteral("document.body.innerText"))
            .toString();
    }

    // The old selection is cleared first, since set_selected adds to it: without that, choosing
    // row 2 after rows 0 and 1 would still export the two samples.
    void select_rows(std::initializer_list<int> rows) {
        gui->history_panel()->results_list()->clearSelection();
        for (int row : rows)
            gui->history_panel()->results_list()->set_selected(row, true);
    }
};

} // namespace

TEST_F(WindowExportTest, exportSelectedGathersTheListSelection) {
    gui->history_panel()->results_list()->setSelectionMode(QAbstractItemView::MultiSelection);
    select_rows({0, 1});
    // The name has no extension, yet the file is read back as both.html: the ending comes from the
    // chosen filter.
    answer = {path("both"), "HTML Files (*.html)"};
    const QString text = page_after([this] { gui->export_selected_result(); });
    EXPECT_TRUE(text.contains(QStringLiteral("Export Successful"))) << text.toStdString();
    EXPECT_EQ(titles, std::vector<std::string>{"Export Selected"});
    const std::string html = quenor::read_file(path("both.html"));
    EXPECT_NE(html.find("alpha"), std::string::npos);
    EXPECT_NE(html.find("beta"), std::string::npos);

    // Stacked through the window's own composition, with its manifest beside it.
    titles.clear();
    // Stacking needs an image from both samples, so the second result now points at the same tile
    // as the first.
    gui->processed_results()[TS2]["selections"][0]["qnr_path"] = "qnr_tiles/a.qnr";
    answer = {path("stack.png"), "PNG Image (*.png)"};
    select_rows({0, 1});
    EXPECT_TRUE(page_after([this] { gui->export_selected_result(); }).contains(QStringLiteral("Manifest:")));
    const QImage stacked = QImage::fromData(QByteArray::fromStdString(quenor::read_file(path("stack.png"))));
    // Width stays 8 and the heights add up, 4 + 4 = 8.
    EXPECT_EQ(stacked.size(), QSize(8, 8));
    EXPECT_TRUE(std::filesystem::is_regular_file(path("stack_manifest.json")));

    // Row 2 is the placeholder, which stands for no sample, so a selected row can still leave
    // nothing to export.
    select_rows({2});
    EXPECT_TRUE(page_after([this] {
                    gui->export_selected_result();
                }).contains(QStringLiteral("No selections found to export.")));
}

TEST_F(WindowExportTest, exportThisSampleUsesTheLastShownEntry) {
    gui->clear_current_result();
    EXPECT_TRUE(page_after([this] {
                    gui->_export_current_sample_dialog();
                }).contains(QStringLiteral("No sample in view to export.")));
    // The command gives up before it asks for a file name, so no title was recorded.
    EXPECT_TRUE(titles.empty());

    // No row is selected in this test: the command works from the current result, not from the
    // list selection.
    gui->set_current_result(TS1, 0);
    answer = {path("sample"), "QNR Tile (*.qnr)"};
    EXPECT_TRUE(page_after([this] {
                    gui->_export_current_sample_dialog();
                }).contains(QStringLiteral("Exported QNR to")));
    // Exporting as QNR keeps the stored container byte for byte, with no new encoding.
    EXPECT_EQ(quenor::read_file(path("sample.qnr")),
              quenor::read_file(gui->session_dir() + "/qnr_tiles/a.qnr"));
    EXPECT_EQ(titles, std::vector<std::string>{"Export This Sample"});
}
