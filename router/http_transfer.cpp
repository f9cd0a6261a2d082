/*
 * Prepares and concludes one exchange on one curl easy handle, whichever way curl is then run. The
 * constructor sets all options through prepare(); while curl runs, on_header() and on_body() fill
 * the shared Transfer; finish() then turns that into a Response or throws. curl keeps pointers to
 * the body, the error buffer, the header list and the Transfer, so the object must stay in place
 * until the exchange is over. finish() moves the response out, so it is for one call after curl
 * has ended.
 */
#include "router/http_transfer.h"

#include "core/env.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace quenor::http {
namespace {

constexpr const char* ALLOWED_PROTOCOLS = "http,https";
constexpr const char* CA_FILE_VARIABLE = "SSL_CERT_FILE";

// curl_global_init is not thread-safe itself; the first call from any thread does it once.
void ensure_curl_initialised() {
    static std::once_flag once;
    // Kept for later calls: after a failed start each of them throws again, and curl is not
    // initialised a second time.
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK)
        throw TransportError(std::string("HTTP client could not start: ") + curl_easy_strerror(result));
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        // Changes only A to Z, whatever the locale; other bytes stay as they are.
        return static_cast<char>((c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c);
    });
    return text;
}

std::string trim_blanks(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    // Checked before the piece is added: with a limit of 10 and 8 bytes held, 2 more are accepted,
    // but 3 more end the transfer and none of them is kept.
    if (transfer->response.body.size() + bytes > transfer->max_body) {
        transfer->body_too_large = true;
        return 0; // makes curl abort the transfer with CURLE_WRITE_ERROR
    }
    transfer->response.body.append(data, bytes);
    return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    const std::string line(data, bytes);
    // A new status line starts a new header block (after a 100 Continue, for example);
    // only the final answer's headers are kept.
    if (line.rfind("HTTP/", 0) == 0) {
        transfer->response.headers.clear();
        return bytes;
    }
    const auto colon = line.find(':');
    // Skips lines that are not headers, such as the blank one that ends the block.
    if (colon == std::string::npos)
        return bytes;
    const std::string name = lower(trim_blanks(line.substr(0, colon)));
    const std::string value = trim_blanks(line.substr(colon + 1));
    // The answer to HEAD announces a length for a body that never comes, so it is not held against
    // the limit.
    if (name == "content-length" && !transfer->head_only) {
        // Refuse an announced oversized body before any of it is read.
        char* end = nullptr;
        const unsigned long long announced = std::strtoull(value.c_str(), &end, 10);
        // A value without digits is ignored here, and on_body() still counts the real bytes. A
        // number too large for the type becomes the largest one and is refused.
        if (end != value.c_str() && announced > transfer->max_body) {
            transfer->body_too_large = true;
            return 0;
        }
    }
    auto& slot = transfer->response.headers[name];
    // A repeated header is joined: "a" and then "b" give "a, b". An empty earlier value is simply
    // replaced.
    slot = slot.empty() ? value : slot + ", " + value;
    return bytes;
}

void check_setopt(CURLcode code) {
    if (code != CURLE_OK)
        throw TransportError(std::string("HTTP client set-up failed: ") + curl_easy_strerror(code));
}

} // namespace

bool is_content_type(const std::string& header_name) {
    return lower(header_name) == "content-type";
}

void EasyTransfer::ensure_initialised() {
    ensure_curl_initialised();
}

EasyTransfer::EasyTransfer(const Request& request, std::size_t max_body) {
    ensure_curl_initialised();
    handle_ = curl_easy_init();
    if (!handle_)
        throw TransportError("HTTP client could not create a connection handle");
    // A refused request (another scheme, a header with a line break) ends the constructor, and
    // with it the destructor's chance to free what was made so far.
    try {
        prepare(request, max_body);
    } catch (...) {
        release();
        throw;
    }
}

void EasyTransfer::prepare(const Request& request, std::size_t max_body) {
    CURL* curl = handle_;
    // curl does not copy the data given as CURLOPT_POSTFIELDS, so it must point at a copy that
    // lives as long as this object.
    body_ = request.body;
    // A caller can lower the limit but not raise it above MAX_BODY_BYTES.
    transfer_.max_body = std::min(max_body, MAX_BODY_BYTES);

    check_setopt(curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()));
    check_setopt(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, ALLOWED_PROTOCOLS));
    // Worker threads call this; signals from the resolver's time-out would hit any thread.
    check_setopt(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
    // curl takes 0 as no time-out at all, so zero and negative values become 1 ms.
    check_setopt(
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(1, request.timeout_ms))));
    check_setopt(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer_));
    check_setopt(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body));
    check_setopt(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer_));
    check_setopt(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header));
    check_setopt(curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer_));
    check_setopt(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
    // 2 requires the certificate to name the host that was asked for.
    check_setopt(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
    if (const std::string ca_file = env_text(CA_FILE_VARIABLE); !ca_file.empty())
        check_setopt(curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str()));

    const std::string method = request.method.empty() ? std::string("GET") : request.method;
    // A GET with a body does not come here: it takes the last branch and is sent like a POST with
    // the method word replaced by GET.
    if (method == "GET" && body_.empty()) {
        check_setopt(curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L));
    } else if (method == "HEAD") {
        transfer_.head_only = true;
        check_setopt(curl_easy_setopt(curl, CURLOPT_NOBODY, 1L));
    } else {
        // The size is given explicitly, so a body with zero bytes inside is sent whole.
        check_setopt(
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size())));
        check_setopt(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body_.data()));
        if (method != "POST") {
            method_ = method;
            check_setopt(curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_.c_str()));
        }
    }

    auto add_header = [this](const std::string& line) {
        // On failure the old list is still in headers_, where release() can free it.
        curl_slist* next = curl_slist_append(headers_, line.c_str());
        if (!next)
            throw TransportError("HTTP client could not build the request headers");
        headers_ = next;
    };
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
        // A header value with a line break would smuggle further headers into the request.
        if (name.find_first_of("\r\n:") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos)
            throw TransportError("Refusing a request header with a line break or a bad name: " + name);
        has_content_type = has_content_type || is_content_type(name);
        // "name;" is curl's form for a header with an empty value; "name:" would instead leave the
        // header out.
        add_header(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!has_content_type && method != "GET" && method != "HEAD")
        add_header("Content-Type:"); // curl would otherwise label the body as a form
    add_header("Expect:");           // no 100-continue round trip for larger bodies
    // curl keeps only the pointer, so the list is freed in release(), after the handle.
    check_setopt(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers_));
}

EasyTransfer::~EasyTransfer() {
    release();
}

void EasyTransfer::release() {
    if (handle_)
        curl_easy_cleanup(handle_);
    // Clearing the pointers makes a second release() do nothing.
    handle_ = nullptr;
    if (headers_)
        curl_slist_free_all(headers_);
    headers_ = nullptr;
}

Response EasyTransfer::finish(CURLcode code) {
    // Asked first, because curl's own code would only report that writing failed, not that the
    // limit was passed.
    if (transfer_.body_too_large)
        throw TransportError("Response body larger than the limit of " + std::to_string(transfer_.max_body) +
                             " bytes; transfer aborted");
    if (code != CURLE_OK) {
        std::string text = curl_easy_strerror(code);
        // The buffer adds detail to curl's general text when curl has filled it in.
        if (error_buffer_[0] != '\0')
            text += std::string(": ") + error_buffer_;
        throw TransportError(text);
    }
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &transfer_.response.status);
    return std::move(transfer_.response);
}

} // namespace quenor::http
