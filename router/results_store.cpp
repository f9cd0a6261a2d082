/*
 * Makes the keys of the results store, moves the store to and from its file and measures its size.
 * Loading passes the parsed file through normalise_store, so the records in memory share one form.
 * Nothing is remembered between calls, and parse errors are left to the caller as exceptions.
 */
#include "router/results_store.h"

#include "core/atomic_file.h"
#include "core/times.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

namespace quenor::pipeline {

std::string unique_ts_key(const Json& store) {
    auto t = times::now();
    std::string key = times::timestamp_key(t);
    // When the key ending in .123456 is taken, .123457 is tried next, until a free one is found.
    while (store.is_object() && store.contains(key)) {
        t += std::chrono::microseconds(1);
        key = times::timestamp_key(t);
    }
    return key;
}

Json normalise_store(const Json& loaded) {
    Json store = Json::object();
    if (!loaded.is_object())
        return store;
    for (const auto& [key, record] : loaded.items()) {
        if (!record.is_object())
            continue;
        auto selections = record.find("selections");
        Json normalised = Json::object();
        // Other fields of a record are not carried over, so saving the loaded store later writes
        // the file without them.
        normalised["selections"] =
            selections != record.end() && selections->is_array() ? *selections : Json::array();
        // The loaded keys are already unique: append without the ordered map's linear key search,
        // which would make loading a large store quadratic.
        auto& records = store.get_ref<Json::object_t&>();
        records.Json::object_t::Container::emplace_back(key, std::move(normalised));
    }
    return store;
}

LoadOutcome load_store_file(const std::string& path) {
    LoadOutcome outcome;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return outcome;
    Json loaded = json::parse(read_file(path));
    if (!loaded.is_object()) {
        outcome.kind = LoadOutcome::NotObject;
        return outcome;
    }
    outcome.kind = LoadOutcome::Loaded;
    outcome.store = normalise_store(loaded);
    return outcome;
}

SaveOutcome save_store_file(const std::string& path, const Json& store) {
    std::error_code ec;
    if (store.empty() && !std::filesystem::exists(path, ec))
        return SaveOutcome::SkippedEmpty;
    // A null store also counts as empty and is written as {}, which keeps the file an object that
    // load_store_file accepts.
    write_file_atomic(path, json::indented(store.empty() ? Json::object() : store));
    return SaveOutcome::Written;
}

std::size_t memory_figure(const Json& store) {
    std::size_t total = 0;
    if (!store.is_object())
        return total;
    for (const auto& item : store.items())
        total += json::plain_line(item.value()).size();
    return total;
}

std::string memory_label_text(std::size_t bytes, double max_mb) {
    char text[128];
    // 1572864 bytes with a limit of 50 give "1.50 MB / 50.00 MB".
    std::snprintf(text, sizeof text, "%.2f MB / %.2f MB", static_cast<double>(bytes) / BYTES_PER_MB, max_mb);
    return std::string("🧠 Memory: ") + text;
}

} // namespace quenor::pipeline
