#pragma once
// What the HTTP server is set up with (its limits and its routes) and what it reports of each answer,
// apart from the server class: its connections work from these too, and the server itself is built
// on its connections.
#include "server/http_types.h"

#include <chrono>
#include <cstddef>
#include <functional>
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
    std::vector<std::string> trusted_proxies;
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
