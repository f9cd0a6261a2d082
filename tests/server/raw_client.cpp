/*
 * Talks to the router over a plain blocking TCP socket, so a test controls the exact bytes and the
 * moment it stops. The constructor connects, send_all or stream writes, the read methods collect
 * the reply, and parse_answer splits it into status and body. A descriptor of -1 marks a closed
 * client, and the methods then return empty or false results.
 */
#include "tests/server/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quenor::server::test {

RawClient::RawClient(int port, const std::string& from) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    // The port stays 0, so the system picks a free one; only the source address is chosen.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in router{};
    router.sin_family = AF_INET;
    router.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &router.sin_addr);
    // Binding has to come before connecting, since that is what fixes the source address. If
    // either fails, connected() reports false.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&router), sizeof router) != 0)
        close();
}

RawClient::~RawClient() {
    close();
}

void RawClient::close() {
    if (fd_ >= 0)
        ::close(fd_);
    // Resetting the descriptor makes a second close harmless, such as the destructor's after an
    // explicit one.
    fd_ = -1;
}

bool RawClient::send_all(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
        // With MSG_NOSIGNAL a connection closed by the router gives an error here; a plain send
        // could end the test process with SIGPIPE.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd_ >= 0;
}

bool RawClient::readable(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    return fd_ >= 0 && ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

std::string RawClient::read_some(std::chrono::milliseconds wait) {
    char buffer[16 * 1024];
    if (!readable(wait))
        return {};
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // A timeout, a closed connection and an error all give an empty string.
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string RawClient::read_all(std::chrono::milliseconds wait) {
    std::string out;
    const auto give_up = std::chrono::steady_clock::now() + wait;
    char buffer[16 * 1024];
    while (fd_ >= 0) {
        // The wait shrinks with each round, so a slow trickle of bytes cannot stretch the total
        // time.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readable(left))
            break;
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Repeats the piece until total is reached: 10 bytes from a 4-byte piece go out as 4, 4 and 2.
// After a partial send, offset resumes inside the piece.
std::size_t RawClient::stream(std::size_t total, const std::string& piece) {
    std::size_t sent = 0;
    std::size_t offset = 0; // within the piece being sent
    while (fd_ >= 0 && sent < total) {
        pollfd p{fd_, POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, 10'000) <= 0 || (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0)
            break; // the router answered (or gave up): stop sending, as a browser would
        const std::size_t n = std::min(piece.size() - offset, total - sent);
        // A blocking send could hang on a full buffer and miss an early answer, so this one
        // returns and the loop polls again.
        const ssize_t w = ::send(fd_, piece.data() + offset, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (w <= 0)
            break;
        sent += static_cast<std::size_t>(w);
        offset = (offset + static_cast<std::size_t>(w)) % piece.size();
    }
    return sent;
}

std::optional<Json> RawAnswer::json() const {
    try {
        return json::parse(body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

RawAnswer parse_answer(const std::string& bytes) {
    RawAnswer a;
    std::string rest = bytes;
    // Interim answers (100 Continue) come before the final one.
    while (rest.rfind("HTTP/1.1 1", 0) == 0 && rest.find("\r\n\r\n") != std::string::npos)
        rest = rest.substr(rest.find("\r\n\r\n") + 4);
    // In "HTTP/1.1 200" the code starts at offset 9, hence the minimum of 12 characters. Otherwise
    // the status stays 0.
    if (rest.rfind("HTTP/1.", 0) == 0 && rest.size() >= 12)
        a.status = std::atoi(rest.substr(9, 3).c_str());
    // The body is whatever follows the first blank line, with no decoding of chunks.
    const auto end = rest.find("\r\n\r\n");
    if (end != std::string::npos)
        a.body = rest.substr(end + 4);
    return a;
}

} // namespace quenor::server::test
