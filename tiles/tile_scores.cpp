/*
 * Turns one tile's metadata into the emotion and cognition vectors and the list of dominant
 * states. An assessment block is picked first, then a tensor object inside it that both vectors
 * are read from, while the states come from the block itself. A missing or misshapen part leaves
 * its own field empty and does not stop the others from being read.
 */
#include "tiles/tile_scores.h"

#include "core/text_util.h"
#include "tiles/result_numbers.h"

#include <cstddef>
#include <string>

namespace quenor::tiles {

namespace {

// All or nothing on length: an array of six or eight entries gives nullopt, so a caller never sees
// a partly filled vector.
std::optional<std::array<double, 7>> vector7(const Json& place, const char* key) {
    const auto it = place.find(key);
    if (it == place.end() || !it->is_array() || it->size() != 7) {
        return std::nullopt;
    }
    std::array<double, 7> out{};
    for (std::size_t i = 0; i < 7; ++i) {
        out[i] = number_or_zero((*it)[i]);
    }
    return out;
}

} // namespace

ChainClauseData chain_clause_data(const Json& metadata) {
    // Static because meta, block and place may all point at it until the function returns.
    static const Json EMPTY = Json::object();
    const Json& meta = metadata.is_object() ? metadata : EMPTY;
    const Json* block = &EMPTY;
    if (const auto a = meta.find("Emo-cog assessment"); a != meta.end() && a->is_object()) {
        block = &*a;
    } else if (const auto b = meta.find("emo_cog"); b != meta.end() && b->is_object()) {
        block = &*b;
    }

    ChainClauseData out;
    // When neither key holds an object, the vectors are looked up directly in the block.
    const Json* place = block;
    for (const char* key : {"tensors", "tensor"}) {
        const auto it = block->find(key);
        if (it != block->end() && it->is_object()) {
            place = &*it;
            break;
        }
    }
    out.emotion = vector7(*place, "emotion");
    out.cognition = vector7(*place, "cognition");

    const auto ds = block->find("dominant_states");
    if (ds != block->end() && ds->is_array()) {
        for (const Json& d : *ds) {
            if (!d.is_object()) {
                continue;
            }
            const auto st = d.find("state");
            if (st == d.end() || !st->is_string() || trim(st->get<std::string>()).empty()) {
                continue;
            }
            // A state without a percent is kept and counts as 0.0.
            const double pct = d.contains("percent") ? number_or_zero(d["percent"]) : 0.0;
            out.dominant_states.push_back(Json{{"state", trim(st->get<std::string>())},
                                               {"percent", round_decimals(pct, PERCENT_DECIMALS)}});
        }
    }
    return out;
}

} // namespace quenor::tiles
