/*
 * Turns a sample's score metadata into inline SVG strings joined into one HTML fragment. Numbers
 * are read leniently from JSON into ChartBar lists, the two picture builders clamp and draw those
 * lists, and framed wraps the result under a heading. Labels stay raw text in the lists and are
 * escaped only where they are written into markup, so escaping happens once. Each picture is built
 * in two passes, first the spoken text for the opening tag and then the shapes, and both take
 * their values from the same clamping helpers so that they agree. Nothing is kept between calls,
 * and an empty string means nothing to draw.
 */
#include "tiles/score_chart.h"

#include "core/text_util.h"
#include "tiles/result_numbers.h"
#include "tiles/tile_scores.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace quenor::tiles {

namespace {

// Pixel sizes of the states picture. Labels end just before x 130, bars run from 130 to 300, and
// the last 50 pixels of the 350 hold the percent text.
constexpr int STATE_ROW = 18;
constexpr int STATE_LABEL_W = 130;
constexpr int STATE_BAR_W = 170;
constexpr int STATE_CHART_W = STATE_LABEL_W + STATE_BAR_W + 50;

// Pixel sizes of a tensor row. The middle line is at y 28 and a bar reaches 20 pixels either way,
// so bars stay within y 8 to 48; the value and the name below have baselines at 60 and 70, which
// the height of 72 just covers. Changing one of these means checking the others.
constexpr int AXIS_TITLE_W = 80;
constexpr int AXIS_COL_W = 56;
constexpr int AXIS_BAR_W = 24;
constexpr int AXIS_MID_Y = 28;
constexpr int AXIS_HALF = 20;
constexpr int AXIS_ROW_H = 72;

constexpr const char* POSITIVE_FILL = "#4a7bd0";
constexpr const char* NEGATIVE_FILL = "#d0654a";

// Drawn at its own size, shrunk with the pane when that is narrower.
const char* SVG_STYLE =
    "display:block;margin:.3rem 0;max-width:100%;height:auto;font-family:Arial, sans-serif;font-size:11px";

// Has to run before clamping: std::clamp hands a NaN back unchanged, and it would then be printed
// into an SVG attribute.
double finite_or_zero(double v) {
    return std::isfinite(v) ? v : 0.0;
}

double lenient_number(const Json& value) {
    return finite_or_zero(read_number(value).value_or(0.0));
}

// The value a bar is drawn at, which is also the value shown and spoken.
double drawn_percent(double v) {
    // 130 is drawn as 100 and -5 as 0, but infinity becomes 0, not 100, because it is replaced
    // before the clamp.
    return std::clamp(finite_or_zero(v), 0.0, 100.0);
}

double drawn_axis(double v) {
    return std::clamp(finite_or_zero(v), -1.0, 1.0);
}

// The full label in a picture's tooltip, up to this many characters.
constexpr std::size_t TOOLTIP_CHARS = 200;

// Raw text; escaped where it is written.
std::string full_label(const std::string& label) {
    // Lengths are counted and cut with the UTF-8 helpers, since a cut by bytes could split a
    // character.
    return utf8_length(label) <= TOOLTIP_CHARS ? label : utf8_prefix(label, TOOLTIP_CHARS) + "…";
}

// Only the label is escaped here. The value goes in as it is, so callers must pass text without
// markup characters; both pass formatted numbers.
std::string tooltip(const std::string& label, const std::string& value) {
    return "<title>" + html_escape(full_label(label)) + ": " + value + "</title>";
}

// A bare number as an axis name ("3") means nothing when heard on its own.
std::string spoken_axis(const std::string& label) {
    // The empty check matters because all_of is true for an empty range, which would turn a
    // missing label into a bare "axis ".
    const bool numeral = !label.empty() &&
                         std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
    return numeral ? "axis " + label : full_label(label);
}

// What a screen reader says for the picture (role img hides the drawn texts from it): the
// title, then every drawn bar as "label value", in the order drawn. Raw text.
std::string spoken_values(const std::string& title, const std::vector<std::string>& bars) {
    // With title "T" and bars "a 1" and "b 2" the result is "T: a 1, b 2".
    std::string out = title + ":";
    for (std::size_t i = 0; i < bars.size(); ++i)
        out += (i ? ", " : " ") + bars[i];
    return out;
}

std::string short_label(const std::string& text) {
    if (utf8_length(text) <= CHART_LABEL_CHARS)
        return html_escape(text);
    // Cut first, escape second: the other way round, the cut could fall inside an entity such as
    // &amp; and the limit would count entity characters.
    return html_escape(utf8_prefix(text, CHART_LABEL_CHARS)) + "…";
}

// label is raw text: it comes from tile metadata, and an attribute is where a stray quote would
// end the markup early.
std::string svg_open(const std::string& label, int width, int height) {
    const std::string w = std::to_string(width), h = std::to_string(height);
    return "<svg xmlns='http://www.w3.org/2000/svg' role='img' aria-label='" + html_escape(label) +
           "' width='" + w + "' height='" + h + "' viewBox='0 0 " + w + " " + h + "' style='" + SVG_STYLE +
           "'>";
}

// Null covers both a value that is not an object and an absent key, so lookups need no type check
// first. The pointer refers into the given object and lives only as long as it does.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The first of the two keys that holds an object wins; a key with another type is passed over.
// EMPTY is static so that the returned reference stays valid when neither fits.
const Json& emotion_block(const Json& metadata) {
    static const Json EMPTY = Json::object();
    for (const char* key : {"Emo-cog assessment", "emo_cog"})
        if (const Json* b = member(metadata, key); b && b->is_object())
            return *b;
    return EMPTY;
}

// Labels count from 1, so the first value is axis "1"; spoken_axis later makes such bare numerals
// readable aloud.
std::vector<ChartBar> numbered_axes(const std::array<double, 7>& values) {
    std::vector<ChartBar> bars;
    for (std::size_t i = 0; i < values.size(); ++i)
        bars.push_back({std::to_string(i + 1), finite_or_zero(values[i])});
    return bars;
}

// Entries 0 to 6 are read with no size check, so the list must have at least seven.
// aggregated_charts_html tests for exactly seven before it calls this.
std::vector<ChartBar> numbered_axes(const Json& list) {
    std::array<double, 7> values{};
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = lenient_number(list[i]);
    return numbered_axes(values);
}

// Comparing at position 0 is fine for names shorter than the prefix: compare looks at the
// characters there are, finds a difference, and the name is returned whole.
std::string axis_label(const char* name) {
    const std::string n = name;
    const std::string prefix = "quenor_";
    return n.compare(0, prefix.size(), prefix) == 0 ? n.substr(prefix.size()) : n;
}

// The join's tensor: clause_tensor, else the first clause_tensors entry's tensor; seven numbers.
std::optional<std::vector<ChartBar>> clause_tensor(const Json& block) {
    const Json* tensor = nullptr;
    const Json* ct = member(block, "clause_tensor");
    const Json* cts = member(block, "clause_tensors");
    if (ct && ct->is_array() && !ct->empty()) {
        // A non-empty clause_tensor settles the choice even when its length turns out wrong: the
        // result is then nullopt, with no second try at clause_tensors. Only a missing, empty or
        // non-array value leads to the other key.
        tensor = ct;
    } else if (cts && cts->is_array() && !cts->empty()) {
        tensor = member(cts->front(), "tensor");
    }
    // Checked before the loop, which indexes the tensor by the positions of AXIS_NAMES.
    if (!tensor || !tensor->is_array() || tensor->size() != AXIS_NAMES.size())
        return std::nullopt;
    std::vector<ChartBar> bars;
    for (std::size_t i = 0; i < AXIS_NAMES.size(); ++i)
        bars.push_back({axis_label(AXIS_NAMES[i]), lenient_number((*tensor)[i])});
    return bars;
}

// The heading and pictures are inserted unescaped, so both must already be markup. Empty pictures
// give no frame, which keeps a heading from standing alone.
std::string framed(const std::string& heading, const std::string& pictures) {
    if (pictures.empty())
        return {};
    return "<div class='scores' style='margin-top:1rem'><b>" + heading + "</b>" + pictures + "</div>";
}

} // namespace

std::string states_chart_svg(const std::vector<ChartBar>& states) {
    // States past the limit are dropped from the end, so the order given decides which ones show.
    // No sorting is done here.
    const std::size_t rows = std::min(states.size(), CHART_MAX_STATES);
    if (rows == 0)
        return {};
    const int height = static_cast<int>(rows) * STATE_ROW;
    std::vector<std::string> spoken;
    // Collected before any drawing because the aria-label belongs to the opening svg tag.
    for (std::size_t i = 0; i < rows; ++i)
        spoken.push_back(full_label(states[i].label) + " " +
                         fixed_decimals(drawn_percent(states[i].value), 1) + " percent");
    std::string svg = svg_open(spoken_values("Dominant states", spoken), STATE_CHART_W, height);
    for (std::size_t i = 0; i < rows; ++i) {
        const double pct = drawn_percent(states[i].value);
        const std::string pct_text = fixed_decimals(pct, 1) + "%";
        const std::string label = short_label(states[i].label);
        const int y = static_cast<int>(i) * STATE_ROW;
        svg += "<g>" + tooltip(states[i].label, pct_text);
        svg += "<text x='" + std::to_string(STATE_LABEL_W - 4) + "' y='" + std::to_string(y + 13) +
               "' text-anchor='end' fill='#333'>" + label + "</text>";
        svg += "<rect x='" + std::to_string(STATE_LABEL_W) + "' y='" + std::to_string(y + 3) + "' width='" +
               std::to_string(STATE_BAR_W) + "' height='12' fill='#eee'/>";
        // The coloured bar lies over the grey track of the same height: 50 percent gives a width
        // of 170 * 50 / 100 = 85.0.
        svg += "<rect x='" + std::to_string(STATE_LABEL_W) + "' y='" + std::to_string(y + 3) + "' width='" +
               fixed_decimals(STATE_BAR_W * pct / 100.0, 1) + "' height='12' fill='" + POSITIVE_FILL + "'/>";
        svg += "<text x='" + std::to_string(STATE_LABEL_W + STATE_BAR_W + 4) + "' y='" +
               std::to_string(y + 13) + "' fill='#555'>" + pct_text + "</text></g>";
    }
    return svg + "</svg>";
}

std::string tensor_row_svg(const std::string& title, const std::vector<ChartBar>& axes) {
    if (axes.empty())
        return {};
    const std::size_t columns = std::min(axes.size(), CHART_MAX_STATES);
    // Seven axes give 80 + 7 * 56 = 472 pixels.
    const int width = AXIS_TITLE_W + static_cast<int>(columns) * AXIS_COL_W;
    std::vector<std::string> spoken;
    for (std::size_t i = 0; i < columns; ++i)
        spoken.push_back(spoken_axis(axes[i].label) + " " + fixed_decimals(drawn_axis(axes[i].value), 2));
    std::string svg =
        svg_open(spoken_values(full_label(title) + ", from -1 to 1", spoken), width, AXIS_ROW_H);
    svg += "<text x='0' y='" + std::to_string(AXIS_MID_Y + 4) + "' fill='#333' font-weight='bold'>" +
           short_label(title) + "</text>";
    svg += "<line x1='" + std::to_string(AXIS_TITLE_W) + "' y1='" + std::to_string(AXIS_MID_Y) + "' x2='" +
           std::to_string(width) + "' y2='" + std::to_string(AXIS_MID_Y) + "' stroke='#bbb'/>";
    for (std::size_t i = 0; i < columns; ++i) {
        const double v = drawn_axis(axes[i].value);
        const std::string value_text = fixed_decimals(v, 2);
        const int x = AXIS_TITLE_W + static_cast<int>(i) * AXIS_COL_W;
        const std::string h = fixed_decimals(std::fabs(v) * AXIS_HALF, 1);
        // SVG y grows downwards and a rect is placed by its top edge. For 0.5 the bar is 10 high
        // and starts at 28 - 10 = 18, ending on the middle line; for -0.5 it starts at 28 and
        // hangs down. A height cannot be negative, hence the fabs above.
        const std::string top =
            v >= 0 ? fixed_decimals(AXIS_MID_Y - std::fabs(v) * AXIS_HALF, 1) : std::to_string(AXIS_MID_Y);
        const std::string centre = std::to_string(x + AXIS_COL_W / 2);
        svg += "<g>" + tooltip(axes[i].label, value_text);
        // Centres the 24 pixel bar in its 56 pixel column, 16 pixels from each side.
        const std::string bar_x = std::to_string(x + (AXIS_COL_W - AXIS_BAR_W) / 2);
        const std::string bar_w = std::to_string(AXIS_BAR_W);
        svg += "<rect x='" + bar_x + "' y='" + std::to_string(AXIS_MID_Y - AXIS_HALF) + "' width='" + bar_w +
               "' height='" + std::to_string(2 * AXIS_HALF) + "' fill='#f3f3f3'/>";
        svg += "<rect x='" + bar_x + "' y='" + top + "' width='" + bar_w + "' height='" + h + "' fill='" +
               (v >= 0 ? POSITIVE_FILL : NEGATIVE_FILL) + "'/>";
        svg += "<text x='" + centre + "' y='" + std::to_string(AXIS_MID_Y + AXIS_HALF + 12) +
               "' text-anchor='middle' fill='#555' font-size='9'>" + value_text + "</text>";
        svg += "<text x='" + centre + "' y='" + std::to_string(AXIS_MID_Y + AXIS_HALF + 22) +
               "' text-anchor='middle' fill='#333' font-size='9'>" + short_label(axes[i].label) +
               "</text></g>";
    }
    return svg + "</svg>";
}

std::string aggregated_charts_html(const Json& aggregated) {
    if (!aggregated.is_object())
        return {};
    std::string rows;
    for (const char* domain : {"emotion", "cognition"}) {
        const Json* list = member(aggregated, domain);
        // A list of another length is skipped without a message, and the other domain is still
        // drawn.
        if (list && list->is_array() && list->size() == 7)
            rows += tensor_row_svg(domain == std::string("emotion") ? "Emotion" : "Cognition",
                                   numbered_axes(*list));
    }
    bool named = false;
    std::vector<ChartBar> axes;
    for (const char* axis : AXIS_NAMES) {
        const Json* value = member(aggregated, axis);
        // Having the key is enough, whatever its value. Once one axis is named the whole row is
        // drawn, with absent axes at 0; with none named, the chain form gets no extra row of
        // zeros.
        named = named || value;
        axes.push_back({axis_label(axis), value ? lenient_number(*value) : 0.0});
    }
    if (named)
        rows += tensor_row_svg("Tensor", axes);
    return framed("📊 Aggregated tensors", rows);
}

// Builds one "Scores" frame in a fixed order, states, emotion, cognition, clause tensor, and puts
// the aggregated frame after it. Either can be empty independently of the other.
std::string score_charts_html(const Json& metadata) {
    if (!metadata.is_object())
        return {};
    const ChainClauseData data = chain_clause_data(metadata);
    std::vector<ChartBar> states;
    for (const Json& s : data.dominant_states)
        states.push_back({text_member(s, "state"), lenient_number(s["percent"])});

    std::string pictures = states_chart_svg(states);
    if (data.emotion)
        pictures += tensor_row_svg("Emotion", numbered_axes(*data.emotion));
    if (data.cognition)
        pictures += tensor_row_svg("Cognition", numbered_axes(*data.cognition));
    if (const auto tensor = clause_tensor(emotion_block(metadata)))
        pictures += tensor_row_svg("Tensor", *tensor);
    std::string out = framed("📊 Scores", pictures);
    if (const Json* aggregated = member(metadata, "aggregated_tensors"))
        out += aggregated_charts_html(*aggregated);
    return out;
}

} // namespace quenor::tiles
