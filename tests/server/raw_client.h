#pragma once
// A raw socket client for what no well-behaved client sends, shared by the router's tests and
// benchmarks.
#include "core/json_forms.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quenor::server::test {

// A client socket to the router from a loopback address of the test's choice (all of 127.0.0.0/8
// is loopback on Linux, so 127.0.0.2 acts as another client address).
class RawClient {
  public:
    RawClient(int port, const std::string& from = "127.0.0.1");
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send_all(std::string_view bytes);
    // True once the router has answered or closed, waiting at most wait.
    bool readable(std::chrono::milliseconds wait);
    // What arrives first, waiting at most wait.
    std::string read_some(std::chrono::milliseconds wait);
    // Reads until the router closes or wait has passed; returns what arrived.
    std::string read_all(std::chrono::milliseconds wait);
    // Streams a body of total bytes made by piece(), stopping early once the router answers.
    // Returns the bytes sent.
    std::size_t stream(std::size_t total, const std::string& piece);
    void close();

  private:
    int fd_ = -1;
};

struct RawAnswer {
    int status = 0;
    std::string body;
    std::optional<Json> json() const;
};
RawAnswer parse_answer(const std::string& bytes);

} // namespace quenor::server::test
