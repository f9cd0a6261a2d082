// The whole loop with the keyboard alone, as someone who cannot use a mouse goes through it: sign
// in on the login window, open a local page, select its text and add it, process it and answer the
// cost question, show the result from the history list, delete it, undo, and export it through
// the file dialog. Every step is a key pressed where the keyboard's input goes at that moment (an
// open popup, else the focused control), so a shortcut bound to the wrong context, a control the
// Tab order skips or a dialog that takes no keys breaks the loop here. A fake router answers.
#include "activity_log/log_manager.h"
#include "app/browsing_panel.h"
#include "app/history_list.h"
#include "app/history_panel.h"
#include "app/login_screen.h"
#include "app/quenor_browser_gui.h"
#include "app/selections_panel.h"
#include "core/atomic_file.h"
#include "core/text_util.h"
#include "results/results_store.h"
#include "tests/app/window_dialogs.h"
#include "tests/support/web_wait.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace quenor;
using quenor::testing::wait_until;

namespace {

const char* const USER = "alice";
const char* const PASSWORD = "Keyboard2026x";
const char* const SECRET = "keyboard-loop-secret";
const char* const SESSION = "KB1";
// Long enough that its estimate is over a cent, so the cost question is asked.
const char* const PAGE_TEXT =
    "Tea & biscuits at four o'clock: the reading room empties, the lamps come on one by one, and the "
    "last visitors leave their notes on the long oak table for whoever comes in tomorrow morning. "
    "Nobody here has ever needed a mouse to find the page they were looking for, and nobody should.";
const char* const ROUTER_SAMPLE = "A second sample, added by the router";
constexpr int WAIT_MS = 30000;

// Where a key pressed now would go: an open popup (a completion list) takes it first, then the
// focused control, then the active window itself.
QWidget* keyboard() {
    if (QWidget* popup = QApplication::activePopupWidget())
        return popup;
    if (QWidget* focus = QApplication::focusWidget())
        return focus;
    return QApplication::activeWindow();
}

bool press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* target = keyboard();
    if (!target)
        return false;
    QTest::keyClick(target, key, modifiers);
    return true;
}

bool type(const QString& text) {
    QWidget* target = keyboard();
    if (!target)
        return false;
    QTest::keyClicks(target, text);
    return true;
}

bool focus_in(const QWidget* widget) {
    const QWidget* focus = QApplication::focusWidget();
    return focus && (focus == widget || widget->isAncestorOf(focus));
}

// Until the window has the keyboard. QTest's own wait counts a dialog as active as soon as the
// window it belongs to is, before the dialog has been given the focus.
bool wait_active(QWidget* window) {
    return window && wait_until([window] { return QApplication::activeWindow() == window; }, 10000);
}

// The headless platform leaves no window active once a dialog closes, where a desktop's window
// manager gives the keyboard back to the window the dialog belonged to; this does what it would.
bool back_to(QWidget* window) {
    if (!QApplication::activeWindow())
        window->activateWindow();
    return wait_active(window);
}

// Presses Tab until the focus is inside widget; false when it is not reached in limit presses.
bool tab_to(const QWidget* widget, int limit = 40) {
    for (int i = 0; i < limit && !focus_in(widget); ++i)
        if (!press(Qt::Key_Tab))
            return false;
    return focus_in(widget);
}

class KeyboardLoop : public quenor::testing::DialogsWindowTest {
  protected:
    void SetUp() override {
        DialogsWindowTest::SetUp();
        // The login window reads where to sign in once, when the first one is made.
        qputenv("QNR_ROUTER_BASE_URL", QByteArray::fromStdString(router.base()));
        // The widget dialog is the one whose keys can be pressed here; a desktop's own dialog
        // would be another process's window.
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
        router.post("/auth/login", [this](const httplib::Request& req, httplib::Response& res) {
            const Guard guard(in_flight);
            Json body;
            try {
                body = json::parse(req.body);
            } catch (const std::exception&) {
            }
            if (!body.is_object() || body.value("username", "") != USER ||
                body.value("password", "") != PASSWORD) {
                res.status = 401;
                res.set_content(R"({"error":"bad credentials"})", "application/json");
                return;
            }
            res.set_content(Json{{"user_id", USER}, {"hmac_secret", SECRET}}.dump(), "application/json");
        });
        router.post("/route", [this](const httplib::Request& req, httplib::Response& res) {
            const Guard guard(in_flight);
            {
                std::lock_guard<std::mutex> lock(mutex);
                job_body = req.body;
            }
            res.set_content(Json{{"session_id", SESSION}}.dump(), "application/json");
        });
        // The result holds what was sent, back from the router, and one sample of its own.
        router.get(R"(/result/(.*))", [this](const httplib::Request&, httplib::Response& res) {
            const Guard guard(in_flight);
            Json samples = Json::array();
            try {
                std::lock_guard<std::mutex> lock(mutex);
                const Json job = json::parse(job_body);
                for (const Json& sent : job.at("selections"))
                    samples.push_back(Json::object({{"text", sent.at("text")}}));
            } catch (const std::exception&) {
                res.status = 500;
                return;
            }
            samples.push_back(Json::object({{"text", ROUTER_SAMPLE}}));
            res.set_content(Json{{"result", {{"selections", samples}}}}.dump(), "application/json");
        });
    }
    void TearDown() override {
        stop_window();
        wait_until([this] { return in_flight == 0; }, 5000);
        close_window();
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, false);
    }

    struct Guard {
        explicit Guard(std::atomic<int>& n) : count(n) { ++count; }
        ~Guard() { --count; }
        std::atomic<int>& count;
    };

    std::string sent_job() {
        std::lock_guard<std::mutex> lock(mutex);
        return job_body;
    }
    std::string store_path() const { return window->session_dir() + "/processed_results.json"; }
    QString right_text() const {
        return quenor::testing::run_js(window->right_view(),
                                       QStringLiteral("document.body ? document.body.innerText : ''"))
            .toString();
    }
    QString left_text() const {
        return quenor::testing::run_js(window->left_view(),
                                       QStringLiteral("document.body ? document.body.innerText : ''"))
            .toString();
    }
    int row_of(const std::string& ts, int index) const {
        return window->history_panel()->results_list()->row_of({ts, index});
    }
    // The selections of record ts in the store, by text.
    std::vector<std::string> samples_of(const Json& records, const std::string& ts) const {
        std::vector<std::string> out;
        if (!records.contains(ts))
            return out;
        for (const Json& entry : records.at(ts).at("selections"))
            out.push_back(entry.value("text", ""));
        return out;
    }

    std::atomic<int> in_flight{0};
    std::mutex mutex;
    std::string job_body;
};

TEST_F(KeyboardLoop, signInToExportWithKeysOnly) {
    QTemporaryDir docs;
    QTemporaryDir out;
    ASSERT_TRUE(docs.isValid() && out.isValid());
    const QString page_path = docs.filePath(QStringLiteral("reading-room.html"));
    write_file_atomic(page_path.toStdString(),
                      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Reading room</title></head>"
                      "<body><p>" +
                          std::string(quenor::html_escape(PAGE_TEXT)) + "</p></body></html>");
    const QString export_path = out.filePath(QStringLiteral("keyboard-loop.html"));
    const std::string page = PAGE_TEXT;

    // As start-up does: the main window hidden behind the login window.
    window = std::make_unique<QuenorBrowserGUI>();
    ASSERT_TRUE(window->set_confirm_above_cents(1)) << "so that this small job is asked about";
    QuenorBrowserGUI& w = *window;
    w.show_login();
    QPointer<LoginScreen> login = w.login_screen();
    ASSERT_TRUE(login);
    ASSERT_TRUE(wait_active(login.data()));

    // Sign in: the user name, Tab, the password, Enter.
    ASSERT_EQ(QApplication::focusWidget(), login->username_input) << "the keyboard starts in the user name";
    ASSERT_TRUE(type(QString::fromLatin1(USER)));
    ASSERT_TRUE(press(Qt::Key_Tab));
    ASSERT_EQ(QApplication::focusWidget(), login->password_input);
    ASSERT_TRUE(type(QString::fromLatin1(PASSWORD)));
    ASSERT_TRUE(press(Qt::Key_Return));
    ASSERT_TRUE(wait_until([&] { return w.isVisible(); }, WAIT_MS))
        << (login ? login->status_label->text().toStdString() : std::string());
    EXPECT_EQ(w.user_id(), USER);
    ASSERT_TRUE(wait_active(&w));

    // Open the page: Ctrl+L, its path, Enter. A typed file:// address is refused (only https goes
    // to the web); a local file is opened by its path.
    ASSERT_TRUE(press(Qt::Key_L, Qt::ControlModifier));
    ASSERT_TRUE(focus_in(w.browsing_panel()->url_entry()));
    ASSERT_TRUE(type(page_path));
    ASSERT_TRUE(press(Qt::Key_Return));
    ASSERT_TRUE(
        wait_until([&] { return left_text().contains(QStringLiteral("reading room empties")); }, WAIT_MS))
        << left_text().toStdString();

    // Into the page with Tab, past every control; select all of it and add it.
    ASSERT_TRUE(tab_to(w.left_view())) << "Tab never reached the page";
    ASSERT_TRUE(press(Qt::Key_A, Qt::ControlModifier));
    ASSERT_TRUE(wait_until([&] { return w.left_view()->hasSelection(); }, WAIT_MS));
    ASSERT_TRUE(press(Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier));
    QListWidget* selections = w.selections_panel()->selection_list();
    ASSERT_TRUE(wait_until([&] { return selections->count() == 1; }, WAIT_MS));

    // Process; the cost question: Tab to Send, Space.
    ASSERT_TRUE(press(Qt::Key_Return, Qt::ControlModifier));
    ASSERT_TRUE(wait_until([&] { return w.cost_dialog() != nullptr; }, WAIT_MS)) << "no cost question";
    QPointer<QMessageBox> question = w.cost_dialog();
    ASSERT_TRUE(wait_active(question.data()));
    QAbstractButton* send = nullptr;
    for (QAbstractButton* b : question->buttons())
        if (question->buttonRole(b) == QMessageBox::AcceptRole)
            send = b;
    ASSERT_TRUE(send);
    EXPECT_EQ(router.count("POST", "/route"), 0u) << "nothing is sent before the answer";
    for (int i = 0; i < 6 && QApplication::focusWidget() != send; ++i)
        ASSERT_TRUE(press(Qt::Key_Tab));
    ASSERT_EQ(QApplication::focusWidget(), send) << "Tab never reached Send";
    ASSERT_TRUE(press(Qt::Key_Space));
    ASSERT_TRUE(
        wait_until([&] { return !w.cost_dialog() && (!question || !question->isVisible()); }, WAIT_MS));
    ASSERT_TRUE(back_to(&w));
    ASSERT_TRUE(wait_until([&] { return w.processed_results().size() == 1 && job_idle(); }, WAIT_MS));

    // What left: the page's text, signed with the secret the login window was given, and no trace
    // of where the page lies on this machine.
    const std::string body = sent_job();
    const Json job = json::parse(body);
    ASSERT_EQ(job.at("selections").size(), 1u);
    EXPECT_EQ(job.at("selections")[0].at("text"), page);
    EXPECT_EQ(body.find(docs.path().toStdString()), std::string::npos);
    for (const auto& r : router.received())
        if (r.method == "POST" && r.path == "/route") {
            EXPECT_EQ(r.user, USER);
            EXPECT_TRUE(quenor::testing::token_verifies(r.auth, SECRET, "POST", "/route", r.body));
        }

    // The history: History on (Ctrl+H), the search (Ctrl+F), Tab on to the list.
    const std::string ts = w.processed_results().latest_key();
    ASSERT_TRUE(press(Qt::Key_H, Qt::ControlModifier));
    ASSERT_TRUE(wait_until([&] { return w.history_mode(); }, WAIT_MS));
    ASSERT_TRUE(press(Qt::Key_F, Qt::ControlModifier));
    ASSERT_TRUE(focus_in(w.history_panel()->history_search()));
    quenor::app::HistoryList* list = w.history_panel()->results_list();
    ASSERT_TRUE(tab_to(list, 5)) << "Tab from the search never reached the list";

    // Up and Down pick a sample and Enter shows it: the router's own sample first (History shows
    // the newest record's first sample by itself), then the page's.
    ASSERT_GE(row_of(ts, 0), 0);
    ASSERT_GE(row_of(ts, 1), 0);
    const auto show_with_keys = [&](int index, const QString& shown) {
        const int target = row_of(ts, index);
        for (int presses = 0; list->current_row() != target; ++presses) {
            const int before = list->current_row();
            ASSERT_LT(presses, list->count() + 1);
            ASSERT_TRUE(press(before < target ? Qt::Key_Down : Qt::Key_Up));
        }
        ASSERT_TRUE(press(Qt::Key_Return));
        EXPECT_TRUE(wait_until([&] { return right_text().contains(shown); }, WAIT_MS))
            << right_text().toStdString();
    };
    ASSERT_NO_FATAL_FAILURE(show_with_keys(1, QString::fromLatin1(ROUTER_SAMPLE)));
    EXPECT_FALSE(right_text().contains(QStringLiteral("reading room empties")));
    ASSERT_NO_FATAL_FAILURE(show_with_keys(0, QStringLiteral("reading room empties")));

    // Delete, then Ctrl+Z: the store and its file are as they were.
    const std::string file_before = read_file(store_path());
    ASSERT_TRUE(press(Qt::Key_Delete));
    ASSERT_TRUE(wait_until(
        [&] {
            return samples_of(w.processed_results().to_json(), ts) == std::vector<std::string>{ROUTER_SAMPLE};
        },
        WAIT_MS));
    EXPECT_NE(read_file(store_path()), file_before);
    ASSERT_TRUE(press(Qt::Key_Z, Qt::ControlModifier));
    ASSERT_TRUE(wait_until(
        [&] {
            return samples_of(w.processed_results().to_json(), ts) ==
                   std::vector<std::string>{page, ROUTER_SAMPLE};
        },
        WAIT_MS));
    EXPECT_EQ(read_file(store_path()), file_before);
    EXPECT_EQ(list->current_row(), row_of(ts, 0)) << "the sample comes back where it stood, chosen";

    // Export: Ctrl+E opens the save dialog; the file name typed into it, then Enter. A completion
    // list open over the field takes an Enter of its own first, as it would from a user.
    QString dialog_title;
    QString dialog_failure;
    QElapsedTimer dialog_clock;
    dialog_clock.start();
    QTimer answer;
    answer.setInterval(50);
    QObject::connect(&answer, &QTimer::timeout, &answer, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            if (dialog_clock.elapsed() > WAIT_MS) {
                answer.stop();
                dialog_failure = QStringLiteral("no save dialog");
            }
            return;
        }
        if (QApplication::activeWindow() != dialog ||
            !qobject_cast<QLineEdit*>(QApplication::focusWidget())) {
            if (dialog_clock.elapsed() > WAIT_MS) {
                answer.stop();
                dialog_failure = QStringLiteral("the save dialog took no keys");
                dialog->reject();
            }
            return;
        }
        answer.stop();
        dialog_title = dialog->windowTitle();
        QTest::keySequence(keyboard(), QKeySequence::SelectAll);
        QTest::keyClicks(keyboard(), export_path);
        for (int i = 0; i < 3 && dialog->isVisible(); ++i)
            QTest::keyClick(keyboard(), Qt::Key_Return);
        if (dialog->isVisible()) {
            dialog_failure = QStringLiteral("Enter did not close the save dialog");
            dialog->reject();
        }
    });
    answer.start();
    ASSERT_TRUE(press(Qt::Key_E, Qt::ControlModifier));
    ASSERT_TRUE(wait_until([&] { return !answer.isActive(); }, WAIT_MS + 5000));
    ASSERT_TRUE(dialog_failure.isEmpty()) << dialog_failure.toStdString();
    EXPECT_EQ(dialog_title, QStringLiteral("Export Result")) << "the one sample chosen is exported";
    EXPECT_TRUE(
        wait_until([&] { return right_text().contains(QStringLiteral("Export Successful")); }, WAIT_MS))
        << right_text().toStdString();

    // The exported file: an HTML document with the chosen sample, and only it.
    ASSERT_TRUE(QFileInfo::exists(export_path)) << export_path.toStdString();
    const std::string html = read_file(export_path.toStdString());
    EXPECT_EQ(html.rfind("<!DOCTYPE html>\n<html>", 0), 0u) << html.substr(0, 80);
    EXPECT_NE(html.find("<div class=\"text\">" + quenor::html_escape(page) + "</div>"), std::string::npos)
        << html;
    EXPECT_NE(html.find("Tea &amp; biscuits"), std::string::npos) << "the text is escaped";
    EXPECT_EQ(html.find(ROUTER_SAMPLE), std::string::npos);

    // The store as a later start reads it: the result, whole again after the undo.
    const results::StoreLoad stored = results::load_results_store(store_path());
    ASSERT_EQ(stored.kind, results::LoadOutcome::Loaded);
    EXPECT_EQ(stored.store.size(), 1u);
    EXPECT_EQ(samples_of(stored.store.to_json(), ts), (std::vector<std::string>{page, ROUTER_SAMPLE}));

    // The activity log, in memory and as its file holds it: the one selection, by the user who
    // signed in, with the local page's address masked.
    const auto selection_entries = [&](const std::vector<Json>& entries) {
        std::vector<Json> out;
        for (const Json& e : entries)
            if (e.value("action", "") == "selection")
                out.push_back(e);
        return out;
    };
    for (const auto& entries : {w.logger()->entries, LogManager(USER, w.logger()->log_path).entries}) {
        const std::vector<Json> found = selection_entries(entries);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].value("text", ""), page);
        EXPECT_EQ(found[0].value("user_id", ""), USER);
        EXPECT_EQ(found[0].value("url", ""), "file://local");
        EXPECT_GT(found[0].value("token_count", 0LL), 0);
    }
}

} // namespace
