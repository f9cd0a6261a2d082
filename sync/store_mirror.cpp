/*
 * Applies a synced history's changes to the results store in place, and rewrites a whole record
 * where the store does not hold what a change expects. mirror_outcome drives both ways: it tries
 * mirror_effect for each effect, falls back to replace_record, then rewrites the keys listed for
 * replacement. The history has already changed by then, so the checks compare the store's old
 * state with the history's new one.
 */
#include "sync/store_mirror.h"

#include <map>

namespace quenor::sync {

namespace {

Json* selections_in(ResultsStore& store, const std::string& key) {
    if (!store.contains(key))
        return nullptr;
    Json& record = store[key];
    const auto it = record.find("selections");
    return record.is_object() && it != record.end() && it->is_array() ? &*it : nullptr;
}

// The index among the present samples that a sample first stored at `place` has, or would have.
std::size_t index_among_present(const SyncedHistory& history, const std::string& key, int place) {
    std::size_t before = 0;
    // With places 0, 2 and 5 present, place 5 gives 2, and so does 3 after its removal, as only
    // smaller places count.
    for (const int p : history.present(key))
        if (p < place)
            ++before;
    return before;
}

} // namespace

std::size_t key_position(const ResultsStore& store, const std::string& key) {
    // Synced records mostly arrive in key order: the place is found at the end at once.
    for (std::size_t i = store.size(); i > 0; --i)
        if (store.key_at(i - 1) < key)
            return i;
    // No key is smaller, or the store is empty: the record goes to the front.
    return 0;
}

bool mirror_effect(const SyncedHistory& history, const Effect& effect, ResultsStore& store) {
    switch (effect.kind) {
    case Effect::Kind::None:
        return true;
    case Effect::Kind::Added: {
        if (store.contains(effect.key))
            return false;
        store.insert_unparsed(key_position(store, effect.key), effect.key, *history.record(effect.key));
        return true;
    }
    case Effect::Kind::Removed: {
        Json* selections = selections_in(store, effect.key);
        const std::size_t index = index_among_present(history, effect.key, effect.sample);
        // The history no longer counts the removed sample, so the store must hold exactly one
        // more: four selections when three are left present.
        if (!selections || index >= selections->size() ||
            selections->size() != history.present(effect.key).size() + 1)
            return false;
        selections->erase(selections->begin() + static_cast<std::ptrdiff_t>(index));
        // A record whose last sample goes leaves the store, as it does when deleted here.
        if (selections->empty())
            store.erase(effect.key);
        return true;
    }
    case Effect::Kind::Restored: {
        const auto record = history.record(effect.key);
        // The first sample back in a record that had left the store.
        if (record && !store.contains(effect.key) && history.present(effect.key).size() == 1) {
            store.insert_unparsed(key_position(store, effect.key), effect.key, *record);
            return true;
        }
        Json* selections = selections_in(store, effect.key);
        const int index = history.current_index(effect.key, effect.sample);
        if (!selections || !record || index < 0 ||
            selections->size() + 1 != history.present(effect.key).size())
            return false;
        // One index serves to read the sample and to insert it: the store lacks only this sample,
        // so those before it already stand in their places.
        const Json& sample = (*record)["selections"][static_cast<std::size_t>(index)];
        selections->insert(selections->begin() + index, sample);
        return true;
    }
    }
    return false;
}

void replace_record(const SyncedHistory& history, const std::string& key, ResultsStore& store) {
    const auto record = history.record(key);
    if (!record || history.emptied(key)) {
        store.erase(key);
        return;
    }
    if (store.contains(key))
        store[key] = *record;
    else
        store.insert_unparsed(key_position(store, key), key, *record);
}

void mirror_outcome(const SyncedHistory& shown, const PullOutcome& outcome, ResultsStore& store) {
    for (const Effect& e : outcome.effects)
        if (!mirror_effect(shown, e, store))
            replace_record(shown, e.key, store);
    for (const std::string& key : outcome.replace)
        replace_record(shown, key, store);
}

std::set<std::string> out_of_step(const SyncedHistory& history, const ResultsStore& store) {
    std::map<std::string, std::size_t> counts;
    for (const ResultsStore::Sample& sample : store.samples())
        ++counts[*sample.key];
    std::set<std::string> out;
    for (const std::string& key : history.keys()) {
        // An emptied record is in step only when the store lacks its key; a kept one needs its key
        // there and an equal count.
        const bool kept = !history.emptied(key);
        if (kept != store.contains(key) || (kept && counts[key] != history.present(key).size()))
            out.insert(key);
    }
    return out;
}

} // namespace quenor::sync
