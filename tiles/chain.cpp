/*
 * Joins the tiles of the latest stored result into one vertical picture and writes it with a
 * description of its parts. The latest record's entries are resolved to files, decoded in
 * parallel, then gathered on the calling thread in record order. The PNG is written first, the
 * manifest second and the container last, since the container is built from the PNG read back from
 * disk. If no tile opens, the work ends before anything is written. The HTML page is built from
 * the returned outcome alone, without reading those files again.
 */
#include "tiles/chain.h"
#include "tiles/png_decode.h"

#include "core/atomic_file.h"
#include "core/text_util.h"
#include "tiles/compose.h"
#include "tiles/qnr_container.h"
#include "tiles/result_numbers.h"
#include "tiles/score_chart.h"
#include "tiles/tile_resolve.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>

namespace fs = std::filesystem;

namespace quenor::tiles {

namespace {

const Json& member_or(const Json& object, const char* key, const Json& fallback) {
    if (!object.is_object()) {
        return fallback;
    }
    const auto it = object.find(key);
    return it == object.end() ? fallback : *it;
}

// A missing vector becomes seven zeros, so each clause has arrays of the same length. In the
// output such a tile looks the same as one that scored zero everywhere.
Json rounded(const std::optional<std::array<double, 7>>& v) {
    Json out = Json::array();
    for (std::size_t i = 0; i < 7; ++i) {
        out.push_back(v ? round_decimals((*v)[i], CHAIN_DECIMALS) : 0.0);
    }
    return out;
}

// Both members are trimmed before the choice, so a first member holding only spaces gives way to
// the second.
std::string first_text(const Json& object, const char* a, const char* b) {
    std::string t = trim(text_member(object, a));
    return t.empty() ? trim(text_member(object, b)) : t;
}

} // namespace

namespace {
// Declared ahead because chain_last_result calls it before its definition.
std::optional<ChainOutcome> chain_record(const Json& record, const std::string& session_dir,
                                         times::TimePoint now);
} // namespace

std::optional<ChainOutcome> chain_last_result(const ResultsStore& store, const std::string& session_dir,
                                              times::TimePoint now) {
    // An empty key means there is no latest result, so the store is not searched for it.
    const std::string key = store.latest_key();
    const Json* record = key.empty() ? nullptr : store.find(key);
    if (!record) {
        return std::nullopt;
    }
    return chain_record(*record, session_dir, now);
}

namespace {
std::optional<ChainOutcome> chain_record(const Json& record, const std::string& session_dir,
                                         times::TimePoint now) {
    const Json& selections = member_or(record, "selections", Json::array());
    if (!selections.is_array() || selections.empty()) {
        return std::nullopt;
    }

    struct Opened {
        std::string ref;
        QImage image;
        Json metadata;
        std::string text;
        std::string url;
    };
    // The tiles are read and decoded on every core; they are taken in the record's order after.
    struct Slot {
        // Points into the record, which the caller must keep alive and unchanged until this call
        // returns.
        const Json* entry;
        std::string ref, abs;
        std::optional<Opened> opened;
        // Holds an exception that does not derive from std::exception until the calling thread can
        // rethrow it.
        std::exception_ptr escaped;
    };
    std::vector<Slot> pending;
    for (const Json& entry : selections) {
        if (!entry.is_object()) {
            continue;
        }
        std::string ref = trim(text_member(entry, "qnr_path"));
        if (ref.empty()) {
            continue;
        }
        std::string abs = _resolve_qnr_abs(session_dir, ref);
        // With an error code the file check reports failure as false instead of throwing, so an
        // inaccessible path is skipped like a missing one.
        std::error_code ec;
        if (abs.empty() || !fs::is_regular_file(abs, ec)) {
            continue;
        }
        pending.push_back(Slot{&entry, std::move(ref), std::move(abs), std::nullopt, nullptr});
    }
    // Each task works only on its own slot, and the vector does not grow while tasks run, so the
    // references stay valid and no lock is needed.
    for_each_tile_parallel(pending.size(), [&pending](std::size_t i) {
        Slot& slot = pending[i];
        try {
            QnrTile tile = read_qnr_file(slot.abs);
            QImage image = to_rgb(decode_image(tile.image));
            // References are stored with forward slashes, whichever separator the record used.
            std::string slashed = slot.ref;
            std::replace(slashed.begin(), slashed.end(), '\\', '/');
            slot.opened =
                Opened{slashed, std::move(image), std::move(tile.metadata),
                       first_text(*slot.entry, "text", "txt"), trim(text_member(*slot.entry, "url"))};
        } catch (const std::exception&) {
            slot.opened.reset(); // an unreadable tile is left out of the chain
        } catch (...) {
            slot.escaped = std::current_exception();
        }
    });
    std::vector<Opened> opened;
    // Walking the slots in order makes the result independent of which task finished first.
    for (Slot& slot : pending) {
        if (slot.escaped) {
            std::rethrow_exception(slot.escaped);
        }
        if (slot.opened) {
            opened.push_back(std::move(*slot.opened));
        }
    }
    if (opened.empty()) {
        return std::nullopt;
    }

    Json joined_from = Json::array();
    Json clauses = Json::array();
    std::string full_text;
    std::array<double, 7> emo_sum{}, cog_sum{};
    int emo_count = 0, cog_count = 0;
    std::vector<QSize> sizes;
    std::vector<QImage> images;
    for (const Opened& o : opened) {
        const Json meta = o.metadata.is_object() ? o.metadata : Json::object();
        // The entry's own text and address win; the tile's metadata only fills in what the entry
        // leaves empty.
        const std::string text = !o.text.empty() ? o.text : first_text(meta, "source_paragraph", "text");
        const std::string url = !o.url.empty() ? o.url : first_text(meta, "url", "source");
        const ChainClauseData data = chain_clause_data(meta);
        // Only tiles that have a vector are summed and counted. With three tiles of which two
        // carry emotion values 0.2 and 0.4 on an axis, the average is 0.3, not 0.2.
        if (data.emotion) {
            for (std::size_t i = 0; i < 7; ++i)
                emo_sum[i] += (*data.emotion)[i];
            ++emo_count;
        }
        if (data.cognition) {
            for (std::size_t i = 0; i < 7; ++i)
                cog_sum[i] += (*data.cognition)[i];
            ++cog_count;
        }
        joined_from.push_back(o.ref);
        clauses.push_back(Json{{"tile", o.ref},
                               {"text", text},
                               {"url", url},
                               {"dominant_states", data.dominant_states},
                               {"emotion", rounded(data.emotion)},
                               {"cognition", rounded(data.cognition)}});
        // The blank line goes between texts only, so tiles without text leave no stray gaps.
        if (!text.empty()) {
            full_text += (full_text.empty() ? "" : "\n\n") + text;
        }
        sizes.push_back(o.image.size());
        images.push_back(o.image);
    }
    Json aggregated = Json::object();
    // Divides by n, so callers must check that it is above zero.
    auto average = [](const std::array<double, 7>& sums, int n) {
        std::array<double, 7> avg{};
        for (std::size_t i = 0; i < 7; ++i)
            avg[i] = sums[i] / n;
        return rounded(avg);
    };
    // With no vectors at all the key is left out, which readers can tell apart from an average of
    // zero.
    if (emo_count > 0) {
        aggregated["emotion"] = average(emo_sum, emo_count);
    }
    if (cog_count > 0) {
        aggregated["cognition"] = average(cog_sum, cog_count);
    }

    QSize canvas;
    const auto places = vertical_layout(sizes, CHAIN_GAP, true, &canvas);
    // The images were converted by to_rgb when they were opened, which matches the canvas format
    // that stack_images copies into byte for byte.
    const QImage sheet = stack_images(images, places, canvas, QImage::Format_RGB888, {255, 255, 255});

    const std::string stamp = times::local_stamp(now);
    const fs::path dir = fs::path(session_dir) / JOINED_DIR;
    fs::create_directories(dir);
    // One stamp names all three files, which keeps them recognisable as a set.
    const std::string base = "chain_" + stamp;
    const fs::path png_path = dir / (base + ".png");
    write_file_atomic(png_path.string(), encode_png(sheet));

    ChainOutcome out;
    out.count = static_cast<int>(opened.size());
    out.png_rel = std::string(JOINED_DIR) + "/" + base + ".png";
    out.qnr_rel = std::string(JOINED_DIR) + "/" + base + ".qnr";
    out.manifest_rel = std::string(JOINED_DIR) + "/" + base + ".manifest.json";

    Json description = Json::object();
    description["type"] = "qnr_chain";
    description["created_at"] = times::iso_utc_z(now);
    description["joined_from"] = joined_from;
    description["joined_clauses"] = clauses;
    description["full_text"] = full_text;
    description["aggregated_tensors"] = aggregated;
    // Written before the manifest member is added, so the file on disk does not name itself, while
    // the container and the returned description do.
    write_file_atomic((dir / (base + ".manifest.json")).string(), json::indented(description));
    description["manifest"] = out.manifest_rel;
    _write_qnr_container((dir / (base + ".qnr")).string(), read_file(png_path.string()), description);

    out.description = description;
    out.entry = Json::object();
    out.entry["text"] = "Chained " + std::to_string(out.count) + " clause tiles";
    out.entry["url"] = "";
    out.entry["qnr_path"] = out.qnr_rel;
    out.entry["png_path"] = out.png_rel;
    out.entry["metadata"] = description;
    return out;
}
} // namespace

// Texts and paths are escaped before they enter the markup. The pre-wrap style keeps the blank
// lines that separate the clause texts visible.
std::string chain_page_html(const ChainOutcome& outcome) {
    return "<html><head><meta "
           "charset='utf-8'><style>body{font-family:Arial;padding:1rem}</style></head><body>"
           "<h3>🧩 Chained " +
           std::to_string(outcome.count) +
           " Clauses</h3>"
           "<div style='color:#555'>Manifest: <code>" +
           html_escape(outcome.manifest_rel) + "</code></div>" +
           aggregated_charts_html(outcome.description.value("aggregated_tensors", Json())) +
           "<div style='margin:.6rem 0;color:#444;white-space:pre-wrap'>" +
           html_escape(text_member(outcome.description, "full_text")) +
           "</div>"
           "<div style='margin-top:.6rem'><img src='" +
           html_escape(relative_url(outcome.png_rel)) +
           "' style='max-width:100%;image-rendering:pixelated;'/></div></body></html>";
}

} // namespace quenor::tiles
