#pragma once
// Tile references -> local files under the data folder, fetching a missing tile from the router,
// and the right pane's image fragment. A source without a fetch list asks the router itself and
// blocks up to 15 s per tile (tools, tests); the window hands a fetch list and fetches with its
// TileFetcher instead, so that it never waits.
#include "core/json_forms.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenor::tiles {

inline constexpr const char* TILE_CACHE_DIR = "qnr_tiles";
inline constexpr int TILE_FETCH_TIMEOUT_MS = 15'000;
inline constexpr double MAX_DATA_URI_MB = 2.0;
inline constexpr const char* IMAGE_STYLE =
    "max-width:100%; margin-top:8px; image-rendering:pixelated; image-rendering:crisp-edges;";

// A tile missing on disk that the router can be asked for.
struct TileFetch {
    std::string url;
    std::string cache_file; // where the answer is kept once it reads as a tile
};

// Where tiles live and where a missing one is asked for.
struct TileSource {
    std::string session_dir;
    std::string router_base_url;
    // When set, a missing tile is never fetched here: it is added to the list, the page shows
    // TILE_PENDING_HTML in its place and the image bytes are none.
    std::vector<TileFetch>* to_fetch = nullptr;
    // Fetches that failed, by cache file: the page shows the warning instead of asking again.
    const std::map<std::string, std::string>* failed = nullptr;
};

inline constexpr const char* TILE_PENDING_HTML =
    "<div class='image'><div style='color:#666; font-size:0.9em; margin-top:6px;'>⏳ Fetching tile from the "
    "router…</div></div>";

// The file that holds `ref` here: its own place in the data folder, else the copy an earlier
// fetch kept in the tile cache; "" when neither exists (or ref leaves the folder).
std::string local_tile_file(const std::string& session_dir, const std::string& ref);

// The warning a failed fetch shows: status 0 means no answer (detail says why).
std::string fetch_failure_text(long status, const std::string& detail);

// Keeps a fetched body in cache_file only when it reads as what its name says (a container, or an
// image for image names); throws with the reason otherwise, and then nothing is kept.
void store_fetched_tile(const std::string& cache_file, const std::string& body);

// The strict resolver: the absolute path of `ref` inside the data folder, or "" when the
// reference is empty, absolute, or leaves the folder (lexically, or through a link).
std::string _resolve_qnr_abs(const std::string& session_dir, const std::string& ref);

// "image/png", "image/jpeg" or "image/webp" from the leading bytes, else default_mime.
std::string _sniff_mime(std::string_view bytes, const std::string& default_mime);

// Appends exactly one fragment (the image or a warning) to html_parts; never throws.
void _append_qnr_image(std::vector<std::string>& html_parts, const std::string& ref, const TileSource& source,
                       double max_data_uri_mb = MAX_DATA_URI_MB);

// The image bytes of a selection entry (png_path first, then its container, fetched when
// missing); nullopt when there are none. Never throws.
std::optional<std::string> _png_bytes_from_entry(const Json& entry, const TileSource& source);

// "joined/a b.png" -> "joined/a%20b.png": a relative reference that a page base resolves
// to exactly this file.
std::string relative_url(const std::string& rel_path);

// True when `path` is `root` or lies below it, compared component by component.
bool path_within(const std::string& path, const std::string& root);

} // namespace quenor::tiles
