#pragma once
// A request as the routes see it and the answer they fill in: plain data, so the route files do not
// depend on the HTTP library that frames them on the wire.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quenor::server {

struct HttpRequest {
    std::string method; // as received, e.g. "POST"
    std::string target; // as received: still percent-encoded, with any query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The client's address: the peer's, or for a connection from a trusted proxy the address that
    // proxy names in X-Forwarded-For.
    std::string client_address;

    // The target without its query, still percent-encoded: what a QNR1 token signs.
    std::string raw_path() const;
    std::string query() const;
    // The first value of a header (names compare without regard to case); empty when missing.
    std::string header(const std::string& name) const;
    std::size_t header_count(const std::string& name) const;
    // A parameter of the query, or of a form body when the target has none of that name.
    std::string param(const std::string& name) const;
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type;
    std::string body;

    void set_header(std::string name, std::string value);
};

// Decodes an application/x-www-form-urlencoded text ("a=1&b=x+y%21"); pieces with a broken escape
// keep their bytes as they came.
std::vector<std::pair<std::string, std::string>> decode_form(const std::string& text);

} // namespace quenor::server
