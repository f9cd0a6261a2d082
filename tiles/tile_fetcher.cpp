/*
 * Runs asynchronous tile downloads and tells each caller when its whole list has ended. fetch
 * starts a request for each tile not yet in flight and records a waiter; finished stores or
 * rejects an answer and notes failures; settle releases waiters with nothing left in flight. The
 * shared key is the cache file path: in_flight_ holds the running ones, and a waiter's pending set
 * is checked against it.
 */
#include "tiles/tile_fetcher.h"

#include "core/console.h"
#include "core/text_util.h"

#include <QTimer>

#include <algorithm>

namespace quenor::tiles {

TileFetcher::TileFetcher(QObject* parent) : QObject(parent), client_(new http::AsyncClient(this)) {}

TileFetcher::~TileFetcher() = default;

void TileFetcher::fetch(const std::vector<TileFetch>& tiles, Done done) {
    Waiter waiter{{}, {}, std::move(done)};
    for (const TileFetch& tile : tiles) {
        // Added before the in-flight test, so a caller also waits for a request that an earlier
        // call, or a duplicate in its own list, has started.
        waiter.pending.insert(tile.cache_file);
        if (in_flight_.count(tile.cache_file))
            continue;
        http::Request request;
        request.method = "GET";
        request.url = tile.url;
        // The lower bound keeps a tiny scale from rounding the time-out down to 0.
        request.timeout_ms = std::max(1, static_cast<int>(TILE_FETCH_TIMEOUT_MS * timer_scale_));
        const std::string cache_file = tile.cache_file;
        const std::string url = tile.url;
        // The id is known before any answer: the client never calls back inside start().
        in_flight_[cache_file] = client_->start(
            request, [this, cache_file, url](http::Outcome out) { finished(cache_file, url, out); },
            http::MAX_BODY_BYTES);
    }
    waiters_.push_back(std::move(waiter));
    // A list that needs nothing new still answers later, like every other.
    QTimer::singleShot(0, this, [this] { settle(); });
}

void TileFetcher::finished(const std::string& cache_file, const std::string& url, const http::Outcome& out) {
    // Must come first: settle treats a tile as ended once it is absent from in_flight_.
    in_flight_.erase(cache_file);
    const http::Response& resp = out.response;
    std::string failure;
    if (out.transport_failed()) {
        failure = fetch_failure_text(0, out.error);
        console("[QNR] Fetch failed: ", url, " ", out.error);
    } else if (!(resp.ok() && resp.has_body())) {
        failure = fetch_failure_text(resp.status, "");
        console("[QNR] Fetch failed: ", url, " status=", resp.status, " body=", body_excerpt(resp.body));
    } else {
        try {
            store_fetched_tile(cache_file, resp.body);
            console("[QNR] Cached tile from router: -> ", cache_file);
            // Emitted before settle, so listeners hear of the tile before the done callback of a
            // caller waiting for it.
            emit tile_cached(QString::fromStdString(cache_file));
        } catch (const std::exception& e) {
            failure = fetch_failure_text(resp.status, e.what());
            console("[QNR] Fetch failed: ", url, " status=", resp.status, " ", e.what());
        }
    }
    // One request may serve several waiters, so the failure goes to each that lists the tile. It
    // has to be recorded before settle moves the failures out.
    if (!failure.empty())
        for (Waiter& waiter : waiters_)
            if (waiter.pending.count(cache_file))
                waiter.failures[cache_file] = failure;
    settle();
}

void TileFetcher::settle() {
    // Callers may start new fetches from their callback; collect first, then call.
    std::vector<std::pair<Done, Failures>> ready;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        // erase returns the following iterator, which keeps the walk valid while entries are
        // removed.
        for (auto p = it->pending.begin(); p != it->pending.end();)
            p = in_flight_.count(*p) ? std::next(p) : it->pending.erase(p);
        if (it->pending.empty()) {
            ready.emplace_back(std::move(it->done), std::move(it->failures));
            it = waiters_.erase(it);
        } else {
            ++it;
        }
    }
    // Runs on the local list, because a callback that calls fetch appends to waiters_ and could
    // invalidate iterators into it.
    for (auto& [done, failures] : ready)
        if (done)
            done(failures);
}

void TileFetcher::stop() {
    client_->cancel_all();
    in_flight_.clear();
    waiters_.clear();
}

} // namespace quenor::tiles
