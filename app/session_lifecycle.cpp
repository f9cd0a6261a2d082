// The main window's side of signing in and out, the remembered user and the orderly close.
#include "app/login_screen.h"
#include "app/quenor_browser_gui.h"
#include "browsing/js_bridge.h"
#include "core/atomic_file.h"
#include "core/console.h"
#include "core/text_util.h"
#include "router/job_runner.h"
#include "router/sign_in_state.h"
#include "tiles/tile_fetcher.h"
#include "wallet/wallet_controller.h"

#include <QCloseEvent>
#include <QLabel>
#include <QMovie>
#include <QTimer>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <filesystem>

namespace {

const char* const USER_SESSION_FILE = "user_session.json";

// Reads a field as text whatever its JSON type. A map that is not an object, a missing key and
// null all give an empty string, so callers have one case to test.
std::string json_text(const quenor::Json& map, const char* key) {
    if (!map.is_object() || !map.contains(key))
        return {};
    const quenor::Json& v = map[key];
    // Strings are returned as they are, because dump() would put quotes around them. Other types
    // do go through dump(), so the number 42 becomes "42".
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_null())
        return {};
    return v.dump();
}

// Missing and null count as false, numbers as true unless zero, and strings, arrays and objects as
// true unless empty. The text "false" is therefore true, since only its length matters.
bool json_truth(const quenor::Json& map, const char* key) {
    if (!map.is_object() || !map.contains(key))
        return false;
    const quenor::Json& v = map[key];
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number())
        return v.get<double>() != 0.0;
    if (v.is_string() || v.is_array() || v.is_object())
        return !v.empty();
    return false;
}

// The error_code form does not throw, and a file that is already gone is no error, so this can be
// called whether or not a user was remembered.
void remove_user_session(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec)
        quenor::console("[UserSession] clear error: ", ec.message());
}

} // namespace

// Loading, saving and removing all take the path from here, so they act on the same file.
std::string QuenorBrowserGUI::_user_session_path() const {
    return app_folder_ + "/" + USER_SESSION_FILE;
}

// Gives the remembered user id, trimmed, or nothing. A file that reads well but holds no usable id
// is left in place; one that cannot be parsed, or is not an object, goes to set_aside_unreadable.
std::optional<std::string> QuenorBrowserGUI::load_user_session() {
    const std::string path = _user_session_path();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return std::nullopt;
    try {
        quenor::Json data = quenor::json::parse(quenor::read_file(path));
        // A bare null is treated as an empty object, so it ends as "no user" and not as an
        // unreadable file.
        if (data.is_null())
            data = quenor::Json::object();
        // Caught below, so a root of the wrong type is handled like a parse error.
        if (!data.is_object())
            throw std::runtime_error("user_session.json is not a JSON object");
        if (!data.contains("user_id") || !data["user_id"].is_string())
            return std::nullopt;
        std::string uid = quenor::trim(data["user_id"].get<std::string>());
        if (uid.empty())
            return std::nullopt;
        return uid;
    } catch (const std::exception& e) {
        quenor::console("[UserSession] load error: ", e.what());
        quenor::set_aside_unreadable(path);
        return std::nullopt;
    }
}

// An empty id is stored as "anon". A failed write is logged and goes no further, so signing in
// carries on without being remembered.
void QuenorBrowserGUI::save_user_session(const std::string& uid) {
    try {
        quenor::Json data = quenor::Json::object();
        data["user_id"] = uid.empty() ? std::string("anon") : uid;
        quenor::write_file_atomic(_user_session_path(), quenor::json::indented(data, true));
    } catch (const std::exception& e) {
        quenor::console("[UserSession] save error: ", e.what());
    }
}

// The screen is created without a parent, so its release is arranged by hand, here or in
// on_login_success. Its callback captures this window, which must outlive it.
void QuenorBrowserGUI::show_login() {
    if (login_screen_) {
        // A replaced screen is released once it is closed; it no longer calls back.
        login_screen_->setAttribute(Qt::WA_DeleteOnClose);
        login_screen_->close();
    }
    login_screen_ = new LoginScreen([this](const quenor::Json& result) { on_login_success(result); });
    login_screen_->show();
}

void QuenorBrowserGUI::on_login_success(const quenor::Json& login_result) {
    const quenor::Json result = login_result.is_object() ? login_result : quenor::Json::object();
    // json_text also accepts a numeric id, so 42 becomes "42". A missing or blank id falls back to
    // "anon".
    std::string uid = quenor::trim(json_text(result, "user_id"));
    if (uid.empty())
        uid = "anon";
    const std::string secret = quenor::trim(json_text(result, "hmac_secret"));
    const bool remember = json_truth(result, "remember");

    // Tested before anything is changed, so a result without the secret leaves the remembered user
    // and the sign-in state as they were.
    if (secret.empty()) {
        quenor::console("[Login] missing hmac_secret in login result");
        return;
    }

    // Signing in without "remember" also deletes the file of an earlier sign-in, so that user is
    // not loaded at the next start.
    if (remember)
        save_user_session(uid);
    else
        remove_user_session(_user_session_path());

    // Comes before the balance refresh, job collection and history sync below, which work for the
    // user set here.
    sign_in_->sign_in(uid, secret);
    if (logger_)
        logger_->user_id = uid;

    if (login_screen_) {
        // The screen's own sign-in handler is still on the stack; it closes itself when this
        // returns, so it is only released once control is back in the event loop.
        LoginScreen* screen = login_screen_;
        // Cleared before close(), so whatever runs during the close, and a later show_login, finds
        // no current screen.
        login_screen_ = nullptr;
        screen->close();
        screen->deleteLater();
    }

    // The balance is not needed to go on: an exception is logged, and the store, the jobs and the
    // window still follow.
    try {
        refresh_balance(true);
    } catch (const std::exception& e) {
        quenor::console("[Wallet] refresh after login skipped: ", e.what());
    }

    // The results store is in before the window shows it or collects jobs it may already hold.
    _take_loaded_store();
    // Jobs of this user that are still pending (a slow job, a restart) are collected now.
    job_runner_->collect();
    _start_history_sync();
    show();
}

// Shared by logout and close. The null checks let it run when some of the controllers do not
// exist.
void QuenorBrowserGUI::_stop_controllers() {
    _stop_history_sync();
    if (wallet_)
        wallet_->stop();
    if (job_runner_)
        job_runner_->stop();
    if (tile_fetcher_)
        tile_fetcher_->stop();
}

void QuenorBrowserGUI::logout_user() {
    // Nothing may go out, or come back, under the user who is leaving.
    _stop_controllers();
    sign_in_->sign_out();
    if (logger_)
        logger_->user_id = "anon";
    remove_user_session(_user_session_path());
    // Hiding does not trigger closeEvent, so the cookie and cache clearing there is not run, and
    // on_login_success can show this same window again.
    hide();
    show_login();
}

void QuenorBrowserGUI::closeEvent(QCloseEvent* event) {
    quenor::console("[Browser] Closing cleanly...");
    try {
        _stop_controllers();
        // Windows that pages opened share the profile wiped below; left open, they would keep
        // the application running with a session the user has just closed.
        const QList<QWebEngineView*> children = child_webviews_;
        // The loop runs over a copy, so child_webviews_ may change while its windows close.
        for (QWebEngineView* child : children)
            child->close();
        cleanup_spinner();

        // Taken now, while the left view still has its page, because the pages are replaced
        // further down. Without a view or a page the clearing is skipped.
        QWebEngineProfile* profile =
            (left_view_ && left_view_->page()) ? left_view_->page()->profile() : nullptr;
        if (profile) {
            try {
                // Each clearing call has its own catch, so one that throws does not keep the next
                // from being tried.
                try {
                    profile->cookieStore()->deleteAllCookies();
                } catch (...) {
                }
                try {
                    profile->clearHttpCache();
                } catch (...) {
                }
                try {
                    profile->clearAllVisitedLinks();
                } catch (...) {
                }
                quenor::console("[SECURITY] Cleared cookies/cache on exit.");
            } catch (const std::exception& e) {
                quenor::console("[SECURITY] Cookie/cache clear failed: ", e.what());
            }
        }

        if (js_bridge_) {
            // Deletion waits for the event loop, but the pointer is reset at once so that later
            // code does not use the bridge.
            js_bridge_->deleteLater();
            js_bridge_ = nullptr;
        }

        for (QWebEngineView* view : {left_view_, right_view_}) {
            try {
                if (view) {
                    // setHtml is carried out as a load of a data: URL, so that load is announced
                    // before it starts.
                    allow_own_load(view, QUrl(QStringLiteral("data:")));
                    view->setHtml(QString());
                }
            } catch (...) {
            }
        }
        // A second pass, run after both views were given empty content. Each new page has its view
        // as parent and is freed with it.
        for (QWebEngineView* view : {left_view_, right_view_}) {
            try {
                if (view) {
                    QWebEnginePage* old_page = view->page();
                    view->setPage(new QWebEnginePage(view));
                    if (old_page && old_page->parent() == view)
                        old_page->deleteLater();
                }
            } catch (...) {
            }
        }
    } catch (const std::exception& e) {
        quenor::console("[Close Error] ", e.what());
    }
    // Outside the try block, so the window still closes when a step above threw an exception that
    // was logged.
    event->accept();
}
