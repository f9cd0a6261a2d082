#pragma once
// The end-to-end harness: one local router per test program, run in-process on a port the
// system picks, with a throw-away data folder; and the few steps every story repeats (signing in
// through the login window, reading what a view shows).
#include "core/json_forms.h"

#include <QString>

#include <memory>
#include <string>

class LoginScreen;
class QWebEngineView;
class QuenorBrowserGUI;

namespace quenor::server {
class RouterService;
}

namespace quenor::e2e {

// What the router is started with, and what a newcomer therefore sees.
inline constexpr long long STARTING_CREDIT_CENTS = 500;
inline constexpr long long RATE_CENTS_PER_1K = 50;
inline constexpr const char* PASSWORD = "Quenor2024x";
// Password hashing at its lowest work factor keeps sign-ins fast; the rules are the same.
inline constexpr int TEST_PBKDF2_ITERATIONS = 1000;

// Generous limits for waits on the web engine and on the router's workers.
inline constexpr int UI_WAIT_MS = 30000;
inline constexpr int JOB_WAIT_MS = 90000;

class RouterHarness {
  public:
    RouterHarness();
    ~RouterHarness();
    // The first start picks a free port; later starts reuse it, as a restarted router would.
    void start();
    void stop();
    void restart();
    bool running() const;
    int port() const;
    std::string base_url() const;
    std::string data_dir() const;
    server::RouterService& service();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The program's router, started by main() before the application reads its settings.
RouterHarness& router();
// The folders that stand in for the user's home and LOCALAPPDATA.
QString home_dir();
QString local_app_data();

// Registers name through the login window (fields typed, Register clicked) and returns the
// status line it shows.
QString register_through(LoginScreen* screen, const QString& name);
// Signs in through the login window and waits until the main window is shown. False when the
// window did not appear; the status line is then in *status.
bool sign_in_through(QuenorBrowserGUI& window, const QString& name, QString* status = nullptr);
// Register, then sign in, through the login window the main window holds now.
bool register_and_sign_in(QuenorBrowserGUI& window, const QString& name);

// The visible text of a view's page ("" while it has none).
QString page_text(QWebEngineView* view);
// Waits until the view's text contains needle.
bool wait_for_text(QWebEngineView* view, const QString& needle, int timeout_ms = UI_WAIT_MS);

// The balance label's text for an amount at the starting rate.
QString balance_text(long long cents);

// Reads a JSON file; a missing or unreadable file gives null.
Json read_json_file(const std::string& path);

} // namespace quenor::e2e
