#pragma once
// The router's HTTP front on Boost.Beast: Beast frames and parses every request (head and body
// limits for every framing, keep-alive, 100-continue) and writes every answer under a deadline; one
// I/O thread serves all connections, and complete requests are answered on worker pools, so no
// route that waits for the database or hashes a password ever holds up the reading of another
// request. Ours: the per-address and total connection counts, the route table and the answers.
#include "server/http_types.h"

#include <chrono>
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

class HttpServer {
  public:
    explicit HttpServer(HttpLimits limits);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void add_route(Route route);
    // Runs on the I/O thread once a request's head has arrived, before its body is read; returns
    // true once it has answered (the connection is then closed).
    void set_head_check(std::function<bool(const HttpRequest&, HttpResponse&)> check);
    // Turns an exception that escaped a handler into the answer.
    void set_exception_handler(std::function<void(const HttpRequest&, const std::exception&, HttpResponse&)>);
    // Called on the I/O thread as each answer starts to be written, refusals at the door included: keep
    // it quick.
    void set_answer_observer(std::function<void(const AnsweredRequest&)> observer);

    // Binds host:port (0: a port the system picks) without SO_REUSEPORT, so a second server on a port
    // already served fails here. Returns the port. Throws std::runtime_error.
    int bind(const std::string& host, int port);
    // Starts accepting and answering; call after bind().
    void start();
    // Stops accepting, lets the handlers in hand finish, closes every connection.
    void stop();

    struct Impl; // shared with the connections it serves

  private:
    std::shared_ptr<Impl> impl_;
};

} // namespace quenor::server
