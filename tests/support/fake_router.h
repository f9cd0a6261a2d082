/*
 * Lets a test play the server side and then look at what the client sent. The constructor binds,
 * starts a listening thread and waits until it runs; handlers set through get and post are wrapped
 * so that each request is stored first. Handlers run on the server's threads while the test reads
 * from its own, so the list of requests is shared under a mutex. token_verifies stands apart and
 * checks a recorded header against the rest of its request.
 */
#pragma once
// An in-process router on 127.0.0.1 with a port the system picks; handlers are set per test.
#include "router/signing.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quenor::testing {

struct ReceivedRequest {
    std::string method;
    std::string path;
    std::string body;
    std::string user;
    std::string auth;
    std::string content_type;
};

class FakeRouter {
  public:
    FakeRouter() {
        port_ = server.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server.listen_after_bind(); });
        // Returning earlier would let a short test call stop() before the server listens.
        while (!server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeRouter() {
        // Must come before the join, as the thread ends only when listening stops.
        server.stop();
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Serves the method and path pattern with handler; every request is recorded before it is
    // handled.
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    void get(const std::string& pattern, Handler handler) {
        server.Get(pattern, recorded(std::move(handler)));
    }
    void post(const std::string& pattern, Handler handler) {
        server.Post(pattern, recorded(std::move(handler)));
    }

    // Handlers set directly on server bypass the wrapper and are recorded only if they call this.
    void record(const httplib::Request& req) {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back({req.method, req.path, req.body, req.get_header_value("X-Qnr-User"),
                             req.get_header_value("X-Qnr-Auth"), req.get_header_value("Content-Type")});
    }
    // Returns a copy, so the caller can walk it while more requests arrive.
    std::vector<ReceivedRequest> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    std::size_t count(const std::string& method, const std::string& path_prefix) {
        std::size_t n = 0;
        for (const auto& r : received())
            n += r.method == method && r.path.rfind(path_prefix, 0) == 0;
        return n;
    }

    httplib::Server server;

  private:
    // The wrapper keeps this, so it must not outlive the FakeRouter.
    Handler recorded(Handler handler) {
        return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
            record(req);
            handler(req, res);
        };
    }

    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<ReceivedRequest> received_;
};

// True when header is "QNR1 " + a token whose body hash and HMAC match what was received.
inline bool token_verifies(const std::string& header, const std::string& secret, const std::string& method,
                           const std::string& path, const std::string& body) {
    if (header.rfind("QNR1 ", 0) != 0)
        return false;
    std::vector<std::string> fields;
    std::string rest = header.substr(5);
    // Cuts at each colon; the remainder becomes the last field. A path with a colon gives more
    // than seven fields and is refused.
    for (std::size_t pos; (pos = rest.find(':')) != std::string::npos; rest = rest.substr(pos + 1))
        fields.push_back(rest.substr(0, pos));
    fields.push_back(rest);
    if (fields.size() != 7 || fields[3] != method || fields[4] != path ||
        fields[5] != router::sha256_hex(body))
        return false;
    // The first six fields are signed joined by "|", although the header joins them by ":".
    const std::string signed_string =
        fields[0] + "|" + fields[1] + "|" + fields[2] + "|" + fields[3] + "|" + fields[4] + "|" + fields[5];
    return fields[6] == router::hmac_sha256_hex(secret, signed_string);
}

} // namespace quenor::testing
