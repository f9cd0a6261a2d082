#pragma once
// The wallet: balance and rate, the top-up request and the checkout poll. Every router call
// goes through the controller's own asynchronous client, so the thread it lives on (the GUI
// thread) never waits for the router; destroying the controller ends its calls and timers.
// It reports through signals and never touches a widget.
#include "router/async_http.h"
#include "router/router_base.h"
#include "router/router_session.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <string>

class QTimer;
class QUrl;

namespace quenor::wallet {

class WalletController : public QObject {
    Q_OBJECT
  public:
    explicit WalletController(QObject* parent = nullptr);
    ~WalletController() override;

    // The figures the balance label shows; the rate prices jobs and the pane's estimate.
    long long balance_cents() const { return balance_cents_; }
    long long rate_cents_per_1k() const { return rate_cents_per_1k_; }
    // The balance when the checkout page was opened: the poll waits for more than this.
    const std::optional<long long>& pre_checkout_balance() const { return pre_checkout_balance_; }
    // For a checkout created elsewhere: the balance it was created at.
    void set_pre_checkout_balance(long long cents) { pre_checkout_balance_ = cents; }
    // Multiplies every time-out and the checkout poll's timing (tests run faster clocks).
    void set_timer_scale(double scale) { timer_scale_ = scale; }
    // Opens the checkout page in the user's browser; tests replace it. Default: desktop services.
    void set_url_opener(std::function<bool(const QUrl&)> open_url) { open_url_ = std::move(open_url); }

    bool refresh_inflight() const { return refresh_id_ != 0; }
    bool checkout_inflight() const { return checkout_id_ != 0; }
    bool checkout_polling() const { return poll_timer_ != nullptr; }

    // Asks the router for the wallet; refreshed() tells how it went. A call while one is out
    // replaces it (the user may have changed meanwhile).
    void refresh(const router::RouterSession& session, bool silent);
    // Creates a checkout for amount_cents, opens its page and polls until the wallet grows or
    // the poll's time is up. Ignored (with a console line) while a checkout request is out.
    void top_up(const router::RouterSession& session, long long amount_cents);
    void start_checkout_poll(const router::RouterSession& session, const std::string& sid, int total_ms,
                             int interval_ms);
    // Figures that arrived with a job's payload.
    void take_figures(std::optional<long long> balance, std::optional<long long> rate);
    // Ends every call and the checkout poll (sign-out, close).
    void stop();

  signals:
    void figures_changed();
    void refreshed(bool ok);
    void top_up_busy(bool busy);
    // A message for the user (the window shows it on its error page).
    void failed(const QString& message);
    void checkout_poll_finished(const QString& reason);

  private:
    int scaled(int ms) const;
    void on_checkout_answer(const router::RouterSession& session, const http::Outcome& outcome);
    void poll_tick();
    void poll_wallet_after_status();
    void finish_checkout_poll(const char* reason);
    void end_poll();

    long long balance_cents_ = 0;
    long long rate_cents_per_1k_ = router::DEFAULT_RATE_CENTS_PER_1K;
    double timer_scale_ = 1.0;
    std::optional<long long> pre_checkout_balance_;
    std::function<bool(const QUrl&)> open_url_;
    http::AsyncClient* client_ = nullptr;
    http::AsyncClient::Id refresh_id_ = 0;
    bool refresh_silent_ = true;
    http::AsyncClient::Id checkout_id_ = 0;
    QTimer* poll_timer_ = nullptr;
    http::AsyncClient::Id poll_request_ = 0;
    router::RouterSession poll_session_;
    std::string poll_sid_;
    double poll_deadline_ = 0;
    bool poll_tick_inflight_ = false;
};

} // namespace quenor::wallet
