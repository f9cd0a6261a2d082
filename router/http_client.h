#pragma once
// One blocking HTTP client (libcurl) for every caller: the GUI thread calls it where the
// design blocks on purpose, worker threads call it for jobs, polls and checkouts. Each call
// uses its own handle, so concurrent calls from several threads are safe.
#include "router/http_message.h"

#include <cstddef>
#include <map>
#include <string>

namespace quenor::http {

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
