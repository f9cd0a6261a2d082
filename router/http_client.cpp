/*
 * Runs one exchange to its end on the calling thread. perform() prepares an EasyTransfer, lets
 * curl carry it out and has finish() turn curl's code into a Response or a TransportError. get()
 * and post_json() only fill in a Request and pass it on.
 */
#include "router/http_client.h"
#include "router/http_transfer.h"

#include <algorithm>
#include <utility>

namespace quenor::http {

Response perform(const Request& request, std::size_t max_body) {
    EasyTransfer transfer(request, max_body);
    return transfer.finish(curl_easy_perform(transfer.handle()));
}

Response get(const std::string& url, int timeout_ms, const std::map<std::string, std::string>& headers,
             std::size_t max_body) {
    Request request;
    request.method = "GET";
    request.url = url;
    request.headers = headers;
    request.timeout_ms = timeout_ms;
    return perform(request, max_body);
}

Response post_json(const std::string& url, const std::string& body, int timeout_ms,
                   std::map<std::string, std::string> headers) {
    return perform(json_post_request(url, body, timeout_ms, std::move(headers)));
}

Request json_post_request(const std::string& url, const std::string& body, int timeout_ms,
                          std::map<std::string, std::string> headers) {
    Request request;
    request.method = "POST";
    request.url = url;
    request.body = body;
    request.timeout_ms = timeout_ms;
    // Names are compared without regard to case. The map's keys are case-sensitive, so a caller's
    // "content-type" would not stop emplace() from adding a second header.
    const bool has_content_type = std::any_of(
        headers.begin(), headers.end(), [](const auto& header) { return is_content_type(header.first); });
    if (!has_content_type)
        headers.emplace("Content-Type", "application/json");
    request.headers = std::move(headers);
    return request;
}

} // namespace quenor::http
