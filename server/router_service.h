#pragma once
// The local router: an HTTP service on Boost.Beast over a store (one SQLite file, or PostgreSQL shared
// by several router processes) and a job worker pool.
// The executable is a thin main around this class; tests and benchmarks run it in-process.
#include "server/options.h"
#include "server/service_limits.h"

#include <memory>
#include <string>

namespace quenor::server {

class Database;

class RouterService {
  public:
    explicit RouterService(ServiceOptions options);
    ~RouterService();
    RouterService(const RouterService&) = delete;
    RouterService& operator=(const RouterService&) = delete;

    // Opens the data folder, binds the address and starts serving and working.
    // Throws std::runtime_error when the folder or the address cannot be used.
    void start();
    // Stops accepting, finishes the job in hand; queued jobs resume at the next start.
    void stop();

    int port() const;
    // The port of the --metrics-address listener; 0 without one.
    int metrics_port() const;
    std::string base_url() const;    // http://host:port
    std::string public_base() const; // used in checkout links
    const ServiceOptions& options() const;
    // The name this process gives the jobs it takes from a shared store (in its logs, and in the
    // store's jobs.claimed_by); empty over a store of its own.
    std::string instance_name() const;
    Database& database();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace quenor::server
