#pragma once
// Export of results: gathering the entries behind the results list, choosing the format, and
// writing HTML, DOCX, PNG (single or stacked with a manifest), a container or a folder bundle.
// Widget-free: the save dialog, the tile look-ups and the composition are handed in, so every
// path runs in tests without a window. GUI thread; all writing is synchronous.
#include "core/json_forms.h"
#include "results/results_store.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace quenor::exporter {

inline constexpr const char* SAVE_FILTER =
    "QNR Tile (*.qnr);;PNG Image (*.png);;HTML Files (*.html);;Word Document (*.docx)";
inline constexpr const char* TITLE_SELECTED_MANY = "Export Selected";
inline constexpr const char* TITLE_SELECTED_ONE = "Export Result";
inline constexpr const char* TITLE_SAMPLE = "Export This Sample";
inline constexpr const char* MULTI_EXPORT_PREFIX = "multi_export_";
inline constexpr int SUGGESTED_NAME_DIGITS = 6;
inline constexpr const char* ITEM_TEXT_SEPARATOR = " \xE2\x80\xA2 "; // " • "
inline constexpr const char* EXPORT_TITLE = "Quenor Export";
inline constexpr const char* SAMPLE_DOCX_HEADING = "Quenor Export (Sample)";
inline constexpr const char* IMAGE_ALT = "quenor tile";
inline constexpr const char* BUNDLE_SUFFIX = "_bundle";
inline constexpr const char* BUNDLE_MANIFEST = "manifest.json";
inline constexpr const char* BUNDLE_TYPE = "qnr_bundle";
inline constexpr int BUNDLE_INDEX_WIDTH = 4;
inline constexpr const char* PNG_MANIFEST_SUFFIX = "_manifest.json";
inline constexpr const char* EXPORT_QNR_VERSION = "1.2";
inline constexpr const char* SOURCE_WRAPPED_PNG = "browser_export_wrapped_png";
inline constexpr const char* SOURCE_CONSTRUCTED_SINGLE = "constructed_single";

enum class Format { None, Html, Docx, Png, Qnr };

// The format of a save-dialog answer: HTML, DOCX, PNG, then container; the first test on the
// chosen filter (lower-cased) or the path's ending (lower-cased) that matches wins.
Format choose_format(const std::string& filter, const std::string& path);
// ".html", ".docx", ".png" or ".qnr".
const char* format_ext(Format format);
// path with ext appended unless its lower-case form already ends with it.
std::string _ensure_ext(const std::string& path, const std::string& ext);

// Six independent uniform decimal digits (not for secrets).
std::string random_digits(int count = SUGGESTED_NAME_DIGITS);
// "2025-01-31 10:22:33.123456" -> "2025-01-31 10-22-33.123456_048213".
std::string suggested_name_for_key(const std::string& timestamp_key, const std::string& digits);

// One item of the results list: its data record ({"timestamp", "index"}) if it has one, and its text.
struct ListItem {
    std::optional<Json> data;
    std::string text;
};

struct Gathered {
    std::vector<Json> entries;
    std::vector<std::pair<std::string, int>> keys; // (timestamp, index) of each entry, same order
    std::set<std::string> timestamps;              // every timestamp noted, also those that took nothing
};

// The entries behind the items, in item order, each (timestamp, index) once.
Gathered gather_entries(const std::vector<ListItem>& items, const ResultsStore& processed_results);

// The entry that the right view last showed: (entry, timestamp, index), or nullopt when the context
// does not name an entry of the store.
std::optional<std::tuple<Json, std::string, int>> current_sample(const std::optional<Json>& context,
                                                                 const ResultsStore& processed_results);

struct SaveChoice {
    std::string path;
    std::string filter;
};
// (title, suggested file name, filter string) -> the chosen path and filter, or nullopt when cancelled.
using SaveDialog =
    std::function<std::optional<SaveChoice>(const std::string&, const std::string&, const std::string&)>;

// What the export needs from the tiles subsystem and the clock.
struct ExportEnv {
    // The containment rule: absolute path inside the data folder, or "".
    std::function<std::string(const std::string& ref)> resolve_qnr_abs;
    // An entry's image bytes, or nullopt.
    std::function<std::optional<std::string>(const Json& entry)> png_bytes;
    // The entries' tiles stacked top to bottom: (PNG bytes, composite metadata). Throws.
    std::function<std::pair<std::string, Json>(const std::vector<Json>& entries)> compose;
    std::function<std::string()> digits = [] { return random_digits(); };
    // "created_at": UTC ISO 8601 with microseconds and "+00:00".
    std::function<std::string()> now_utc;
};

// The two commands after gathering. Each returns the outcome page for the right view, or nullopt
// when the save dialog was cancelled (the export then ends silently).
std::optional<std::string> export_selected(const Gathered& gathered, const ExportEnv& env,
                                           const SaveDialog& dialog);
std::optional<std::string> export_sample(const Json& entry, const std::string& timestamp_key,
                                         const ExportEnv& env, const SaveDialog& dialog);

// Copies the entries' containers into folder as NNNN_<name> and writes manifest.json there.
// Returns the manifest. Throws at the first folder, copy or manifest failure; files copied so
// far stay.
Json _export_qnr_bundle(const std::vector<Json>& entries, const std::string& folder, const ExportEnv& env);

// Outcome pages; every value in them is HTML-escaped by the caller of these helpers.
namespace pages {
std::string success(const std::vector<std::string>& paragraphs);
std::string failure(const std::string& paragraph);
std::string bare(const std::string& markup);
std::string no_image_data();
std::string nothing_gathered();
std::string no_current_sample();
} // namespace pages

} // namespace quenor::exporter
