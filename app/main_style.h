#pragma once
#include <QString>

#include <optional>
#include <vector>

namespace quenor::app {
// The main window's one style sheet; single widgets override it where they differ.
QString main_window_style();

// A colour as a style sheet writes it: channels 0..255, alpha 0..1.
struct StyleColor {
    double r = 0, g = 0, b = 0, a = 1;
};

// rgb(), rgba(), #rgb, #rrggbb and colour names, with rgba()'s alpha read the way Qt reads it: a
// number up to 1 is a fraction, a larger one is out of 255, a percentage is a percentage.
// nullopt for anything else (gradients included).
std::optional<StyleColor> parse_style_color(const QString& text);

// top painted over below (source over), as the style draws one background over the next.
StyleColor paint_over(const StyleColor& top, const StyleColor& below);

// WCAG 2.1 relative luminance of an opaque colour.
double relative_luminance(const StyleColor& opaque);

// The contrast a reader gets from text over what is drawn beneath it: backgrounds from the
// bottom (which must be opaque) up to the widget's own, each painted over the ones before, then
// the text over the result.
double drawn_contrast(const StyleColor& text, const std::vector<StyleColor>& backgrounds);
} // namespace quenor::app
