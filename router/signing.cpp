/*
 * Builds the time-limited tokens that sign router requests, along with the hashing, nonce and
 * normalising helpers they rest on. sign_request copies method, body and lifetime into a
 * TokenRequest, generate_auth_token normalises the fields and signs them with HMAC-SHA256, and the
 * result goes into one header. No state is kept between calls. Failures of OpenSSL and a missing
 * secret surface as exceptions, so a caller never receives a half-built token.
 */
#include "router/signing.h"

#include "core/text_util.h"

#include <QByteArray>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <initializer_list>

namespace quenor::router {
namespace {

constexpr long long DEFAULT_TTL_SECONDS = 60;
constexpr long long MIN_TTL_SECONDS = 10;
constexpr long long MAX_TTL_SECONDS = 300;
constexpr std::size_t NONCE_BYTES = 16;
constexpr const char* DEFAULT_METHOD = "POST";
constexpr char FIELD_SEPARATOR = ':';
constexpr char SIGNED_SEPARATOR = '|';

// Wraps the buffer without copying it, so the view must not outlive the buffer. Both callers
// convert to a new string at once.
QByteArray view(const unsigned char* data, std::size_t size) {
    return QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

// Lower-case, as the router compares digests and signatures byte for byte.
std::string to_hex(const unsigned char* data, std::size_t size) {
    return view(data, size).toHex().toStdString();
}

// The nonce travels inside a colon-separated token and a header: URL-safe letters, no padding.
std::string base64url_unpadded(const unsigned char* data, std::size_t size) {
    return view(data, size)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

// Empty parts still get their separator, so fields keep their positions: "a", "" and "b" joined
// with '|' give "a||b".
std::string join(std::initializer_list<std::string_view> parts, char separator) {
    std::string out;
    bool first = true;
    for (std::string_view part : parts) {
        if (!first)
            out += separator;
        out += part;
        first = false;
    }
    return out;
}

} // namespace

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    // Only the first length bytes are digest: 32 for SHA-256, giving 64 hex digits. The array is
    // sized for the largest digest OpenSSL offers.
    return to_hex(digest.data(), length);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(), &length))
        throw std::runtime_error("HMAC-SHA256 failed");
    return to_hex(digest.data(), length);
}

std::string random_nonce() {
    std::array<unsigned char, NONCE_BYTES> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("The cryptographic random source failed");
    return base64url_unpadded(bytes.data(), bytes.size());
}

// Absent and zero both mean the default, and the rest is clamped: 0 gives 60, 5 gives 10, 900
// gives 300, and a negative value gives 10.
long long normalise_ttl(std::optional<long long> ttl) {
    const long long requested = (ttl && *ttl != 0) ? *ttl : DEFAULT_TTL_SECONDS;
    return std::clamp(requested, MIN_TTL_SECONDS, MAX_TTL_SECONDS);
}

std::string normalise_method(std::string_view method) {
    std::string out = trim(method);
    if (out.empty())
        return DEFAULT_METHOD;
    // Only ASCII letters change, whatever the locale, so "post" becomes "POST" and other bytes
    // stay as they are.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c);
    });
    return out;
}

// Guarantees a leading slash: "a/b" becomes "/a/b", and an empty path becomes "/".
std::string normalise_path(std::string_view path) {
    std::string out = trim(path);
    if (out.empty() || out.front() != '/')
        out.insert(out.begin(), '/');
    return out;
}

// Touches nothing but its arguments, so the checkout's worker thread may sign too.
std::string generate_auth_token(const TokenRequest& request, const std::optional<std::string>& secret) {
    const long long ts =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string nonce = random_nonce();
    const long long ttl = normalise_ttl(request.ttl_seconds);
    const std::string method = normalise_method(request.method);
    const std::string path = normalise_path(request.path);

    // Exact bytes win over the Json form. Without either, the hash of empty input is used, so the
    // field is never blank.
    std::string body_hash;
    if (request.body_bytes)
        body_hash = sha256_hex(*request.body_bytes);
    else if (request.body)
        body_hash = sha256_hex(json::canonical(*request.body));
    else
        body_hash = sha256_hex({});

    const std::string ts_text = std::to_string(ts);
    const std::string ttl_text = std::to_string(ttl);
    // The signature covers these six fields in this order, joined by '|'. The token carries the
    // same texts joined by ':', so a change to one list must be made in the other.
    const std::string signed_string =
        join({ts_text, nonce, ttl_text, method, path, body_hash}, SIGNED_SEPARATOR);

    if (!secret || secret->empty())
        throw AuthError(NO_SECRET_ERROR);

    const std::string signature = hmac_sha256_hex(*secret, signed_string);
    return join({ts_text, nonce, ttl_text, method, path, body_hash, signature}, FIELD_SEPARATOR);
}

void sign_request(http::Request& request, const std::string& token_path, long long ttl_seconds,
                  const std::optional<std::string>& secret) {
    TokenRequest token;
    token.method = request.method;
    token.path = token_path;
    // The hash is taken from the body as it stands now, so method and body must be final before
    // signing.
    token.body_bytes = request.body;
    token.ttl_seconds = ttl_seconds;
    request.headers["X-Qnr-Auth"] = "QNR1 " + generate_auth_token(token, secret);
}

} // namespace quenor::router
