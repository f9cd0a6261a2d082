#pragma once
// A tile's scores as small pictures: the dominant states as a horizontal bar chart (percent per
// state) and each tensor as one row of seven bars, drawn as inline SVG for the right pane's
// pages. No script, nothing fetched; every label is escaped. Each picture is an img whose
// aria-label says every value it draws, since a screen reader cannot read bars. Values come from tiles made
// by any router, so each is read leniently: unreadable or non-finite numbers count as 0 and bars are clamped
// (percent to 0..100, tensor axes to -1..1), so no value can push a bar off the picture.
#include "core/json_forms.h"

#include <cstddef>
#include <string>
#include <vector>

namespace quenor::tiles {

// Bounds on what one picture draws, so that a huge or hostile metadata block stays a small page.
inline constexpr std::size_t CHART_MAX_STATES = 12;
inline constexpr std::size_t CHART_LABEL_CHARS = 24;

struct ChartBar {
    std::string label; // raw text, escaped when drawn
    double value = 0.0;
};

// Bars of percentages, one row each; "" when there is no bar.
std::string states_chart_svg(const std::vector<ChartBar>& states);
// One row of bars around a middle line (positive up, negative down); "" when there is no bar.
std::string tensor_row_svg(const std::string& title, const std::vector<ChartBar>& axes);

// The pictures for one sample's metadata: its dominant states and its emotion, cognition and
// clause tensors, read where the chain and the join read them, and the aggregated tensors of a
// joined or chained result. "" when the metadata holds none of them.
std::string score_charts_html(const Json& metadata);
// The aggregated tensors of a chain ({emotion: [7], cognition: [7]}) or of a join (a map of the
// seven named axes) as rows of bars; "" when there is nothing to draw.
std::string aggregated_charts_html(const Json& aggregated);

} // namespace quenor::tiles
