#pragma once
// Segmentation and the word-list heuristic that scores each segment. Plain C++, no Qt.
#include "core/json_forms.h"

#include <array>
#include <string>
#include <vector>

namespace quenor::server {

inline constexpr const char* MODE_SENTENCE = "sentence";
inline constexpr const char* MODE_PARAGRAPH = "paragraph";
inline constexpr const char* MODE_BLOCK = "block";
inline constexpr const char* MODE_CHAIN = "chain";
// A long selection in sentence mode could yield thousands of tiles; neighbours are merged beyond this.
inline constexpr std::size_t MAX_SEGMENTS_PER_SELECTION = 40;

// The tensor axes, in the order in which the application reads clause tensors.
inline constexpr std::array<const char*, 7> AXIS_NAMES = {
    "quenor_valence", "quenor_charge",  "quenor_depth", "quenor_tensionality",
    "quenor_gravity", "quenor_clarity", "quenor_flow"};

bool is_known_mode(const std::string& mode);

// Splits text by mode; returns trimmed, non-empty segments (at least one when text is not blank).
std::vector<std::string> segment_text(const std::string& text, const std::string& mode);

struct DominantState {
    std::string state;
    double percent = 0.0;
};

struct Assessment {
    std::vector<DominantState> dominant_states; // strongest first, percents summing to about 100
    std::array<double, 7> tensor{};             // on AXIS_NAMES; valence in -1..1, the others in 0..1
    Json transpositions = Json::array();        // plain-word suggestions with code-point spans
};

Assessment assess(const std::string& text);

// The metadata of one tile, in the shape the application reads.
Json tile_metadata(const std::string& text, const Assessment& a, const Json& extra_qnr_metadata);

} // namespace quenor::server
