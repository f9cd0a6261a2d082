#pragma once
// What a removal of selections took out of the working record ("annotations", "token_counts",
// "preview_map"), each piece with the position it held, so that an undo puts everything back in
// the same order and a redo takes the same pieces out again. No widgets.
#include "core/json_forms.h"

#include <cstddef>
#include <string>
#include <vector>

namespace quenor::annotations {

struct TakenPiece {
    std::size_t at = 0; // position before the removal
    std::string key;    // the member's key (maps only)
    Json value;
};

struct StateRemoval {
    std::vector<TakenPiece> annotations;
    std::vector<TakenPiece> token_counts;
    std::vector<TakenPiece> preview_map;
    bool empty() const { return annotations.empty() && token_counts.empty() && preview_map.empty(); }
};

// What after lacks of before; a removal only takes out, it never adds or reorders. Parts that are
// missing or of another type count as empty.
StateRemoval removed_between(const Json& before, const Json& after);
// Undo: every piece back at its position, ascending; a position past the end appends.
void put_back(Json& state, const StateRemoval& removal);
// Redo: the same pieces out again, annotations found by value and map members by key.
void take_out(Json& state, const StateRemoval& removal);

// The positions of before's elements that after lacks, after being before with some taken out.
template <typename List, typename Equal>
std::vector<std::size_t> removed_positions(const List& before, const List& after, Equal equal) {
    std::vector<std::size_t> out;
    std::size_t j = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(before.size()); ++i) {
        if (j < static_cast<std::size_t>(after.size()) && equal(before[i], after[j]))
            ++j;
        else
            out.push_back(i);
    }
    return out;
}

} // namespace quenor::annotations
