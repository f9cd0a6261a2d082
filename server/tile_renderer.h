#pragma once
// Draws one tile: the segment's text on a card coloured by its scores. Needs a QGuiApplication
// (the offscreen platform is enough) for fonts; safe on worker threads, as it paints only on a QImage.
#include "server/analysis.h"

#include <QImage>

#include <string>

namespace quenor::server {

inline constexpr int TILE_WIDTH = 800;
inline constexpr int TILE_MAX_HEIGHT = 6000;

// The text as the card shows it: each run of blank lines (nothing but white space, controls and
// invisible format characters) drawn as one, none before the first line of text or after the last.
// So a card's height follows the lines that carry text, each of which costs at least a token: line
// breaks alone, which cost next to nothing, cannot buy a tall card.
QString drawn_text(const std::string& text);
// The card as drawn: opaque, 8-bit RGBA.
QImage draw_tile(const std::string& text, const Assessment& assessment);
// Its PNG bytes; throws std::runtime_error when encoding fails.
std::string render_tile_png(const std::string& text, const Assessment& assessment);

} // namespace quenor::server
