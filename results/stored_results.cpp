#include "results/stored_results.h"

#include "core/atomic_file.h"
#include "core/console.h"
#include "core/crash_point.h"
#include "core/text_util.h"
#include "router/reintegration.h"

#include <QTimer>

#include <filesystem>

namespace quenor::results {

namespace {

// The containment rule of the tile lookup, with links followed as well: a copy must never read a
// file outside the data folder.
pipeline::TileResolver contained_in(const std::string& folder) {
    return [folder](const std::string& ref) { return pipeline::contained_existing_file(folder, ref); };
}

} // namespace

StoredResults::StoredResults(std::string data_folder, QObject* parent)
    : QObject(parent), folder_(std::move(data_folder)),
      path_((std::filesystem::path(folder_) / RESULTS_FILE_NAME).string()) {}

StoredResults::~StoredResults() {
    if (loader_.joinable())
        loader_.join();
}

void StoredResults::load() {
    const std::string path = path_;
    task_ = std::make_shared<std::packaged_task<StoreLoad()>>([path] { return load_results_store(path); });
    loading_ = task_->get_future();
    store_.defer([this] { take_loaded(); });
    // The login window is shown before the event loop runs: the store is read after it is up.
    QTimer::singleShot(0, this, [this] { start_worker(); });
}

void StoredResults::start_worker() {
    if (!task_)
        return;
    auto task = std::move(task_);
    // The worker reads the file into a store of its own and touches nothing here. Taking it over
    // is GUI work (the history list is filled from it), which would otherwise hold up the login
    // window while the user types.
    loader_ = std::thread([task] { (*task)(); });
}

void StoredResults::take_loaded() {
    if (!loading_.valid())
        return;
    if (auto task = std::move(task_)) // needed before the worker was started: read it here
        (*task)();
    if (loader_.joinable())
        loader_.join();
    store_.defer(nullptr);
    StoreLoad read;
    try {
        read = loading_.get();
    } catch (const std::exception& e) {
        console("[!] Error loading processed results: ", e.what());
        set_aside_unreadable(path_);
    }
    if (read.kind == LoadOutcome::NotObject) {
        console("[!] processed_results.json not a dict; ignoring.");
        set_aside_unreadable(path_);
    }
    const bool from_file = read.kind == LoadOutcome::Loaded;
    if (from_file)
        store_ = std::move(read.store);
    emit loaded(from_file);
}

bool StoredResults::save() {
    try {
        if (store_.save(path_) == ResultsStore::Saved::SkippedEmpty)
            console("[!] No processed results to save.");
        else
            console("[✓] Processed results saved to: ", path_);
        return true;
    } catch (const std::exception& e) {
        console("[!] Error saving processed results: ", e.what());
        // The results stay in memory (and a job's result in its pending record, so it is
        // delivered again), but the user must know the file did not take them.
        emit save_failed(QString::fromUtf8(e.what()));
        return false;
    }
}

std::string StoredResults::stash_tile(const std::string& ref, const std::string& key, int idx) const {
    return pipeline::stash_tile_with_unique_name(folder_, ref, key, idx, contained_in(folder_));
}

StoredResults::Added StoredResults::add_result(std::vector<Json> entries,
                                               const std::function<void(const std::string& key)>& noted) {
    namespace pl = quenor::pipeline;
    Added added;
    added.key = unique_ts_key(store_);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Json& entry = entries[i];
        auto path = entry.find("qnr_path");
        if (path == entry.end() || !path->is_string())
            continue;
        const std::string ref = trim(path->get<std::string>());
        if (ref.empty())
            continue;
        const int idx = static_cast<int>(i);
        try {
            entry["qnr_path"] = stash_tile(ref, added.key, idx);
        } catch (const std::exception&) {
            // An error in the second try ends the reintegration: nothing is stored.
            entry["qnr_path"] = pl::fallback_stash_tile(folder_, ref, added.key, idx, contained_in(folder_));
        }
    }

    Json record = Json::object();
    record["selections"] = Json::array();
    for (const Json& entry : entries)
        record["selections"].push_back(entry);
    store_[added.key] = std::move(record);
    if (noted)
        noted(added.key);
    crash_point("result-noted");
    added.saved = save();
    crash_point("result-stored");
    added.entries = std::move(entries);
    return added;
}

} // namespace quenor::results
