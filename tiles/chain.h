#pragma once
// The chain of the latest result: its tile containers stacked with a 4-pixel gap, their
// texts, dominant states and emotion/cognition vectors gathered and averaged, written as a
// PNG, a manifest and a container of its own. Widget-free; GUI thread.
#include "core/json_forms.h"
#include "core/times.h"
#include "results/results_store.h"
#include "tiles/tile_scores.h"

#include <array>
#include <optional>
#include <string>

namespace quenor::tiles {

inline constexpr int CHAIN_GAP = 4;
inline constexpr int CHAIN_DECIMALS = 6;

struct ChainOutcome {
    int count = 0;
    std::string png_rel;
    std::string qnr_rel;
    std::string manifest_rel;
    Json description; // with `manifest`
    Json entry;       // the new selection entry
};

// nullopt for the silent stops (empty store, latest record without entries, no tile opened).
// Throws on any other failure; files written before it stay.
std::optional<ChainOutcome> chain_last_result(const ResultsStore& store, const std::string& session_dir,
                                              times::TimePoint now);

std::string chain_page_html(const ChainOutcome& outcome);

} // namespace quenor::tiles
