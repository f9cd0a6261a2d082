#pragma once
// Draws one tile: the segment's text on a card coloured by its scores. Needs a QGuiApplication
// (the offscreen platform is enough) for fonts; safe on worker threads, as it paints only on a QImage.
#include "server/analysis.h"

#include <QImage>

#include <string>

namespace quenor::server {

inline constexpr int TILE_WIDTH = 800;
inline constexpr int TILE_MAX_HEIGHT = 6000;

// The card as drawn: opaque, 8-bit RGBA.
QImage draw_tile(const std::string& text, const Assessment& assessment);
// Its PNG bytes; throws std::runtime_error when encoding fails.
std::string render_tile_png(const std::string& text, const Assessment& assessment);

} // namespace quenor::server
