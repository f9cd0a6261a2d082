// The login screen against an in-process fake router.
#include "app/login_screen.h"
#include "core/atomic_file.h"
#include "tests/support/web_wait.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

// The reply the fake router gives, set through respond() and copied by the request handler. It
// stays in force until it is replaced, so several requests can get the same reply.
struct Answer {
    int status = 200;
    std::string body;
    int delay_ms = 0;
};

// Runs an HTTP server on a loopback port in its own thread, so that LoginScreen sends real
// requests while the test decides the reply. The order is fixed: respond() stores an Answer,
// screen() builds a LoginScreen aimed at the port, the test fills the fields and calls login() or
// register_(), and settled() waits for the request to end. Results are read only after that. The
// handler runs on server threads, so it takes the lock for the reply and the recorded request.
class Login : public ::testing::Test {
  protected:
    QTemporaryDir dir;
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::mutex lock;
    Answer answer;
    std::string last_body;
    std::string last_path;
    std::atomic<int> requests{0};
    // Stays empty until the callback given to the screen runs, so has_value() tells whether a
    // sign-in was reported.
    std::optional<quenor::Json> delivered;

    void SetUp() override {
        const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            Answer a;
            {
                std::lock_guard<std::mutex> g(lock);
                last_body = req.body;
                last_path = req.path;
                // Copied so that the lock is released before the delay. Sleeping with it held
                // would block respond() on the test thread.
                a = answer;
            }
            // Counted before the delay, so a request whose client stops waiting still counts.
            ++requests;
            if (a.delay_ms)
                std::this_thread::sleep_for(std::chrono::milliseconds(a.delay_ms));
            res.status = a.status;
            res.set_content(a.body, "application/json");
        };
        server.Post("/auth/login", handler);
        server.Post("/auth/register", handler);
        // Binding happens before the thread starts because settings() needs the port number for
        // its URLs. The system picks a free port, so parallel runs do not collide.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        // stop() before the loop runs would leave it running forever.
        while (!server.is_running())
            std::this_thread::yield();
    }
    void TearDown() override {
        // stop() makes listen_after_bind() return, which lets join() finish. Destroying a
        // std::thread that was not joined would end the program.
        server.stop();
        thread.join();
    }
    void respond(int status, std::string body, int delay_ms = 0) {
        std::lock_guard<std::mutex> g(lock);
        answer = {status, std::move(body), delay_ms};
    }
    LoginSettings settings() {
        auto s = LoginSettings::make(dir.path(), "http://127.0.0.1:" + std::to_string(port) + "//");
        // One second is shorter than the 3000 ms delay used below, so such an answer times out.
        s.request_timeout_ms = 1000;
        return s;
    }
    std::unique_ptr<LoginScreen> screen() {
        // The callback writes into the fixture, so a screen must not outlive the test that made
        // it.
        return std::make_unique<LoginScreen>([this](const quenor::Json& r) { delivered = r; }, settings());
    }
    std::string session_file() { return dir.filePath(QStringLiteral("session.json")).toStdString(); }
    bool session_exists() { return QFileInfo::exists(QString::fromStdString(session_file())); }
};

// Requests run on the event loop; a press has had its effect once its request has ended.
bool settled(LoginScreen& screen) {
    // A press refused by a local check leaves no request in flight, so the condition already
    // holds. The limit is well above the longest request timeout used here, 12000 ms.
    return quenor::testing::wait_until([&screen] { return !screen.request_inflight(); }, 30000);
}

TEST_F(Login, settingsStripTrailingSlashes) {
    const auto s = settings();
    EXPECT_EQ(s.login_url, "http://127.0.0.1:" + std::to_string(port) + "/auth/login");
    EXPECT_EQ(s.register_url, "http://127.0.0.1:" + std::to_string(port) + "/auth/register");
}

TEST_F(Login, successDeliversTrimmedValuesAndRemembersOnlyTheUser) {
    respond(200, R"({"user_id": " u-1 ", "hmac_secret": " s3cret "})");
    auto s = screen();
    s->username_input->setText(QStringLiteral("  alice "));
    // Outer spaces are dropped and inner ones kept, so "pa ss" is what must reach the router.
    s->password_input->setText(QStringLiteral("  pa ss  "));
    s->remember_checkbox->setChecked(true);
    s->login();
    ASSERT_TRUE(settled(*s));
    ASSERT_TRUE(delivered.has_value());
    EXPECT_EQ(*delivered, (quenor::Json{{"user_id", "u-1"}, {"hmac_secret", "s3cret"}, {"remember", true}}));
    EXPECT_EQ(quenor::json::parse(last_body), (quenor::Json{{"username", "alice"}, {"password", "pa ss"}}));
    // Comparing the whole object makes an extra key fail, and the two searches in the raw text
    // rule out the secret and the password anywhere in the file.
    const std::string saved = quenor::read_file(session_file());
    EXPECT_EQ(quenor::json::parse(saved), (quenor::Json{{"last_user", "u-1"}, {"remember", true}}));
    EXPECT_EQ(saved.find("s3cret"), std::string::npos);
    EXPECT_EQ(saved.find("pa ss"), std::string::npos);

    // A second screen on the same folder reads the saved file while it is built. It shows the
    // router's "u-1", not the typed "alice".
    auto next = screen();
    EXPECT_EQ(next->username_input->text(), QStringLiteral("u-1"));
    EXPECT_TRUE(next->remember_checkbox->isChecked());
    EXPECT_TRUE(next->password_input->text().isEmpty());

    respond(200, R"({"user_id": "u-1", "hmac_secret": "x"})");
    next->password_input->setText(QStringLiteral("p"));
    // Signing in with the box cleared must delete the file that the first sign-in left.
    next->remember_checkbox->setChecked(false);
    next->login();
    ASSERT_TRUE(settled(*next));
    EXPECT_FALSE(session_exists());
}

TEST_F(Login, answersThatDoNotSignIn) {
    struct Case {
        int status;
        const char* body;
        const char* message;
    };
    // An absent user_id falls back to the typed name, but a blank one is refused. In error replies
    // "error" wins over "why", and an empty body leaves the HTTP status as the reason. Text that
    // is not JSON gives invalid_json with status 502, but a missing hmac_secret with status 200.
    const std::vector<Case> cases = {
        {200, R"({"hmac_secret": "s"})", "Login successful."},
        {200, R"({"user_id": "   ", "hmac_secret": "s"})",
         "Login failed: missing user_id in router response."},
        {200, R"({"user_id": "u"})", "Login failed: missing hmac_secret in router response."},
        {200, R"({"user_id": "u", "hmac_secret": null})",
         "Login failed: missing hmac_secret in router response."},
        {401, R"({"error": "bad credentials", "why": "ignored"})", "Login failed: bad credentials"},
        {403, R"({"why": "locked"})", "Login failed: locked"},
        {500, "", "Login failed: HTTP 500"},
        {502, "<html>gateway</html>", "Login failed: invalid_json"},
        {200, "<html>ok</html>", "Login failed: missing hmac_secret in router response."},
        {200, "[1, 2]", "Login failed: unexpected router response (not a JSON object)."},
    };
    for (const Case& c : cases) {
        // Without the reset, the value delivered by the first, successful case would make the
        // later ones look signed in.
        delivered.reset();
        respond(c.status, c.body);
        auto s = screen();
        s->username_input->setText(QStringLiteral("typed"));
        s->password_input->setText(QStringLiteral("pw"));
        s->remember_checkbox->setChecked(true);
        s->login();
        ASSERT_TRUE(settled(*s));
        EXPECT_EQ(s->status_label->text().toStdString(), c.message) << c.body;
        const bool ok = std::string(c.message) == "Login successful.";
        EXPECT_EQ(delivered.has_value(), ok) << c.body;
        if (ok) {
            EXPECT_EQ((*delivered)["user_id"], "typed");
        } else {
            // After a failure the user can try again at once, and nothing is remembered although
            // the box was ticked.
            EXPECT_TRUE(s->login_btn->isEnabled() && s->username_input->isEnabled());
            EXPECT_FALSE(session_exists()) << c.body;
        }
        // Removes what a successful case saved, so that the next screen starts blank and
        // session_exists() speaks for its own case.
        QFile::remove(QString::fromStdString(session_file()));
    }
}

TEST_F(Login, emptyFieldsAndUnreachableOrSlowRouter) {
    auto s = screen();
    s->username_input->setText(QStringLiteral("  "));
    s->password_input->setText(QStringLiteral("pw"));
    s->login();
    ASSERT_TRUE(settled(*s));
    EXPECT_EQ(s->status_label->text(), QStringLiteral("Username and password are required."));

    s->username_input->setText(QStringLiteral("typed"));
    // The reply itself would sign in, so only the timeout can explain the failure. The same screen
    // is used again, which shows that the refused attempt left it usable.
    respond(200, R"({"user_id": "u", "hmac_secret": "s"})", 3000);
    s->login();
    ASSERT_TRUE(settled(*s));
    EXPECT_TRUE(s->status_label->text().startsWith(QLatin1String("Login request failed: ")));
    EXPECT_TRUE(s->login_btn->isEnabled());
    EXPECT_FALSE(delivered.has_value());
}

TEST_F(Login, registrationRules) {
    // Three characters are enough and two are not. The last name is "été" in UTF-8: letters
    // outside ASCII are refused.
    const std::vector<std::pair<const char*, bool>> names = {{"abc", true},  {"a_1", true},
                                                             {"ab", false},  {"a-b", false},
                                                             {"a b", false}, {"\xc3\xa9t\xc3\xa9", false}};
    for (const auto& [name, ok] : names)
        EXPECT_EQ(LoginScreen::is_valid_username(QString::fromUtf8(name)), ok) << name;
    // The first four refusals each break one rule: no capital, no small letter, no digit, seven
    // characters. The last password has eight characters, so only the ASCII capital is missing.
    // Its literal is split because a hex escape takes in every hex digit after it, and "a1" would
    // become part of the escape.
    const std::vector<std::pair<const char*, bool>> passwords = {
        {"Abcdefg1", true},
        {"abcdefg1", false},
        {"ABCDEFG1", false},
        {"Abcdefgh", false},
        {"Abcdef1", false},
        {"Abcdefg\xd9\xa3", true} /* Arabic-Indic digit three */,
        {"\xc3\x89\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
         "a1",
         false} /* no ASCII capital */,
    };
    for (const auto& [pw, ok] : passwords)
        EXPECT_EQ(LoginScreen::is_valid_password(QString::fromUtf8(pw)), ok) << pw;
}

TEST_F(Login, registrationFlows) {
    struct Case {
        const char* user;
        const char* password;
        int status;
        const char* body;
        const char* message;
    };
    // The first three cases never depend on the reply: empty fields, then the username, then the
    // password are checked first. The others reach the router and show its reason, chosen as for
    // sign-in.
    const std::vector<Case> cases = {
        {"", "x", 200, "", "Username and password cannot be empty."},
        {"ab", "Abcdefg1", 200, "",
         "Username must be at least 3 characters and contain only letters, numbers, or underscores."},
        {"abc", "abcdefg1", 200, "",
         "Password must be at least 8 characters and include uppercase, lowercase, and a number."},
        {"abc", "  Abcdefg1  ", 201, R"({"ok": true})", "Account created. You can now log in."},
        {"abc", "Abcdefg1", 409, R"({"error": "user_exists"})", "Registration failed: user_exists"},
        {"abc", "Abcdefg1", 400, R"({"why": "weak"})", "Registration failed: weak"},
        {"abc", "Abcdefg1", 500, "oops", "Registration failed: invalid_json"},
        {"abc", "Abcdefg1", 503, "", "Registration failed: HTTP 503"},
    };
    for (const Case& c : cases) {
        respond(c.status, c.body);
        auto s = screen();
        s->username_input->setText(QString::fromUtf8(c.user));
        s->password_input->setText(QString::fromUtf8(c.password));
        s->register_();
        ASSERT_TRUE(settled(*s));
        EXPECT_EQ(s->status_label->text().toStdString(), c.message) << c.user << " " << c.body;
        // Even a 201 does not sign the user in; the callback belongs to login() alone.
        EXPECT_FALSE(delivered.has_value());
        // The field keeps exactly what was typed, outer spaces included, after success and failure
        // alike.
        EXPECT_EQ(s->password_input->text().toStdString(), c.password);
    }
    EXPECT_EQ(quenor::json::parse(last_body)["password"], "Abcdefg1");
}

TEST_F(Login, unreadableRememberFilesLeaveControlsAlone) {
    // Well-formed JSON, but nested 100000 levels deep, where a parser or destructor that recurses
    // could run out of stack. It must be treated like broken text.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    for (const std::string& content :
         {std::string("not json"), std::string("[1]"), std::string("\"text\""), deep}) {
        // The unnamed stream closes at the end of this statement, so the content is on disk before
        // the screen reads it.
        std::ofstream(session_file()) << content;
        auto s = screen();
        EXPECT_TRUE(s->username_input->text().isEmpty()) << content;
        EXPECT_FALSE(s->remember_checkbox->isChecked()) << content;
        // Set aside under a name of its own, never overwritten by the next save.
        EXPECT_FALSE(session_exists());
        const QStringList aside = QDir(dir.path()).entryList({QStringLiteral("session.json.unreadable-*")});
        ASSERT_EQ(aside.size(), 1);
        EXPECT_EQ(quenor::read_file(dir.filePath(aside.front()).toStdString()), content);
        QFile::remove(dir.filePath(aside.front()));
    }
    std::ofstream(session_file()) << "null";
    EXPECT_TRUE(screen()->username_input->text().isEmpty());
    // The name is trimmed, and a missing "remember" leaves the box unticked.
    std::ofstream(session_file()) << R"({"last_user": "  bob  "})";
    auto s = screen();
    EXPECT_EQ(s->username_input->text(), QStringLiteral("bob"));
    EXPECT_FALSE(s->remember_checkbox->isChecked());
}

// While the router takes three seconds, the screen shows that it waits, the thread keeps
// drawing, and presses on the disabled controls are not queued for afterwards.
TEST_F(Login, slowRouterLeavesTheScreenDrawnAndOnePressSendsOneRequest) {
    // A QTimer fires only while this thread's event loop turns, so the tick count shows whether
    // the request blocked the thread.
    QTimer ticker;
    int ticks = 0;
    QObject::connect(&ticker, &QTimer::timeout, &ticker, [&ticks] { ++ticks; });
    ticker.start(20);
    const struct {
        const char* what;
        int status;
        const char* body;
        const char* waiting;
        const char* outcome;
    } cases[] = {
        {"sign-in", 200, R"({"user_id": "u", "hmac_secret": "s"})", "Signing in...", "Login successful."},
        {"registration", 201, R"({"ok": true})", "Creating account...",
         "Account created. You can now log in."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ticks = 0;
        requests = 0;
        respond(c.status, c.body, 3000);
        LoginSettings slow = settings();
        // Longer than the 3000 ms delay, so here the slow answer arrives instead of timing out.
        slow.request_timeout_ms = 12000;
        LoginScreen s([this](const quenor::Json& r) { delivered = r; }, slow);
        s.show();
        s.username_input->setText(QStringLiteral("abc"));
        s.password_input->setText(QStringLiteral("Abcdefg1"));
        QPushButton* button = std::string(c.what) == "sign-in" ? s.login_btn : s.register_btn;
        // A simulated click goes through Qt's check for disabled widgets, which a direct call to
        // login() would bypass.
        QTest::mouseClick(button, Qt::LeftButton);
        // Read before any waiting, so the press itself must have set the text and disabled the
        // button.
        EXPECT_EQ(s.status_label->text().toStdString(), c.waiting);
        EXPECT_FALSE(button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
        QTest::mouseClick(s.register_btn, Qt::LeftButton);
        ASSERT_TRUE(settled(s));
        // Three seconds hold about 150 ticks of 20 ms; asking for 50 leaves room for a busy
        // machine.
        EXPECT_GE(ticks, 50) << "a 20 ms timer kept firing through a 3 s answer";
        EXPECT_EQ(s.status_label->text().toStdString(), c.outcome);
        EXPECT_EQ(requests, 1);
    }
}

} // namespace
