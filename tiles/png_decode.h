#pragma once
// Decoding many tiles at once: each tile is read and decoded on its own, so they spread over the
// cores; callers collect the results afterwards in their own order.
#include <cstddef>
#include <functional>

namespace quenor::tiles {

// Runs work(i) for every i in [0, n), on up to one thread per core (the calling one included),
// and returns when all have run. work must not throw and must touch only what belongs to
// index i (its own result slot); it runs on workers, so no console output or GUI calls.
void for_each_tile_parallel(std::size_t n, const std::function<void(std::size_t)>& work);

} // namespace quenor::tiles
