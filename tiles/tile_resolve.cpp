/*
 * Finds the image behind a tile reference and returns it as an HTML fragment for pages or as raw
 * bytes for export. Both paths look for the file inside the session folder, then in the tile cache
 * under the reference's last component, and then turn to the router. If the TileSource has a fetch
 * list, a missing tile is listed there and the call goes on without it; otherwise it is downloaded
 * on the spot, blocking. Downloads are checked before they are kept, and store_fetched_tile offers
 * the same check to asynchronous fetches. Failures become a warning fragment or an empty result,
 * with a console line for most of them.
 */
#include "tiles/tile_resolve.h"

#include "core/atomic_file.h"
#include "core/console.h"
#include "core/env.h"
#include "core/path_rules.h"
#include "core/text_util.h"
#include "router/http_client.h"
#include "router/router_base.h"
#include "tiles/qnr_container.h"
#include "tiles/result_numbers.h"

#include <QByteArray>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace quenor::tiles {

namespace {

// Makes references written with backslashes split and resolve like those with forward slashes.
std::string slashes(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// The parameter is unsigned char because std::tolower is undefined for negative values, which a
// plain char of a non-ASCII byte can be.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A reference that ends in a slash gives an empty name, which cache_file_for rejects.
std::string last_component(const std::string& ref) {
    const auto pos = ref.find_last_of("/\\");
    return pos == std::string::npos ? ref : ref.substr(pos + 1);
}

// A fetched tile is written under the last component of its reference; that name must name a
// file directly inside the cache folder, whatever the router or a stored record says.
fs::path cache_file_for(const fs::path& data_root, const std::string& tile_name) {
    // These names would denote the cache folder itself or its parent, not a file in it.
    if (tile_name.empty() || tile_name == "." || tile_name == "..") {
        throw std::runtime_error("invalid tile name '" + tile_name + "'");
    }
    // Looking up a cache path also creates the folder, so even a pure lookup such as
    // local_tile_file can touch the disk, and can throw when the folder cannot be made.
    const fs::path cache_dir = canonical_abs(data_root / TILE_CACHE_DIR);
    fs::create_directories(cache_dir);
    const fs::path cache_file = canonical_abs(cache_dir / tile_name);
    // Two conditions: the parent must be exactly the cache folder, which rules out subfolders and
    // upward steps, and the result must still lie under the data root.
    if (cache_file.parent_path() != canonical_abs(cache_dir) ||
        !quenor::path_within(cache_file, canonical_abs(data_root))) {
        throw std::runtime_error("cache file outside session_dir: " + cache_file.string());
    }
    return cache_file;
}

// Keeps a fetched body only when it reads as what its name says: one bad answer cached (an
// error page, a redirect page, a cut-off body) would break its sample for good, whereas
// keeping nothing lets the next view fetch again. Throws with the reason when it does not read.
void cache_fetched_tile(const fs::path& cache_file, const std::string& body) {
    if (lower(cache_file.extension().string()) != ".qnr") {
        // The empty default makes "not recognised" visible: only PNG, JPEG and WebP signatures
        // give a non-empty type, so an HTML error page is refused here.
        if (_sniff_mime(body, "").empty())
            throw std::runtime_error("the answer is not an image");
        write_file_atomic(cache_file.string(), body);
        return;
    }
    // The container reader takes a path, so the body goes to a side file first. The real name
    // appears only after the check, and a reader never meets an unchecked tile under it.
    const std::string part = cache_file.string() + ".part";
    write_file_atomic(part, body);
    std::error_code ec;
    try {
        // The result is dropped; the call is made for the exception it throws on a body it cannot
        // read.
        read_qnr_file(part);
    } catch (const std::exception& e) {
        fs::remove(part, ec);
        throw std::runtime_error(std::string("the answer is not a tile container: ") + e.what());
    }
    fs::rename(part, cache_file, ec);
    if (ec) {
        fs::remove(part, ec);
        throw std::runtime_error("cannot store " + cache_file.string() + ": " + ec.message());
    }
}

std::string tile_url(const std::string& base, const std::string& tile_name) {
    return base + "/qnr/" + router::path_segment(tile_name);
}

std::string warn(const std::string& text) {
    return "<div class='warn'>" + html_escape(text) + "</div>";
}

// rfind with position 0 can match only at the very start, so it does not search the rest of the
// text.
bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// In a source with a fetch list: the fetch is listed (or its failure known) and true is
// returned, so the caller stops there; fragment receives what the page shows meanwhile.
bool defer_fetch(const TileSource& source, const std::string& url, const fs::path& cache_file,
                 std::string* fragment) {
    // Without a fetch list the answer is false and the caller downloads the tile itself, blocking.
    if (!source.to_fetch)
        return false;
    // A failure already known is shown and not listed again; otherwise each redraw after a failed
    // fetch would ask for the same tile once more. The key is the cache file path, as in the
    // fetcher's Failures.
    if (source.failed) {
        const auto known = source.failed->find(cache_file.string());
        if (known != source.failed->end()) {
            if (fragment)
                *fragment = warn(known->second);
            return true;
        }
    }
    source.to_fetch->push_back(TileFetch{url, cache_file.string()});
    if (fragment)
        *fragment = TILE_PENDING_HTML;
    return true;
}

} // namespace

// Status 0 stands for a request that got no HTTP answer, as the fetcher passes it for transport
// failures. For 404 and no detail the text ends in "(404)".
std::string fetch_failure_text(long status, const std::string& detail) {
    std::string text =
        "⚠ .qnr/image file not found locally and fetch failed: (" + std::to_string(status) + ")";
    if (!detail.empty())
        text += " " + detail;
    return text;
}

// Looks at the reference's own place first and at the cached copy second, never at the network.
// Empty means that neither is a regular file.
std::string local_tile_file(const std::string& session_dir, const std::string& ref) {
    std::error_code ec;
    const std::string own = _resolve_qnr_abs(session_dir, ref);
    if (!own.empty() && fs::is_regular_file(own, ec))
        return own;
    // A name the cache refuses counts as "not here", so callers get an empty string and no
    // exception.
    try {
        const fs::path cached = cache_file_for(canonical_abs(session_dir), last_component(slashes(ref)));
        if (fs::is_regular_file(cached, ec))
            return cached.string();
    } catch (const std::exception&) {
    }
    return {};
}

void store_fetched_tile(const std::string& cache_file, const std::string& body) {
    cache_fetched_tile(fs::path(cache_file), body);
}

bool path_within(const std::string& path, const std::string& root) {
    return quenor::path_within(fs::path(path), fs::path(root));
}

// Empty when contained_path rejects the reference. A non-empty result does not promise that the
// file exists, so callers test that themselves.
std::string _resolve_qnr_abs(const std::string& session_dir, const std::string& ref) {
    const auto path = contained_path(session_dir, ref, ContainedKind::AnyPath);
    return path ? path->string() : std::string();
}

std::string _sniff_mime(std::string_view bytes, const std::string& default_mime) {
    // The length is given explicitly, and bytes are compared as raw data, not as text.
    static constexpr std::string_view PNG_SIG("\x89PNG\r\n\x1a\n", 8);
    if (bytes.empty()) {
        return default_mime;
    }
    // substr shortens its count to what is there, so a body under 8 bytes just fails to match.
    if (bytes.substr(0, 8) == PNG_SIG) {
        return "image/png";
    }
    if (bytes.substr(0, 3) == std::string_view("\xFF\xD8\xFF", 3)) {
        return "image/jpeg";
    }
    // "WEBP" stands at offset 8, after the four-byte RIFF size. The length test comes before
    // substr(8, 4), which throws when the start lies past the end.
    if (bytes.substr(0, 4) == "RIFF" && bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP") {
        return "image/webp";
    }
    return default_mime;
}

// Encodes each segment on its own so that the slashes between them survive: "a b/c#1.png" becomes
// "a%20b/c%231.png". Encoding the whole path at once would turn the slashes into %2F.
std::string relative_url(const std::string& rel_path) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        const auto slash = rel_path.find('/', start);
        const std::string part =
            rel_path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        out += QUrl::toPercentEncoding(QString::fromStdString(part)).toStdString();
        if (slash == std::string::npos) {
            break;
        }
        out += '/';
        start = slash + 1;
    }
    return out;
}

// Appends one fragment to html_parts on each way through: the image, a warning or the pending
// note. Exceptions are turned into a warning too, so one bad tile does not stop the rest of a
// page.
void _append_qnr_image(std::vector<std::string>& html_parts, const std::string& ref, const TileSource& source,
                       double max_data_uri_mb) {
    try {
        std::string r = slashes(ref);
        // Only "~" alone or before a slash is expanded; "~name/x" stays a relative path. The
        // expanded path still has to pass the containment check below.
        if (r == "~" || starts_with(r, "~/")) {
            r = env_text("HOME") + r.substr(1);
        }
        const fs::path data_root = canonical_abs(source.session_dir);
        fs::path path = fs::path(r).is_absolute() ? fs::path(r) : fs::path(source.session_dir) / r;
        path = canonical_abs(path);

        // Comes after canonicalising, so that ".." steps are judged by where they lead, and before
        // the first look at the file itself.
        if (!quenor::path_within(path, data_root)) {
            html_parts.push_back(warn("⚠ Blocked path outside session: " + path.string()));
            console("[QNR] Blocked outside session_dir: ", path.string());
            return;
        }

        if (!fs::exists(path)) {
            try {
                // Only the last component counts: "a/x.qnr" and "b/x.qnr" share one cache file.
                const fs::path cache_file = cache_file_for(data_root, last_component(r));
                // A tile fetched on an earlier view is kept under its own name; asking again would
                // cost a request per view (and never end for a page redrawn when its tile arrives).
                std::error_code ec;
                if (!fs::is_regular_file(cache_file, ec)) {
                    if (!starts_with(source.router_base_url, "http")) {
                        html_parts.push_back(warn("⚠ .qnr/image file not found: " + path.string()));
                        console("[QNR] Missing file and router_base not configured: ", path.string());
                        return;
                    }
                    const std::string url = tile_url(source.router_base_url, last_component(r));
                    // No fragment is needed from the code below in this case: the page shows the
                    // pending note or the known failure and is drawn again later.
                    if (std::string fragment; defer_fetch(source, url, cache_file, &fragment)) {
                        html_parts.push_back(fragment);
                        return;
                    }
                    const http::Response resp =
                        http::get(url, TILE_FETCH_TIMEOUT_MS, {}, http::MAX_BODY_BYTES);
                    if (!(resp.ok() && resp.has_body())) {
                        html_parts.push_back(warn(fetch_failure_text(resp.status, "")));
                        console("[QNR] Fetch failed: ", url, " status=", resp.status,
                                " body=", body_excerpt(resp.body));
                        return;
                    }
                    try {
                        // Has its own catch so that the warning carries the HTTP status and the
                        // reason; the outer one would say only that the file was not found.
                        cache_fetched_tile(cache_file, resp.body);
                    } catch (const std::exception& e) {
                        html_parts.push_back(warn(fetch_failure_text(resp.status, e.what())));
                        console("[QNR] Fetch failed: ", url, " status=", resp.status, " ", e.what());
                        return;
                    }
                    console("[QNR] Cached tile from router: -> ", cache_file.string());
                }
                // From here on a cached tile is handled like a local one, including the extension
                // and size rules.
                path = cache_file;
            } catch (const std::exception& e) {
                html_parts.push_back(warn("⚠ .qnr/image file not found: " + path.string()));
                console("[QNR] Missing file (fetch exception): ", path.string(), " err=", e.what());
                return;
            }
        }

        const std::string ext = lower(path.extension().string());
        std::string bytes;
        std::string mime;
        if (ext == ".qnr") {
            bytes = read_qnr_file(path.string()).image;
            // A container's name says nothing about the picture inside, so the type comes from the
            // bytes, with PNG for those not recognised.
            mime = _sniff_mime(bytes, "image/png");
        } else if (ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp") {
            bytes = read_file(path.string());
            // The bytes outrank the extension: JPEG data in a file named .png is sent as
            // image/jpeg. The extension decides only when no signature matches.
            const char* fallback = ext == ".png" ? "image/png" : ext == ".webp" ? "image/webp" : "image/jpeg";
            mime = _sniff_mime(bytes, fallback);
        } else {
            html_parts.push_back(warn("⚠ Unsupported image type: " + path.filename().string()));
            console("[QNR] Unsupported suffix: ", ext, " for ", path.string());
            return;
        }

        if (bytes.empty()) {
            html_parts.push_back(warn("⚠ Empty image bytes for: " + path.string()));
            console("[QNR] Empty image bytes: ", path.string());
            return;
        }

        // A limit of 1.5 gives 1572864 bytes, and an image of exactly that size is still embedded.
        // The raw size is compared; base64 makes the embedded text about a third longer.
        const auto limit = static_cast<std::size_t>(std::floor(max_data_uri_mb * 1024.0 * 1024.0));
        if (bytes.size() <= limit) {
            // fromRawData does not copy, so bytes must stay alive and unchanged until toBase64 has
            // produced its own buffer, which it does within this statement.
            const QByteArray b64 =
                QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64();
            html_parts.push_back("<div class='image'><img src='data:" + html_escape(mime) + ";base64," +
                                 b64.toStdString() + "' style='" + IMAGE_STYLE + "'/></div>");
        } else {
            // The link is relative to the data root, so it resolves only on a page whose base is
            // that folder.
            const std::string rel = path.lexically_relative(data_root).generic_string();
            const std::string size = fixed_decimals(static_cast<double>(bytes.size()) / 1024.0 / 1024.0, 2);
            html_parts.push_back(
                "<div class='image'><div style='color:#666; font-size:0.9em; margin-top:6px;'>"
                "(Large image: " +
                size + " MB — using file reference)</div><img src='" + html_escape(relative_url(rel)) +
                "' style='" + IMAGE_STYLE + "'/></div>");
        }
    } catch (const std::exception& e) {
        html_parts.push_back(warn(std::string("⚠ Error loading image: ") + e.what()));
        console("[QNR] Exception in _append_qnr_image: ", e.what());
    }
}

// Prefers a ready PNG over the tile. An empty optional can mean a broken entry, a failed fetch or
// a tile just put on the fetch list, so a caller that wants to retry has to look at
// source.to_fetch.
std::optional<std::string> _png_bytes_from_entry(const Json& entry, const TileSource& source) {
    if (!entry.is_object()) {
        return std::nullopt;
    }
    const std::string png_path = trim(text_member(entry, "png_path"));
    if (!png_path.empty()) {
        const std::string abs = _resolve_qnr_abs(source.session_dir, png_path);
        std::error_code ec;
        // A missing or unreadable PNG is no reason to give up: the code goes on to the tile
        // reference.
        if (!abs.empty() && fs::is_regular_file(abs, ec)) {
            try {
                return read_file(abs);
            } catch (const std::exception& e) {
                console("[Export] read png_path failed: ", e.what());
            }
        }
    }

    std::string ref;
    // The first key with non-blank text is final; later keys are not tried even if its file cannot
    // be found.
    for (const char* key : {"qnr_relpath", "qnr_path", "img"}) {
        ref = trim(text_member(entry, key));
        if (!ref.empty()) {
            break;
        }
    }
    if (ref.empty()) {
        return std::nullopt;
    }

    std::string path = _resolve_qnr_abs(source.session_dir, ref);
    std::error_code ec;
    // An empty path, meaning a reference that was rejected, also ends up here, and only its last
    // component is then looked for in the cache.
    if (path.empty() || !fs::is_regular_file(path, ec)) {
        const std::string tile_name = last_component(ref);
        try {
            const fs::path cache_file = cache_file_for(canonical_abs(source.session_dir), tile_name);
            if (!fs::exists(cache_file)) {
                const std::string& base = source.router_base_url;
                if (!starts_with(base, "http://") && !starts_with(base, "https://")) {
                    console("[Export] Missing tile and router base not set; cannot fetch: ", tile_name);
                    return std::nullopt;
                }
                const std::string url = tile_url(base, tile_name);
                // Null because an export has no page to put a note on; listing the tile is all
                // that is needed.
                if (defer_fetch(source, url, cache_file, nullptr))
                    return std::nullopt;
                const http::Response resp = http::get(url, TILE_FETCH_TIMEOUT_MS, {}, http::MAX_BODY_BYTES);
                if (!(resp.ok() && resp.has_body())) {
                    console("[Export] Fetch tile failed: ", url, " status=", resp.status);
                    return std::nullopt;
                }
                // Throws when the body does not read as a tile; the catch below logs the reason
                // and the entry is left without an image.
                cache_fetched_tile(cache_file, resp.body);
                console("[Export] Cached tile from router: -> ", cache_file.string());
            }
            path = cache_file.string();
        } catch (const std::exception& e) {
            console("[Export] Fetch/caching tile failed: ", e.what());
            return std::nullopt;
        }
    }

    try {
        return read_qnr_file(path).image;
    } catch (const std::exception& e) {
        console("[Export] read_qnr_file failed: ", e.what());
        return std::nullopt;
    }
}

} // namespace quenor::tiles
