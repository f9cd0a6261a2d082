#include "server/http_connection.h"

#include "core/json_forms.h"

#include <cctype>
#include <cstring>
#include <optional>

namespace quenor::server {
namespace {

constexpr std::size_t READ_CHUNK = 16 * 1024;
// After refusing a request the router reads what the client still sends for a moment before closing,
// so the closing does not reset the connection and throw the answer away before the client reads it.
constexpr auto LINGER = std::chrono::seconds(2);
constexpr std::size_t MAX_LINGER_BYTES = 8u << 20;
constexpr const char* CONTINUE_LINE = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr const char* JSON_TYPE = "application/json";
// A chunk size of more hexadecimal digits than this cannot be held in 64 bits, let alone be allowed.
constexpr std::size_t MAX_CHUNK_SIZE_DIGITS = 16;

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return std::string(text);
}

HttpResponse error_answer(int status, const std::string& why) {
    HttpResponse res;
    res.status = status;
    res.content_type = JSON_TYPE;
    res.set_header("Cache-Control", "no-store");
    res.body = Json{{"error", why}}.dump();
    return res;
}

// Whether the unparsed bytes that made Beast refuse a chunk begin with a size too large for any
// integer: such a chunk announces more than the body limit, not a malformed body.
bool is_oversized_chunk_size(std::string_view rest) {
    if (rest.substr(0, 2) == "\r\n")
        rest.remove_prefix(2);
    while (!rest.empty() && rest.front() == '0')
        rest.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[digits])))
        ++digits;
    return digits > MAX_CHUNK_SIZE_DIGITS;
}

} // namespace

class Session;

// The answer of one request that waits (Deferrer). It counts in HttpServerState::deferred from its
// making until it ends: sent, run out, or its connection closed, whichever comes first.
class LaterAnswer final : public DeferredAnswer {
  public:
    LaterAnswer(HttpServerState& server, std::weak_ptr<Session> session)
        : server_(server), session_(std::move(session)) {}
    bool send(HttpResponse res) override;
    bool waiting() const override { return !ended_ && !session_.expired(); }
    // Takes it out of the count once; false when it had ended already.
    bool end() {
        if (ended_.exchange(true))
            return false;
        --server_.deferred;
        return true;
    }

  private:
    HttpServerState& server_;
    std::weak_ptr<Session> session_;
    std::atomic<bool> ended_{false};
};

// One connection, on the I/O thread. A request is read into Beast's parser as it arrives; once its head
// is complete the head checks run, and once the body is complete the request goes to a pool, whose
// answer comes back here to be written.
class Session : public std::enable_shared_from_this<Session> {
  public:
    enum class State { Reading, Continuing, Answering, Waiting, Writing, Idle, Lingering, Closed };

    Session(HttpServerState& server, tcp::socket socket, ConnectionGuard::Id id, std::string peer,
            bool from_proxy)
        : server_(server), stream_(std::move(socket)), deadline_(server.ioc), id_(id), peer_(std::move(peer)),
          from_proxy_(from_proxy) {}

    // The first request's time runs from the accept.
    void start() { begin_request(); }

    void close() {
        if (state_ == State::Closed)
            return;
        state_ = State::Closed;
        deadline_.cancel();
        if (later_)
            later_->end();
        later_.reset();
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
        server_.guard.remove(id_);
        server_.sessions.erase(id_);
    }

    // Answers and closes, without counting as a connection (the door's refusals).
    void refuse_uncounted(int status, const std::string& why) {
        counted_ = false;
        answer_and_close(error_answer(status, why));
    }

    // The handler left its answer for later (the I/O thread): the request waits without a worker until
    // the answer is sent or the wait runs out.
    void wait_for(std::shared_ptr<LaterAnswer> later, std::chrono::milliseconds wait, HttpResponse at_end) {
        if (state_ != State::Answering) {
            later->end(); // closed meanwhile
            return;
        }
        if (!later->waiting())
            return; // sent already: that answer is on its way here
        later_ = std::move(later);
        state_ = State::Waiting;
        deadline_.expires_after(wait);
        deadline_.async_wait(
            [self = shared_from_this(), at_end = std::move(at_end)](beast::error_code ec) mutable {
                if (ec || self->state_ != State::Waiting || !self->later_->end())
                    return;
                self->later_.reset();
                self->write(std::move(at_end));
            });
    }

    // A deferred answer, sent from any thread, arrives here (the I/O thread).
    void write_later(HttpResponse res) {
        if (state_ != State::Answering && state_ != State::Waiting)
            return;
        deadline_.cancel();
        later_.reset();
        write(std::move(res));
    }

  private:
    void begin_request() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.limits.max_head_bytes));
        parser_->body_limit(server_.limits.max_body_bytes);
        parser_->eager(false); // stop after the head, so it is checked before any of the body is read
        head_checked_ = false;
        scanned_ = 0;
        request_ = HttpRequest{};
        route_ = nullptr;
        method_.clear();
        started_ = std::chrono::steady_clock::now();
        state_ = State::Reading;
        server_.guard.set_phase(id_, ConnectionGuard::Phase::Reading, GuardClock::now());
        deadline_.expires_after(server_.limits.request_deadline);
        deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec)
                self->on_deadline();
        });
        stream_.expires_never();
        if (buffer_.size() > 0)
            parse();
        else
            read();
    }

    void read() {
        stream_.async_read_some(
            buffer_.prepare(READ_CHUNK),
            [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->on_read(ec, n); });
    }

    void on_read(beast::error_code ec, std::size_t n) {
        if (state_ != State::Reading)
            return;
        if (ec)
            return close();
        buffer_.commit(n);
        parse();
    }

    // Beast waits for the blank line that ends a head before it parses it, so a head with bare LF
    // line ends would wait for its deadline; it is refused as soon as one arrives.
    bool head_has_bare_line_end() {
        const auto data = buffer_.data();
        const char* p = static_cast<const char*>(data.data());
        const std::size_t size = data.size();
        for (; scanned_ < size; ++scanned_) {
            const char c = p[scanned_];
            if (c == '\n' && (scanned_ == 0 || p[scanned_ - 1] != '\r'))
                return true;
            if (c == '\r') {
                if (scanned_ + 1 == size)
                    break; // what follows it has not arrived yet
                if (p[scanned_ + 1] != '\n')
                    return true;
            }
            if (c == '\n' && scanned_ >= 3 && p[scanned_ - 2] == '\n') {
                scanned_ = size; // the head ends here; what follows is body
                break;
            }
        }
        return false;
    }

    void parse() {
        if (!parser_->is_header_done() && head_has_bare_line_end())
            return refuse(400, "request lines must end with CR LF");
        for (;;) {
            if (head_checked_ && parser_->is_done())
                return complete();
            if (buffer_.size() == 0)
                break;
            beast::error_code ec;
            const std::size_t used = parser_->put(buffer_.data(), ec);
            if (ec == bhttp::error::need_more)
                ec = {};
            if (ec)
                return refuse_parse(ec);
            buffer_.consume(used);
            if (parser_->is_header_done() && !head_checked_) {
                if (!check_head())
                    return;
                if (state_ == State::Continuing)
                    return; // parsing goes on once "100 Continue" is written
                continue;
            }
            if (used == 0)
                break;
        }
        read();
    }

    void refuse_parse(const beast::error_code& ec) {
        if (ec == bhttp::error::header_limit)
            return refuse(431, "request headers larger than " +
                                   std::to_string(server_.limits.max_head_bytes) + " bytes");
        const auto data = buffer_.data();
        const std::string_view rest(static_cast<const char*>(data.data()), data.size());
        if (ec == bhttp::error::body_limit ||
            (ec == bhttp::error::bad_chunk && is_oversized_chunk_size(rest)))
            return refuse(413, "request body too large (limit " +
                                   std::to_string(server_.limits.max_body_bytes) + " bytes)");
        refuse(400, "malformed request: " + ec.message());
    }

    // False once the request is refused.
    bool check_head() {
        head_checked_ = true;
        const auto& msg = parser_->get();
        request_.method = std::string(msg.method_string());
        request_.target = std::string(msg.target());
        method_ = request_.method;
        route_ = server_.find_route(request_.method, request_.raw_path());
        started_ = std::chrono::steady_clock::now();
        for (const auto& field : msg)
            request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        request_.client_address = from_proxy_ ? client_address(peer_, request_.header("X-Forwarded-For"),
                                                               server_.limits.trusted_proxies)
                                              : peer_;
        const std::size_t encodings = request_.header_count("Transfer-Encoding");
        if (encodings > 0) {
            // Both framings at once is the classic way to make two readers disagree on the body.
            if (request_.header_count("Content-Length") > 0) {
                refuse(400, "a request may not carry both Content-Length and Transfer-Encoding");
                return false;
            }
            if (encodings != 1 || lower(trimmed(request_.header("Transfer-Encoding"))) != "chunked") {
                refuse(501, "only the chunked transfer encoding is accepted");
                return false;
            }
        }
        HttpResponse res;
        if (server_.head_check && server_.head_check(request_, res)) {
            answer_and_close(std::move(res));
            return false;
        }
        parser_->eager(true);
        const bool body_follows = parser_->chunked() || parser_->content_length().value_or(0) > 0;
        if (body_follows && lower(trimmed(request_.header("Expect"))) == "100-continue") {
            state_ = State::Continuing;
            asio::async_write(stream_, asio::buffer(CONTINUE_LINE, std::strlen(CONTINUE_LINE)),
                              [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                  if (self->state_ != State::Continuing)
                                      return;
                                  if (ec)
                                      return self->close();
                                  self->state_ = State::Reading;
                                  self->parse();
                              });
        }
        return true;
    }

    void on_deadline() {
        if (state_ != State::Reading && state_ != State::Continuing)
            return;
        refuse(408, "the request did not arrive within " +
                        std::to_string(server_.limits.request_deadline.count()) + " ms");
    }

    void complete() {
        deadline_.cancel();
        keep_alive_ = parser_->get().keep_alive();
        request_.body = std::move(parser_->get().body());
        state_ = State::Answering;
        server_.guard.set_phase(id_, ConnectionGuard::Phase::Busy, GuardClock::now());
        const Route* route = route_;
        if (route == nullptr)
            return write(error_answer(404, "not found"));
        HttpResponse res;
        if (route->precheck && route->precheck(request_, res))
            return write(std::move(res));
        WorkPool& pool = route->pool == RoutePool::Hashing ? *server_.hashers : *server_.workers;
        auto task = [self = shared_from_this(), route, request = std::move(request_)] {
            HttpResponse answer;
            LaterDeferrer deferrer(self);
            try {
                if (route->deferring_handler)
                    route->deferring_handler(request, answer, deferrer);
                else
                    route->handler(request, answer);
            } catch (const std::exception& e) {
                answer = HttpResponse{};
                if (self->server_.exception_handler)
                    self->server_.exception_handler(request, e, answer);
                else
                    answer = error_answer(500, "internal error");
                // A handler that failed after deferring answers now: whoever holds the later answer
                // finds it ended.
                if (deferrer.later)
                    deferrer.later->end();
                deferrer.later.reset();
            }
            if (deferrer.later) {
                asio::post(self->server_.ioc, [self, later = std::move(deferrer.later), wait = deferrer.wait,
                                               at_end = std::move(deferrer.at_end)]() mutable {
                    self->wait_for(std::move(later), wait, std::move(at_end));
                });
                return;
            }
            asio::post(self->server_.ioc, [self, answer = std::move(answer)]() mutable {
                if (self->state_ == State::Answering)
                    self->write(std::move(answer));
            });
        };
        if (!pool.submit(std::move(task))) {
            HttpResponse busy = error_answer(503, route->pool == RoutePool::Hashing
                                                      ? "too many sign-ins at once; try again shortly"
                                                      : "the router is busy; try again shortly");
            busy.set_header("Retry-After", "1");
            write(std::move(busy));
        }
    }

    void write(HttpResponse res, bool then_close = false) {
        observe(res.status);
        auto msg = std::make_shared<bhttp::response<bhttp::string_body>>();
        msg->version(11);
        msg->result(static_cast<unsigned>(res.status));
        if (!res.content_type.empty())
            msg->set(bhttp::field::content_type, res.content_type);
        for (auto& [name, value] : res.headers)
            msg->insert(name, value);
        msg->body() = std::move(res.body);
        const bool keep = keep_alive_ && !then_close;
        msg->keep_alive(keep);
        msg->prepare_payload();
        state_ = State::Writing;
        stream_.expires_after(server_.limits.answer_deadline);
        bhttp::async_write(stream_, *msg,
                           [self = shared_from_this(), msg, keep](beast::error_code ec, std::size_t) {
                               if (self->state_ != State::Writing)
                                   return;
                               if (ec)
                                   return self->close();
                               if (keep)
                                   self->wait_idle();
                               else
                                   self->linger();
                           });
    }

    void refuse(int status, const std::string& why) { answer_and_close(error_answer(status, why)); }

    // As the answer starts on its way, so it is counted before the client can read it (and also when
    // the client does not take it).
    void observe(int status) {
        if (!server_.answer_observer)
            return;
        AnsweredRequest a;
        if (route_ != nullptr)
            a.route = route_->path;
        a.method = method_;
        a.status = status;
        a.took = std::chrono::steady_clock::now() - started_;
        server_.answer_observer(a);
    }

    void answer_and_close(HttpResponse res) {
        deadline_.cancel();
        keep_alive_ = false;
        // A pending read ends with operation_aborted and is ignored.
        beast::error_code ec;
        stream_.socket().cancel(ec);
        write(std::move(res), true);
    }

    void wait_idle() {
        state_ = State::Idle;
        server_.guard.set_phase(id_, ConnectionGuard::Phase::Idle, GuardClock::now());
        if (buffer_.size() > 0)
            return begin_request(); // pipelined: the next request is already here
        // Beast's own deadline: an idle connection that stays silent is closed by the stream.
        stream_.expires_after(server_.limits.keep_alive_idle);
        stream_.async_read_some(buffer_.prepare(READ_CHUNK),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    if (self->state_ != State::Idle)
                                        return;
                                    if (ec)
                                        return self->close();
                                    self->buffer_.commit(n);
                                    self->begin_request();
                                });
    }

    void linger() {
        state_ = State::Lingering;
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        buffer_.clear();
        stream_.expires_after(LINGER);
        drain();
    }

    void drain() {
        stream_.async_read_some(buffer_.prepare(READ_CHUNK),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    if (self->state_ != State::Lingering)
                                        return;
                                    self->drained_ += n;
                                    if (ec || self->drained_ > MAX_LINGER_BYTES)
                                        return self->close();
                                    self->drain();
                                });
    }

    // What the handler of a deferring route is given, on the worker.
    struct LaterDeferrer final : Deferrer {
        explicit LaterDeferrer(std::shared_ptr<Session> s) : session(std::move(s)) {}
        std::shared_ptr<DeferredAnswer> defer(std::chrono::milliseconds w, HttpResponse end) override {
            if (later)
                return later;
            HttpServerState& server = session->server_;
            if (++server.deferred > server.limits.max_deferred) {
                --server.deferred;
                return nullptr;
            }
            later = std::make_shared<LaterAnswer>(server, session);
            wait = w;
            at_end = std::move(end);
            return later;
        }
        std::shared_ptr<Session> session;
        std::shared_ptr<LaterAnswer> later;
        std::chrono::milliseconds wait{};
        HttpResponse at_end;
    };

    HttpServerState& server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    asio::steady_timer deadline_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    std::shared_ptr<LaterAnswer> later_; // while Waiting
    HttpRequest request_;
    // The request being answered, for the answer observer (request_ goes to the pool with its body).
    const Route* route_ = nullptr;
    std::string method_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    ConnectionGuard::Id id_;
    std::string peer_;
    bool from_proxy_;
    bool counted_ = true;
    bool head_checked_ = false;
    bool keep_alive_ = false;
    std::size_t scanned_ = 0;
    std::size_t drained_ = 0;
    State state_ = State::Reading;
};

bool LaterAnswer::send(HttpResponse res) {
    auto session = session_.lock();
    if (!session || !end())
        return false;
    asio::post(server_.ioc,
               [session, res = std::move(res)]() mutable { session->write_later(std::move(res)); });
    return true;
}

void open_session(HttpServerState& server, tcp::socket socket, ConnectionGuard::Id id, std::string peer,
                  bool from_proxy) {
    auto session = std::make_shared<Session>(server, std::move(socket), id, std::move(peer), from_proxy);
    server.sessions[id] = session;
    session->start();
}

void refuse_session(HttpServerState& server, tcp::socket socket, int status, const std::string& why) {
    // Not counted: its id is never added, so removing it on close changes nothing.
    auto session = std::make_shared<Session>(server, std::move(socket), 0, std::string(), false);
    session->refuse_uncounted(status, why);
}

void close_session(Session& session) {
    session.close();
}

} // namespace quenor::server
