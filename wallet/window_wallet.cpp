// The main window's wallet operations: balance, rate, top-up and checkout poll. The wallet
// refresh and the checkout poll's ticks block the GUI thread on purpose (bounded by their
// time-outs); only the checkout request runs on a worker.
#include "app/quenor_browser_gui.h"

#include "core/console.h"
#include "router/job.h"
#include "wallet/money.h"
#include "wallet/wallet_rules.h"

#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <stdexcept>

namespace wl = quenor::wallet;
using quenor::Json;

namespace {

// Readings count from an arbitrary start, so only the difference between two of them means
// anything. The steady clock keeps a change of the system time from stretching or cutting short
// the poll deadline.
double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int scaled(const QuenorBrowserGUI& w, int ms) {
    return quenor::pipeline::scaled_ms(ms, w.timer_scale);
}

// A wallet answer as a JSON object, or an error naming why it is not one.
Json wallet_answer(const quenor::http::Response& res) {
    // The status is checked before parsing, so an HTML error page is reported as its HTTP code and
    // not as a JSON syntax error.
    if (!res.ok())
        throw std::runtime_error("HTTP " + std::to_string(res.status));
    const Json data = quenor::json::parse(res.body);
    // Valid JSON such as [] or 5 is refused too, because callers look up keys by name.
    if (!data.is_object())
        throw std::runtime_error("wallet answer is not a JSON object");
    return data;
}

// Carries the worker's result to on_checkout_answer. A non-empty error means an exception ended
// the request; status stays 0 if that happened before a response arrived.
struct CheckoutOutcome {
    long status = 0;
    Json body;
    std::string error;
};

// Ends the poll for every outcome: the timer goes first, then one last wallet refresh fetches the
// settled balance. The refresh is silent because its result is logged here together with the
// reason.
void finish_checkout_poll(QuenorBrowserGUI& w, const char* reason) {
    if (w.checkout_poll_timer) {
        w.checkout_poll_timer->stop();
        // The tick that calls this runs inside the timer's own timeout signal, so deletion has to
        // wait for the event loop. A direct delete would destroy the sender and the lambda holding
        // sid in mid-call.
        w.checkout_poll_timer->deleteLater();
        w.checkout_poll_timer = nullptr;
    }
    w._checkout_poll_deadline.reset();
    const bool ok = w.refresh_balance(true);
    if (!ok)
        w.update_balance_ui();
    quenor::console("[Checkout poll] finished: ", reason, "; refresh=", ok ? "ok" : "fail");
}

void on_checkout_answer(QuenorBrowserGUI& w, const CheckoutOutcome& out) {
    // Undoes the lock taken in top_up_wallet ahead of every early return, so a failed top-up can
    // be tried again.
    w._checkout_inflight = false;
    if (w.topup_button)
        w.topup_button->setEnabled(true);
    if (!out.error.empty()) {
        w.show_error(QStringLiteral("Could not start top-up: ") + QString::fromStdString(out.error));
        return;
    }
    if (out.status >= 400) {
        w.show_error(QStringLiteral("Top-up failed (HTTP ") + QString::number(out.status) +
                     QStringLiteral("): ") + QString::fromStdString(wl::json_text(out.body)));
        return;
    }
    // Gives an empty string for a non-object body, a missing key or a non-string value, so the
    // single emptiness test below covers all three.
    auto text_of = [&](const char* key) {
        if (!out.body.is_object())
            return std::string();
        auto it = out.body.find(key);
        return it != out.body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string sid = text_of("sid");
    const std::string url = text_of("checkout_url");
    if (sid.empty() || url.empty()) {
        w.show_error(QStringLiteral("Top-up failed: router did not return sid/checkout_url."));
        return;
    }
    // The baseline is taken before the payment page opens; a payment then shows up as a rise above
    // it.
    w._pre_checkout_balance = w.balance_cents;
    // The address comes from the router and goes to the desktop, which would also start local
    // programs for file: or custom schemes; only web addresses are opened.
    if (const auto problem = wl::checkout_url_problem(url)) {
        w.show_error(QStringLiteral("Could not open checkout URL: ") + QString::fromStdString(*problem));
        return;
    }
    // StrictMode makes a malformed address invalid instead of letting QUrl repair it. When opening
    // fails, no poll is started.
    if (!QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode))) {
        w.show_error(QStringLiteral("Could not open checkout URL: the desktop could not open it"));
        return;
    }
    try {
        w._start_checkout_poll_router(sid);
    } catch (const std::exception& e) {
        w.show_error(QStringLiteral("Checkout poll start failed: ") + QString::fromStdString(e.what()));
    }
}

} // namespace

void QuenorBrowserGUI::top_up() {
    top_up_wallet();
}

void QuenorBrowserGUI::top_up_wallet() {
    _ensure_pay_conf();
    if (_checkout_inflight) {
        quenor::console("[TopUp] checkout already inflight; ignoring");
        return;
    }
    // Set on the calling thread before the worker starts, so a second call is turned away even
    // when there is no button to disable.
    _checkout_inflight = true;
    if (topup_button)
        topup_button->setEnabled(false);

    // The worker gets copies of the request settings, so later changes to the members cannot race
    // with it.
    const std::string base = router_base_url;
    const std::string uid = user_id.empty() ? std::string("anon") : user_id;
    const long long amount = topup_default_cents;
    const std::optional<std::string> secret = secret_key;
    const int timeout = scaled(*this, wl::CHECKOUT_TIMEOUT_MS);
    QThread* thread = QThread::create([this, base, uid, amount, secret, timeout] {
        CheckoutOutcome out;
        try {
            const Json body = wl::topup_body(uid, amount, wl::new_topup_ref());
            const quenor::http::Response res =
                quenor::http::perform(wl::prepare_checkout(base, body, uid, secret, timeout));
            out.status = res.status;
            out.body = wl::parse_checkout_body(res.body);
        } catch (const std::exception& e) {
            // An empty message would look like success to on_checkout_answer, so a fallback text
            // replaces it.
            out.error = e.what();
            if (out.error.empty())
                out.error = "request failed";
        }
        // Widgets may only be touched on the GUI thread, so the worker passes the outcome on
        // through a signal.
        emit ui_call([this, out] { on_checkout_answer(*this, out); });
    });
    thread->setObjectName(QStringLiteral("QuenorTopUpWorker"));
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

bool QuenorBrowserGUI::refresh_balance(bool silent) {
    try {
        _ensure_pay_conf();
        const Json data = wallet_answer(quenor::http::perform(
            wl::prepare_wallet(router_base_url, user_id, scaled(*this, wl::WALLET_TIMEOUT_MS))));
        // The members are assigned only after the whole answer has been applied; an exception
        // leaves the last known figures in place for the label.
        const wl::WalletFigures figures = wl::apply_wallet_answer(data, {balance_cents, rate_cents_per_1k});
        balance_cents = figures.balance_cents;
        rate_cents_per_1k = figures.rate_cents_per_1k;
        update_balance_ui();
        return true;
    } catch (const std::exception& e) {
        if (!silent)
            quenor::console("[Wallet] refresh error: ", e.what());
        update_balance_ui();
        return false;
    }
}

void QuenorBrowserGUI::update_balance_ui(std::optional<long long> new_balance_cents) {
    if (new_balance_cents)
        balance_cents = *new_balance_cents;
    if (balance_label)
        balance_label->setText(
            QString::fromStdString(wl::balance_label_text(balance_cents, rate_cents_per_1k)));
}

// Copies the router address and top-up amount afresh on each call, but looks for a user id only
// while none is set: first the remembered session, then the logger, then "anon".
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
    return wl::_rate_str(rate_cents_per_1k);
}

// Replaces any running poll, so at most one timer is active. The baseline is filled in only if
// on_checkout_answer has not already set it.
void QuenorBrowserGUI::_start_checkout_poll_router(const std::string& sid, int total_ms, int interval_ms) {
    _ensure_pay_conf();
    if (checkout_poll_timer) {
        checkout_poll_timer->stop();
        checkout_poll_timer->deleteLater();
        checkout_poll_timer = nullptr;
    }
    if (!_pre_checkout_balance)
        _pre_checkout_balance = balance_cents;
    // Dividing by 1000.0 keeps fractions: a scaled 1500 ms adds 1.5 seconds.
    _checkout_poll_deadline = monotonic_seconds() + scaled(*this, total_ms) / 1000.0;
    checkout_poll_timer = new QTimer(this);
    // sid is captured by value because the caller's string is gone by the time the ticks run.
    connect(checkout_poll_timer, &QTimer::timeout, this, [this, sid] { _checkout_poll_tick(sid); });
    checkout_poll_timer->start(scaled(*this, interval_ms));
}

void QuenorBrowserGUI::_checkout_poll_tick(const std::string& sid) {
    // A missing deadline counts as expired. The check comes only at the start, so a tick begun
    // just in time may finish after the deadline.
    if (!_checkout_poll_deadline || monotonic_seconds() >= *_checkout_poll_deadline) {
        finish_checkout_poll(*this, "timeout");
        return;
    }
    const long long baseline = _pre_checkout_balance.value_or(balance_cents);
    try {
        const quenor::http::Response res = quenor::http::perform(
            wl::prepare_checkout_status(router_base_url, sid, scaled(*this, wl::CHECKOUT_STATUS_TIMEOUT_MS)));
        if (!res.ok())
            throw std::runtime_error("HTTP " + std::to_string(res.status));
        // An empty body is treated as an object without a status, which leads on to the wallet
        // check.
        const Json data = res.body.empty() ? Json::object() : quenor::json::parse(res.body);
        auto status = data.is_object() ? data.find("status") : data.end();
        if (data.is_object() && status != data.end() && status->is_string() &&
            QString::fromStdString(status->get<std::string>()).toLower() == QLatin1String("paid")) {
            finish_checkout_poll(*this, "paid via status");
            return;
        }
    } catch (const std::exception& e) {
        // A failed status request does not end the tick; the wallet check below can still detect
        // the payment.
        quenor::console("[Checkout poll] status err: ", e.what());
    }
    try {
        const Json data = wallet_answer(quenor::http::perform(
            wl::prepare_wallet(router_base_url, user_id, scaled(*this, wl::CHECKOUT_WALLET_TIMEOUT_MS))));
        // Without a balance_cents key the balance counts as unchanged and cannot end the poll.
        long long new_balance = baseline;
        if (auto it = data.find("balance_cents"); it != data.end()) {
            const auto whole = wl::whole_figure(*it);
            if (!whole)
                throw std::runtime_error("balance_cents is not a whole number");
            new_balance = *whole;
        }
        // An unusable rate keeps the old one, whereas an unusable balance above abandons the
        // wallet update.
        if (auto it = data.find("rate_cents_per_1k"); it != data.end())
            rate_cents_per_1k = wl::whole_figure(*it).value_or(rate_cents_per_1k);
        balance_cents = new_balance;
        update_balance_ui();
        // With a baseline of 500, a balance of 1500 ends the poll, while 500 or 480 waits for the
        // next tick.
        if (new_balance > baseline)
            finish_checkout_poll(*this, "wallet increased");
    } catch (const std::exception& e) {
        quenor::console("[Checkout poll] wallet err: ", e.what());
    }
}
