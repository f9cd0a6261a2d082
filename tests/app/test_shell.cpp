// Start-up folders, the main window's start state, the ui_call hand-over and the sign-in lifecycle.
#include "app/app_paths.h"
#include "app/browsing_panel.h"
#include "app/history_list.h"
#include "app/history_panel.h"
#include "app/login_screen.h"
#include "app/quenor_browser_gui.h"
#include "app/selections_panel.h"
#include "core/atomic_file.h"
#include "router/job_runner.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/web_wait.h"

namespace app = quenor::app;

namespace {

// Points LOCALAPPDATA at a temporary folder and builds real QuenorBrowserGUI windows on it. A
// window reads the cached user and the stores while it is constructed, so a test must put its
// files in place first and can then check widgets, members and files. Later changes come from
// calling the window's own methods, such as on_login_success() or logout_user(). Paths that hang
// from the home folder, such as the activity log, are not redirected by this variable.
class Shell : public ::testing::Test {
  protected:
    QTemporaryDir root;
    // The environment belongs to the whole process, so TearDown() has to clear the variable before
    // the temporary folder it names disappears.
    void SetUp() override { qputenv("LOCALAPPDATA", root.path().toLocal8Bit()); }
    void TearDown() override { qunsetenv("LOCALAPPDATA"); }
    std::string user_session() const {
        return root.filePath(QStringLiteral("Quenor/user_session.json")).toStdString();
    }
    // Creates the folder first, because std::ofstream does not create directories. Call it before
    // building the window that should see the content.
    void cache(const std::string& content) {
        QDir().mkpath(root.filePath(QStringLiteral("Quenor")));
        std::ofstream(user_session()) << content;
    }
};

TEST_F(Shell, foldersHangFromLocalAppDataOrHome) {
    EXPECT_EQ(app::application_folder(), root.filePath(QStringLiteral("Quenor")));
    // An empty variable counts as an unset one; otherwise the folder would become a relative path.
    for (bool empty : {true, false}) {
        if (empty)
            qputenv("LOCALAPPDATA", "");
        else
            qunsetenv("LOCALAPPDATA");
        EXPECT_EQ(app::application_folder(), QDir::home().filePath(QStringLiteral("Quenor")));
    }
    // With the variable unset the two folders still differ: this one lies under AppData/Local,
    // while application_folder() sits directly in the home folder.
    EXPECT_EQ(app::login_dir(), QDir::home().filePath(QStringLiteral("AppData/Local/Quenor")));
}

TEST_F(Shell, userIdRule) {
    // A given id wins over the cached one even when it is blank: "  " with "bob" cached gives
    // "anon", not "bob". The result becomes a folder name, so separators, a colon, "." and ".."
    // are refused, while "..." is an ordinary name. Letters outside ASCII are kept.
    const std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, std::string>> cases =
        {
            {std::nullopt, std::nullopt, "anon"},
            {std::nullopt, "  bob \t", "bob"},
            {"carol", "bob", "carol"},
            {"  ", "bob", "anon"},
            {std::nullopt, "a/b", "anon"},
            {std::nullopt, "a\\b", "anon"},
            {std::nullopt, "c:", "anon"},
            {std::nullopt, "..", "anon"},
            {std::nullopt, ".", "anon"},
            {std::nullopt, "...", "..."},
            {"d\xc3\xa9j\xc3\xa0", std::nullopt, "d\xc3\xa9j\xc3\xa0"},
        };
    for (const auto& [given, cached, expected] : cases)
        EXPECT_EQ(app::window_user(given, cached), expected)
            << given.value_or("-") << "/" << cached.value_or("-");
}

TEST_F(Shell, cachedUserDecidesTheDataFolder) {
    // Broken JSON, the wrong type and unusable names must all lead to "anon" rather than stop the
    // window from opening. The number 42 is not turned into text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"user_id": "  bob  "})", "bob"},
        {R"({"user_id": ""})", "anon"},
        {R"({"user_id": 42})", "anon"},
        {R"({"user_id": "../x"})", "anon"},
        {R"({"user_id": ".."})", "anon"},
        {"null", "anon"},
        {"not json", "anon"},
        {"[]", "anon"},
    };
    for (const auto& [content, user] : cases) {
        cache(content);
        QuenorBrowserGUI window;
        EXPECT_EQ(window.user_id(), user) << content;
        const QString expected = root.filePath(QString::fromStdString("Quenor/" + user + "/sessions"));
        EXPECT_EQ(window.session_dir(), expected.toStdString());
        // The empty entry checks the session folder itself; the window has to create all three.
        for (const char* sub : {"", "/qnr_tiles", "/joined"})
            EXPECT_TRUE(QFileInfo(QString::fromStdString(window.session_dir() + sub)).isDir());
    }
}

// Five records cut short by a crash must not become one record at the next save.
TEST_F(Shell, unreadableStoreIsKeptAsideAndNeverOverwritten) {
    // No user is cached in this test, so the window opens the "anon" folder, where the damaged
    // store must already lie.
    const QString sessions = root.filePath(QStringLiteral("Quenor/anon/sessions"));
    QDir().mkpath(sessions);
    const std::string store = QDir(sessions).filePath(QStringLiteral("processed_results.json")).toStdString();
    // The loop builds five records and leaves the outer brace open. Cutting the last 20 characters
    // removes ": [" and everything after it from the fifth record, so four records stay whole and
    // the text ends at its "selections" key.
    std::string five = "{";
    for (int i = 1; i <= 5; ++i)
        five +=
            "\"2026-01-01 00:00:00.00000" + std::to_string(i) + "\": {\"selections\": [{\"text\": \"r\"}]}, ";
    // Three ways to be unreadable: cut short, valid JSON that is not an object, and an object
    // nested too deeply.
    const std::string cases[] = {five.substr(0, five.size() - 20), "[1, 2]",
                                 "{\"k\": " + std::string(100000, '[') + std::string(100000, ']') + "}"};
    for (const std::string& content : cases) {
        std::ofstream(store) << content;
        {
            // The window lives only inside this block, so it is gone before the folder is listed.
            QuenorBrowserGUI window;
            EXPECT_TRUE(window.processed_results().empty());
            // One new record is saved over the empty results. The store must then hold that record
            // alone, and the old bytes must survive unchanged in the file set aside.
            window.processed_results()["new"] = {{"selections", quenor::Json::array({{{"text", "n"}}})}};
            window.save_processed_results();
        }
        const QStringList aside =
            QDir(sessions).entryList({QStringLiteral("processed_results.json.unreadable-*")}, QDir::Files);
        ASSERT_EQ(aside.size(), 1) << aside.join(' ').toStdString();
        const std::string kept = QDir(sessions).filePath(aside.front()).toStdString();
        EXPECT_EQ(quenor::read_file(kept), content);
        EXPECT_EQ(quenor::json::parse(quenor::read_file(store)).size(), 1u);
        // Each pass expects exactly one file set aside, so this one must go before the next.
        std::filesystem::remove(kept);
    }
    // The mask keeps only the permission bits. The test created this folder itself, so the check
    // covers a folder that was there before the window opened.
    EXPECT_EQ(std::filesystem::status(sessions.toStdString()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all)
        << "one user's data folder is readable by its owner only";
}

TEST_F(Shell, startStateOfTheControls) {
    QuenorBrowserGUI window;
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Quenor Qnr Tile Creation Browser"));
    EXPECT_EQ(window.geometry(), QRect(120, 120, 1500, 900));
    // The second pane has no width at the start.
    EXPECT_EQ(window.splitter()->sizes().value(1), 0);
    EXPECT_FALSE(window.browsing_panel()->back_button()->isEnabled());
    EXPECT_FALSE(window.browsing_panel()->forward_button()->isEnabled());
    EXPECT_TRUE(window.browsing_panel()->reload_button()->isEnabled());
    EXPECT_FALSE(window.history_panel()->qnr_only_toggle()->isChecked());
    EXPECT_FALSE(window.history_panel()->qnr_only_toggle()->isTristate());
    // The window was never shown, so isVisible() would be false for every child. isHidden() tells
    // whether this button itself was hidden.
    EXPECT_TRUE(window.history_panel()->join_button()->isHidden());
    EXPECT_FALSE(window.history_panel()->join_button()->isEnabled());
    EXPECT_TRUE(window.history_panel()->export_result_button()->isEnabled());
    EXPECT_TRUE(window.history_panel()->delete_result_button()->isEnabled());
    EXPECT_EQ(window.selections_panel()->segmentation_mode_dropdown()->currentText(),
              QStringLiteral("Sentence"));
    EXPECT_EQ(window.selections_panel()->segmentation_mode_dropdown()->count(), 4);
    EXPECT_TRUE(window.selections_panel()->spinner_label()->isHidden());
    EXPECT_FALSE(window.selections_panel()->split_button()->isChecked());
    EXPECT_TRUE(window.selections_panel()->split_button()->isCheckable());
    EXPECT_EQ(window.browsing_panel()->url_entry()->placeholderText(),
              QStringLiteral("Enter URL or file path…"));
    EXPECT_EQ(window.history_panel()->results_list()->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_TRUE(window.job_runner()->process_timeout()->isSingleShot());
    EXPECT_FALSE(window.job_runner()->process_timeout()->isActive());
    // The poll timer does not exist until polling starts, so code that uses it has to allow for
    // null.
    EXPECT_EQ(window.job_runner()->poll_timer(), nullptr);
    EXPECT_FALSE(window.secret_key().has_value());
    // The empty array and the empty object are distinct values in this comparison, and neither
    // equals null.
    EXPECT_EQ(window.current_state(), (quenor::Json{{"annotations", quenor::Json::array()},
                                                    {"token_counts", quenor::Json::object()}}));
    // With this policy Qt emits a signal for a right click instead of opening the web view's own
    // menu.
    EXPECT_EQ(window.left_view()->contextMenuPolicy(), Qt::CustomContextMenu);
    EXPECT_EQ(window.right_view()->contextMenuPolicy(), Qt::CustomContextMenu);
}

TEST_F(Shell, activityLogStartsEmpty) {
    // This path starts at the home folder, not at the fixture's temporary one.
    const QString log =
        QDir::home().filePath(QStringLiteral("AppData/Local/Quenor/anon/logs/session_log.json"));
    QDir().mkpath(QFileInfo(log).absolutePath());
    // An old entry is planted so that an empty log proves it was cleared. Both the list in memory
    // and the file must be empty once the window is built.
    std::ofstream(log.toStdString()) << R"([{"action": "selection", "selection": "old"}])";
    QuenorBrowserGUI window;
    EXPECT_TRUE(window.logger()->entries.empty());
    EXPECT_EQ(quenor::json::parse(quenor::read_file(log.toStdString())), quenor::Json::array());
}

TEST_F(Shell, uiCallRunsCallablesInOrderAndSurvivesAThrowingOne) {
    QuenorBrowserGUI window;
    std::vector<int> ran;
    ::testing::internal::CaptureStdout();
    // An empty function must be harmless; it is passed before the others so that a failure would
    // show at once.
    window.ui_call(std::function<void()>());
    std::thread worker([&window, &ran] {
        emit window.ui_call([&ran] { ran.push_back(1); });
        // An exception must not escape into Qt's event loop. It has to be caught and printed, and
        // the callable queued after it must still run.
        emit window.ui_call([] { throw std::runtime_error("boom"); });
        emit window.ui_call([&ran] { ran.push_back(3); });
    });
    // Nothing can run during the join, because the queued calls need this thread's event loop,
    // which turns only in wait_until() below.
    worker.join();
    EXPECT_TRUE(ran.empty()); // queued to the GUI thread, not run on the worker
    // Two entries are expected from three callables, since the throwing one records nothing.
    ASSERT_TRUE(quenor::testing::wait_until([&] { return ran.size() == 2; }, 5000));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
    EXPECT_NE(out.find("[UI] callable crashed: boom"), std::string::npos);
    EXPECT_NE(out.find("Traceback"), std::string::npos);

    bool now = false;
    window.ui_call([&now] { now = true; });
    EXPECT_TRUE(now); // on the GUI thread it runs at once
}

TEST_F(Shell, signInBindsUserAndSecretWithoutMovingTheDataFolder) {
    QuenorBrowserGUI window;
    // Taken before the sign-in, while the user is still "anon", and compared again after each
    // change of user. Files already open in the window keep their place.
    const std::string folder = window.session_dir();
    window.show_login();
    ASSERT_NE(window.login_screen(), nullptr);

    // Passes the same three keys that LoginScreen delivers. The id is trimmed before use.
    window.on_login_success({{"user_id", " dave "}, {"hmac_secret", "topsecret"}, {"remember", true}});
    EXPECT_EQ(window.user_id(), "dave");
    EXPECT_EQ(window.secret_key(), std::optional<std::string>("topsecret"));
    EXPECT_EQ(window.logger()->user_id, "dave");
    EXPECT_EQ(window.session_dir(), folder);
    EXPECT_EQ(window.login_screen(), nullptr);
    EXPECT_TRUE(window.isVisible());
    const std::string saved = quenor::read_file(user_session());
    EXPECT_EQ(quenor::json::parse(saved), (quenor::Json{{"user_id", "dave"}}));
    EXPECT_EQ(saved.find("topsecret"), std::string::npos);

    // A secret made only of spaces counts as missing, and the whole sign-in is refused. "dave"
    // stays, and so does his saved file, although "remember" is false.
    window.on_login_success({{"user_id", "erin"}, {"hmac_secret", "  "}, {"remember", false}});
    EXPECT_EQ(window.user_id(), "dave"); // refused: no secret
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(user_session())));

    // With a usable secret the same "remember" value takes effect and deletes the file.
    window.on_login_success({{"user_id", "erin"}, {"hmac_secret", "s2"}, {"remember", false}});
    EXPECT_EQ(window.user_id(), "erin");
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(user_session())));

    // The last sign-in removed the file, so one is written here to give logout_user() something to
    // delete.
    window.save_user_session("erin");
    window.logout_user();
    EXPECT_EQ(window.user_id(), "anon");
    EXPECT_FALSE(window.secret_key().has_value());
    EXPECT_EQ(window.logger()->user_id, "anon");
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(user_session())));
    // Logging out hides the main window and opens a fresh login screen, as the earlier one went
    // away on sign-in.
    ASSERT_NE(window.login_screen(), nullptr);
    EXPECT_TRUE(window.login_screen()->isVisible());
    EXPECT_EQ(window.session_dir(), folder);
}

TEST_F(Shell, closeStopsTimersAndReleasesTheBridge) {
    QuenorBrowserGUI window;
    // Starts polling so that there is a live timer for close() to stop; otherwise the null check
    // below would hold from the start.
    window.job_runner()->poll_for_enriched_result("S-left");
    window.show();
    ::testing::internal::CaptureStdout();
    window.close();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The pointers become null rather than naming stopped objects, so anything that runs after
    // closing must test them first.
    EXPECT_EQ(window.job_runner()->poll_timer(), nullptr);
    EXPECT_EQ(window.job_runner()->process_timeout(), nullptr);
    EXPECT_EQ(window.js_bridge(), nullptr);
    EXPECT_NE(out.find("[Browser] Closing cleanly..."), std::string::npos);
    EXPECT_NE(out.find("[SECURITY] Cleared cookies/cache on exit."), std::string::npos);
}

} // namespace
