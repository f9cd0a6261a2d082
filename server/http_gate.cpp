/*
 * Answers HTTP requests for many sockets with one epoll thread and a few workers. An accepted
 * socket passes through arrive() to the inbox, becomes a Connection in admit(), and collects head
 * and body until dispatch() queues a GatedRequest. A worker turns that into answer bytes, and the
 * gate thread sends them. The threads meet in two places, the inbox and the work queue, each with
 * its own mutex; an eventfd wakes the gate and a condition variable wakes the workers. Shutdown
 * ends the workers before the gate, because a worker's last step is to post into the inbox.
 */
#include "server/http_gate.h"

#include "core/console.h"
#include "core/json_forms.h"
#include "core/text_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quenor::server {
namespace {

using Clock = std::chrono::steady_clock;

// Size of the stack buffer in on_readable(). With READS_PER_WAKE it bounds one turn of a
// connection at 16 * 64 KiB = 1 MiB.
constexpr std::size_t READ_CHUNK = 64 * 1024;
// Reads per readiness event and connection, so that one fast sender cannot starve the others.
constexpr int READS_PER_WAKE = 16;
// Counts the CR and LF too. Without a cap, a size line that never ends would grow the decoder's
// line buffer without touching the body limit.
constexpr std::size_t MAX_CHUNK_SIZE_LINE = 1024;
// After the answer the gate reads and discards what the client still sends for this long, so that
// closing with unread bytes does not reset the connection before the client has read the answer.
constexpr auto DRAIN_TIME = std::chrono::milliseconds(1000);
// Bounds one epoll_wait() batch, not the number of connections: descriptors that are ready beyond
// it are reported by the next call.
constexpr int MAX_EVENTS = 64;
constexpr int LISTEN_BACKLOG = SOMAXCONN;
constexpr const char* CONTINUE_LINE = "HTTP/1.1 100 Continue\r\n\r\n";

// Runs each task at once on the accept thread: the accept loop's task only hands a socket to the gate.
class InlineQueue : public httplib::TaskQueue {
  public:
    // The closure has finished when this returns, so shutdown() has nothing to wait for.
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

// Changes ASCII letters only, whatever the locale, which is what header names and the "chunked"
// and "100-continue" tokens need.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The result is a view into the caller's text and must not outlive it. Only spaces and tabs go; a
// CR or LF stays and is left for the caller to reject. Text made of blanks alone gives an empty
// view.
std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

const char* reason_phrase(int status) {
    switch (status) {
    case 400:
        return "Bad Request";
    case 408:
        return "Request Timeout";
    case 413:
        return "Payload Too Large";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

// Builds a complete answer without httplib, for requests that never reach it and for failures
// inside it. Content-Length is taken from the finished body, so the client knows where the answer
// ends.
std::string refusal(int status, const std::string& why) {
    const std::string body = Json{{"error", why}}.dump();
    return "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
           "\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nConnection: close\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The returned address is the key for the per-address count, so one client must always give the
// same text.
std::pair<std::string, int> address_text(const sockaddr_storage& addr) {
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        return {text, ntohs(a.sin_port)};
    }
    if (addr.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
        // A dual-stack socket reports IPv4 clients as ::ffff:a.b.c.d; they count as a.b.c.d.
        if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr))
            inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
        return {text, ntohs(a.sin6_port)};
    }
    // Peers of any other family share the empty address, and with it one per-address allowance.
    return {"", 0};
}

// Decodes a chunked body as it arrives. Each chunk's size is checked against the limit when its
// size line is read, before any byte of it is kept.
class ChunkedDecoder {
  public:
    // More means the input was used up without ending the body. The other three are final: the
    // caller must not feed the decoder again.
    enum class Result { More, Done, TooLarge, Bad };

    // Can be fed pieces cut at any byte, since the state, the partial line and the bytes still
    // owed survive between calls. For "4\r\nabcd\r\n0\r\n\r\n" the states run Size (left_ = 4),
    // Data, DataEnd, Size, Trailer, and the last empty line gives Done. Input after that line is
    // not looked at.
    Result feed(std::string_view data, std::string& body, std::size_t limit, std::size_t trailer_limit) {
        std::size_t i = 0;
        while (i < data.size()) {
            if (state_ == State::Data) {
                // Copies whatever is available of the current chunk. With left_ = 10 and 6 bytes
                // at hand it takes 6 and stays in Data with left_ = 4.
                const std::size_t n = std::min(left_, data.size() - i);
                body.append(data.data() + i, n);
                i += n;
                left_ -= n;
                if (left_ == 0)
                    state_ = State::DataEnd;
                continue;
            }
            const char c = data[i++];
            line_ += c;
            if (state_ == State::Trailer) {
                // Counts over all trailer lines together, line ends included, so many short lines
                // run into the limit just as one long line does.
                if (++trailer_bytes_ > trailer_limit)
                    return Result::TooLarge;
            } else if (line_.size() > MAX_CHUNK_SIZE_LINE) {
                return Result::Bad;
            }
            if (c != '\n')
                continue;
            // A lone LF does not count as a line end. The size test comes first because a line of
            // just "\n" has no byte before it.
            if (line_.size() < 2 || line_[line_.size() - 2] != '\r')
                return Result::Bad;
            line_.resize(line_.size() - 2);
            // The explicit length 3 is needed: as a plain C string the set would stop at its NUL
            // and that byte would go unnoticed.
            if (line_.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
                return Result::Bad;
            const Result r = end_of_line(body, limit);
            line_.clear();
            if (r != Result::More)
                return r;
        }
        return Result::More;
    }

  private:
    enum class State { Size, Data, DataEnd, Trailer };

    // Judges one full line, already stripped of its CRLF, and moves the state on. It reads the
    // body only for its size; feed() clears the line afterwards.
    Result end_of_line(const std::string& body, std::size_t limit) {
        switch (state_) {
        // The CRLF that closes a chunk's data must follow directly. Anything else there means the
        // announced size and the data disagree.
        case State::DataEnd:
            if (!line_.empty())
                return Result::Bad;
            state_ = State::Size;
            return Result::More;
        case State::Trailer:
            // Trailer fields are read past and dropped; the empty line ends the body.
            if (line_.empty())
                return Result::Done;
            if (line_.front() == ' ' || line_.front() == '\t' || line_.find(':') == std::string::npos)
                return Result::Bad;
            return Result::More;
        case State::Size: {
            // Chunk extensions after ';' are ignored: "1A;x=y" is read as "1A", which is 1 * 16 +
            // 10 = 26 bytes. Without a ';' the whole line is the size.
            std::string_view size = line_;
            size = trim_blanks(size.substr(0, size.find(';')));
            if (size.empty())
                return Result::Bad;
            // The limit is tested after each digit, so a long run of digits is refused early
            // instead of wrapping round to a small number. With a limit of 1000, "3E9" goes 3, 62,
            // 1001 and is refused at the last digit.
            std::size_t value = 0;
            for (const char c : size) {
                const int d = hex_digit_value(c);
                if (d < 0)
                    return Result::Bad;
                value = value * 16 + static_cast<std::size_t>(d);
                if (value > limit)
                    return Result::TooLarge;
            }
            // The loop above bounds a single chunk; this bounds the sum, so that many small chunks
            // cannot pass the limit together.
            if (body.size() + value > limit)
                return Result::TooLarge;
            left_ = value;
            // A chunk of size zero ends the data and is followed by trailer lines, not by a data
            // CRLF.
            state_ = value == 0 ? State::Trailer : State::Data;
            return Result::More;
        }
        // Not reached from feed(), which consumes data bytes itself and never builds a line in
        // this state.
        case State::Data:
            break;
        }
        return Result::Bad;
    }

    State state_ = State::Size;
    std::string line_;
    std::size_t left_ = 0;
    std::size_t trailer_bytes_ = 0;
};

// The usual path is Head, Body, Queued, Answering, Draining. A refusal jumps from Head or Body to
// Answering. Only Queued has no deadline and no epoll interest, because the connection then waits
// for a worker.
enum class Phase { Head, Body, Queued, Answering, Draining };

// One client's socket and its progress through the phases. Entries live in Gate::connections under
// their descriptor, which stays open as long as the entry exists, so the kernel cannot give the
// same number to a new socket in the meantime.
struct Connection {
    int fd = -1;
    std::string remote_ip;
    int remote_port = 0;
    std::string local_ip;
    int local_port = 0;
    Phase phase = Phase::Head;
    // Limits the current phase group: set in admit() for the whole request, in start_answer() for
    // sending, and in flush() for draining. Arriving bytes do not extend it.
    Clock::time_point deadline;
    std::string in; // the head while it arrives, then a Content-Length body
    // Where the next search for the end of the head begins, so that a head arriving in small
    // pieces is not searched from the start each time.
    std::size_t scanned = 0;
    std::string head; // request line and headers, framing headers left out
    // True if the client sent Content-Length or Transfer-Encoding. It keeps a request without a
    // body from gaining a Content-Length, while an explicit length of 0 is passed on.
    bool framed = false;
    bool chunked = false;
    std::size_t content_length = 0;
    std::string body;
    ChunkedDecoder decoder;
    std::string out;
    std::size_t out_pos = 0;
    bool peer_closed = false;
    bool dead = false; // closed at the end of the gate's turn, so no caller holds a dangling reference
    // The interest last registered with epoll; update_events() compares against it to save system
    // calls.
    std::uint32_t events = 0;
    bool in_epoll = false;
};

// Reads a request that the gate buffered and collects the answer; there is no socket behind it.
class BufferedStream : public httplib::Stream {
  public:
    // Keeps a reference, so the request must outlive the stream.
    explicit BufferedStream(const GatedRequest& request) : request_(request) {}

    bool is_readable() const override { return pos_ < request_.bytes.size(); }
    bool is_writable() const override { return true; }
    // Returns 0 once the buffer is used up, which a reader takes as the end of the connection. It
    // never blocks, as the whole request is already in memory.
    ssize_t read(char* ptr, size_t size) override {
        const std::size_t n = std::min(size, request_.bytes.size() - pos_);
        std::memcpy(ptr, request_.bytes.data() + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }
    using httplib::Stream::write;
    // Takes everything at once; a slow client therefore costs the worker no time, and the whole
    // answer is held in memory until the gate has sent it.
    ssize_t write(const char* ptr, size_t size) override {
        out_.append(ptr, size);
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = request_.remote_ip;
        port = request_.remote_port;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = request_.local_ip;
        port = request_.local_port;
    }
    // No socket: also keeps httplib's guard for descriptors above FD_SETSIZE out of the way, as
    // nothing here is ever passed to select().
    socket_t socket() const override { return INVALID_SOCKET; }

    // Moves the answer out, so call it once, after processing has ended.
    std::string take_output() { return std::move(out_); }

  private:
    const GatedRequest& request_;
    std::size_t pos_ = 0;
    std::string out_;
};

} // namespace

// Owns the threads, both queues and the connections. arrive() runs on the accept thread,
// work_loop() and post_answer() on workers, and everything from run() down on the gate thread,
// which is why those methods take no lock for the connection state.
struct GatedServer::Gate {
    GatedServer& server;
    GateLimits limits;
    int epoll_fd = -1;
    int wake_fd = -1;
    std::thread thread;
    std::vector<std::thread> workers;

    std::mutex inbox_mutex; // guards arrivals, answers and stopping
    std::vector<int> arrivals;
    std::vector<std::pair<int, std::string>> answers;
    bool stopping = false;

    std::mutex work_mutex; // guards work and workers_stopping
    std::condition_variable work_cv;
    std::deque<GatedRequest> work;
    bool workers_stopping = false;

    // The gate thread's own state; no other thread touches it.
    std::unordered_map<int, Connection> connections;
    // Open connections for each remote address: admit() adds one and reap() takes it away,
    // dropping the entry at zero so that past clients leave nothing behind.
    std::unordered_map<std::string, int> per_address;

    Gate(GatedServer& s, GateLimits l) : server(s), limits(l) {}

    // The eventfd adds up writes, so several wakes before the gate looks become a single event.
    // Callers put their item in the inbox first; the gate then finds it when it wakes.
    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
    }

    // Accept thread.
    void arrive(int fd) {
        {
            // Testing the flag and pushing happen under one lock. Either the stopping gate sees
            // this socket in the inbox and closes it, or this thread sees the flag and closes it
            // below.
            std::lock_guard lock(inbox_mutex);
            if (!stopping) {
                arrivals.push_back(fd);
                fd = -1;
            }
        }
        if (fd >= 0)
            ::close(fd);
        else
            wake();
    }

    // Worker threads.
    void post_answer(int fd, std::string bytes) {
        {
            std::lock_guard lock(inbox_mutex);
            answers.emplace_back(fd, std::move(bytes));
        }
        wake();
    }

    void work_loop() {
        for (;;) {
            GatedRequest request;
            {
                std::unique_lock lock(work_mutex);
                // The predicate also covers work queued before this thread began to wait, and
                // spurious wake-ups.
                work_cv.wait(lock, [&] { return workers_stopping || !work.empty(); });
                // Tested before the queue, so a stopping worker takes no further request even if
                // some are waiting.
                if (workers_stopping)
                    return;
                request = std::move(work.front());
                work.pop_front();
            }
            // Runs without the lock, so other workers can take requests while this one is busy.
            std::string answer = server.answer(request);
            post_answer(request.fd, std::move(answer));
        }
    }

    // ---- gate thread from here on ----

    void run() {
        std::vector<epoll_event> events(MAX_EVENTS);
        for (;;) {
            const int n = epoll_wait(epoll_fd, events.data(), MAX_EVENTS, next_timeout_ms());
            // An interrupted wait leaves n at -1: the event loop below is skipped, and the inbox
            // and the deadlines are still looked after.
            if (n < 0 && errno != EINTR) {
                console("[Router] the connection gate stops: epoll_wait failed: ", std::strerror(errno));
                break;
            }
            for (int i = 0; i < n; ++i) {
                if (events[i].data.fd == wake_fd) {
                    // Reading resets the counter to zero. Without it, the level-triggered eventfd
                    // would make every epoll_wait() return at once.
                    std::uint64_t count = 0;
                    [[maybe_unused]] const ssize_t r = ::read(wake_fd, &count, sizeof count);
                    continue;
                }
                guarded(events[i].data.fd, [&] { on_event(events[i].data.fd, events[i].events); });
            }
            bool go_on = true;
            // The key -1 matches no connection, so an exception here is logged without closing
            // anybody.
            guarded(-1, [&] { go_on = take_inbox(); });
            if (!go_on)
                break;
            guarded(-1, [&] { expire(); });
            // The only place in the loop that erases connections. It comes last because the steps
            // before it hold references to them and may only mark them dead.
            reap();
        }
        for (auto& [fd, c] : connections)
            ::close(fd);
        connections.clear();
        per_address.clear();
    }

    // One connection's trouble (even an allocation failure) must not end the gate, which serves all.
    template <typename Step> void guarded(int fd, Step&& step) {
        try {
            step();
        } catch (const std::exception& e) {
            console("[Router] connection gate: ", e.what());
            if (const auto it = connections.find(fd); it != connections.end())
                kill(it->second);
        }
    }

    // Finds the nearest deadline among the connections that have one. Returns -1, wait without
    // limit, when there is none; a new socket or an answer still wakes the gate through the
    // eventfd.
    int next_timeout_ms() const {
        bool any = false;
        Clock::time_point first{};
        for (const auto& [fd, c] : connections) {
            if (c.phase == Phase::Queued)
                continue;
            if (!any || c.deadline < first)
                first = c.deadline;
            any = true;
        }
        if (!any)
            return -1;
        // Rounds up: with 0.4 ms left, a timeout of 0 would make the loop spin until the deadline
        // had passed. A deadline already gone gives 0, and a distant one is cut to a minute and
        // worked out again after that.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }

    // False once the gate is asked to stop.
    bool take_inbox() {
        std::vector<int> new_sockets;
        std::vector<std::pair<int, std::string>> done;
        {
            std::lock_guard lock(inbox_mutex);
            if (stopping) {
                for (const int fd : arrivals)
                    ::close(fd);
                arrivals.clear();
                return false;
            }
            // Swapping keeps the lock short, so the accept thread and the workers never wait for
            // the socket work below.
            new_sockets.swap(arrivals);
            done.swap(answers);
        }
        for (auto& [fd, bytes] : done)
            deliver(fd, std::move(bytes));
        for (const int fd : new_sockets)
            admit(fd);
        return true;
    }

    // Takes ownership of the socket: it ends up either closed here or in the connections map.
    void admit(int fd) {
        sockaddr_storage peer{}, local{};
        socklen_t peer_len = sizeof peer, local_len = sizeof local;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
            ::close(fd);
            return;
        }
        // on_readable() reads until recv() reports EAGAIN; on a blocking socket that last read
        // would stall every connection.
        const int flags = fcntl(fd, F_GETFL, 0);
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        auto [remote_ip, remote_port] = address_text(peer);
        // Looks before indexing, since operator[] would add an entry for an address that may be
        // refused.
        const int held = per_address.count(remote_ip) ? per_address[remote_ip] : 0;
        std::string refused;
        if (static_cast<int>(connections.size()) >= limits.max_connections)
            refused = refusal(503, "the router holds too many connections; try again shortly");
        else if (held >= limits.max_connections_per_address)
            refused = refusal(429, "too many open connections from " + remote_ip + " (limit " +
                                       std::to_string(limits.max_connections_per_address) + ")");
        if (!refused.empty()) {
            // Best effort: a refused client gets no buffer and no second chance to read.
            [[maybe_unused]] const ssize_t n =
                ::send(fd, refused.data(), refused.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            return;
        }
        ++per_address[remote_ip];
        Connection& c = connections[fd];
        c.fd = fd;
        c.remote_ip = std::move(remote_ip);
        c.remote_port = remote_port;
        std::tie(c.local_ip, c.local_port) = address_text(local);
        c.deadline = Clock::now() + limits.request_deadline;
        update_events(c);
    }

    // Brings the epoll registration in line with the phase, peer_closed and the unsent output.
    // Call it after changing any of these, or the gate may miss an event it needs or be woken for
    // one it does not want.
    void update_events(Connection& c) {
        std::uint32_t want = 0;
        if (c.phase != Phase::Queued) {
            // After the peer's end of stream the socket stays readable for good, so continued
            // interest would wake the gate again and again.
            if (!c.peer_closed)
                want |= EPOLLIN;
            if (c.out_pos < c.out.size())
                want |= EPOLLOUT;
        }
        if (want == 0) {
            // Not even hang-ups are wanted: a queued connection waits for its worker, not for its peer.
            if (c.in_epoll)
                epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
            c.in_epoll = false;
            c.events = 0;
            return;
        }
        if (c.in_epoll && want == c.events)
            return;
        epoll_event ev{};
        ev.events = want;
        ev.data.fd = c.fd;
        epoll_ctl(epoll_fd, c.in_epoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &ev);
        c.in_epoll = true;
        c.events = want;
    }

    // Only marks the connection, so callers up the stack can go on using their reference; reap()
    // closes it at the end of the turn.
    void kill(Connection& c) { c.dead = true; }

    void reap() {
        for (auto it = connections.begin(); it != connections.end();) {
            if (!it->second.dead) {
                ++it;
                continue;
            }
            if (it->second.in_epoll)
                epoll_ctl(epoll_fd, EPOLL_CTL_DEL, it->first, nullptr);
            const auto held = per_address.find(it->second.remote_ip);
            if (held != per_address.end() && --held->second <= 0)
                per_address.erase(held);
            ::close(it->first);
            it = connections.erase(it);
        }
    }

    // An event may concern a connection that has gone or been marked dead, so it is looked up
    // again instead of being trusted to exist.
    void on_event(int fd, std::uint32_t events) {
        const auto it = connections.find(fd);
        if (it == connections.end() || it->second.dead)
            return;
        Connection& c = it->second;
        if ((events & EPOLLERR) != 0)
            return kill(c);
        // A hang-up also goes through recv(), which tells an end of stream from an error and still
        // yields bytes that arrived before it.
        if ((events & (EPOLLIN | EPOLLHUP)) != 0)
            on_readable(c);
        if ((events & EPOLLOUT) != 0 && !c.dead)
            flush(c);
    }

    void on_readable(Connection& c) {
        char buffer[READ_CHUNK];
        // The conditions are tested again before each read, as the bytes just taken may have
        // completed or refused the request. Data left after the last round is reported by the next
        // epoll_wait().
        for (int k = 0; k < READS_PER_WAKE && !c.dead && !c.peer_closed && c.phase != Phase::Queued; ++k) {
            const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    kill(c);
                return;
            }
            if (n == 0) {
                // A client that gives up before its request is complete gets no answer.
                if (c.phase == Phase::Answering) {
                    c.peer_closed = true;
                    update_events(c);
                } else {
                    kill(c);
                }
                return;
            }
            if (c.phase == Phase::Head || c.phase == Phase::Body)
                take(c, std::string_view(buffer, static_cast<std::size_t>(n)));
            // Anything after the request, or after a refusal, is read and dropped.
        }
    }

    // Adds newly read bytes to the request. One call can complete the head, the body and the
    // dispatch when everything arrives together.
    void take(Connection& c, std::string_view data) {
        if (c.phase == Phase::Body)
            return take_body(c, data);
        c.in.append(data);
        // Empty lines before the request line are allowed and ignored.
        if (c.scanned == 0) {
            std::size_t skip = 0;
            while (c.in.compare(skip, 2, "\r\n") == 0)
                skip += 2;
            c.in.erase(0, skip);
        }
        // The search resumes three bytes before the old end, because the four-byte terminator may
        // be split between reads. After 100 bytes without a match it starts at 97, where "\r\n\r"
        // may be waiting for its "\n".
        const std::size_t end = c.in.find("\r\n\r\n", c.scanned);
        if (end == std::string::npos || end + 4 > limits.max_head_bytes) {
            if (c.in.size() > limits.max_head_bytes)
                refuse(c, 431,
                       "request headers larger than " + std::to_string(limits.max_head_bytes) + " bytes");
            else
                c.scanned = c.in.size() >= 3 ? c.in.size() - 3 : 0;
            return;
        }
        // Copied before the resize cuts it off. The cut keeps the last header's own CRLF, so every
        // line in read_head() ends in one.
        const std::string rest = c.in.substr(end + 4);
        c.in.resize(end + 2);
        // read_head() can succeed and yet leave the connection dead, when sending "100 Continue"
        // fails.
        if (!read_head(c) || c.dead)
            return;
        c.in.clear();
        c.in.shrink_to_fit();
        c.phase = Phase::Body;
        if (!c.chunked && c.content_length == 0) {
            dispatch(c);
            return;
        }
        if (!rest.empty())
            take_body(c, rest);
    }

    // Keeps the request line and the headers except the framing ones, which the gate replaces by
    // one Content-Length. False once the request is refused.
    bool read_head(Connection& c) {
        const std::string& head = c.in;
        if (head.find('\0') != std::string::npos)
            return refuse(c, 400, "request head holds a NUL byte");
        // Views into c.in. refuse() empties that string, so each refusal below must return at
        // once.
        std::vector<std::string_view> lines;
        for (std::size_t start = 0; start < head.size();) {
            const std::size_t eol = head.find("\r\n", start);
            lines.emplace_back(head.data() + start, eol - start);
            start = eol + 2;
        }
        std::vector<std::string_view> lengths, encodings;
        std::string expect;
        std::string kept;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string_view line = lines[i];
            // A bare CR or LF would split the line differently for the next reader.
            if (line.find_first_of("\r\n") != std::string_view::npos)
                return refuse(c, 400, "request head holds a bare CR or LF");
            // The request line is kept as it came; judging it is left to httplib.
            if (i == 0) {
                kept.append(line).append("\r\n");
                continue;
            }
            // The line is not empty here: the head was cut at its first empty line, and leading
            // ones were removed in take().
            if (line.front() == ' ' || line.front() == '\t')
                return refuse(c, 400, "folded header lines are not accepted");
            const std::size_t colon = line.find(':');
            // A blank before the colon is refused too, as "Content-Length :" could otherwise slip
            // past the comparison with the framing names below.
            if (colon == std::string_view::npos || colon == 0 ||
                line.substr(0, colon).find_first_of(" \t") != std::string_view::npos)
                return refuse(c, 400, "malformed header line");
            const std::string name = lower(line.substr(0, colon));
            const std::string_view value = trim_blanks(line.substr(colon + 1));
            if (name == "content-length")
                lengths.push_back(value);
            else if (name == "transfer-encoding")
                encodings.push_back(value);
            else if (name == "expect")
                expect = lower(value);
            else
                kept.append(line).append("\r\n");
        }
        if (!encodings.empty()) {
            // Both framings at once is the classic way to make two readers disagree on the body.
            if (!lengths.empty())
                return refuse(c, 400, "a request may not carry both Content-Length and Transfer-Encoding");
            if (encodings.size() != 1 || lower(encodings.front()) != "chunked")
                return refuse(c, 501, "only the chunked transfer encoding is accepted");
            c.chunked = true;
        } else if (!lengths.empty()) {
            // Repeated lengths pass only if their text is identical; "5" and "05" are refused. At
            // most 18 digits keeps the value below 10^18, so stoull() cannot overflow.
            for (const std::string_view v : lengths)
                if (v.empty() || v.size() > 18 ||
                    v.find_first_not_of("0123456789") != std::string_view::npos || v != lengths.front())
                    return refuse(c, 400, "malformed Content-Length");
            const std::size_t length = std::stoull(std::string(lengths.front()));
            if (length > limits.max_body_bytes)
                return refuse(c, 413, too_large());
            c.content_length = length;
        }
        c.framed = !encodings.empty() || !lengths.empty();
        c.head = std::move(kept);
        // Such a client holds its body back until it is told to go on. This comes after the size
        // check, so a body announced as too large is refused before it is sent.
        if (expect == "100-continue" && (c.chunked || c.content_length > 0)) {
            c.out += CONTINUE_LINE;
            flush(c);
        }
        return true;
    }

    std::string too_large() const {
        return "request body too large (limit " + std::to_string(limits.max_body_bytes) + " bytes)";
    }

    void take_body(Connection& c, std::string_view data) {
        if (c.chunked) {
            switch (c.decoder.feed(data, c.body, limits.max_body_bytes, limits.max_head_bytes)) {
            case ChunkedDecoder::Result::More:
                return;
            case ChunkedDecoder::Result::Done:
                dispatch(c);
                return;
            case ChunkedDecoder::Result::TooLarge:
                refuse(c, 413, too_large());
                return;
            case ChunkedDecoder::Result::Bad:
                refuse(c, 400, "malformed chunked body");
                return;
            }
            return;
        }
        // Takes no more than the announced length. With a length of 10, 7 bytes held and 5
        // arriving, 3 are kept and 2 are dropped.
        const std::size_t wanted = c.content_length - c.body.size();
        c.body.append(data.substr(0, wanted));
        if (c.body.size() == c.content_length)
            dispatch(c);
    }

    // Turns the finished request into one buffer for a worker. The length is that of the decoded
    // body: chunks of 20 and 6 bytes go out as "Content-Length: 26". If queueing throws, guarded()
    // closes the connection, so none is left Queued with no worker to answer it.
    void dispatch(Connection& c) {
        GatedRequest request;
        request.fd = c.fd;
        request.bytes = std::move(c.head);
        if (c.framed)
            request.bytes += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
        request.bytes += "\r\n";
        request.bytes += c.body;
        request.remote_ip = c.remote_ip;
        request.remote_port = c.remote_port;
        request.local_ip = c.local_ip;
        request.local_port = c.local_port;
        c.body = std::string();
        c.out.clear(); // an unsent "100 Continue" is moot once the body is here
        c.out_pos = 0;
        c.phase = Phase::Queued;
        update_events(c);
        {
            std::lock_guard lock(work_mutex);
            work.push_back(std::move(request));
        }
        work_cv.notify_one();
    }

    // Hands a worker's answer to its connection. Empty bytes mean that processing produced no
    // output, so there is nothing to send and the connection is closed.
    void deliver(int fd, std::string bytes) {
        const auto it = connections.find(fd);
        if (it == connections.end() || it->second.phase != Phase::Queued)
            return;
        Connection& c = it->second;
        if (bytes.empty())
            return kill(c);
        c.out = std::move(bytes);
        c.out_pos = 0;
        start_answer(c);
    }

    // Answers the request here; always false, so that readers can return it.
    bool refuse(Connection& c, int status, const std::string& why) {
        // Drops only what was already sent. If 10 of the 25 bytes of "100 Continue" are out, the
        // other 15 stay ahead of the refusal and the client sees two whole responses.
        c.out.erase(0, c.out_pos);
        c.out_pos = 0;
        c.out += refusal(status, why);
        c.in = std::string();
        c.body = std::string();
        c.head = std::string();
        start_answer(c);
        return false;
    }

    void start_answer(Connection& c) {
        c.phase = Phase::Answering;
        c.deadline = Clock::now() + limits.answer_deadline;
        update_events(c);
        flush(c);
    }

    // Sends as much as the socket takes now; what is left waits for EPOLLOUT, which
    // update_events() requests. It also serves the interim "100 Continue", after which the phase
    // does not change.
    void flush(Connection& c) {
        while (c.out_pos < c.out.size()) {
            const ssize_t n =
                ::send(c.fd, c.out.data() + c.out_pos, c.out.size() - c.out_pos, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    break;
                return kill(c);
            }
            c.out_pos += static_cast<std::size_t>(n);
        }
        if (c.out_pos == c.out.size()) {
            c.out.clear();
            c.out_pos = 0;
            if (c.phase == Phase::Answering) {
                // With both directions finished there is nothing to drain. Otherwise only the
                // sending side is shut, which tells the client that the answer is complete while
                // the gate goes on reading.
                if (c.peer_closed)
                    return kill(c);
                ::shutdown(c.fd, SHUT_WR);
                c.phase = Phase::Draining;
                c.deadline = Clock::now() + DRAIN_TIME;
            }
        }
        update_events(c);
    }

    // A request still arriving gets a 408 and with it a new deadline for sending that answer. A
    // connection already being answered or drained is closed.
    void expire() {
        const auto now = Clock::now();
        std::vector<int> due;
        for (const auto& [fd, c] : connections)
            if (!c.dead && c.phase != Phase::Queued && c.deadline <= now)
                due.push_back(fd);
        for (const int fd : due) {
            Connection& c = connections.at(fd);
            if (c.phase == Phase::Head || c.phase == Phase::Body)
                refuse(c, 408,
                       "the request did not arrive within " +
                           std::to_string(limits.request_deadline.count()) + " ms");
            else
                kill(c);
        }
    }
};

// httplib calls new_task_queue when it starts to listen and owns the queue it gets. The gate
// exists from here on, but its threads begin only in start_gate().
GatedServer::GatedServer(GateLimits limits) : gate_(std::make_unique<Gate>(*this, limits)) {
    new_task_queue = [] { return new InlineQueue; };
}

GatedServer::~GatedServer() {
    stop_gate();
}

// Throws if a descriptor cannot be created; one that was opened is closed later by stop_gate(),
// which the destructor calls.
void GatedServer::start_gate() {
    Gate& g = *gate_;
    g.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    g.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (g.epoll_fd < 0 || g.wake_fd < 0)
        throw std::runtime_error(std::string("cannot start the connection gate: ") + std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = g.wake_fd;
    epoll_ctl(g.epoll_fd, EPOLL_CTL_ADD, g.wake_fd, &ev);
    // httplib listens with a queue of 5; a burst of connections beyond it waits for SYN retries
    // (a second or more each), even while the gate has room. Listening again sets a longer queue.
    if (svr_sock_ != INVALID_SOCKET)
        ::listen(svr_sock_, LISTEN_BACKLOG);
    // Starts last, since the threads use both descriptors as soon as they run.
    g.thread = std::thread([&g] { g.run(); });
    for (int i = 0; i < g.limits.workers; ++i)
        g.workers.emplace_back([&g] { g.work_loop(); });
}

// The workers are joined while the gate still runs, so their last post_answer() finds a live inbox
// and an open eventfd. Requests that no worker has taken are dropped. A second call, as from the
// destructor, finds nothing to join or close. The stop flags stay set, so the gate cannot be
// started again.
void GatedServer::stop_gate() {
    Gate& g = *gate_;
    {
        std::lock_guard lock(g.work_mutex);
        g.workers_stopping = true;
        g.work.clear();
    }
    g.work_cv.notify_all();
    for (auto& w : g.workers)
        w.join();
    g.workers.clear();
    if (g.thread.joinable()) {
        {
            std::lock_guard lock(g.inbox_mutex);
            g.stopping = true;
        }
        g.wake();
        g.thread.join();
    }
    if (g.epoll_fd >= 0)
        ::close(g.epoll_fd);
    if (g.wake_fd >= 0)
        ::close(g.wake_fd);
    // Marks both as closed, so that a later call cannot close numbers the process has since
    // reused.
    g.epoll_fd = g.wake_fd = -1;
}

bool GatedServer::process_and_close_socket(socket_t sock) {
    gate_->arrive(sock);
    return true;
}

// No exception leaves this method: one escaping on a worker thread would end the whole process.
// The client gets a 500 with a fixed text, and the detail goes to the console.
std::string GatedServer::answer(const GatedRequest& request) {
    try {
        BufferedStream stream(request);
        bool connection_closed = false;
        // The true asks httplib to close after this answer, in keeping with one request per
        // connection. The return value is not needed, as an output left empty makes deliver()
        // close the connection.
        process_request(stream, true, connection_closed, nullptr);
        return stream.take_output();
    } catch (const std::exception& e) {
        console("[Router] request failed: ", e.what());
    } catch (...) {
        console("[Router] request failed");
    }
    return refusal(500, "internal error");
}

} // namespace quenor::server
