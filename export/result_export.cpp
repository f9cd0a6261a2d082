/*
 * Resolves the user's list items to stored entries, and provides the format choice, file names,
 * tile bundle and result pages that the export commands build on. An item leads to a timestamp
 * key, the key to a record, and the record's "selections" array to the entries. The record is
 * fetched through a lookup function, which keeps the gathering code independent of the store's
 * type. Items that are malformed or point at nothing are skipped rather than reported. The random
 * engine behind the name digits is the only state kept between calls.
 */
#include "export/result_export.h"

#include "core/atomic_file.h"
#include "core/text_util.h"
#include "core/times.h"
#include "tiles/qnr_container.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iomanip>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace quenor::exporter {

namespace {

// Works byte by byte; the unsigned char parameter keeps std::tolower defined for the bytes of
// non-ASCII UTF-8 text.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// An index as the list items carry it: a whole number, or text holding one.
std::optional<long long> read_index(const Json& value) {
    if (value.is_number_integer())
        return value.get<long long>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Converting a double outside the range of long long is undefined, so the bounds stay just
        // inside it; NaN fails both comparisons and gives nullopt. Fractions are cut off, so 2.9
        // becomes 2.
        if (d >= -9.0e18 && d <= 9.0e18)
            return static_cast<long long>(d);
        return std::nullopt;
    }
    if (value.is_string()) {
        const std::string s = trim(value.get<std::string>());
        if (s.empty())
            return std::nullopt;
        try {
            std::size_t used = 0;
            const long long n = std::stoll(s, &used, 10);
            // stoll stops at the first character it cannot use, so the whole text must have been
            // consumed: "12" gives 12, "12a" gives nullopt. Text without digits or out of range
            // throws, which also ends in nullopt.
            if (used == s.size())
                return n;
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

} // namespace

// The tests run in a fixed order and the first match on either the filter or the path wins, so
// reordering them changes results. With an empty filter, "tile.QNR" gives Qnr.
Format choose_format(const std::string& filter, const std::string& path) {
    const std::string f = lower(filter), p = lower(path);
    if (f.find("html") != std::string::npos || ends_with(p, ".html"))
        return Format::Html;
    if (f.find("docx") != std::string::npos || ends_with(p, ".docx"))
        return Format::Docx;
    if (f.find("png") != std::string::npos || ends_with(p, ".png"))
        return Format::Png;
    if (f.find("qnr") != std::string::npos || ends_with(p, ".qnr"))
        return Format::Qnr;
    return Format::None;
}

const char* format_ext(Format format) {
    switch (format) {
    case Format::Html:
        return ".html";
    case Format::Docx:
        return ".docx";
    case Format::Png:
        return ".png";
    case Format::Qnr:
        return ".qnr";
    case Format::None:
        break;
    }
    return "";
}

// The comparison ignores case and the typed path is kept: for ".png", "a.PNG" stays as it is and
// "a.html" becomes "a.html.png".
std::string _ensure_ext(const std::string& path, const std::string& ext) {
    return ends_with(lower(path), lower(ext)) ? path : path + ext;
}

std::string random_digits(int count) {
    // Seeded once and then shared by later calls without a lock, so calls must not overlap on
    // different threads.
    static std::mt19937 engine{std::random_device{}()};
    std::uniform_int_distribution<int> digit(0, 9);
    std::string out;
    for (int i = 0; i < count; ++i)
        out += static_cast<char>('0' + digit(engine));
    return out;
}

std::string suggested_name_for_key(const std::string& timestamp_key, const std::string& digits) {
    std::string name = timestamp_key;
    // Windows does not allow colons in file names: "10:20:30" with the digits "417" becomes
    // "10-20-30_417".
    std::replace(name.begin(), name.end(), ':', '-');
    return name + "_" + digits;
}

namespace {
// The record under a key, or nullptr: how both kinds of store are read below.
using RecordOf = std::function<const Json*(const std::string&)>;

// Accepts nullptr so that a lookup result can be passed straight in. The returned pointer points
// into the record and is valid only while that record stays unchanged.
const Json* selections_in(const Json* record) {
    if (!record || !record->is_object())
        return nullptr;
    const auto sel = record->find("selections");
    return sel != record->end() && sel->is_array() ? &*sel : nullptr;
}

// Entries come out in the order of the items, and a selection reached twice is kept only at its
// first place.
Gathered gather(const std::vector<ListItem>& items, const RecordOf& record_of) {
    Gathered out;
    std::set<std::pair<std::string, int>> taken;
    auto take = [&](const std::string& ts, const Json& selections, std::size_t index) {
        const auto key = std::make_pair(ts, static_cast<int>(index));
        // The set holds (timestamp, index) pairs: an item for all of "A" followed by one for index
        // 1 of "A" adds that selection once. Entries and keys grow together, so equal positions
        // describe the same selection.
        if (taken.insert(key).second) {
            out.entries.push_back(selections[index]);
            out.keys.push_back(key);
        }
    };
    auto take_all = [&](const std::string& ts) {
        if (const Json* sel = selections_in(record_of(ts)))
            for (std::size_t i = 0; i < sel->size(); ++i)
                take(ts, *sel, i);
    };

    for (const auto& item : items) {
        const Json* record = item.data && item.data->is_object() ? &*item.data : nullptr;
        const auto ts_it = record ? record->find("timestamp") : Json::const_iterator();
        if (record && ts_it != record->end() && ts_it->is_string() && !ts_it->get<std::string>().empty()) {
            const std::string ts = ts_it->get<std::string>();
            // Recorded before the selections are looked up, so timestamps can hold a key that
            // contributes no entry.
            out.timestamps.insert(ts);
            const auto idx_it = record->find("index");
            // No index means the whole record. An index that is present but unreadable or out of
            // range takes nothing, and the item's text is not tried instead.
            if (idx_it == record->end() || idx_it->is_null()) {
                take_all(ts);
                continue;
            }
            const Json* sel = selections_in(record_of(ts));
            const auto index = read_index(*idx_it);
            if (sel && index && *index >= 0 && static_cast<std::size_t>(*index) < sel->size())
                take(ts, *sel, static_cast<std::size_t>(*index));
            continue;
        }
        // Without a usable timestamp in its data, an item is identified by its text up to the
        // separator, or by the whole text if there is none. It counts only if a record exists
        // under that key.
        const auto cut = item.text.find(ITEM_TEXT_SEPARATOR);
        const std::string ts = trim(cut == std::string::npos ? item.text : item.text.substr(0, cut));
        if (!ts.empty() && record_of(ts)) {
            out.timestamps.insert(ts);
            take_all(ts);
        }
    }
    return out;
}

// Stricter than gather: the index must be a JSON integer, not text or a fraction. The entry is
// returned as a copy, so it does not depend on the store afterwards.
std::optional<std::tuple<Json, std::string, int>> current(const std::optional<Json>& context,
                                                          const RecordOf& record_of) {
    if (!context || !context->is_object())
        return std::nullopt;
    const auto ts = context->find("timestamp");
    const auto index = context->find("index");
    if (ts == context->end() || !ts->is_string() || index == context->end() || !index->is_number_integer())
        return std::nullopt;
    const Json* sel = selections_in(record_of(ts->get<std::string>()));
    const long long i = index->get<long long>();
    if (!sel || i < 0 || static_cast<std::size_t>(i) >= sel->size())
        return std::nullopt;
    return std::make_tuple((*sel)[static_cast<std::size_t>(i)], ts->get<std::string>(), static_cast<int>(i));
}

} // namespace

Gathered gather_entries(const std::vector<ListItem>& items, const ResultsStore& processed_results) {
    return gather(items, [&](const std::string& ts) { return processed_results.find(ts); });
}

std::optional<std::tuple<Json, std::string, int>> current_sample(const std::optional<Json>& context,
                                                                 const ResultsStore& processed_results) {
    return current(context, [&](const std::string& ts) { return processed_results.find(ts); });
}

// Entries without an existing .qnr file are left out rather than wrapped from their PNG. An
// exception part of the way through leaves the tiles copied so far in the folder.
Json _export_qnr_bundle(const std::vector<Json>& entries, const std::string& folder, const ExportEnv& env) {
    const fs::path dir = fs::u8path(folder);
    fs::create_directories(dir);
    Json manifest = Json::object();
    manifest["type"] = BUNDLE_TYPE;
    manifest["created_at"] = env.now_utc ? env.now_utc() : times::iso_utc(times::now());
    manifest["count"] = 0;
    manifest["items"] = Json::array();

    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Json& entry = entries[i];
        if (!entry.is_object())
            continue;
        const auto ref_it = entry.find("qnr_path");
        if (ref_it == entry.end() || !ref_it->is_string())
            continue;
        const std::string ref = trim(ref_it->get<std::string>());
        if (ref.empty())
            continue;
        const std::string src = env.resolve_qnr_abs(ref);
        if (src.empty() || !ends_with(lower(src), ".qnr"))
            continue;
        const fs::path src_path = fs::u8path(src);
        std::error_code ec;
        if (!fs::is_regular_file(src_path, ec))
            continue;

        Json full = Json::object();
        // A container whose metadata cannot be read is still copied; its manifest item then
        // carries an empty object.
        try {
            Json meta = tiles::read_qnr_file(src).metadata;
            if (meta.is_object())
                full = std::move(meta);
        } catch (const std::exception&) {
        }

        std::ostringstream name;
        // The prefix is the position in entries, so it keeps equal file names from overwriting
        // each other, and the numbers have gaps where entries were skipped.
        name << std::setw(BUNDLE_INDEX_WIDTH) << std::setfill('0') << i << '_'
             << src_path.filename().u8string();
        write_file_atomic((dir / fs::u8path(name.str())).u8string(), read_file(src));

        std::string original = ref;
        // Stored with forward slashes, so the manifest looks the same whichever separator the
        // entry used.
        std::replace(original.begin(), original.end(), '\\', '/');
        Json item = Json::object();
        item["index"] = i;
        item["exported_file"] = name.str();
        item["original_qnr_path"] = original;
        item["text"] = entry.contains("text") && !entry["text"].is_null() ? entry["text"] : Json("");
        item["url"] = entry.contains("url") && !entry["url"].is_null() ? entry["url"] : Json("");
        item["qnr_metadata_full"] = std::move(full);
        item["entry_metadata"] =
            entry.contains("metadata") && entry["metadata"].is_object() ? entry["metadata"] : Json::object();
        manifest["items"].push_back(std::move(item));
    }
    manifest["count"] = manifest["items"].size();
    // Written after the tiles, so the manifest names only files that have already been copied.
    write_file_atomic((dir / BUNDLE_MANIFEST).u8string(), json::indented(manifest));
    return manifest;
}

namespace pages {

namespace {
const char* const HEAD = "<html><head><meta charset=\"utf-8\"></head>";
}

// Paragraphs go in as markup; callers must escape any paths or messages they contain.
std::string success(const std::vector<std::string>& paragraphs) {
    std::string html =
        std::string(HEAD) + "<body style=\"padding:2em;\"><h2>\xE2\x9C\x85 Export Successful</h2>";
    for (const auto& p : paragraphs)
        html += "\n" + p;
    return html + "\n</body></html>";
}

std::string failure(const std::string& paragraph) {
    return std::string(HEAD) +
           "<body style=\"padding:2em; color:red;\"><h2>\xE2\x9D\x8C Export Failed</h2>\n" + paragraph +
           "\n</body></html>";
}

// The markup is inserted unescaped here too, with no heading of its own.
std::string bare(const std::string& markup) {
    return std::string(HEAD) + "<body>" + markup + "</body></html>";
}

std::string no_image_data() {
    return std::string(HEAD) +
           "<body style=\"padding:2em; color:#b00;\"><h3>\xE2\x9D\x8C No image data</h3></body></html>";
}

std::string nothing_gathered() {
    return bare("<p><i>No selections found to export.</i></p>");
}

std::string no_current_sample() {
    return bare("<p><i>No sample in view to export.</i></p>");
}

} // namespace pages

} // namespace quenor::exporter
