#pragma once
// QNR1 request tokens: ts:nonce:ttl:METHOD:path:body_sha256:signature.
#include "core/json_forms.h"
#include "router/http_client.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace quenor::router {

inline constexpr const char* NO_SECRET_ERROR = "No auth secret bound; user must log in first";

struct AuthError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct TokenRequest {
    std::string method;
    std::string path;
    std::optional<Json> body;              // canonicalised and hashed when body_bytes is absent
    std::optional<std::string> body_bytes; // the exact bytes that will be sent
    std::optional<long long> ttl_seconds = 60;
};

// Throws AuthError(NO_SECRET_ERROR) when secret is absent or empty. Never logs the secret.
std::string generate_auth_token(const TokenRequest& request, const std::optional<std::string>& secret);

// Signs an outgoing request in its one header: "X-Qnr-Auth: QNR1 <token>" over the request's method
// and body bytes and token_path (the path the router sees). Throws AuthError without a secret.
void sign_request(http::Request& request, const std::string& token_path, long long ttl_seconds,
                  const std::optional<std::string>& secret);

// Building blocks, shared with the local router's verifier.
std::string sha256_hex(std::string_view bytes);
std::string hmac_sha256_hex(std::string_view key, std::string_view message);
std::string random_nonce(); // 22 URL-safe Base64 characters, no padding
long long normalise_ttl(std::optional<long long> ttl);
std::string normalise_method(std::string_view method);
std::string normalise_path(std::string_view path);

} // namespace quenor::router
