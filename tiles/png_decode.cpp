/*
 * Spreads indexed work over short-lived threads that claim indices from one shared atomic counter,
 * the caller working alongside and then joining them.
 */
#include "tiles/png_decode.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace quenor::tiles {

void for_each_tile_parallel(std::size_t n, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    const auto drain = [&] {
        // The atomic increment hands each index to exactly one thread, so slow tiles hold up
        // nobody else.
        for (std::size_t i; (i = next++) < n;) {
            work(i);
        }
    };
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    // With 8 cores and 3 tiles this gives 2 helpers; without the test, n = 0 would wrap around.
    const std::size_t helpers = std::min(cores, n) > 0 ? std::min(cores, n) - 1 : 0;
    std::vector<std::thread> pool;
    pool.reserve(helpers);
    for (std::size_t t = 0; t < helpers; ++t) {
        try {
            pool.emplace_back(drain);
        } catch (const std::system_error&) {
            break; // no more threads to be had: the ones we have share the work
        }
    }
    drain();
    for (std::thread& t : pool) {
        t.join();
    }
}

} // namespace quenor::tiles
