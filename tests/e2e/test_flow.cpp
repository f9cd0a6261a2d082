// The whole flow, driven as a user drives it, against the local router. Read from top to bottom
// it is a tour of the system: each step does what the user does and checks what the user would
// see on screen or find on disk. The steps share one window and run in order; a step whose
// prerequisite broke is skipped rather than failing for the same reason again.
#include "app/app_paths.h"
#include "app/history_list.h"
#include "app/history_panel.h"
#include "app/login_screen.h"
#include "app/quenor_browser_gui.h"
#include "app/selections_panel.h"
#include "app/wallet_panel.h"
#include "core/atomic_file.h"
#include "docx/docx_reader.h"
#include "router/http_client.h"
#include "router/job_runner.h"
#include "server/database.h"
#include "server/router_service.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/flow_helpers.h"
#include "tests/support/web_wait.h"
#include "tiles/qnr_container.h"
#include "wallet/wallet_controller.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

using namespace quenor::e2e;
using quenor::Json;
using quenor::testing::run_js;
using quenor::testing::wait_until;
namespace fs = std::filesystem;

namespace {

const QString FIRST_USER = QStringLiteral("ada_lovelace");
const QString SECOND_USER = QStringLiteral("grace_hopper");

// Two passages of the text document: the first is highlighted and released (the page bridge),
// the second is picked up from the PDF through "➕ Add Selection".
const QString TEXT_PASSAGE =
    QStringLiteral("The committee was happy with the plan. We will utilize every resource to finish it!");
const QString PDF_PASSAGE = QStringLiteral("Trust grows when promises are kept.");

constexpr long long TOPUP_CENTS = 300; // the application's default top-up amount
// How long screenshot mode waits for the views to repaint before it takes the picture anyway.
constexpr int SCREENSHOT_SETTLE_MS = 5000;
constexpr int ECHO_ATTEMPTS = 6;
constexpr int ECHO_ATTEMPT_MS = 5000;

// Catches what the application hands to the desktop for opening, so that no browser starts.
class UrlCatcher : public QObject {
    Q_OBJECT
  public:
    QList<QUrl> opened;
  public slots:
    void open(const QUrl& url) { opened.push_back(url); }
};

class EndToEnd : public ::testing::Test {
  protected:
    static inline QuenorBrowserGUI* window = nullptr;
    static inline QTemporaryDir* documents = nullptr;
    static inline QTemporaryDir* exports = nullptr;
    static inline bool broken = false;
    // Filled as the story goes on.
    static inline std::string result_key;
    static inline long long balance_after_job = 0;

    static void SetUpTestSuite() {
        documents = new QTemporaryDir();
        exports = new QTemporaryDir();
        // As main() does: the application's icon, the hidden main window, the login screen.
        QApplication::setWindowIcon(QIcon(quenor::app::resource_path(QStringLiteral("QnIco.ico"))));
        window = new QuenorBrowserGUI();
        window->show_login();
    }
    static void TearDownTestSuite() {
        delete window;
        window = nullptr;
        delete exports;
        delete documents;
    }
    void SetUp() override {
        if (broken)
            GTEST_SKIP() << "an earlier step of the story failed";
    }
    void TearDown() override {
        if (HasFatalFailure())
            broken = true;
    }

    static QString right_text() { return page_text(window->right_view()); }
    static std::string data_path(const std::string& rel) {
        return (fs::path(window->session_dir()) / rel).string();
    }
    static long long router_balance(const QString& user) {
        return router().service().database().balance(user.toStdString()).value_or(-1);
    }
    static Json stored_results() { return read_json_file(data_path("processed_results.json")); }
};

TEST_F(EndToEnd, Step01_registerAndSignIn) {
    ASSERT_TRUE(window->login_screen());
    EXPECT_FALSE(window->isVisible());
    ASSERT_TRUE(register_and_sign_in(*window, FIRST_USER));
    EXPECT_EQ(window->user_id(), FIRST_USER.toStdString());
    // The window shows at once; the balance follows when the wallet answers.
    EXPECT_TRUE(wait_until(
        [] { return window->wallet_panel()->balance_label()->text() == balance_text(STARTING_CREDIT_CENTS); },
        UI_WAIT_MS))
        << window->wallet_panel()->balance_label()->text().toStdString();
    // The window was built before anyone signed in, so its files live under "anon".
    EXPECT_EQ(window->session_dir(),
              QDir(local_app_data()).filePath(QStringLiteral("Quenor/anon/sessions")).toStdString());
}

TEST_F(EndToEnd, Step02_highlightInATextDocumentReachesThePageBridge) {
    const QString path = write_text_document(documents->path(), QStringLiteral("notes.txt"),
                                             QStringLiteral("Meeting notes\n\n") + TEXT_PASSAGE +
                                                 QStringLiteral("\nNothing else was decided.\n"));
    ASSERT_TRUE(open_through_address_field(*window, path));
    EXPECT_TRUE(page_text(window->left_view()).contains(TEXT_PASSAGE));

    ASSERT_TRUE(highlight_in_left_view(*window, TEXT_PASSAGE, true));
    ASSERT_TRUE(wait_until([] { return annotations_of(*window).size() == 1; }, UI_WAIT_MS));
    EXPECT_EQ(annotations_of(*window).front(), TEXT_PASSAGE.toStdString());
    EXPECT_EQ(window->selections_panel()->selection_list()->count(), 1);
    ASSERT_EQ(window->logger()->entries.size(), 1u);
    EXPECT_EQ(window->logger()->entries[0]["action"], "selection");
}

TEST_F(EndToEnd, Step03_addSelectionFromAPdf) {
    const QString path = write_pdf_document(documents->path(), QStringLiteral("brief.pdf"),
                                            {QStringLiteral("Quarterly brief"), PDF_PASSAGE});
    ASSERT_TRUE(open_through_address_field(*window, path));
    ASSERT_TRUE(wait_for_text(window->left_view(), PDF_PASSAGE))
        << page_text(window->left_view()).toStdString();

    // Highlighted but not released: nothing is captured until the user picks "➕ Add Selection".
    ASSERT_TRUE(highlight_in_left_view(*window, PDF_PASSAGE, false));
    window->capture_and_add_selection();
    ASSERT_TRUE(wait_until([] { return annotations_of(*window).size() == 2; }, UI_WAIT_MS));
    EXPECT_EQ(annotations_of(*window).back(), PDF_PASSAGE.toStdString());
    EXPECT_EQ(window->selections_panel()->selection_list()->count(), 2);
    EXPECT_EQ(window->logger()->entries.size(), 2u);
}

TEST_F(EndToEnd, Step04_annotationPaneShowsTheTotals) {
    QTest::mouseClick(window->selections_panel()->split_button(), Qt::LeftButton);
    EXPECT_GT(window->splitter()->sizes().value(1), 0);
    ASSERT_TRUE(wait_until(
        [] {
            return run_js(window->right_view(), QStringLiteral("document.querySelectorAll('.ann').length"))
                       .toInt() == 2;
        },
        UI_WAIT_MS));
    // The total is the sum of the cards' own counts, priced at the router's rate, rounded up.
    const QString cards =
        run_js(window->right_view(), QStringLiteral("Array.from(document.querySelectorAll('.ann .tok'))"
                                                    ".map(function(e){return e.innerText;}).join('|')"))
            .toString();
    long long total = 0;
    const QRegularExpression number(QStringLiteral("(\\d+)"));
    for (const QString& card : cards.split(QLatin1Char('|'))) {
        const auto match = number.match(card);
        ASSERT_TRUE(match.hasMatch()) << card.toStdString();
        total += match.captured(1).toLongLong();
    }
    EXPECT_GT(total, 10);
    const long long cost = (total * RATE_CENTS_PER_1K + 999) / 1000;
    const QString text = right_text();
    EXPECT_TRUE(text.contains(QStringLiteral("Total: %1 tokens").arg(total))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Est. cost: $0.%1").arg(cost, 2, 10, QLatin1Char('0'))))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("💳 Balance: $5.00"))) << text.toStdString();
}

TEST_F(EndToEnd, Step05_processSendsTheJobAndStoresTheResult) {
    ASSERT_EQ(window->selections_panel()->segmentation_mode_dropdown()->currentText(),
              QStringLiteral("Sentence"));
    QTest::mouseClick(window->selections_panel()->process_button(), Qt::LeftButton);
    EXPECT_FALSE(window->selections_panel()->process_button()->isEnabled());
    EXPECT_FALSE(window->selections_panel()->spinner_label()->isHidden());
    ASSERT_TRUE(wait_until(
        [] {
            return !window->processed_results().empty() &&
                   window->selections_panel()->process_button()->isEnabled();
        },
        JOB_WAIT_MS));
    EXPECT_TRUE(window->selections_panel()->spinner_label()->isHidden());
    result_key = latest_key(*window);

    // processed_results.json holds the record. Its tiles are still the router's: each entry names
    // a container that the application fetches into qnr_tiles when it first shows it (step 6).
    const Json stored = stored_results();
    ASSERT_TRUE(stored.is_object());
    ASSERT_TRUE(stored.contains(result_key));
    const Json& entries = stored[result_key]["selections"];
    // Sentence mode: the first passage has two sentences, the second one.
    ASSERT_EQ(entries.size(), 3u) << entries.dump();
    std::string joined_text;
    for (const Json& entry : entries) {
        EXPECT_EQ(entry.value("qnr_path", "").rfind("qnr_tiles/", 0), 0u) << entry.dump();
        joined_text += entry.value("text", "") + " ";
    }
    EXPECT_NE(joined_text.find("We will utilize every resource"), std::string::npos);
    EXPECT_NE(joined_text.find(PDF_PASSAGE.toStdString()), std::string::npos);

    // The request snapshot is on disk, and no file holds the password or the signing secret.
    bool snapshot = false;
    for (const auto& file : fs::directory_iterator(window->session_dir())) {
        const std::string name = file.path().filename().string();
        if (name.rfind("quenor_log_", 0) == 0) {
            snapshot = true;
            EXPECT_EQ(read_json_file(file.path().string())["selections"].size(), 2u);
        }
    }
    EXPECT_TRUE(snapshot);
    for (const auto& file : fs::recursive_directory_iterator(local_app_data().toStdString()))
        if (file.is_regular_file() && file.path().extension() == ".json") {
            EXPECT_EQ(quenor::read_file(file.path().string()).find(PASSWORD), std::string::npos)
                << file.path();
        }

    // The router charged the job once, and the label shows what the router says.
    balance_after_job = router_balance(FIRST_USER);
    EXPECT_LT(balance_after_job, STARTING_CREDIT_CENTS);
    const auto ledger = router().service().database().ledger_totals(FIRST_USER.toStdString());
    EXPECT_EQ(ledger.credits - ledger.debits, balance_after_job);
    EXPECT_EQ(window->wallet_panel()->balance_label()->text(), balance_text(balance_after_job));
}

TEST_F(EndToEnd, Step06_historyListsTheSamplesAndRendersOne) {
    QTest::mouseClick(window->history_panel()->qnr_only_toggle(), Qt::LeftButton);
    ASSERT_TRUE(window->history_panel()->qnr_only_toggle()->isChecked());
    EXPECT_TRUE(window->history_mode());
    EXPECT_TRUE(window->history_panel()->join_button()->isVisible());
    ASSERT_EQ(window->history_panel()->results_list()->count(), 3);
    const Json entries = window->processed_results()[result_key]["selections"];
    EXPECT_EQ(window->history_panel()->results_list()->text(0),
              QString::fromStdString(result_key + " • " + entries[0].value("text", "")));

    // Switching history on shows the newest result's first sample with its tile.
    ASSERT_TRUE(wait_for_text(window->right_view(), QStringLiteral("📝 Text:")));
    const auto tile_shown = [] {
        return run_js(window->right_view(), QStringLiteral("(function(){var i=document.querySelector('img');"
                                                           "return !!i && i.complete && i.naturalWidth;})()"))
                   .toInt() == 800;
    };
    EXPECT_TRUE(wait_until(tile_shown, UI_WAIT_MS));

    // Clicking a sample shows it; the tile it shows is now a container in qnr_tiles, the one the
    // router made for that sentence.
    for (int index : {1, 2}) {
        const std::string text = entries[index].value("text", "");
        click_item(*window, sample_item(*window, result_key, index));
        ASSERT_TRUE(wait_for_text(window->right_view(), QString::fromStdString(text)));
        EXPECT_TRUE(wait_until(tile_shown, UI_WAIT_MS));
    }
    EXPECT_TRUE(right_text().contains(QStringLiteral("🧩 Metadata")));
    for (const Json& entry : entries) {
        const auto tile = quenor::tiles::read_qnr_file(data_path(entry.value("qnr_path", "")));
        EXPECT_EQ(tile.metadata.value("source_paragraph", ""), entry.value("text", ""));
        EXPECT_EQ(QImage::fromData(QByteArray::fromStdString(tile.image), "PNG").width(), 800);
    }

    // Screenshot mode (scripts/screenshot.sh): the window as the user sees it now. The web views
    // paint a frame after their page is ready, so the picture is taken once it has changed.
    if (const QByteArray shot = qgetenv("QUENOR_E2E_SCREENSHOT"); !shot.isEmpty()) {
        const QImage first = window->grab().toImage();
        wait_until([&] { return window->grab().toImage() != first; }, SCREENSHOT_SETTLE_MS);
        EXPECT_TRUE(window->grab().save(QString::fromLocal8Bit(shot), "PNG"));
    }
}

TEST_F(EndToEnd, Step07_joinTwoSamples) {
    window->history_panel()->results_list()->clearSelection();
    window->history_panel()->results_list()->set_selected(sample_item(*window, result_key, 0), true);
    window->history_panel()->results_list()->set_selected(sample_item(*window, result_key, 1), true);
    QTest::mouseClick(window->history_panel()->join_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_for_text(window->right_view(), QStringLiteral("🧩 Joined Tiles")));

    ASSERT_EQ(window->processed_results().size(), 2u);
    const std::string key = latest_key(*window);
    const Json entry = window->processed_results()[key]["selections"][0];
    EXPECT_EQ(entry.value("text", ""), "Joined tiles (2)");
    const QImage sheet(QString::fromStdString(data_path(entry.value("png_path", ""))));
    ASSERT_FALSE(sheet.isNull());
    const Json manifest = read_json_file(data_path(entry["metadata"].value("manifest", "")));
    EXPECT_EQ(manifest.value("type", ""), "qnr_contact_sheet");
    ASSERT_EQ(manifest["tiles"].size(), 2u);
    EXPECT_EQ(sheet.height(), manifest["tiles"][0].value("h", 0) + manifest["tiles"][1].value("h", 0) + 2);
    ASSERT_GE(sample_item(*window, key, 0), 0);
    EXPECT_TRUE(stored_results().contains(key));
}

TEST_F(EndToEnd, Step08_chainTheLastResult) {
    // The newest result is the joined image, which has no containers: the chain does nothing.
    const Json before = window->processed_results().to_json();
    QTest::mouseClick(window->selections_panel()->chain_button(), Qt::LeftButton);
    EXPECT_EQ(window->processed_results(), before);

    // Deleting the joined sample makes the processed result the newest again.
    const std::string joined_key = latest_key(*window);
    window->history_panel()->results_list()->set_current_row(sample_item(*window, joined_key, 0));
    QTest::mouseClick(window->history_panel()->delete_result_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_for_text(window->right_view(), QStringLiteral("Sample deleted.")));
    EXPECT_FALSE(stored_results().contains(joined_key));
    ASSERT_EQ(latest_key(*window), result_key);

    QTest::mouseClick(window->selections_panel()->chain_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_for_text(window->right_view(), QStringLiteral("🧩 Chained 3 Clauses")));
    const std::string chain_key = latest_key(*window);
    ASSERT_NE(chain_key, result_key);
    const Json entry = window->processed_results()[chain_key]["selections"][0];
    EXPECT_EQ(entry.value("text", ""), "Chained 3 clause tiles");
    const auto chain = quenor::tiles::read_qnr_file(data_path(entry.value("qnr_path", "")));
    EXPECT_EQ(chain.metadata.value("type", ""), "qnr_chain");
    EXPECT_EQ(chain.metadata["joined_clauses"].size(), 3u);
    QImage image;
    ASSERT_TRUE(image.loadFromData(QByteArray::fromStdString(chain.image), "PNG"));
    EXPECT_EQ(image.width(), 800);
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(data_path(entry.value("png_path", "")))));
    EXPECT_GE(sample_item(*window, chain_key, 0), 0);
}

TEST_F(EndToEnd, Step09_exportOneSampleInEachFormatAndSeveralAsABundle) {
    struct Choice {
        std::string path;
        std::string filter;
    };
    Choice next;
    window->set_export_save_dialog(
        [&next](const std::string&, const std::string&,
                const std::string& filters) -> std::optional<std::pair<std::string, std::string>> {
            EXPECT_EQ(filters,
                      "QNR Tile (*.qnr);;PNG Image (*.png);;HTML Files (*.html);;Word Document (*.docx)");
            return std::make_pair(next.path, next.filter);
        });
    const QDir out(exports->path());
    const Json sample = window->processed_results()[result_key]["selections"][2];
    const std::string tile_path = data_path(sample.value("qnr_path", ""));
    const auto tile = quenor::tiles::read_qnr_file(tile_path);

    // Exports the selected samples under name and waits for the outcome page that names shown.
    const auto export_selected = [&](const std::string& name, const char* filter, std::string shown = "") {
        next = {out.filePath(QString::fromStdString(name)).toStdString(), filter};
        QTest::mouseClick(window->history_panel()->export_result_button(), Qt::LeftButton);
        return wait_for_text(window->right_view(), QString::fromStdString(shown.empty() ? name : shown)) &&
               right_text().contains(QStringLiteral("✅ Export Successful"));
    };

    window->history_panel()->results_list()->clearSelection();
    window->history_panel()->results_list()->set_selected(sample_item(*window, result_key, 2), true);
    // Names typed without an extension get the chosen format's one.
    ASSERT_TRUE(export_selected("one_tile", "QNR Tile (*.qnr)")) << right_text().toStdString();
    EXPECT_EQ(quenor::read_file(out.filePath(QStringLiteral("one_tile.qnr")).toStdString()),
              quenor::read_file(tile_path));

    ASSERT_TRUE(export_selected("one_image", "PNG Image (*.png)")) << right_text().toStdString();
    EXPECT_EQ(QImage(out.filePath(QStringLiteral("one_image.png"))),
              QImage::fromData(QByteArray::fromStdString(tile.image), "PNG"));

    ASSERT_TRUE(export_selected("one_page", "HTML Files (*.html)")) << right_text().toStdString();
    const std::string html = quenor::read_file(out.filePath(QStringLiteral("one_page.html")).toStdString());
    EXPECT_NE(html.find("data:image/png;base64,"), std::string::npos);
    EXPECT_NE(html.find(PDF_PASSAGE.toStdString()), std::string::npos);

    ASSERT_TRUE(export_selected("one_doc", "Word Document (*.docx)")) << right_text().toStdString();
    const auto paragraphs =
        quenor::docx::read_paragraphs(out.filePath(QStringLiteral("one_doc.docx")).toStdString());
    EXPECT_NE(std::find(paragraphs.begin(), paragraphs.end(), "Quenor Export"), paragraphs.end());
    EXPECT_NE(std::find(paragraphs.begin(), paragraphs.end(), PDF_PASSAGE.toStdString()), paragraphs.end());

    // All three samples of the result as one bundle of containers with a manifest.
    for (int i = 0; i < 3; ++i)
        window->history_panel()->results_list()->set_selected(sample_item(*window, result_key, i), true);
    ASSERT_TRUE(export_selected("tiles.qnr", "QNR Tile (*.qnr)", "tiles_bundle"))
        << right_text().toStdString();
    const QDir bundle(out.filePath(QStringLiteral("tiles_bundle")));
    const Json manifest = read_json_file(bundle.filePath(QStringLiteral("manifest.json")).toStdString());
    EXPECT_EQ(manifest.value("type", ""), "qnr_bundle");
    EXPECT_EQ(manifest.value("count", 0), 3);
    ASSERT_EQ(manifest["items"].size(), 3u);
    for (const Json& item : manifest["items"]) {
        const std::string copied =
            bundle.filePath(QString::fromStdString(item.value("exported_file", ""))).toStdString();
        EXPECT_EQ(quenor::read_file(copied),
                  quenor::read_file(data_path(item.value("original_qnr_path", ""))));
    }
    window->set_export_save_dialog(nullptr);
}

TEST_F(EndToEnd, Step10_topUpThroughTheCheckoutPage) {
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "open");
    QTest::mouseClick(window->wallet_panel()->topup_button(), Qt::LeftButton);
    const bool opened = wait_until([&] { return !catcher.opened.isEmpty(); }, UI_WAIT_MS);
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    ASSERT_TRUE(opened) << right_text().toStdString();
    const QUrl checkout = catcher.opened.front();
    EXPECT_EQ(checkout.port(), router().port());

    // The user's browser: fetch the checkout page and press its Pay button (a form POST).
    const auto page = quenor::http::get(checkout.toString().toStdString(), UI_WAIT_MS);
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Pay $3.00"), std::string::npos) << page.body;
    const QRegularExpression sid_field(QStringLiteral("name='sid' value='([0-9a-zA-Z_-]+)'"));
    const auto sid = sid_field.match(QString::fromStdString(page.body));
    ASSERT_TRUE(sid.hasMatch()) << page.body;
    quenor::http::Request pay;
    pay.method = "POST";
    pay.url =
        checkout.resolved(QUrl(QStringLiteral("pay"))).adjusted(QUrl::RemoveQuery).toString().toStdString();
    pay.headers["Content-Type"] = "application/x-www-form-urlencoded";
    pay.body = "sid=" + sid.captured(1).toStdString();
    pay.timeout_ms = UI_WAIT_MS;
    const auto paid = quenor::http::perform(pay);
    ASSERT_EQ(paid.status, 200);
    EXPECT_NE(paid.body.find("Payment complete"), std::string::npos) << paid.body;

    // The application's checkout poll notices the payment and shows the grown balance.
    const QString expected = balance_text(balance_after_job + TOPUP_CENTS);
    EXPECT_TRUE(
        wait_until([&] { return window->wallet_panel()->balance_label()->text() == expected; }, UI_WAIT_MS))
        << window->wallet_panel()->balance_label()->text().toStdString();
    EXPECT_TRUE(wait_until([] { return !window->wallet()->checkout_polling(); }, UI_WAIT_MS));
    EXPECT_EQ(router_balance(FIRST_USER), balance_after_job + TOPUP_CENTS);
}

TEST_F(EndToEnd, Step11_signOutAndInAsAnotherUser) {
    const std::string folder = window->session_dir();
    const int samples = window->history_panel()->results_list()->count();
    QTest::mouseClick(window->selections_panel()->logout_button(), Qt::LeftButton);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->user_id(), "anon");
    EXPECT_FALSE(window->secret_key().has_value());
    ASSERT_TRUE(window->login_screen());
    EXPECT_TRUE(window->login_screen()->isVisible());

    ASSERT_TRUE(register_and_sign_in(*window, SECOND_USER));
    EXPECT_EQ(window->user_id(), SECOND_USER.toStdString());
    // The label now shows the second user's own wallet; the window's files stay where they were.
    EXPECT_TRUE(wait_until(
        [] { return window->wallet_panel()->balance_label()->text() == balance_text(STARTING_CREDIT_CENTS); },
        UI_WAIT_MS))
        << window->wallet_panel()->balance_label()->text().toStdString();
    EXPECT_EQ(window->session_dir(), folder);
    EXPECT_EQ(window->history_panel()->results_list()->count(), samples);
    EXPECT_EQ(window->logger()->user_id, SECOND_USER.toStdString());
}

TEST_F(EndToEnd, Step12_restartTheRouterAndSignInAgain) {
    router().restart();
    QTest::mouseClick(window->selections_panel()->logout_button(), Qt::LeftButton);
    ASSERT_TRUE(window->login_screen());
    QString status;
    ASSERT_TRUE(sign_in_through(*window, FIRST_USER, &status)) << status.toStdString();
    // Accounts and wallets outlive the restart.
    EXPECT_TRUE(wait_until(
        [] {
            return window->wallet_panel()->balance_label()->text() ==
                   balance_text(balance_after_job + TOPUP_CENTS);
        },
        UI_WAIT_MS))
        << window->wallet_panel()->balance_label()->text().toStdString();
}

TEST_F(EndToEnd, Step13_closingTheWindowWipesTheWebProfile) {
    // A site the user visited left a cookie in the shared profile.
    httplib::Server site;
    site.Get("/set", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Set-Cookie", "visited=yes; Path=/; Max-Age=3600");
        res.set_content("<html><body>cookie set</body></html>", "text/html");
    });
    // What the site was last sent as its cookie; read on the GUI thread, written by the server's.
    std::mutex seen_lock;
    std::optional<std::string> seen_cookie;
    site.Get("/echo", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string cookie = req.has_header("Cookie") ? req.get_header_value("Cookie") : "none";
        {
            std::lock_guard<std::mutex> guard(seen_lock);
            seen_cookie = cookie;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_content("<html><body>cookie=" + cookie + "</body></html>", "text/html");
    });
    const auto take_seen = [&] {
        std::lock_guard<std::mutex> guard(seen_lock);
        return std::exchange(seen_cookie, std::nullopt);
    };
    const int port = site.bind_to_any_port("127.0.0.1");
    std::thread thread([&site] { site.listen_after_bind(); });
    const std::shared_ptr<void> stop_site(nullptr, [&](void*) {
        site.stop();
        thread.join();
    });
    const auto at = [port](const char* path) {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QLatin1String(path)));
    };

    ASSERT_TRUE(quenor::testing::load_and_wait(window->left_view(), at("/set")));
    ASSERT_TRUE(quenor::testing::load_and_wait(window->left_view(), at("/echo")));
    EXPECT_EQ(page_text(window->left_view()), QStringLiteral("cookie=visited=yes"));

    // Closing the last window ends the application, and would end this test program with it;
    // that it is the last window taking part in quitting is checked below instead.
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(window->close());
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("[SECURITY] Cleared cookies/cache on exit."), std::string::npos) << console;
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(window->testAttribute(Qt::WA_QuitOnClose));
    for (const QWidget* top : QApplication::topLevelWidgets())
        EXPECT_FALSE(top->isVisible() && top->testAttribute(Qt::WA_QuitOnClose))
            << top->metaObject()->className();
    EXPECT_EQ(window->job_runner()->poll_timer(), nullptr);
    EXPECT_FALSE(window->wallet()->checkout_polling());

    // A fresh view on the same profile sends no cookie any more.
    take_seen();
    QWebEngineView fresh;
    fresh.resize(400, 300);
    fresh.show();
    // Right after the wipe the engine now and then drops the first load; the page is asked for
    // again until the site sees a request.
    std::optional<std::string> sent;
    for (int attempt = 0; attempt < ECHO_ATTEMPTS && !sent; ++attempt) {
        fresh.load(at("/echo"));
        wait_until([&] { return (sent = take_seen()).has_value(); }, ECHO_ATTEMPT_MS);
    }
    EXPECT_EQ(sent.value_or("(no request)"), "none");
}

} // namespace

#include "test_flow.moc"
