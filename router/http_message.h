#pragma once
// What one HTTP exchange sends and gets back, and the limits on it: the blocking call and the
// libcurl transfer underneath it both speak in these, so neither header needs the other.
#include "core/json_forms.h"

#include <cstddef>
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

} // namespace quenor::http
