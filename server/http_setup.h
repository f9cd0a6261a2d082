#pragma once
// What the HTTP server is set up with (its limits and its routes) and what it reports of each answer,
// apart from the server class: its connections work from these too, and the server itself is built
// on its connections.
#include "server/http_types.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quenor::server {

struct HttpLimits {
    std::size_t max_body_bytes = 0;
    std::size_t max_head_bytes = 0; // request line and headers
    // From the first byte of a request (for a connection's first, from the accept) to its last.
    std::chrono::milliseconds request_deadline{};
    std::chrono::milliseconds answer_deadline{}; // for the client to take the answer
    std::chrono::milliseconds keep_alive_idle{}; // a kept-alive connection waiting for its next request
    std::chrono::milliseconds evictable_after{}; // see ConnectionGuard::Limits
    int max_connections_per_address = 0;
    int max_connections = 0;
    int workers = 0; // threads answering requests
    std::size_t worker_queue = 0;
    int hash_workers = 0; // threads for routes that hash passwords
    std::size_t hash_queue = 0;
    // Requests whose answers wait for something to happen (see Deferrer); beyond this they are told
    // to come back (503).
    int max_deferred = 0;
    std::vector<std::string> trusted_proxies;
};

// An answer a handler left for later (a long poll). Any thread may send it; the I/O thread writes it.
class DeferredAnswer {
  public:
    virtual ~DeferredAnswer() = default;
    // Sends res unless an answer went already or the request no longer waits (its wait ran out, the
    // connection closed, the server stopped); true when res is the answer that goes.
    virtual bool send(HttpResponse res) = 0;
    virtual bool waiting() const = 0;
};

// Given to the handler of a route that may answer later.
class Deferrer {
  public:
    virtual ~Deferrer() = default;
    // Keeps the request waiting once the handler returns, without a worker: the handler leaves res
    // alone and the answer is sent later, or else when `wait` has passed, `at_end`. nullptr when
    // HttpLimits::max_deferred requests wait already; the handler then answers in res.
    virtual std::shared_ptr<DeferredAnswer> defer(std::chrono::milliseconds wait, HttpResponse at_end) = 0;
};

// Where a route's handler runs.
enum class RoutePool { Worker, Hashing };

struct Route {
    std::string method;
    std::string path;
    bool prefix = false; // path is a prefix: "/result/" serves "/result/{sid}"
    RoutePool pool = RoutePool::Worker;
    // Runs on the I/O thread before the request is queued: quick checks only (no store, no hashing).
    // Returns true once it has answered.
    std::function<bool(const HttpRequest&, HttpResponse&)> precheck;
    std::function<void(const HttpRequest&, HttpResponse&)> handler;
    // Instead of handler, for a route that may answer later; runs where handler would.
    std::function<void(const HttpRequest&, HttpResponse&, Deferrer&)> deferring_handler;
};

// One answer written, for the router's figures.
struct AnsweredRequest {
    // The path pattern of the route the request matched (Route::path), never the path itself; empty when
    // it matched none or was refused before its head was read.
    std::string_view route;
    std::string_view method; // as received; empty before the head was read
    int status = 0;
    // From the request's head (or, refused before it, its first byte) until its answer starts on its way.
    std::chrono::steady_clock::duration took{};
};

} // namespace quenor::server
