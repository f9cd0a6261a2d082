// The main window's wallet operations, forwarded to its wallet controller, which makes every
// router call without blocking the window.
#include "app/quenor_browser_gui.h"

#include "router/router_session.h"
#include "wallet/money.h"
#include "wallet/wallet_controller.h"
#include "wallet/wallet_rules.h"

#include <QLabel>
#include <QString>

namespace wl = quenor::wallet;

quenor::router::RouterSession QuenorBrowserGUI::router_session() {
    _ensure_pay_conf();
    return {router_base_url, user_id.empty() ? std::string("anon") : user_id, secret_key};
}

long long QuenorBrowserGUI::balance_cents() const {
    return wallet->balance_cents;
}

long long QuenorBrowserGUI::rate_cents_per_1k() const {
    return wallet->rate_cents_per_1k;
}

void QuenorBrowserGUI::top_up() {
    top_up_wallet();
}

void QuenorBrowserGUI::top_up_wallet() {
    const quenor::router::RouterSession session = router_session();
    wallet->timer_scale = timer_scale;
    wallet->top_up(session, topup_default_cents);
}

void QuenorBrowserGUI::refresh_balance(bool silent) {
    const quenor::router::RouterSession session = router_session();
    wallet->timer_scale = timer_scale;
    wallet->refresh(session, silent);
}

void QuenorBrowserGUI::update_balance_ui(std::optional<long long> new_balance_cents) {
    if (new_balance_cents)
        wallet->balance_cents = *new_balance_cents;
    if (balance_label)
        balance_label->setText(
            QString::fromStdString(wl::balance_label_text(balance_cents(), rate_cents_per_1k())));
}

void QuenorBrowserGUI::_ensure_pay_conf() {
    const wl::PayConf conf = wl::_ensure_pay_conf();
    router_base_url = conf.router_base_url;
    topup_default_cents = conf.topup_default_cents;
    if (user_id.empty()) {
        std::optional<std::string> remembered;
        try {
            remembered = load_user_session();
        } catch (const std::exception&) {
            remembered.reset();
        }
        if (remembered && !remembered->empty())
            user_id = *remembered;
        else if (logger && !logger->user_id.empty())
            user_id = logger->user_id;
        else
            user_id = "anon";
    }
}

std::string QuenorBrowserGUI::_money(long long cents) const {
    return wl::_money(cents);
}

std::string QuenorBrowserGUI::_rate_str() const {
    return wl::_rate_str(rate_cents_per_1k());
}

void QuenorBrowserGUI::_start_checkout_poll_router(const std::string& sid, int total_ms, int interval_ms) {
    const quenor::router::RouterSession session = router_session();
    wallet->timer_scale = timer_scale;
    wallet->start_checkout_poll(session, sid, total_ms, interval_ms);
}
