/*
 * Binds the router's port, takes in connections and decides which of them get a session. Routes,
 * callbacks and bind() come first, then start(); the setters take no lock, so they must not run
 * while the I/O thread is serving. From start() on, each socket passes on that thread from
 * accept() to on_accept(), which opens a session, if need be at the cost of an older one, or
 * refuses it. stop() closes the connections first, then stops the pools, then the I/O thread.
 */
#include "server/http_server.h"

#include "server/http_connection.h"

#include "core/console.h"

#include <algorithm>
#include <future>

namespace quenor::server {
namespace {

constexpr auto ACCEPT_RETRY = std::chrono::milliseconds(100);

} // namespace

void HttpServerState::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        // stop() closes the acceptor, which completes the pending accept with an error; returning
        // here ends the loop instead of scheduling a retry.
        if (!acceptor.is_open())
            return;
        if (ec) {
            // Out of descriptors, most likely: try again shortly instead of spinning.
            console("[Router] accept failed: ", ec.message());
            accept_retry.expires_after(ACCEPT_RETRY);
            // Cancelling the timer in stop() delivers an error here, so the loop does not start
            // again.
            accept_retry.async_wait([this](beast::error_code e) {
                if (!e)
                    accept();
            });
            return;
        }
        on_accept(std::move(socket));
        accept();
    });
}

void HttpServerState::on_accept(tcp::socket socket) {
    beast::error_code ec;
    // Fails when the client has already gone; returning destroys the socket, and the guard has
    // counted nothing yet.
    const auto remote = socket.remote_endpoint(ec);
    if (ec)
        return;
    socket.set_option(tcp::no_delay(true), ec);
    const std::string peer = normal_address(remote.address().to_string());
    const bool from_proxy = std::find(limits.trusted_proxies.begin(), limits.trusted_proxies.end(), peer) !=
                            limits.trusted_proxies.end();
    const auto now = GuardClock::now();
    const ConnectionGuard::Decision d = guard.decide(peer, from_proxy, now);
    if (d.refusal != 0)
        return refuse_at_door(std::move(socket), d.refusal,
                              d.refusal == 429 ? "too many open connections from " + peer + " (limit " +
                                                     std::to_string(limits.max_connections_per_address) + ")"
                                               : "the router holds too many connections; try again shortly");
    // The older connection leaves the guard before the new one is added, so the two are not
    // counted together. Its session may be gone already, hence the weak pointer; erasing by key
    // does no harm if the entry has vanished meanwhile.
    if (d.evict) {
        const auto found = sessions.find(*d.evict);
        if (found != sessions.end())
            if (auto victim = found->second.lock())
                close_session(*victim);
        guard.remove(*d.evict);
        sessions.erase(*d.evict);
    }
    const ConnectionGuard::Id id = next_id++;
    guard.add(id, peer, from_proxy, now);
    open_session(*this, std::move(socket), id, peer, from_proxy);
}

void HttpServerState::refuse_at_door(tcp::socket socket, int status, const std::string& why) {
    refuse_session(*this, std::move(socket), status, why);
}

HttpServer::HttpServer(HttpLimits limits) : impl_(std::make_shared<HttpServerState>(std::move(limits))) {}

HttpServer::~HttpServer() {
    stop();
}

void HttpServer::add_route(Route route) {
    impl_->routes.push_back(std::move(route));
}

void HttpServer::set_head_check(std::function<bool(const HttpRequest&, HttpResponse&)> check) {
    impl_->head_check = std::move(check);
}

void HttpServer::set_exception_handler(
    std::function<void(const HttpRequest&, const std::exception&, HttpResponse&)> handler) {
    impl_->exception_handler = std::move(handler);
}

void HttpServer::set_answer_observer(std::function<void(const AnsweredRequest&)> observer) {
    impl_->answer_observer = std::move(observer);
}

int HttpServer::bind(const std::string& host, int port) {
    HttpServerState& d = *impl_;
    beast::error_code ec;
    tcp::resolver resolver(d.ioc);
    const auto found = resolver.resolve(host, std::to_string(port),
                                        tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || found.empty())
        throw std::runtime_error("cannot resolve " + host + (ec ? ": " + ec.message() : std::string()));
    // Only the first resolved address is used. Each step below runs only while ec is clear, so the
    // first failure is the one reported.
    const tcp::endpoint endpoint = found.begin()->endpoint();
    d.acceptor.open(endpoint.protocol(), ec);
    // SO_REUSEADDR only: a port in TIME_WAIT can be bound again, a port another server listens on
    // cannot. (SO_REUSEPORT would let a second router bind it and share its connections.)
    if (!ec)
        d.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        d.acceptor.bind(endpoint, ec);
    if (!ec)
        d.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        // A separate code keeps the close from overwriting the error about to be thrown.
        beast::error_code ignored;
        d.acceptor.close(ignored);
        throw std::runtime_error(ec.message());
    }
    // Asked of the socket because with port 0 the argument does not tell which port was picked.
    return d.acceptor.local_endpoint().port();
}

void HttpServer::start() {
    HttpServerState& d = *impl_;
    if (d.started)
        return;
    d.started = true;
    d.workers = std::make_unique<WorkPool>("request workers", d.limits.workers, d.limits.worker_queue);
    // Hashing is long CPU work by design; it yields to every short request.
    d.hashers =
        std::make_unique<WorkPool>("password hashing", d.limits.hash_workers, d.limits.hash_queue, 10);
    asio::post(d.ioc, [&d] { d.accept(); });
    d.io_thread = std::thread([&d] { d.ioc.run(); });
}

void HttpServer::stop() {
    HttpServerState& d = *impl_;
    if (!d.started)
        return;
    d.started = false;
    std::promise<void> closed;
    // The closing runs on the I/O thread, which uses the acceptor and the sessions, while the
    // caller waits; the wait also keeps closed, captured by reference, alive. Called from the I/O
    // thread itself, stop() would never return.
    asio::post(d.ioc, [&d, &closed] {
        beast::error_code ec;
        d.acceptor.close(ec);
        d.accept_retry.cancel();
        // A copy, so that closing a session may change the map without upsetting the loop.
        const auto sessions = d.sessions;
        for (const auto& [id, weak] : sessions)
            if (auto s = weak.lock())
                close_session(*s);
        closed.set_value();
    });
    closed.get_future().wait();
    // The handlers in hand finish; their answers find their connections closed.
    d.workers->stop();
    d.hashers->stop();
    d.keep_running.reset();
    d.ioc.stop();
    if (d.io_thread.joinable())
        d.io_thread.join();
}

} // namespace quenor::server
