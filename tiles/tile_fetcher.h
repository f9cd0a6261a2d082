#pragma once
// Fetches missing tiles from the router for the window without blocking it: rendering, export
// and every other reader of tiles list what they miss (TileSource::to_fetch), the fetcher asks
// the router on its own asynchronous client and keeps what reads as a tile in the cache, and the
// caller redraws or goes on when its tiles have arrived. One request per tile at a time, however
// often it is asked for meanwhile. Destroying the fetcher, or stop(), ends every request; no
// callback runs afterwards.
#include "router/async_http.h"
#include "tiles/tile_resolve.h"

#include <QObject>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quenor::tiles {

class TileFetcher : public QObject {
    Q_OBJECT
  public:
    explicit TileFetcher(QObject* parent = nullptr);
    ~TileFetcher() override;

    // Multiplies the request time-out (tests run faster clocks).
    void set_timer_scale(double scale) { timer_scale_ = scale; }

    // The warnings of the listed tiles that could not be fetched, by cache file.
    using Failures = std::map<std::string, std::string>;
    using Done = std::function<void(const Failures&)>;

    // Fetches every listed tile that is not already being fetched; `done` runs once all of the
    // listed tiles have ended, well or not, never inside this call.
    void fetch(const std::vector<TileFetch>& tiles, Done done);
    bool busy() const { return !in_flight_.empty(); }
    std::size_t requests_in_flight() const { return client_->in_flight(); }
    // Ends every fetch; the waiting callers are dropped.
    void stop();

  signals:
    // A tile has been kept in the cache.
    void tile_cached(const QString& cache_file);

  private:
    double timer_scale_ = 1.0;
    struct Waiter {
        std::set<std::string> pending; // cache files
        Failures failures;
        Done done;
    };
    void finished(const std::string& cache_file, const std::string& url, const http::Outcome& out);
    void settle();

    http::AsyncClient* client_ = nullptr;
    std::map<std::string, http::AsyncClient::Id> in_flight_; // by cache file
    std::vector<Waiter> waiters_;
};

} // namespace quenor::tiles
