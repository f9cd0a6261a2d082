/*
 * Checks signed request tokens and issues the per-user secrets that sign them. verify tests
 * headers, format, time, method and path before it hashes the body, then tries the user's secrets
 * and spends the nonce last; it returns nullopt on success, otherwise the reason for refusal. With
 * a store, sign-ins and spent nonces live there and secrets are derived again from the key when
 * needed. With store_ null, both are held in memory, each under its own mutex.
 */
#include "server/token_verifier.h"

#include "router/signing.h"
#include "server/accounts.h"
#include "server/storage.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace quenor::server {
namespace {

// At most 18 digits keeps a value below 10^18, so atoll cannot overflow a long long, nor can the
// sums and differences verify builds from it.
bool all_digits(const std::string& s) {
    return !s.empty() && s.size() <= 18 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_hex64(const std::string& s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The alphabet has neither ":" nor "|", so a nonce cannot run into its neighbours in the token,
// the signed string or the spent key.
bool is_nonce(const std::string& s) {
    return s.size() == NONCE_CHARS && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
           });
}

// Fields stay as text because the signature covers the characters as sent: a ts of "007" must not
// be signed as "7".
struct Token {
    std::string ts, nonce, ttl, method, path, body_sha256, signature;
};

// ts:nonce:ttl:METHOD:path:body_sha256:signature; the path is the middle part, so a ":" inside it
// cannot shift the other fields.
std::optional<Token> split_token(const std::string& token) {
    std::vector<std::size_t> colons;
    for (std::size_t i = 0; i < token.size(); ++i)
        if (token[i] == ':')
            colons.push_back(i);
    if (colons.size() < 6)
        return std::nullopt;
    auto part = [&](std::size_t from, std::size_t to) { return token.substr(from, to - from); };
    const std::size_t n = colons.size();
    Token t;
    t.ts = part(0, colons[0]);
    t.nonce = part(colons[0] + 1, colons[1]);
    t.ttl = part(colons[1] + 1, colons[2]);
    t.method = part(colons[2] + 1, colons[3]);
    // With the path "/a:b" there are seven colons, so the path runs from after colons[3] up to
    // colons[5].
    t.path = part(colons[3] + 1, colons[n - 2]);
    t.body_sha256 = part(colons[n - 2] + 1, colons[n - 1]);
    t.signature = token.substr(colons[n - 1] + 1);
    return t;
}

} // namespace

// Random bytes of a sign-in's id; the secret derived from it is as strong as the key and this.
constexpr std::size_t LOGIN_ID_BYTES = 32;
// Part of every derived secret: changing it, like changing the key, invalidates all stored
// sign-ins.
constexpr const char* SECRET_DERIVATION_LABEL = "quenor-router sign-in v1|";

// Keeps a pointer to the store without owning it, so the store must outlive the verifier.
TokenVerifier::TokenVerifier(Storage& store, std::string key) : store_(&store), key_(std::move(key)) {
    if (key_.size() < MIN_SIGNING_KEY_BYTES)
        throw std::runtime_error("the signing key must be at least " + std::to_string(MIN_SIGNING_KEY_BYTES) +
                                 " bytes long");
}

std::string TokenVerifier::derive_secret(const std::string& user_id, const std::string& login_id) const {
    return router::hmac_sha256_hex(key_, SECRET_DERIVATION_LABEL + user_id + "|" + login_id);
}

std::string TokenVerifier::issue_secret(const std::string& user_id) {
    if (store_ == nullptr) {
        std::string secret = to_hex(random_bytes(LOGIN_ID_BYTES));
        add_secret(user_id, secret);
        return secret;
    }
    const std::string login_id = to_hex(random_bytes(LOGIN_ID_BYTES));
    // The store is handed the login id, not the secret, which cannot be worked out from the id
    // without the key.
    store_->add_login(user_id, login_id, MAX_SECRETS_PER_USER);
    return derive_secret(user_id, login_id);
}

std::vector<std::string> TokenVerifier::secrets_of(const std::string& user_id) {
    if (store_ != nullptr) {
        std::vector<std::string> out;
        for (const std::string& login_id : store_->logins(user_id, MAX_SECRETS_PER_USER))
            out.push_back(derive_secret(user_id, login_id));
        return out;
    }
    // The list is copied out under the lock, so verify computes its HMACs without holding it.
    std::lock_guard lock(secrets_mutex_);
    const auto found = secrets_.find(user_id);
    return found == secrets_.end() ? std::vector<std::string>() : found->second;
}

bool TokenVerifier::spend(const std::string& key, long long expires_at, long long now_unix) {
    if (store_ != nullptr)
        return store_->spend_nonce(key, expires_at, now_unix);
    std::lock_guard lock(nonces_mutex_);
    prune(now_unix);
    // A repeated key returns before the queue is touched, so each spent key has exactly one expiry
    // entry.
    if (!spent_.insert(key).second)
        return false;
    expiries_.emplace(expires_at, key);
    return true;
}

void TokenVerifier::add_secret(const std::string& user_id, const std::string& secret) {
    std::lock_guard lock(secrets_mutex_);
    auto& list = secrets_[user_id];
    list.push_back(secret);
    // New secrets go to the back, so the oldest sign-ins are the ones dropped.
    if (list.size() > MAX_SECRETS_PER_USER)
        list.erase(list.begin(), list.begin() + static_cast<long>(list.size() - MAX_SECRETS_PER_USER));
}

// The caller must hold nonces_mutex_. Stopping at the first live entry relies on top() being the
// earliest expiry. For ts 1000 and ttl 60, verify last accepts the token at 1060; its key expires
// at 1061 and is dropped from 1062 on.
void TokenVerifier::prune(long long now_unix) {
    while (!expiries_.empty() && expiries_.top().first < now_unix) {
        spent_.erase(expiries_.top().second);
        expiries_.pop();
    }
}

std::optional<std::string> TokenVerifier::verify(const SignedRequest& request, long long now_unix) {
    if (request.user_id.empty())
        return "missing X-Qnr-User header";
    if (request.auth_header.empty())
        return "missing X-Qnr-Auth header";
    const std::string prefix = AUTH_SCHEME_PREFIX;
    if (request.auth_header.compare(0, prefix.size(), prefix) != 0)
        return "X-Qnr-Auth is not a QNR1 token";
    const auto token = split_token(request.auth_header.substr(prefix.size()));
    if (!token || !all_digits(token->ts) || !all_digits(token->ttl) || !is_nonce(token->nonce) ||
        !is_hex64(token->body_sha256) || !is_hex64(token->signature))
        return "malformed QNR1 token";
    const long long ts = std::atoll(token->ts.c_str());
    const long long ttl = std::atoll(token->ttl.c_str());
    if (ttl < MIN_TOKEN_TTL_SECONDS || ttl > MAX_TOKEN_TTL_SECONDS)
        return "token ttl out of range";
    // The window reaches both ways, so a client clock up to ttl seconds ahead is accepted too.
    if (std::llabs(now_unix - ts) > ttl)
        return "token expired or not yet valid";
    if (token->method != router::normalise_method(request.method))
        return "token method does not match the request";
    if (token->path != request.raw_path)
        return "token path does not match the request";
    if (token->body_sha256 != router::sha256_hex(request.body))
        return "token body hash does not match the body";

    // The user id is not in this string; it counts through whose secrets are tried below.
    const std::string signed_string = token->ts + "|" + token->nonce + "|" + token->ttl + "|" +
                                      token->method + "|" + token->path + "|" + token->body_sha256;

    bool good = false;
    // The token does not say which sign-in made it, so each of the user's secrets is tried. An
    // unknown user has none, and good stays false.
    for (const std::string& secret : secrets_of(request.user_id)) {
        const std::string expected = router::hmac_sha256_hex(secret, signed_string);
        good = good || CRYPTO_memcmp(expected.data(), token->signature.data(), expected.size()) == 0;
    }
    if (!good)
        return "bad signature or unknown user; sign in again";
    // Only tokens that verified spend a nonce, so forged tokens cannot fill the table.
    if (!spend(request.user_id + ":" + token->nonce, ts + ttl + 1, now_unix))
        return "token replayed (nonce already used)";
    return std::nullopt;
}

} // namespace quenor::server
