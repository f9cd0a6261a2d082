/*
 * Runs the sign-in window: it posts the typed name and password to the router and hands the
 * resulting identity to a callback. login() and register_() each check the input, start one
 * request and pass the outcome to on_login_answer() or on_register_answer(). They share request_,
 * which allows one request at a time, and set_busy(), which locks the form meanwhile. Registering
 * does not sign in; the user presses Login afterwards. The session file only prefills the form at
 * the next start.
 */
#include "app/login_screen.h"

#include "app/accessible_names.h"

#include "app/app_paths.h"
#include "core/atomic_file.h"
#include "core/console.h"
#include "core/text_util.h"
#include "router/async_http.h"
#include "router/http_client.h"
#include "router/router_base.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <filesystem>

namespace {

const QString WINDOW_TITLE = QStringLiteral("Login to Quenor");
constexpr int WINDOW_X = 400;
constexpr int WINDOW_Y = 400;
constexpr int WINDOW_W = 340;
constexpr int WINDOW_H = 240;
constexpr int MIN_PASSWORD_LENGTH = 8;
const char* const ERROR_COLOUR = "#8B1E3F";
const char* const OK_COLOUR = "#1C6B2A";

const QString STYLE = QStringLiteral("QLabel { font-weight: bold; }"
                                     "QLineEdit, QPushButton { padding: 6px; font-size: 14px; }"
                                     "QPushButton:hover { background-color: #e0e0e0; }"
                                     "QCheckBox { margin-left: 5px; }");

// Lets the paths be appended with their own slash: a base ending in "/" or "//" still gives a
// single slash before "auth/login".
std::string strip_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/')
        s.pop_back();
    return s;
}

// A string comes back without the quotes that dump() would add; other values use their JSON form,
// so a numeric id 42 becomes "42".
std::string text_of(const quenor::Json& v) {
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// An answer that is not JSON reports itself as "invalid_json" in the status line.
quenor::Json read_body(const std::string& body) {
    return quenor::router::answer_body(body, quenor::router::invalid_json_answer(body, 0));
}

// A key with an empty kind of value, as falsy() judges it, counts as missing. contains() must come
// first, since a lookup in a const object cannot create the key.
bool present(const quenor::Json& map, const char* key) {
    return map.contains(key) && !quenor::router::falsy(map[key]);
}

// Prefers the reason given in the answer and falls back to the status, for example "HTTP 502".
std::string failure_message(const quenor::Json& body, long status) {
    if (const quenor::Json* reason = quenor::router::answer_reason(body, true))
        return text_of(*reason);
    return "HTTP " + std::to_string(status);
}

const char* const NOT_AN_OBJECT = "unexpected router response (not a JSON object).";

} // namespace

LoginSettings LoginSettings::make(const QString& app_dir, const std::string& base) {
    LoginSettings s;
    s.app_dir = app_dir;
    s.session_file = QDir(app_dir).filePath(QStringLiteral("session.json"));
    s.router_base_url = strip_trailing_slashes(base);
    s.login_url = s.router_base_url + "/auth/login";
    s.register_url = s.router_base_url + "/auth/register";
    return s;
}

// Built at the first call and kept for the life of the process, so a base address that changes
// later is not picked up. A folder that cannot be made is only reported; the settings are still
// returned.
const LoginSettings& LoginSettings::process() {
    static const LoginSettings settings = [] {
        const QString dir = quenor::app::login_dir();
        try {
            quenor::make_private_folder(dir.toStdString());
        } catch (const std::exception& e) {
            quenor::console("[Login] ", e.what());
        }
        return make(dir, quenor::router::login_base_url());
    }();
    return settings;
}

LoginScreen::LoginScreen(Callback callback, std::optional<LoginSettings> given, QWidget* parent)
    : QWidget(parent), settings(given ? *given : LoginSettings::process()),
      on_login_success(std::move(callback)), client_(new quenor::http::AsyncClient(this)) {
    quenor::app::read_as_window(this);
    setWindowTitle(WINDOW_TITLE);
    setGeometry(WINDOW_X, WINDOW_Y, WINDOW_W, WINDOW_H);
    setWindowIcon(QIcon(quenor::app::resource_path(QStringLiteral("Quenor1_con.png"))));
    setStyleSheet(STYLE);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("🔐 Quenor Login"), this));

    username_input = new QLineEdit(this);
    username_input->setPlaceholderText(QStringLiteral("Username"));
    layout->addWidget(username_input);

    password_input = new QLineEdit(this);
    password_input->setPlaceholderText(QStringLiteral("Password"));
    password_input->setEchoMode(QLineEdit::Password);
    layout->addWidget(password_input);

    show_password_checkbox = new QCheckBox(QStringLiteral("Show Password"), this);
    layout->addWidget(show_password_checkbox);
    remember_checkbox = new QCheckBox(QStringLiteral("Remember Me"), this);
    layout->addWidget(remember_checkbox);

    login_btn = new QPushButton(QStringLiteral("Login"), this);
    layout->addWidget(login_btn);
    register_btn = new QPushButton(QStringLiteral("Register"), this);
    layout->addWidget(register_btn);

    status_label = new QLabel(this);
    status_label->setWordWrap(true);
    layout->addWidget(status_label);
    set_status();
    setAccessibleName(WINDOW_TITLE);
    quenor::app::name_controls_for_readers(this);

    connect(username_input, &QLineEdit::returnPressed, this, &LoginScreen::login);
    connect(password_input, &QLineEdit::returnPressed, this, &LoginScreen::login);
    connect(show_password_checkbox, &QCheckBox::toggled, this, &LoginScreen::toggle_password_visibility);
    connect(login_btn, &QPushButton::clicked, this, &LoginScreen::login);
    connect(register_btn, &QPushButton::clicked, this, &LoginScreen::register_);

    // Comes last because it fills the name field and the Remember Me box, which must exist by
    // then.
    load_last_session();
}

// ASCII letters, digits and underscores only, with no upper limit on length: "ab" is too short,
// "ab_1" passes, "zoë" fails.
bool LoginScreen::is_valid_username(const QString& username) {
    static const QRegularExpression rule(QStringLiteral("^[a-zA-Z0-9_]{3,}$"));
    return rule.match(username).hasMatch();
}

bool LoginScreen::is_valid_password(const QString& password) {
    // Counts code points and not UTF-16 units, so an emoji is one character towards the eight.
    // "Abcdef1" has seven and fails; "Abcdefg1" passes.
    const QList<uint> points = password.toUcs4();
    if (points.size() < MIN_PASSWORD_LENGTH)
        return false;
    bool upper = false, lower = false, digit = false;
    for (uint c : points) {
        upper = upper || (c >= 'A' && c <= 'Z');
        lower = lower || (c >= 'a' && c <= 'z');
        // Any Unicode decimal digit counts, while the letter tests above accept only A-Z and a-z.
        // An accented capital adds to the length but does not meet the uppercase rule.
        digit = digit || QChar::category(c) == QChar::Number_DecimalDigit;
    }
    return upper && lower && digit;
}

void LoginScreen::set_status(const QString& text, bool ok) {
    status_label->setText(text);
    status_label->setStyleSheet(
        QStringLiteral("color: %1; font-weight: 600;").arg(QLatin1String(ok ? OK_COLOUR : ERROR_COLOUR)));
}

// Disabling the two fields matters as much as disabling the buttons, because Enter in either field
// also calls login().
void LoginScreen::set_busy(bool busy) {
    for (QWidget* w : std::initializer_list<QWidget*>{login_btn, register_btn, username_input, password_input,
                                                      show_password_checkbox, remember_checkbox})
        w->setEnabled(!busy);
}

// Stores the name and the remember flag, never the password or the secret. A failed save is only
// reported, so it does not spoil a login that has succeeded.
void LoginScreen::save_session(const std::string& username, bool remember) {
    try {
        quenor::Json data = quenor::Json::object();
        data["last_user"] = username;
        data["remember"] = remember;
        quenor::write_file_atomic(settings.session_file.toStdString(), quenor::json::indented(data, true));
    } catch (const std::exception& e) {
        quenor::console("[Session Save Error] ", e.what());
    }
}

void LoginScreen::clear_session() {
    // The error_code form does not throw, and a file that is already gone is not an error, so this
    // may be called when nothing was saved.
    std::error_code ec;
    std::filesystem::remove(settings.session_file.toStdString(), ec);
    if (ec)
        quenor::console("[Session Clear Error] ", ec.message());
}

void LoginScreen::load_last_session() {
    const std::string path = settings.session_file.toStdString();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return;
    try {
        quenor::Json data = quenor::json::parse(quenor::read_file(path));
        // A file holding just null is taken as an empty session: no name, Remember Me unticked,
        // and the file is not set aside.
        if (data.is_null())
            data = quenor::Json::object();
        if (!data.is_object())
            throw std::runtime_error("session.json is not a JSON object");
        // A name of the wrong type is skipped without giving up on the rest, so the remember flag
        // still applies.
        if (data.contains("last_user") && data["last_user"].is_string()) {
            const std::string user = quenor::trim(data["last_user"].get<std::string>());
            if (!user.empty())
                username_input->setText(QString::fromStdString(user));
        }
        remember_checkbox->setChecked(present(data, "remember"));
    } catch (const std::exception& e) {
        quenor::console("[Session Load Error] ", e.what());
        quenor::set_aside_unreadable(path);
    }
}

void LoginScreen::toggle_password_visibility(bool checked) {
    password_input->setEchoMode(checked ? QLineEdit::Normal : QLineEdit::Password);
}

// Checks only that both values are there after trimming; the format rules belong to register_(),
// and here the router decides. A password made of spaces counts as empty.
void LoginScreen::login() {
    const std::string username = quenor::trim(username_input->text().toStdString());
    const std::string password = quenor::trim(password_input->text().toStdString());
    if (username.empty() || password.empty()) {
        set_status(QStringLiteral("Username and password are required."));
        return;
    }
    if (request_inflight())
        return;
    set_busy(true);
    set_status(QStringLiteral("Signing in..."), true);
    const quenor::Json body{{"username", username}, {"password", password}};
    // The callback has to run after start() has returned. If it ran inside, the returned number
    // would overwrite the 0 set there, and request_inflight() would block every later attempt.
    request_ = client_->start(
        quenor::http::json_post_request(settings.login_url, body.dump(), settings.request_timeout_ms),
        [this, username](quenor::http::Outcome outcome) {
            // Cleared and unlocked before the answer is handled, so each failure path can simply
            // return and leave a form that is ready for another try.
            request_ = 0;
            set_busy(false);
            on_login_answer(username, outcome);
        });
}

// 0 means that no request is out, so this holds only while start() returns nonzero numbers.
bool LoginScreen::request_inflight() const {
    return request_ != 0;
}

// Each check returns with its own message, and the session file and the callback are reached only
// when all have passed. A refused login therefore leaves the earlier saved session as it was.
void LoginScreen::on_login_answer(const std::string& username, const quenor::http::Outcome& outcome) {
    if (outcome.transport_failed()) {
        set_status(QStringLiteral("Login request failed: ") + QString::fromStdString(outcome.error));
        return;
    }
    const quenor::http::Response& response = outcome.response;
    const quenor::Json data = read_body(response.body);
    // The status is judged before the shape of the body, so an error answer that is not an object
    // still shows its reason or status.
    if (response.status >= 400) {
        set_status(QStringLiteral("Login failed: ") +
                   QString::fromStdString(failure_message(data, response.status)));
        return;
    }
    if (!data.is_object()) {
        set_status(QStringLiteral("Login failed: ") + QLatin1String(NOT_AN_OBJECT));
        return;
    }

    // The router's id wins over the typed name, which stands in when user_id is missing or empty.
    const std::string uid = quenor::trim(present(data, "user_id") ? text_of(data["user_id"]) : username);
    // Null is tested apart because text_of() would turn it into the word "null", which would pass
    // the empty check below as a real secret.
    const std::string secret = data.contains("hmac_secret") && !data["hmac_secret"].is_null()
                                   ? quenor::trim(text_of(data["hmac_secret"]))
                                   : std::string();
    if (uid.empty()) {
        set_status(QStringLiteral("Login failed: missing user_id in router response."));
        return;
    }
    if (secret.empty()) {
        set_status(QStringLiteral("Login failed: missing hmac_secret in router response."));
        return;
    }

    // What is saved is the router's id, so that is what the name field shows next time, even if
    // the user typed something else. Leaving the box unticked also removes a session saved
    // earlier.
    const bool remember = remember_checkbox->isChecked();
    if (remember)
        save_session(uid, true);
    else
        clear_session();

    set_status(QStringLiteral("Login successful."), true);
    // The callback runs before the window closes and must not destroy it, since close() is still
    // called on it.
    if (on_login_success)
        on_login_success(quenor::Json{{"user_id", uid}, {"hmac_secret", secret}, {"remember", remember}});
    close();
}

// Uses the same trimming as login(), so a password typed with a stray space at the end is
// registered and later sent in the same form. All the rules are checked before the request, so a
// rejected input sends nothing.
void LoginScreen::register_() {
    const QString username = QString::fromStdString(quenor::trim(username_input->text().toStdString()));
    const QString password = QString::fromStdString(quenor::trim(password_input->text().toStdString()));
    if (username.isEmpty() || password.isEmpty()) {
        set_status(QStringLiteral("Username and password cannot be empty."));
        return;
    }
    if (!is_valid_username(username)) {
        set_status(QStringLiteral(
            "Username must be at least 3 characters and contain only letters, numbers, or underscores."));
        return;
    }
    if (!is_valid_password(password)) {
        set_status(QStringLiteral(
            "Password must be at least 8 characters and include uppercase, lowercase, and a number."));
        return;
    }
    if (request_inflight())
        return;
    set_busy(true);
    set_status(QStringLiteral("Creating account..."), true);
    const quenor::Json body{{"username", username.toStdString()}, {"password", password.toStdString()}};
    request_ = client_->start(
        quenor::http::json_post_request(settings.register_url, body.dump(), settings.request_timeout_ms),
        [this](quenor::http::Outcome outcome) {
            // Same order as in login(): the form is free again before the answer is shown.
            request_ = 0;
            set_busy(false);
            on_register_answer(outcome);
        });
}

// Any status below 400 counts as success whatever the body holds; the body serves only to explain
// a failure. The fields keep their text, so Login can be pressed straight away.
void LoginScreen::on_register_answer(const quenor::http::Outcome& outcome) {
    if (outcome.transport_failed()) {
        set_status(QStringLiteral("Registration request failed: ") + QString::fromStdString(outcome.error));
        return;
    }
    const quenor::http::Response& response = outcome.response;
    const quenor::Json data = read_body(response.body);
    if (response.status >= 400) {
        set_status(QStringLiteral("Registration failed: ") +
                   QString::fromStdString(failure_message(data, response.status)));
        return;
    }
    set_status(QStringLiteral("Account created. You can now log in."), true);
}
