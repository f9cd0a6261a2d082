#pragma once
// Carries what a change did to a synced history over to the results store that the history list
// shows, one record or one sample at a time, so that the store never needs rebuilding for one
// change. The store's synced records hold exactly the history's present samples in their first
// order, and a record with none is not in the store (as when its last sample is deleted here);
// records that were never synced are left alone.
#include "results/results_store.h"
#include "sync/history_merge.h"
#include "sync/history_replica.h"

#include <cstddef>
#include <set>
#include <string>

namespace quenor::sync {

// Where in store order a record with key belongs: after the last record whose key is smaller, so
// that records added this way stand in key order, whatever order they arrived in.
std::size_t key_position(const ResultsStore& store, const std::string& key);

// Applies effect, which history has just taken (history already holds its outcome), to store.
// Returns false, changing nothing, when store does not hold what the effect expects (a record
// missing, a sample index out of range): the caller then replaces the record from the history.
bool mirror_effect(const SyncedHistory& history, const Effect& effect, ResultsStore& store);

// Writes the history's record under key into store, replacing what store held under it.
void replace_record(const SyncedHistory& history, const std::string& key, ResultsStore& store);

// Carries a pull's outcome over to store, which showed the history before it; shown is the
// replica's history after it. An effect the store cannot take replaces its record instead.
void mirror_outcome(const SyncedHistory& shown, const PullOutcome& outcome, ResultsStore& store);

// The keys whose records store does not hold as history shows them, by presence and sample count:
// after a crash between the replica's save and the store's, the store is behind, and these
// records are to be replaced.
std::set<std::string> out_of_step(const SyncedHistory& history, const ResultsStore& store);

} // namespace quenor::sync
