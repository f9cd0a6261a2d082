#pragma once
// One blocking HTTP client (libcurl) for every caller: the GUI thread calls it where the
// design blocks on purpose, worker threads call it for jobs, polls and checkouts. Each call
// uses its own handle, so concurrent calls from several threads are safe.
#include "core/json_forms.h"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace quenor::http {

// Largest body accepted at all: a tile container at its limits (12 + 50,000,000 + 200,000,000
// bytes). Only tile fetches ask for this much.
inline constexpr std::size_t MAX_BODY_BYTES = 12ULL + 50'000'000ULL + 200'000'000ULL;
// Largest JSON answer (sign-in, job post, poll, final check, wallet, checkout). A finished
// payload of the largest job is well below 2 MB; anything much larger is not a router answer,
// and parsing it would build a tree many times its size.
inline constexpr std::size_t MAX_JSON_ANSWER_BYTES = 8ULL << 20;

struct Request {
    std::string method = "GET";
    std::string url;
    std::map<std::string, std::string> headers;
    std::string body;      // sent byte for byte
    int timeout_ms = 8000; // hard limit on the whole exchange
};

struct Response {
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers; // names lower-cased

    bool ok() const { return status > 0 && status < 400; }
    bool has_body() const { return !body.empty(); }
    // The body as JSON; nullopt when the body is empty or is not JSON.
    std::optional<Json> json() const;
};

// Raised for transport failures and time-outs (no HTTP status was received); what() is readable.
struct TransportError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Performs the request. HTTP error statuses are returned, not thrown. TLS is verified against
// the CA file named by SSL_CERT_FILE when set. Throws TransportError on transport failure,
// time-out, or a body larger than max_body (at most MAX_BODY_BYTES), which is read no further.
Response perform(const Request& request, std::size_t max_body = MAX_JSON_ANSWER_BYTES);

// Convenience forms.
Response get(const std::string& url, int timeout_ms, const std::map<std::string, std::string>& headers = {},
             std::size_t max_body = MAX_JSON_ANSWER_BYTES);
Response post_json(const std::string& url, const std::string& body, int timeout_ms,
                   std::map<std::string, std::string> headers = {});
// The request post_json sends: POST with "Content-Type: application/json" unless headers name one.
Request json_post_request(const std::string& url, const std::string& body, int timeout_ms,
                          std::map<std::string, std::string> headers = {});

} // namespace quenor::http
