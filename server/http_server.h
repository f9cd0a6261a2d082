#pragma once
// The router's HTTP front on Boost.Beast: Beast frames and parses every request (head and body
// limits for every framing, keep-alive, 100-continue) and writes every answer under a deadline; one
// I/O thread serves all connections, and complete requests are answered on worker pools, so no
// route that waits for the database or hashes a password ever holds up the reading of another
// request. Ours: the per-address and total connection counts, the route table and the answers.
#include "server/http_setup.h"

#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace quenor::server {

// What its connections share with it; it lives in server/http_connection.h with the Beast types.
struct HttpServerState;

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

  private:
    std::shared_ptr<HttpServerState> impl_; // shared with the connections it serves
};

} // namespace quenor::server
