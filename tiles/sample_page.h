#pragma once
// History rendering without widgets: sample labels, the one-sample page with its
// transpositions and metadata blocks, and the store side of deleting a sample.
#include "core/json_forms.h"
#include "results/results_store.h"
#include "tiles/tile_resolve.h"

#include <string>
#include <utility>
#include <vector>

namespace quenor::tiles {

inline constexpr std::size_t PREVIEW_CHARS = 60;
inline constexpr std::size_t DUP_TEXT_HEAD_CHARS = 80;
inline constexpr const char* LABEL_SEPARATOR = " • ";

// "{key} • {preview}" with the preview cut at 60 characters (+ "…") or "Sample {index + 1}".
std::string sample_label(const std::string& timestamp, int index, const std::string& text);

// The (key, index, text) of every sample the history lists: keys in ascending text order,
// entries in list order; entries that are not objects keep their position but are not listed.
struct SampleRef {
    std::string timestamp;
    int index = 0;
    std::string text;
};
std::vector<SampleRef> history_samples(const ResultsStore& store);

// The rows of the transpositions block (de-duplicated), "" when there is nothing to show.
// A failure inside prints "[Transpositions] render failed: ..." and keeps the rows so far.
std::string transpositions_html(const Json& metadata);

// The page for one selection entry. Throws on failure (the caller shows its error page).
std::string render_single_sample_html(const Json& sample, const TileSource& source);

// Removes entry `index` of record `timestamp` (and the record when it becomes empty).
// Returns false, changing nothing, when the key or index is not there.
bool remove_sample(Json& store, const std::string& timestamp, long long index);
bool remove_sample(ResultsStore& store, const std::string& timestamp, long long index);

// Python-style quoting for console lines: 'text' (or "text" when it holds only single quotes).
std::string quoted(const std::string& text);

} // namespace quenor::tiles
