#pragma once
// The results store: a map from timestamp key to result record ({"selections": [...]}),
// kept as one ordered JSON object, and its file processed_results.json. No widgets.
#include "core/json_forms.h"
#include "core/results_index.h"

#include <cstddef>
#include <string>

namespace quenor::pipeline {

inline constexpr const char* RESULTS_FILE_NAME = "processed_results.json";
inline constexpr const char* TILE_FOLDER = "qnr_tiles";
inline constexpr double MAX_RESULT_MEMORY_MB = 50.0;
inline constexpr double BYTES_PER_MB = 1048576.0;

// The timestamp key of now ("2026-03-14 19:15:02.123456", UTC+10:00); when the store already
// holds that key (two results within one microsecond), the next free microsecond is taken so
// that a new record never replaces an older one.
std::string unique_ts_key(const Json& store);
std::string unique_ts_key(const ResultsStore& store);

// Keeps the object-valued records, each reduced to its "selections" list (an empty list when
// that is missing or not a list); other keys and non-object records are dropped.
Json normalise_store(Json loaded);

struct LoadOutcome {
    enum Kind { Missing, NotObject, Loaded } kind = Missing;
    Json store = Json::object();
};
// Reads and normalises the store file. Throws on an unreadable file or invalid JSON.
LoadOutcome load_store_file(const std::string& path);

// load_store_file into the indexed store: the same outcomes, records and errors. A file in our
// own form (every file the application wrote) is indexed in one pass without building a tree;
// any other file is read the long way and indexed in our form.
struct StoreLoad {
    LoadOutcome::Kind kind = LoadOutcome::Missing;
    ResultsStore store;
};
StoreLoad load_results_store(const std::string& path);

enum class SaveOutcome { Written, SkippedEmpty };
// Writes the whole store atomically (temporary file and rename), indent 2, non-ASCII raw.
// An empty store is written only when a file is already there: then it holds deleted records
// that must not come back at the next start. Throws on failure; the old file then stays whole.
SaveOutcome save_store_file(const std::string& path, const Json& store);

// Sum of the plain one-line JSON sizes of all records, in UTF-8 bytes; keys are not counted.
std::size_t memory_figure(const Json& store);
// "🧠 Memory: 1.00 MB / 50.00 MB"
std::string memory_label_text(std::size_t bytes, double max_mb = MAX_RESULT_MEMORY_MB);

} // namespace quenor::pipeline
