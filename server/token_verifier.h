#pragma once
// Verifies QNR1 tokens against the per-login secrets. Secrets live only in this object's memory:
// they are never written to disk or printed, so a restarted router asks its users to sign in again.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quenor::server {

inline constexpr const char* AUTH_SCHEME_PREFIX = "QNR1 ";
inline constexpr long long MIN_TOKEN_TTL_SECONDS = 10;
inline constexpr long long MAX_TOKEN_TTL_SECONDS = 300;
inline constexpr std::size_t NONCE_CHARS = 22;
// Several sign-ins of one user (two windows, two machines) stay valid side by side.
inline constexpr std::size_t MAX_SECRETS_PER_USER = 8;

struct SignedRequest {
    std::string user_id;     // X-Qnr-User as received
    std::string auth_header; // X-Qnr-Auth as received
    std::string method;      // HTTP method as received
    std::string raw_path;    // path as received, still percent-encoded, without the query
    std::string body;        // body bytes as received
};

class TokenVerifier {
  public:
    void add_secret(const std::string& user_id, const std::string& secret);

    // nullopt when the token is good (its nonce is then spent); otherwise the reason, fit to show.
    std::optional<std::string> verify(const SignedRequest& request, long long now_unix);

  private:
    void prune(long long now_unix);
    std::mutex mutex_;
    std::map<std::string, std::vector<std::string>> secrets_; // newest last
    std::map<std::string, long long> nonces_;                 // nonce -> time after which it may be forgotten
};

} // namespace quenor::server
