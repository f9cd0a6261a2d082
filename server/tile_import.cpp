#include "server/tile_import.h"

#include "core/atomic_file.h"
#include "core/console.h"
#include "core/crash_point.h"
#include "server/routes_common.h"
#include "server/storage.h"
#include "tiles/qnr_container.h"

#include <chrono>

namespace fs = std::filesystem;

namespace quenor::server {
namespace {

// The job a tile belongs to, as its container says: retention drops the tile with that job.
std::string session_of(const fs::path& file) {
    const Json meta = tiles::read_qnr_file(file.string()).metadata;
    const auto sid = meta.find("session_id");
    if (sid == meta.end() || !sid->is_string() || sid->get_ref<const std::string&>().empty())
        throw std::runtime_error("it names no job");
    return sid->get<std::string>();
}

} // namespace

TileImportCount import_tile_files(Storage& store, const fs::path& folder, bool shared,
                                  std::chrono::seconds stale_after, const std::atomic<bool>& stop) {
    TileImportCount count;
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return count;
    const auto stale_part = fs::file_time_type::clock::now() - stale_after;
    for (const auto& item : fs::directory_iterator(folder, ec)) {
        if (stop)
            break;
        const fs::path& path = item.path();
        const std::string name = path.filename().string();
        std::error_code item_ec;
        // Leftovers of a render that a kill interrupted; the job itself was rendered again.
        if (path.extension() == ".part") {
            if (!shared || fs::last_write_time(path, item_ec) < stale_part)
                fs::remove(path, item_ec);
            continue;
        }
        if (!is_tile_name(name) || !item.is_regular_file(item_ec))
            continue;
        try {
            const std::string bytes = read_file(path.string());
            store.put_tile(session_of(path), name, bytes);
            if (store.tile(name) != bytes) {
                console("[Router] kept tile file ", name, ": the store holds other bytes under its name");
                ++count.kept;
                continue;
            }
            crash_point("tile-import-before-remove");
            fs::remove(path);
            ++count.imported;
        } catch (const std::exception& e) {
            console("[Router] kept tile file ", name, ": ", e.what());
            ++count.kept;
        }
    }
    // Gone once empty, so that the data folder holds only what is this process's own. A folder other
    // routers use stays: an older one may still write into it.
    if (!stop && !shared)
        fs::remove(folder, ec);
    if (count.imported > 0 || count.kept > 0)
        console("[Router] moved ", count.imported, " tile files from ", folder.string(), " into the store",
                count.kept > 0 ? "; kept " + std::to_string(count.kept) + " that could not be moved" : "");
    return count;
}

} // namespace quenor::server
