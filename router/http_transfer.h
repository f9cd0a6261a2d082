#pragma once
// One HTTP exchange as a prepared libcurl handle, shared by the blocking call and the
// event-loop client, so both apply the same time-out, protocols, TLS checks, header rules and
// body limits, and report failures in the same words. Internal to the router library.
#include "router/http_message.h"

#include <curl/curl.h>

#include <cstddef>
#include <string>

namespace quenor::http {

// Whether a header name is Content-Type, in any case; json_post_request and the transfer must agree
// on it, or a body could go out labelled twice.
bool is_content_type(const std::string& header_name);

struct Transfer {
    Response response;
    std::size_t max_body = 0;
    bool head_only = false; // a HEAD answer announces a length but carries no body
    bool body_too_large = false;
};

class EasyTransfer {
  public:
    // curl's global set-up, done once per process from whichever thread comes first.
    static void ensure_initialised();

    // Throws TransportError when the request cannot be prepared (bad header, no handle).
    EasyTransfer(const Request& request, std::size_t max_body);
    ~EasyTransfer();
    EasyTransfer(const EasyTransfer&) = delete;
    EasyTransfer& operator=(const EasyTransfer&) = delete;

    CURL* handle() const { return handle_; }
    // The answer once curl has finished with `code`; throws TransportError as perform() does.
    Response finish(CURLcode code);

  private:
    void prepare(const Request& request, std::size_t max_body);
    void release();

    CURL* handle_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::string body_;   // curl reads the body from here while the transfer runs
    std::string method_; // likewise the custom method
    Transfer transfer_;
    char error_buffer_[CURL_ERROR_SIZE] = {};
};

} // namespace quenor::http
