#pragma once
// The one table of rules that folds changes into a user's history. The router runs it on every
// change it logs, and each machine on the changes it pulls and on its own, so that every replica
// that has seen the same log holds the same history, record for record and sample for sample:
// - an add under a free key adds the record; under a key holding the same content it is the same
//   record and changes nothing; under a key holding other content it is kept under the next free
//   key, never overwriting;
// - a deletion of a sample that is there removes it; of a sample already deleted it joins that
//   deletion (two machines deleting one sample make one deletion);
// - an undo restores its sample only while the deletion it names is the one in force (alone or
//   joined): it never brings back a sample that a later, separate deletion removed;
// - a change whose id was seen before changes nothing (a retry after a lost answer).
// Records are kept in key order and samples in their order as first stored, so the history
// does not depend on the order in which replicas happened to learn of its records.
#include "core/json_forms.h"
#include "sync/history_change.h"
#include "sync/record_text.h"

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quenor::sync {

struct Effect {
    enum class Kind { None, Added, Removed, Restored };
    Kind kind = Kind::None;
    std::string key;
    // Removed and Restored: the sample's place in the record as first stored.
    int sample = -1;
    // Added: the key the change asked for, when other content held it; empty otherwise.
    std::string moved_from;
};

class SyncedHistory {
  public:
    // Applies one change; an add that had to move gets its new key written into change.key.
    Effect apply(Change& change);
    bool knows(const std::string& change_id) const { return seen_.count(change_id) != 0; }
    // Marks a change as seen without folding it (its effect is already in a stored state).
    void remember(const std::string& change_id) { seen_.insert(change_id); }
    // Every change id seen, in no particular order.
    std::vector<std::string> seen_ids() const { return {seen_.begin(), seen_.end()}; }

    std::size_t record_count() const { return records_.size(); }
    // Samples present, over all records.
    std::size_t sample_count() const { return present_samples_; }
    bool contains(const std::string& key) const { return records_.count(key) != 0; }
    // In key order.
    std::vector<std::string> keys() const;
    // The record with the samples present, in their first order; none when there is no such key.
    std::optional<Json> record(const std::string& key) const;
    // The present samples' places as first stored.
    std::vector<int> present(const std::string& key) const;
    // Every sample of the record is deleted (a record stored with none is not emptied): a store
    // does not keep it, as it does not keep a record whose last sample was deleted there.
    bool emptied(const std::string& key) const;
    // The place as first stored of the sample now at current_index of the record; -1 when none.
    int first_place(const std::string& key, int current_index) const;
    // The current index of the sample first stored at first_place; -1 when it is not present.
    int current_index(const std::string& key, int first_place) const;
    // The whole history as a results store holds it: {key: record} in key order, emptied records
    // left out.
    Json to_store() const;

    // One record's whole state (its first content and the deletions in force), so that the router
    // can keep records apart and fold one change into one record. Putting a state marks the
    // deletions it holds as seen.
    Json record_state(const std::string& key) const;
    void put_record_state(const std::string& key, const Json& state);
    // The same state in parts, the record as text: first holds total samples, and deleted is
    // {place: [deletion ids]} as in record_state.
    void put_record(const std::string& key, RecordText first, std::size_t total, const Json& deleted);
    // A record's parts as put_record takes them; first_text is nullptr when there is no such key.
    const RecordText* first_text(const std::string& key) const;
    std::size_t first_total(const std::string& key) const;
    Json deletions(const std::string& key) const;
    // The same text read from elsewhere (a newer file holding it).
    void retext(const std::string& key, RecordText first);

    friend bool operator==(const SyncedHistory& a, const SyncedHistory& b) {
        return a.to_store() == b.to_store();
    }

  private:
    struct Record {
        RecordText first;      // as first stored
        std::size_t total = 0; // samples as first stored
        // By first place: the deletions in force on a sample that is gone (empty: present).
        std::map<int, std::set<std::string>> deleted;
    };
    std::map<std::string, Record> records_;
    std::unordered_set<std::string> seen_;
    std::size_t present_samples_ = 0;
};

// The samples a record holds as stored: its "selections" list's length (0 when there is none).
std::size_t sample_total(const Json& record);

// A machine learns that its record went under another key only from the push's answer, so the
// changes it made to that record after adding it, pushed in the same batch, still name the key it
// asked for: once batch[from], an add asked under `asked`, is stored under `stored`, the batch's
// later deletions and undoes of `asked` follow it there.
void follow_move(std::vector<Change>& batch, std::size_t from, const std::string& asked,
                 const std::string& stored);

// What a batch of pulled changes would take out of a history, before it is applied: the samples
// ((key, first place)) the deletions among them would remove; a batch that would remove more than
// 100 samples, or more than half of the history, is asked about first.
struct MassDeletion {
    std::vector<std::pair<std::string, int>> samples;
    bool ask_first = false;
};
MassDeletion mass_deletion(const SyncedHistory& history, const std::vector<Change>& pulled);

} // namespace quenor::sync
