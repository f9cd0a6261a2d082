#pragma once
// Routers before this one kept each tile as a file in a folder (DATA-DIR/qnr_tiles, or --tiles-dir).
// Those files move into the store once, at start: a file is removed only when the store holds its
// bytes and gives them back equal, so an import cut short by a kill loses nothing and the next start
// goes on where it stopped.
#include <atomic>
#include <cstddef>
#include <filesystem>

namespace quenor::server {

class Storage;

struct TileImportCount {
    std::size_t imported = 0; // stored and their files removed
    std::size_t kept = 0;     // left where they are: unreadable, or not taken back equal
};

// shared: other routers may use the folder (an older version still writing into it), so a part file
// is theirs to lose only once it is older than stale_after. Stops between files once stop is set.
TileImportCount import_tile_files(Storage& store, const std::filesystem::path& folder, bool shared,
                                  std::chrono::seconds stale_after, const std::atomic<bool>& stop);

} // namespace quenor::server
