#pragma once
// The sign-in / registration window. Its requests (12 s at most each) go through its own
// event-loop client, so the window stays drawn and responsive while the router answers; its
// controls are disabled meanwhile, so one press sends one request. Closing or destroying the
// screen ends a request under way. It hands a successful sign-in to its callback and never
// stores a password or secret.
#include "core/json_forms.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

namespace quenor::http {
class AsyncClient;
struct Outcome;
} // namespace quenor::http

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

struct LoginSettings {
    QString app_dir;      // APP_DIR: home/AppData/Local/Quenor
    QString session_file; // SESSION_FILE: APP_DIR/session.json
    std::string router_base_url;
    std::string login_url;
    std::string register_url;
    int request_timeout_ms = 12000; // sign-in and registration wait at most this long

    // The process-wide settings, fixed at the first call (start-up makes that call first and
    // creates APP_DIR).
    static const LoginSettings& process();
    // Settings for a given login folder and router base (trailing "/" removed, blanks kept).
    static LoginSettings make(const QString& app_dir, const std::string& base);
};

class LoginScreen : public QWidget {
    Q_OBJECT

  public:
    using Callback = std::function<void(const quenor::Json&)>;

    explicit LoginScreen(Callback on_login_success, std::optional<LoginSettings> settings = std::nullopt,
                         QWidget* parent = nullptr);

    static bool is_valid_username(const QString& username);
    static bool is_valid_password(const QString& password);

    void set_status(const QString& text = QString(), bool ok = false);
    void set_busy(bool busy);
    void save_session(const std::string& username, bool remember);
    void clear_session();
    void load_last_session();
    void toggle_password_visibility(bool checked);
    void login();
    void register_();
    // True while a sign-in or registration request is out.
    bool request_inflight() const;

    QLineEdit* username_input = nullptr;
    QLineEdit* password_input = nullptr;
    QCheckBox* show_password_checkbox = nullptr;
    QCheckBox* remember_checkbox = nullptr;
    QPushButton* login_btn = nullptr;
    QPushButton* register_btn = nullptr;
    QLabel* status_label = nullptr;

    const LoginSettings settings;

  private:
    void on_login_answer(const std::string& username, const quenor::http::Outcome& outcome);
    void on_register_answer(const quenor::http::Outcome& outcome);

    Callback on_login_success;
    quenor::http::AsyncClient* client_ = nullptr;
    unsigned long long request_ = 0;
};
