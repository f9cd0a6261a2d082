#pragma once
// The scores a tile's metadata carries, read one way for the chain, the join and the score
// pictures, so that a picture always shows what the chain or the join counted. Widget-free.
#include "core/json_forms.h"

#include <array>
#include <optional>

namespace quenor::tiles {

// The seven axes of a clause tensor, in the order the join writes and the pictures draw them.
inline constexpr std::array<const char*, 7> AXIS_NAMES = {
    "quenor_valence", "quenor_charge",  "quenor_depth", "quenor_tensionality",
    "quenor_gravity", "quenor_clarity", "quenor_flow"};
inline constexpr int PERCENT_DECIMALS = 3;

// What one tile's metadata contributes to the chain.
struct ChainClauseData {
    std::optional<std::array<double, 7>> emotion;   // unrounded
    std::optional<std::array<double, 7>> cognition; // unrounded
    Json dominant_states = Json::array();           // [{state, percent}]
};
ChainClauseData chain_clause_data(const Json& metadata);

} // namespace quenor::tiles
