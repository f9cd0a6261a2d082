// What a user sees of the window at its first size: the start page and the empty list's hint
// before anything has happened, labels that can be read whole, and a result that arrives while
// the right pane is shut.
#include "app/arrival_notice.h"
#include "app/browsing_panel.h"
#include "app/elided_label.h"
#include "app/history_list.h"
#include "app/history_panel.h"
#include "app/quenor_browser_gui.h"
#include "app/selections_panel.h"
#include "core/atomic_file.h"
#include "tests/support/router_window_test.h"
#include "tests/support/web_wait.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

using namespace quenor;
using quenor::testing::RouterWindowTest;
using quenor::testing::run_js;
using quenor::testing::wait_until;

namespace {

constexpr double SCALE = 0.01;
const std::string SECRET = "polish-secret";
const QSize DEFAULT_SIZE(1500, 900);

void reply(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
}

class WindowPolish : public RouterWindowTest {
  protected:
    void SetUp() override {
        RouterWindowTest::SetUp();
        router.post("/route", [](const httplib::Request&, httplib::Response& res) {
            reply(res, 200, R"({"session_id":"S1"})");
        });
        router.get(R"(/result/(.*))", [](const httplib::Request&, httplib::Response& res) {
            reply(res, 200, R"({"status":"done","selections":[{"text":"one"},{"text":"two"}]})");
        });
        router.get(R"(/wallet/(.*))", [](const httplib::Request&, httplib::Response& res) {
            reply(res, 200, R"({"balance_cents":100,"rate_cents_per_1k":50})");
        });
    }

    // A new user's window, shown at its own first size.
    QuenorBrowserGUI& shown_window() {
        open_signed_in_window(SECRET, SCALE);
        window->logger()->create_entry("selection", "https://a.example/", "hello world", "", 2);
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        EXPECT_EQ(window->size(), DEFAULT_SIZE);
        return *window;
    }

    // Sends the logged selection and waits until its result is stored and the window idle.
    bool deliver_result() {
        const std::size_t before = window->processed_results().size();
        window->process_selections();
        return wait_until([&] { return window->processed_results().size() == before + 1 && job_idle(); });
    }
};

// The text a control shows, when part of it is cut off at its current width; empty when it can
// be read whole (or, elided, its tooltip holds the whole text).
QString cut_text(QWidget* widget) {
    if (auto* elided = qobject_cast<app::ElidedLabel*>(widget))
        return !elided->elided() || elided->toolTip() == elided->text() ? QString() : elided->text();
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        if (label->text().isEmpty() || label->textFormat() == Qt::RichText || !label->pixmap().isNull())
            return {};
        const QRect room = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(),
                                                          -label->margin());
        if (label->wordWrap())
            return label->heightForWidth(label->width()) <= label->height() ? QString() : label->text();
        return label->fontMetrics().horizontalAdvance(label->text()) <= room.width() ? QString()
                                                                                     : label->text();
    }
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        // The style's own measure of the text, icon and padding the button needs.
        return button->text().isEmpty() || button->sizeHint().width() <= button->width() ? QString()
                                                                                         : button->text();
    }
    return {};
}

TEST_F(WindowPolish, newUserSeesTheStartPageAndHowResultsArrive) {
    QuenorBrowserGUI& w = shown_window();
    ASSERT_TRUE(wait_until([&] { return w.left_view()->title() == QStringLiteral("Getting started"); }));
    const QString page = run_js(w.left_view(), QStringLiteral("document.body.innerText")).toString();
    const QString add_keys = QuenorBrowserGUI::add_selection_keys().toString(QKeySequence::NativeText);
    for (const QString& step :
         {QStringLiteral("Ctrl+L"), QStringLiteral("Ctrl+O"), QStringLiteral("Add Selection"), add_keys,
          QStringLiteral("Process"), QStringLiteral("Ctrl+Enter"), QStringLiteral("Balance")})
        EXPECT_TRUE(page.contains(step)) << step.toStdString() << " missing from: " << page.toStdString();
    EXPECT_TRUE(w.browsing_panel()->url_entry()->text().isEmpty())
        << "the start page is not an address the user went to";

    // Once a document is open, Back returns to the start page, the address field empty again.
    QTemporaryDir docs;
    const QString doc = docs.filePath(QStringLiteral("notes.txt"));
    write_file_atomic(doc.toStdString(), "notes for the day");
    ASSERT_TRUE(quenor::testing::wait_for_load(w.left_view(), [&] { w.load_file(doc); }));
    EXPECT_FALSE(w.browsing_panel()->url_entry()->text().isEmpty());
    ASSERT_TRUE(w.browsing_panel()->back_button()->isEnabled());
    EXPECT_TRUE(quenor::testing::wait_for_load(w.left_view(), [&] { w.go_back(); }));
    EXPECT_TRUE(wait_until([&] { return w.left_view()->title() == QStringLiteral("Getting started"); }));
    EXPECT_TRUE(w.browsing_panel()->url_entry()->text().isEmpty());

    app::HistoryList* list = w.history_panel()->results_list();
    EXPECT_EQ(list->count(), 0) << "the hint is drawn, not a row that could be selected or exported";
    EXPECT_TRUE(list->empty_text_shown());
    EXPECT_TRUE(list->empty_text().contains(QStringLiteral("Process")));
    EXPECT_EQ(list->accessibleDescription(), list->empty_text()) << "a reader hears what is drawn";

    ASSERT_TRUE(deliver_result());
    EXPECT_FALSE(list->empty_text().startsWith(QStringLiteral("No results yet")))
        << "a result is stored: the list no longer says there are none";
    w.arrival_notice()->arrival_show_button()->click();
    EXPECT_EQ(list->count(), 2);
    EXPECT_FALSE(list->empty_text_shown());
    EXPECT_TRUE(list->accessibleDescription().isEmpty());
}

TEST_F(WindowPolish, everyLabelCanBeReadWholeAtTheDefaultSize) {
    QuenorBrowserGUI& w = shown_window();
    // Rows far longer than the column, as real selections are.
    const std::string long_text(400, 'x');
    w.processed_results()["2026-01-01 00:00:00.000000"] =
        Json{{"selections", {{{"text", "The opening words of a long selection " + long_text}}}}};
    w.history_panel()->set_history_checked(true);
    app::HistoryList* list = w.history_panel()->results_list();
    ASSERT_EQ(list->count(), 1);
    w.update_memory_usage();
    QCoreApplication::processEvents();
    w.grab(); // paints every widget, as the screen would

    for (QWidget* widget : w.findChildren<QWidget*>()) {
        if (!widget->isVisible() || widget->width() <= 0 || widget->window() != &w)
            continue;
        const QString cut = cut_text(widget);
        EXPECT_TRUE(cut.isEmpty()) << widget->metaObject()->className() << " '"
                                   << widget->objectName().toStdString() << "' is cut: " << cut.toStdString();
    }

    EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0) << "rows end in … instead of scrolling sideways";
    EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
    EXPECT_LE(list->visualRect(list->index_at(0)).right(), list->viewport()->width());
    const QString row = list->text(0);
    EXPECT_TRUE(row.startsWith(QStringLiteral("2026-01-01 00:00:00.000000")));
    EXPECT_EQ(list->index_at(0).data(Qt::ToolTipRole).toString(), row) << "the whole row is its tooltip";
}

TEST_F(WindowPolish, resultArrivingWithThePaneShutOpensItBesideTheDocument) {
    struct Case {
        const char* name;
        // Shuts the right pane the way a user may have.
        void (*shut)(QuenorBrowserGUI&);
    };
    const Case cases[] = {
        {"never opened", [](QuenorBrowserGUI&) {}},
        {"opened with Split View, then dragged shut",
         [](QuenorBrowserGUI& w) {
             w.selections_panel()->split_button()->click();
             w.splitter()->setSizes({w.splitter()->width(), 0});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuenorBrowserGUI& w = shown_window();
        c.shut(w);
        ASSERT_EQ(w.splitter()->sizes().value(1), 0);

        ASSERT_TRUE(deliver_result());
        ASSERT_TRUE(w.arrival_notice()->isVisible());
        QCoreApplication::processEvents();
        const QList<int> sizes = w.splitter()->sizes();
        EXPECT_GT(sizes.value(1), 0) << "the pane opens to show the notice";
        EXPECT_GT(w.left_view()->width(), 0) << "the document stays in view";
        EXPECT_NEAR(sizes.value(0), sizes.value(1), 2) << "side by side in halves, as Split View opens them";
        EXPECT_TRUE(w.selections_panel()->split_checked());
        stop_window();
        close_window();
    }
}

// The suite also runs with QT_SCALE_FACTOR 2 and 1.5, where every icon must come from an image at
// least as large as it is drawn (never one blown up) and the pages must be drawn by the engine at
// the screen's ratio, the tiles' images among them.
TEST_F(WindowPolish, iconsAndPagesAreDrawnAtTheScreensPixelRatio) {
    QuenorBrowserGUI& w = shown_window();
    const qreal ratio = w.devicePixelRatioF();
    const qreal wanted = qEnvironmentVariableIsSet("QT_SCALE_FACTOR")
                             ? qEnvironmentVariable("QT_SCALE_FACTOR").toDouble()
                             : ratio;
    EXPECT_DOUBLE_EQ(ratio, wanted);

    struct Icon {
        QString what;
        QIcon icon;
        QSize drawn;
    };
    std::vector<Icon> icons{{QStringLiteral("window icon"), w.windowIcon(), QSize(48, 48)}};
    for (auto* button : w.findChildren<QAbstractButton*>())
        if (!button->icon().isNull() && button->isVisible())
            icons.push_back(
                {button->objectName() + u' ' + button->text(), button->icon(), button->iconSize()});
    EXPECT_GE(icons.size(), 2u) << "the logo button's icon";
    for (const Icon& icon : icons) {
        SCOPED_TRACE(icon.what.toStdString());
        ASSERT_FALSE(icon.icon.isNull());
        const QSize device = (QSizeF(icon.drawn) * ratio).toSize();
        EXPECT_EQ(icon.icon.actualSize(device), device) << "no image of the icon is as large as it is drawn";
        const QPixmap pixmap = icon.icon.pixmap(icon.drawn, ratio);
        EXPECT_DOUBLE_EQ(pixmap.devicePixelRatio(), ratio);
        EXPECT_EQ(pixmap.size(), device);
    }

    for (QWebEngineView* view : {w.left_view(), w.right_view()})
        EXPECT_TRUE(wait_until(
            [&] { return run_js(view, QStringLiteral("window.devicePixelRatio")).toDouble() == ratio; }));
}

} // namespace
