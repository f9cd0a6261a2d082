#pragma once
// Router settings, wallet answers and the top-up request: plain data, no widgets, no network.
#include "core/json_forms.h"
#include "router/http_client.h"

#include <optional>
#include <string>

namespace quenor::wallet {

inline constexpr long long DEFAULT_TOPUP_CENTS = 300;
inline constexpr int WALLET_TIMEOUT_MS = 8000;
inline constexpr int CHECKOUT_TIMEOUT_MS = 15000;
inline constexpr int CHECKOUT_STATUS_TIMEOUT_MS = 5000;
inline constexpr int CHECKOUT_WALLET_TIMEOUT_MS = 5000;
inline constexpr int CHECKOUT_POLL_TOTAL_MS = 120000;
inline constexpr int CHECKOUT_POLL_INTERVAL_MS = 2000;
inline constexpr long long CHECKOUT_TOKEN_TTL_SECONDS = 60;
inline constexpr std::size_t CHECKOUT_RAW_HEAD_CHARS = 300;
inline constexpr std::size_t REFUSAL_TEXT_CHARS = 200;

struct PayConf {
    std::string router_base_url;
    long long topup_default_cents = DEFAULT_TOPUP_CENTS;
};

// Read afresh from the environment at every call, so a changed variable takes effect at once.
PayConf _ensure_pay_conf();

// A decimal whole number with an optional sign and surrounding blanks; nullopt otherwise.
std::optional<long long> parse_whole_number(const std::string& text);

// A wallet figure as the router's wallet answer carries it: a JSON integer (or a float with
// no fraction); anything else (null, text, 2.5, true) is passed over.
std::optional<long long> whole_figure(const Json& value);

struct WalletFigures {
    long long balance_cents;
    long long rate_cents_per_1k;
};
// Applies a wallet answer to the current figures; figures that are missing or not whole are kept.
WalletFigures apply_wallet_answer(const Json& answer, WalletFigures current);

// The top-up request body (key order irrelevant: it is sent in canonical form).
Json topup_body(const std::string& user_id, long long amount_cents, const std::string& ref);
// "topup:" followed by 32 lower-case hex digits of a random UUID v4.
std::string new_topup_ref();

// The checkout answer body: empty -> {}, not JSON -> {"error":"invalid_json","raw_head":...}.
Json parse_checkout_body(const std::string& body);

// Why a checkout address must not be opened, or nullopt when it is an http(s) URL with a host.
// A router-supplied address is handed to the desktop, which would run file: or custom schemes.
std::optional<std::string> checkout_url_problem(const std::string& url);

// POST base + "/checkout": the body in canonical form, signed for POST over the URL's path and
// exactly those bytes. Throws router::AuthError when no secret is bound.
http::Request prepare_checkout(const std::string& base_url, const Json& body, const std::string& user_id,
                               const std::optional<std::string>& secret, int timeout_ms);
// GET base + "/checkout/status?sid=...", no headers.
http::Request prepare_checkout_status(const std::string& base_url, const std::string& sid, int timeout_ms);
// GET base + "/wallet/" + user id, no headers; the id is percent-encoded as one path segment.
http::Request prepare_wallet(const std::string& base_url, const std::string& user_id, int timeout_ms);

// What the window says when the router refuses a job or cannot be reached (plain text; the
// error page escapes it). cost_cents and balance_cents are the window's own figures, used when
// a 402 answer does not carry the router's.
inline constexpr const char* MSG_SIGN_IN_EXPIRED =
    "Your sign-in has expired. Please log in again: press Logout, then sign in.";
std::string job_refusal_text(long status, const std::string& body, const std::string& transport_error,
                             long long cost_cents, long long balance_cents);

// Text of a JSON value as the application writes it in messages ("None" style is not used).
std::string json_text(const Json& value);

} // namespace quenor::wallet
