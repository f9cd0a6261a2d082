/*
 * Keeps the balance and rate current from the router's answers and carries a top-up from its
 * request to its end. A top-up creates the checkout, notes the balance, opens the page and then
 * polls on a timer; a tick asks for the checkout's status and, unless that says paid, for the
 * wallet. A poll that ends by payment or time-out runs one last refresh, whose outcome releases
 * the finished signal. The refresh and checkout ids double as in-flight flags, 0 meaning that
 * nothing is out, so callbacks and stop() must reset them.
 */
#include "wallet/wallet_controller.h"

#include "core/console.h"
#include "core/times.h"
#include "router/router_base.h"
#include "wallet/wallet_rules.h"

#include <QDesktopServices>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace quenor::wallet {
namespace {

// A steady clock: setting the system time neither shortens nor stretches a poll's deadline.
double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A wallet answer as a JSON object, or an error naming why it is not one.
Json wallet_answer(const http::Outcome& outcome) {
    // Failures leave as exceptions, so a caller needs a try block; both callers keep the figures
    // they had when this throws.
    if (outcome.transport_failed())
        throw std::runtime_error(outcome.error);
    if (!outcome.response.ok())
        throw std::runtime_error("HTTP " + std::to_string(outcome.response.status));
    const Json data = json::parse(outcome.response.body);
    if (!data.is_object())
        throw std::runtime_error("wallet answer is not a JSON object");
    return data;
}

// An empty id would leave the wallet address without its last segment.
std::string user_or_anon(const router::RouterSession& session) {
    return session.user_id.empty() ? std::string("anon") : session.user_id;
}

} // namespace

WalletController::WalletController(QObject* parent)
    : QObject(parent), open_url_([](const QUrl& url) { return QDesktopServices::openUrl(url); }),
      client_(new http::AsyncClient(this)) {}

WalletController::~WalletController() {
    // The client is a child object, deleted by QObject's destructor after this class's members are
    // gone; its calls are cancelled here, while what their callbacks touch still exists.
    stop();
}

int WalletController::scaled(int ms) const {
    return times::scaled_ms(ms, timer_scale_);
}

void WalletController::refresh(const router::RouterSession& session, bool silent) {
    // The latest call wins: the user or the address may have changed since the one under way.
    client_->cancel(refresh_id_);
    // Silences the console line only; the signals go out either way.
    refresh_silent_ = silent;
    refresh_id_ =
        client_->start(prepare_wallet(session.base_url, user_or_anon(session), scaled(WALLET_TIMEOUT_MS)),
                       [this](http::Outcome outcome) {
                           // Cleared before the signals, so a slot that asks refresh_inflight()
                           // gets false.
                           refresh_id_ = 0;
                           bool ok = false;
                           try {
                               // An object without usable figures still counts as ok: the current
                               // figures come back unchanged.
                               const WalletFigures figures = apply_wallet_answer(
                                   wallet_answer(outcome), {balance_cents_, rate_cents_per_1k_});
                               balance_cents_ = figures.balance_cents;
                               rate_cents_per_1k_ = figures.rate_cents_per_1k;
                               ok = true;
                           } catch (const std::exception& e) {
                               if (!refresh_silent_)
                                   console("[Wallet] refresh error: ", e.what());
                           }
                           // Both signals follow a failed refresh too, with the old figures;
                           // finish_checkout_poll waits for refreshed() to learn that its refresh
                           // is over.
                           emit figures_changed();
                           emit refreshed(ok);
                       });
}

void WalletController::take_figures(std::optional<long long> balance, std::optional<long long> rate) {
    if (balance)
        balance_cents_ = *balance;
    if (rate)
        rate_cents_per_1k_ = *rate;
    // Sent even when both arguments were empty and nothing changed.
    emit figures_changed();
}

void WalletController::top_up(const router::RouterSession& session, long long amount_cents) {
    if (checkout_inflight()) {
        console("[TopUp] checkout already inflight; ignoring");
        return;
    }
    http::Request request;
    // Signing throws when no secret is bound. That has to happen before the busy signal, which
    // from then on is taken back only by the answer's callback or by stop().
    try {
        const std::string uid = user_or_anon(session);
        request = prepare_checkout(session.base_url, topup_body(uid, amount_cents, new_topup_ref()), uid,
                                   session.secret, scaled(CHECKOUT_TIMEOUT_MS));
    } catch (const std::exception& e) {
        emit failed(QStringLiteral("Could not start top-up: ") + QString::fromStdString(e.what()));
        return;
    }
    emit top_up_busy(true);
    // The session is captured by copy, since the caller's may be gone when the answer arrives.
    checkout_id_ = client_->start(request, [this, session](http::Outcome outcome) {
        checkout_id_ = 0;
        emit top_up_busy(false);
        on_checkout_answer(session, outcome);
    });
}

void WalletController::on_checkout_answer(const router::RouterSession& session,
                                          const http::Outcome& outcome) {
    if (outcome.transport_failed()) {
        emit failed(QStringLiteral("Could not start top-up: ") + QString::fromStdString(outcome.error));
        return;
    }
    // Parsed before the status is looked at, because an error answer's body is quoted in the
    // message.
    const Json body = parse_checkout_body(outcome.response.body);
    if (outcome.response.status >= 400) {
        emit failed(QStringLiteral("Top-up failed (HTTP ") + QString::number(outcome.response.status) +
                    QStringLiteral("): ") + QString::fromStdString(json_text(body)));
        return;
    }
    // A missing key, a value that is not text and a body that is not an object all read as empty,
    // so one test below covers them.
    auto text_of = [&body](const char* key) {
        if (!body.is_object())
            return std::string();
        auto it = body.find(key);
        return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string sid = text_of("sid");
    const std::string url = text_of("checkout_url");
    if (sid.empty() || url.empty()) {
        emit failed(QStringLiteral("Top-up failed: router did not return sid/checkout_url."));
        return;
    }
    // Noted before the page opens, so a payment that lands quickly still shows as growth.
    pre_checkout_balance_ = balance_cents_;
    // The address comes from the router and goes to the desktop, which would also start local
    // programs for file: or custom schemes; only web addresses are opened.
    if (const auto problem = checkout_url_problem(url)) {
        emit failed(QStringLiteral("Could not open checkout URL: ") + QString::fromStdString(*problem));
        return;
    }
    // The same strict parsing as in checkout_url_problem, so the address opened is the one that
    // was checked.
    if (!open_url_(QUrl(QString::fromStdString(url), QUrl::StrictMode))) {
        emit failed(QStringLiteral("Could not open checkout URL: the desktop could not open it"));
        return;
    }
    start_checkout_poll(session, sid, CHECKOUT_POLL_TOTAL_MS, CHECKOUT_POLL_INTERVAL_MS);
}

void WalletController::start_checkout_poll(const router::RouterSession& session, const std::string& sid,
                                           int total_ms, int interval_ms) {
    // One poll at a time: a new one drops the old one without a finished signal.
    end_poll();
    // top_up has set this already; for a checkout made elsewhere it may be empty, and growth is
    // then measured from the balance known now.
    if (!pre_checkout_balance_)
        pre_checkout_balance_ = balance_cents_;
    poll_session_ = session;
    poll_sid_ = sid;
    // The deadline is in seconds: 120000 ms at scale 1 lies 120 s ahead. It is tested only when a
    // tick fires, and the first tick comes one interval from now.
    poll_deadline_ = monotonic_seconds() + scaled(total_ms) / 1000.0;
    poll_tick_inflight_ = false;
    poll_timer_ = new QTimer(this);
    connect(poll_timer_, &QTimer::timeout, this, &WalletController::poll_tick);
    poll_timer_->start(scaled(interval_ms));
}

// Each tick asks for the checkout's status, then for the wallet; a tick whose calls are still
// out is skipped, so a slow router never piles calls up.
void WalletController::poll_tick() {
    // Tested before the in-flight guard, so a call that is still out cannot hold the poll past its
    // deadline.
    if (monotonic_seconds() >= poll_deadline_) {
        finish_checkout_poll("timeout");
        return;
    }
    if (poll_tick_inflight_)
        return;
    // Stays set across both calls of the tick; the wallet callback or end_poll() clears it.
    poll_tick_inflight_ = true;
    poll_request_ = client_->start(
        prepare_checkout_status(poll_session_.base_url, poll_sid_, scaled(CHECKOUT_STATUS_TIMEOUT_MS)),
        [this](http::Outcome outcome) {
            try {
                if (outcome.transport_failed())
                    throw std::runtime_error(outcome.error);
                if (!outcome.response.ok())
                    throw std::runtime_error("HTTP " + std::to_string(outcome.response.status));
                const Json data = router::answer_body(outcome.response.body);
                auto status = data.is_object() ? data.find("status") : data.end();
                if (data.is_object() && status != data.end() && status->is_string() &&
                    QString::fromStdString(status->get<std::string>()).toLower() == QLatin1String("paid")) {
                    // The wallet call is skipped here; the closing refresh fetches the new
                    // balance.
                    finish_checkout_poll("paid via status");
                    return;
                }
            } catch (const std::exception& e) {
                console("[Checkout poll] status err: ", e.what());
            }
            // Reached after a failed status call as well: the wallet alone can still show that the
            // money has arrived.
            poll_wallet_after_status();
        });
}

void WalletController::poll_wallet_after_status() {
    // Fixed before the call, because the answer overwrites balance_cents_ and growth must be
    // measured from the balance before the checkout.
    const long long baseline = pre_checkout_balance_.value_or(balance_cents_);
    poll_request_ =
        client_->start(prepare_wallet(poll_session_.base_url, user_or_anon(poll_session_),
                                      scaled(CHECKOUT_WALLET_TIMEOUT_MS)),
                       [this, baseline](http::Outcome outcome) {
                           poll_tick_inflight_ = false;
                           poll_request_ = 0;
                           try {
                               const Json data = wallet_answer(outcome);
                               long long new_balance = baseline;
                               if (auto it = data.find("balance_cents"); it != data.end()) {
                                   const auto whole = whole_figure(*it);
                                   // Stricter than refresh(): a balance that is present but not
                                   // whole fails this tick and leaves both figures alone, and the
                                   // next tick tries again.
                                   if (!whole)
                                       throw std::runtime_error("balance_cents is not a whole number");
                                   new_balance = *whole;
                               }
                               if (auto it = data.find("rate_cents_per_1k"); it != data.end())
                                   rate_cents_per_1k_ = whole_figure(*it).value_or(rate_cents_per_1k_);
                               balance_cents_ = new_balance;
                               emit figures_changed();
                               // Only a rise ends the poll: from a baseline of 500, an answer of
                               // 500 keeps it going and 800 ends it.
                               if (new_balance > baseline)
                                   finish_checkout_poll("wallet increased");
                           } catch (const std::exception& e) {
                               console("[Checkout poll] wallet err: ", e.what());
                           }
                       });
}

// The timer may be the sender of the call that ends the poll: it goes once that call is over.
void WalletController::end_poll() {
    if (poll_timer_) {
        poll_timer_->stop();
        poll_timer_->deleteLater();
        poll_timer_ = nullptr;
    }
    // A tick's call may still be out; its late answer must not end or alter a poll started
    // afterwards.
    client_->cancel(poll_request_);
    poll_request_ = 0;
    poll_tick_inflight_ = false;
}

void WalletController::finish_checkout_poll(const char* reason) {
    end_poll();
    const std::string why = reason;
    // The slot shares its own connection handle so that it can disconnect itself; otherwise every
    // later refresh would report this poll as finished again.
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = connect(this, &WalletController::refreshed, this, [this, once, why](bool ok) {
        disconnect(*once);
        console("[Checkout poll] finished: ", why, "; refresh=", ok ? "ok" : "fail");
        emit checkout_poll_finished(QString::fromStdString(why));
    });
    // Started after the connection is made, so its answer cannot be missed. end_poll() leaves
    // poll_session_ in place for this call. If another refresh replaces this one, that one's
    // outcome completes the poll.
    refresh(poll_session_, true);
}

void WalletController::stop() {
    client_->cancel_all();
    refresh_id_ = 0;
    // The checkout's callback normally takes the busy state back; for a cancelled checkout it is
    // done here, and only if one was out.
    if (checkout_id_) {
        checkout_id_ = 0;
        emit top_up_busy(false);
    }
    // Not finish_checkout_poll(), which would send another wallet request after the sign-out.
    end_poll();
}

} // namespace quenor::wallet
