/*
 * Builds the wallet's router requests and interprets the answers; sending is left to the caller. A
 * top-up body with a fresh reference goes through prepare_checkout, which serializes and signs it;
 * the answer is read by parse_checkout_body, and its address has to pass checkout_url_problem
 * before it is opened. Wallet figures are read leniently: one that is missing or unusable gives
 * way to the value the caller already holds. Nothing is remembered between calls.
 */
#include "wallet/wallet_rules.h"

#include "core/env.h"
#include "core/text_util.h"
#include "router/http_client.h"
#include "router/router_base.h"
#include "router/signing.h"
#include "wallet/money.h"

#include <QUrl>
#include <QUuid>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace quenor::wallet {
namespace {

constexpr const char* ENV_TOPUP_CENTS = "QNR_TOPUP_CENTS";
constexpr const char* ENV_TOPUP_DEFAULT_CENTS = "QNR_TOPUP_DEFAULT_CENTS";

} // namespace

std::optional<long long> parse_whole_number(const std::string& text) {
    const std::string trimmed = trim(text);
    std::size_t pos = 0;
    if (!trimmed.empty() && (trimmed[0] == '+' || trimmed[0] == '-'))
        pos = 1;
    // Catches empty text and a lone sign, which strtoll would turn into 0 without reporting an
    // error.
    if (pos == trimmed.size())
        return std::nullopt;
    // strtoll stops quietly at the first character it cannot use, so "12a" would pass as 12
    // without this scan.
    for (std::size_t i = pos; i < trimmed.size(); ++i) {
        if (trimmed[i] < '0' || trimmed[i] > '9')
            return std::nullopt;
    }
    // strtoll sets errno on overflow but never clears it; a leftover ERANGE would reject a good
    // number.
    errno = 0;
    const long long value = std::strtoll(trimmed.c_str(), nullptr, 10);
    if (errno == ERANGE)
        return std::nullopt;
    return value;
}

PayConf _ensure_pay_conf() {
    PayConf conf;
    conf.router_base_url = router::main_window_base_url();
    // "A or B": an empty first variable falls through to the second; a set but malformed
    // amount does not, it gives the default.
    const std::string amount = first_env_text({ENV_TOPUP_CENTS, ENV_TOPUP_DEFAULT_CENTS});
    if (!amount.empty())
        conf.topup_default_cents = parse_whole_number(amount).value_or(DEFAULT_TOPUP_CENTS);
    return conf;
}

std::optional<long long> whole_figure(const Json& value) {
    // An unsigned value above the signed maximum is passed over, as the conversion could turn it
    // into a negative amount.
    if (value.is_number_integer())
        return value.is_number_unsigned() &&
                       value.get<unsigned long long>() >
                           static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                   ? std::nullopt
                   : std::optional<long long>(value.get<long long>());
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The bound lies just under 2^63, about 9.223e18; casting a double beyond the range of
        // long long is undefined. 500.0 passes and gives 500.
        if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.2e18)
            return static_cast<long long>(d);
    }
    return std::nullopt;
}

WalletFigures apply_wallet_answer(const Json& answer, WalletFigures current) {
    if (!answer.is_object())
        return current;
    // Each figure is judged on its own: with 200 and 50 current, a balance of 750 and a null rate
    // give 750 and 50.
    if (auto it = answer.find("balance_cents"); it != answer.end())
        current.balance_cents = whole_figure(*it).value_or(current.balance_cents);
    if (auto it = answer.find("rate_cents_per_1k"); it != answer.end())
        current.rate_cents_per_1k = whole_figure(*it).value_or(current.rate_cents_per_1k);
    return current;
}

Json topup_body(const std::string& user_id, long long amount_cents, const std::string& ref) {
    Json body = Json::object();
    body["user_id"] = user_id.empty() ? std::string("anon") : user_id;
    body["amount_cents"] = amount_cents;
    body["ref"] = ref;
    return body;
}

// Every call gives a new reference, so one top-up should call this once and keep the result.
std::string new_topup_ref() {
    return "topup:" + QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
}

Json parse_checkout_body(const std::string& body) {
    return router::answer_body(body, router::invalid_json_answer(body, CHECKOUT_RAW_HEAD_CHARS));
}

std::optional<std::string> checkout_url_problem(const std::string& url) {
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid())
        return "not a valid URL";
    const QString scheme = parsed.scheme().toLower();
    // An address without a scheme, such as "pay/1", can parse as valid; its empty scheme is turned
    // down here.
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return "refusing to open a '" + scheme.toStdString() + "' address; only http and https are allowed";
    // "http:/pay" has an allowed scheme but names no server.
    if (parsed.host().isEmpty())
        return "the address has no host";
    return std::nullopt;
}

http::Request prepare_checkout(const std::string& base_url, const Json& body, const std::string& user_id,
                               const std::optional<std::string>& secret, int timeout_ms) {
    http::Request request;
    request.method = "POST";
    request.url = base_url + "/checkout";
    request.body = json::canonical(body);
    request.headers["Content-Type"] = "application/json";
    request.headers["X-Qnr-User"] = user_id.empty() ? std::string("anon") : user_id;
    // Signing comes after the method, address and body are set, because it covers them; changing
    // one of them later would invalidate the signature.
    router::sign_request(request, router::url_path(request.url), CHECKOUT_TOKEN_TTL_SECONDS, secret);
    request.timeout_ms = timeout_ms;
    return request;
}

http::Request prepare_checkout_status(const std::string& base_url, const std::string& sid, int timeout_ms) {
    http::Request request;
    // Encoded so that a character such as "&" in the sid cannot begin another query parameter.
    request.url = base_url + "/checkout/status?sid=" + router::query_value(sid);
    request.timeout_ms = timeout_ms;
    return request;
}

http::Request prepare_wallet(const std::string& base_url, const std::string& user_id, int timeout_ms) {
    http::Request request;
    // Without the encoding, a "/" in the id would address a different path.
    request.url = base_url + "/wallet/" + router::path_segment(user_id);
    request.timeout_ms = timeout_ms;
    return request;
}

std::string json_text(const Json& value) {
    // Text comes out bare, without the quotes its JSON form would have.
    return value.is_string() ? value.get<std::string>() : json::plain_line(value);
}

std::string job_refusal_text(long status, const std::string& body, const std::string& transport_error,
                             long long cost_cents, long long balance_cents) {
    // Comes first because without an answer the status and body say nothing about the job.
    if (!transport_error.empty())
        return "The router could not be reached: " + transport_error;
    if (status == 401)
        return MSG_SIGN_IN_EXPIRED;
    // A body that is not JSON is wrapped as an error object holding its trimmed beginning, so the
    // code below deals with one shape.
    const Json answer =
        router::answer_body(body, Json{{"error", trim(utf8_prefix(body, REFUSAL_TEXT_CHARS))}});
    auto figure = [&answer](const char* key, long long fallback) {
        auto it = answer.is_object() ? answer.find(key) : answer.end();
        return it != answer.end() ? whole_figure(*it).value_or(fallback) : fallback;
    };
    // Each amount falls back separately: if the router sends cost_cents 120 and no balance while
    // the window holds 80, the text names $1.20 and $0.80.
    if (status == 402)
        return "Insufficient funds: this job costs " + _money(figure("cost_cents", cost_cents)) +
               " and your balance is " + _money(figure("balance_cents", balance_cents)) +
               ". Press \"💸 Top up…\" to add funds.";
    // The reason may be absent; a bare 503 then ends as "(HTTP 503)." with no colon.
    const Json* given = router::answer_reason(answer, false);
    const std::string reason = given ? json_text(*given) : std::string();
    return "The router refused the job (HTTP " + std::to_string(status) + ")" +
           (reason.empty() ? "." : ": " + reason);
}

} // namespace quenor::wallet
