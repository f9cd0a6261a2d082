#pragma once
// cpp-httplib's server with its connection handling replaced, so that hostile clients cannot hold
// the threads that answer requests.
//
// httplib reads each request on a pool thread with a time-out per read, so a client that drips
// one header line every few seconds holds that thread for ever, and its chunked bodies are read
// without any size limit. Here the accept loop hands each socket to one gate thread, which reads
// every request's head and body with poll-style readiness (epoll), a total deadline, a per-address
// connection bound and the body limit for every transfer encoding. Only a complete request reaches
// the small pool of workers, which run httplib's own request processing over the buffered bytes
// and hand the answer back to the gate to write. Each connection carries one request.
//
// Included only by the router's own sources: it needs cpp-httplib's compile definitions.
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace quenor::server {

struct GateLimits {
    std::size_t max_body_bytes = 0;
    std::size_t max_head_bytes = 0;               // request line, headers and chunk trailers
    std::chrono::milliseconds request_deadline{}; // from accept to the last byte of the body
    std::chrono::milliseconds answer_deadline{};  // for the client to take the answer
    int max_connections_per_address = 0;
    int max_connections = 0;
    int workers = 0;
};

// What the gate hands a worker: the request with its body framed by Content-Length alone.
struct GatedRequest {
    int fd = -1; // the gate's key for the answer; the worker never touches the socket
    std::string bytes;
    std::string remote_ip;
    int remote_port = 0;
    std::string local_ip;
    int local_port = 0;
};

class GatedServer : public httplib::Server {
  public:
    explicit GatedServer(GateLimits limits);
    ~GatedServer() override;
    GatedServer(const GatedServer&) = delete;
    GatedServer& operator=(const GatedServer&) = delete;

    // Starts the gate thread and the workers and lengthens the listen queue; call after binding and
    // before listen_after_bind().
    void start_gate();
    // Call once stop() was called and listen_after_bind() has returned: lets the workers finish the
    // request in hand, then ends the gate and closes every connection it still holds.
    void stop_gate();

    // Runs httplib's processing of one buffered request; returns the answer's bytes. Worker threads.
    std::string answer(const GatedRequest& request);

  private:
    // Runs on the accept thread (the task queue runs each closure at once): only hands the socket on.
    bool process_and_close_socket(socket_t sock) override;

    struct Gate;
    std::unique_ptr<Gate> gate_;
};

} // namespace quenor::server
