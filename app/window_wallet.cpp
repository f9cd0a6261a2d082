// The main window's wallet operations, forwarded to its wallet controller, which makes every
// router call without blocking the window.
#include "app/quenor_browser_gui.h"

#include "app/selections_panel.h"

#include "app/wallet_panel.h"
#include "router/job_runner.h"
#include "router/sign_in_state.h"
#include "tiles/tile_fetcher.h"
#include "wallet/money.h"
#include "wallet/wallet_controller.h"
#include "wallet/wallet_rules.h"

#include <QLabel>
#include <QString>

namespace wl = quenor::wallet;

// Passes the window's wallet calls to the wallet controller and answers for session, user, key and
// router address from the sign-in state. Top-up, balance refresh and checkout polling first run
// _ensure_pay_conf(), which reloads the router address and default top-up amount and signs in a
// user when there is none. Only then do they read router_session(), so the controller is handed a
// session that reflects that setup.
const quenor::router::RouterSession& QuenorBrowserGUI::router_session() const {
    return sign_in_->session();
}

const std::string& QuenorBrowserGUI::user_id() const {
    return sign_in_->user_id();
}

const std::optional<std::string>& QuenorBrowserGUI::secret_key() const {
    return sign_in_->secret_key();
}

const std::string& QuenorBrowserGUI::router_base_url() const {
    return sign_in_->router_base_url();
}

long long QuenorBrowserGUI::topup_default_cents() const {
    return topup_default_cents_;
}

void QuenorBrowserGUI::set_timer_scale(double scale) {
    timer_scale_ = scale;
    job_runner_->set_timer_scale(scale);
    wallet_->set_timer_scale(scale);
    tile_fetcher_->set_timer_scale(scale);
}

long long QuenorBrowserGUI::balance_cents() const {
    return wallet_->balance_cents();
}

long long QuenorBrowserGUI::rate_cents_per_1k() const {
    return wallet_->rate_cents_per_1k();
}

void QuenorBrowserGUI::top_up() {
    top_up_wallet();
}

void QuenorBrowserGUI::top_up_wallet() {
    _ensure_pay_conf();
    wallet_->top_up(router_session(), topup_default_cents_);
}

void QuenorBrowserGUI::refresh_balance(bool silent) {
    _ensure_pay_conf();
    wallet_->refresh(router_session(), silent);
}

// The optional is tested for presence, not amount, so a balance of 0 still counts as a new figure.
void QuenorBrowserGUI::update_balance_ui(std::optional<long long> new_balance_cents) {
    if (new_balance_cents)
        wallet_->take_figures(*new_balance_cents, std::nullopt); // the panel follows
    else
        selections_->wallet_panel()->show_figures();
}

// Address and default amount are overwritten on every call, while sign-in happens only for an
// empty user id, so a user already signed in is kept.
void QuenorBrowserGUI::_ensure_pay_conf() {
    const wl::PayConf conf = wl::_ensure_pay_conf();
    sign_in_->set_router_base_url(conf.router_base_url);
    topup_default_cents_ = conf.topup_default_cents;
    if (user_id().empty()) {
        std::optional<std::string> remembered;
        // A session that fails to load counts as none and falls through to the next source.
        try {
            remembered = load_user_session();
        } catch (const std::exception&) {
            remembered.reset();
        }
        // The remembered session wins, then the logger's user id, then "anon". Each branch passes
        // the current key back in along with the chosen id.
        if (remembered && !remembered->empty())
            sign_in_->sign_in(*remembered, secret_key());
        else if (logger_ && !logger_->user_id.empty())
            sign_in_->sign_in(logger_->user_id, secret_key());
        else
            sign_in_->sign_in("anon", secret_key());
    }
}

std::string QuenorBrowserGUI::_money(long long cents) const {
    return wl::_money(cents);
}

std::string QuenorBrowserGUI::_rate_str() const {
    return wl::_rate_str(rate_cents_per_1k());
}

void QuenorBrowserGUI::_start_checkout_poll_router(const std::string& sid, int total_ms, int interval_ms) {
    _ensure_pay_conf();
    wallet_->start_checkout_poll(router_session(), sid, total_ms, interval_ms);
}
