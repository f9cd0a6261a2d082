#pragma once
// Verifies QNR1 tokens against the per-login secrets. By default secrets live only in this object's
// memory: they are never written to disk or printed, so a restarted router asks its users to sign in
// again. Routers sharing a store keep sign-ins and spent nonces in it instead, so that any of them
// verifies a token after a sign-in served by another; the store then holds only a random id per
// sign-in, from which the secret is derived with a key every router is given and the store never sees.
#include <map>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <unordered_set>
#include <vector>

namespace quenor::server {

class Storage;

inline constexpr const char* AUTH_SCHEME_PREFIX = "QNR1 ";
inline constexpr long long MIN_TOKEN_TTL_SECONDS = 10;
inline constexpr long long MAX_TOKEN_TTL_SECONDS = 300;
inline constexpr std::size_t NONCE_CHARS = 22;
// Several sign-ins of one user (two windows, two machines) stay valid side by side.
inline constexpr std::size_t MAX_SECRETS_PER_USER = 8;
// The shortest key from which shared sign-in secrets are derived (256 bits of hex or text).
inline constexpr std::size_t MIN_SIGNING_KEY_BYTES = 32;

struct SignedRequest {
    std::string user_id;     // X-Qnr-User as received
    std::string auth_header; // X-Qnr-Auth as received
    std::string method;      // HTTP method as received
    std::string raw_path;    // path as received, still percent-encoded, without the query
    std::string body;        // body bytes as received
};

class TokenVerifier {
  public:
    TokenVerifier() = default;
    // Keeps sign-ins and spent nonces in store (which must outlive this object); key derives the
    // secrets and must be the same for every router on the store. Throws when key is too short.
    TokenVerifier(Storage& store, std::string key);

    // A fresh secret for a sign-in of user_id, remembered beside the user's newest sign-ins.
    std::string issue_secret(const std::string& user_id);
    // Remembers a secret made elsewhere (a router of one process only).
    void add_secret(const std::string& user_id, const std::string& secret);

    // nullopt when the token is good (its nonce is then spent); otherwise the reason, fit to show.
    std::optional<std::string> verify(const SignedRequest& request, long long now_unix);

  private:
    std::string derive_secret(const std::string& user_id, const std::string& login_id) const;
    std::vector<std::string> secrets_of(const std::string& user_id);
    bool spend(const std::string& key, long long expires_at, long long now_unix);
    void prune(long long now_unix);
    Storage* store_ = nullptr;
    std::string key_;
    std::mutex secrets_mutex_;
    std::map<std::string, std::vector<std::string>> secrets_; // newest last
    // Spent nonces, and the same ordered by the time after which each may be forgotten, so a signed
    // call forgets the expired ones from the front instead of scanning them all.
    std::mutex nonces_mutex_;
    std::unordered_set<std::string> spent_;
    std::priority_queue<std::pair<long long, std::string>, std::vector<std::pair<long long, std::string>>,
                        std::greater<>>
        expiries_;
};

} // namespace quenor::server
