#pragma once
// Vertical stacking of tile images: the export's composition (RGBA, left-aligned, no gap) and
// the Join button's contact sheet (RGB, centred, 2-pixel gutter) with its manifest and tensors.
// Widget-free; GUI thread (decoding and encoding block it for their duration).
#include "core/json_forms.h"
#include "core/times.h"
#include "tiles/tile_scores.h"

#include <QImage>

#include <array>
#include <string>
#include <vector>

namespace quenor::tiles {

inline constexpr int JOIN_GUTTER = 2;
inline constexpr const char* JOINED_DIR = "joined";
inline constexpr const char* COMPOSITE_VERSION = "1.2";
inline constexpr int TENSOR_DECIMALS = 3;

// Decodes PNG/JPEG/WebP (or anything Qt's plugins read); throws std::runtime_error when not decodable.
QImage decode_image(const std::string& bytes);
// Alpha dropped / kept; colour values copied unchanged (never blended against a background).
QImage to_rgb(const QImage& image);
QImage to_rgba(const QImage& image);
// PNG file bytes; throws when encoding fails.
std::string encode_png(const QImage& image);

struct Placement {
    int x = 0;
    int y = 0;
};
// Top-left corners in a vertical stack of `sizes` with `gap` pixels between neighbours,
// each centred (spare pixel on the right) or at x = 0.
std::vector<Placement> vertical_layout(const std::vector<QSize>& sizes, int gap, bool centred, QSize* canvas);
// Copies every image onto a canvas of `canvas_format` filled with `background` (raw channel
// values, RGB or RGBA order) at the given placements, pixel for pixel.
QImage stack_images(const std::vector<QImage>& images, const std::vector<Placement>& places, QSize canvas,
                    QImage::Format canvas_format, const std::vector<unsigned char>& background);

struct CompositeResult {
    std::string png;
    Json manifest;
};
// The export's stacking of the entries' containers / PNG files (qnr_path only). Throws
// std::runtime_error("No valid images to compose.") when none yields an image, and the
// reader's error when a container fails to read.
CompositeResult _compose_tiles_to_png(const std::vector<Json>& entries, const std::string& session_dir);

// One clause of the contact sheet, and the tensor that feeds the running sums.
struct ClauseSummary {
    Json clause;                    // {tile, text, dominant_states, tensor (rounded)}
    std::array<double, 7> tensor{}; // unrounded
};
ClauseSummary clause_summary(const std::string& tile_ref, const Json& metadata);
// Per-axis averages over `count` tiles, rounded, keyed by AXIS_NAMES.
Json aggregate_tensors(const std::array<double, 7>& sums, int count);

struct JoinOutcome {
    int placed = 0;
    std::string png_abs;
    std::string png_rel;
    std::string manifest_rel;
    Json manifest;
    Json entry; // the new selection entry
};
// Opens the entries (qnr_path, else png_path), lays them out, and writes the PNG and manifest
// into <session_dir>/joined. Skipped tiles print "[Join] ..." lines. Returns placed == 0
// (and writes nothing) when no image opened. Throws when a file cannot be written.
JoinOutcome join_entries(const std::vector<Json>& entries, const std::string& session_dir,
                         times::TimePoint now);

// The right pane's page after a join; image_fragment comes from _append_qnr_image.
std::string join_page_html(const JoinOutcome& outcome, const std::string& image_fragment);

} // namespace quenor::tiles
