#pragma once
// Inside the HTTP server: its shared state and its connections. Included by server/http_server.cpp
// and server/http_connection.cpp only.
#include "server/http_setup.h"
#include "server/request_guard.h"
#include "server/work_pool.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

namespace quenor::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

class Session;

struct HttpServerState {
    explicit HttpServerState(HttpLimits l)
        : limits(std::move(l)),
          guard(ConnectionGuard::Limits{limits.max_connections_per_address, limits.max_connections,
                                        limits.evictable_after}) {}

    HttpLimits limits;
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> keep_running = asio::make_work_guard(ioc);
    tcp::acceptor acceptor{ioc};
    asio::steady_timer accept_retry{ioc};
    std::vector<Route> routes;
    std::function<bool(const HttpRequest&, HttpResponse&)> head_check;
    std::function<void(const HttpRequest&, const std::exception&, HttpResponse&)> exception_handler;
    std::function<void(const AnsweredRequest&)> answer_observer;
    // The rest is touched on the I/O thread only.
    ConnectionGuard guard;
    std::map<ConnectionGuard::Id, std::weak_ptr<Session>> sessions;
    ConnectionGuard::Id next_id = 1;
    // Requests waiting for a deferred answer; any thread.
    std::atomic<int> deferred{0};
    std::unique_ptr<WorkPool> workers;
    std::unique_ptr<WorkPool> hashers;
    std::thread io_thread;
    bool started = false;

    void accept();
    void on_accept(tcp::socket socket);
    void refuse_at_door(tcp::socket socket, int status, const std::string& why);
    const Route* find_route(const std::string& method, const std::string& path) const {
        for (const Route& r : routes)
            if (r.method == method &&
                (r.prefix ? path.compare(0, r.path.size(), r.path) == 0 : path == r.path))
                return &r;
        return nullptr;
    }
};

// A connection admitted and counted under id: reads, answers and closes itself on the I/O thread.
void open_session(HttpServerState& server, tcp::socket socket, ConnectionGuard::Id id, std::string peer,
                  bool from_proxy);
// A connection refused at the door: answered with status and why, then closed; never counted.
void refuse_session(HttpServerState& server, tcp::socket socket, int status, const std::string& why);
// Closes a connection to make room for another (the I/O thread).
void close_session(Session& session);

} // namespace quenor::server
