#pragma once
// What one machine keeps of its user's synced history, in one file of the data folder: the router's
// log as folded here up to a cursor, and the outbox of changes made here that the log does not hold
// yet. The history this machine shows is the folded log with the outbox on top, so a change made
// offline shows at once and is never lost, and once the log holds it every machine folds it at the
// same place. Writing it costs little per change however long the history: a snapshot of the
// folded log, a journal of the changes pulled since it (appended, and folded into a new snapshot
// once it grows), and the outbox in a small file of its own, each written atomically or appended
// and flushed to disk.
#include "sync/history_merge.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quenor::sync {

inline constexpr const char* REPLICA_FILE_NAME = "sync_state.json";

// The router's answer for one pushed change.
struct PushAnswer {
    std::string id;
    long long seq = 0;
    std::string key;
};

// What a pull did to the history shown: effects that a store showing the history before can take
// one by one (when no change of this machine was waiting), or else the keys whose records are to be
// taken whole from shown().
struct PullOutcome {
    std::vector<Effect> effects;
    std::set<std::string> replace;
};

class HistoryReplica {
  public:
    // path: the replica's file; nothing is read until load().
    explicit HistoryReplica(std::string path);

    // Reads the files. A missing snapshot is an empty replica; an unreadable one is set aside and
    // the replica starts empty, so the next pull begins at the router's whole history.
    void load();
    // Writes what changed since the last save. Throws std::runtime_error when a file cannot be
    // written; what was saved before stays, and the next save writes it all again.
    void save();

    long long cursor() const { return cursor_; }
    const SyncedHistory& confirmed() const { return confirmed_; }
    const std::vector<Change>& outbox() const { return outbox_; }
    // The folded log with the outbox on top: what this machine shows. Built once while changes
    // wait, and then kept up to date, so that showing a change costs one fold, not a copy.
    const SyncedHistory& shown() const;

    // A change made here joins the outbox; returns what it did to the history shown.
    Effect record_local(Change change);
    // The outbox's changes the router has not answered yet, oldest first, at most n.
    std::vector<Change> to_push(std::size_t n) const;
    // Each answered change takes its seq; an add the router stored under another key takes that key,
    // and the outbox's later changes of that record follow it. Returns the keys moved (old, new).
    std::vector<std::pair<std::string, std::string>> acknowledge(const std::vector<PushAnswer>& answers);
    // Changes pulled after the cursor, seq rising, are folded and the cursor moves on; changes of
    // the outbox that the log now holds leave it.
    PullOutcome take_pulled(std::vector<Change> pulled);
    // A whole history read from the router's record pages, standing at last_seq: replaces the folded
    // log (a new machine, or a cursor the router no longer holds changes after).
    PullOutcome take_records(const std::vector<std::pair<std::string, Json>>& states, long long last_seq);
    // The same a page at a time, so that a long history never has to be held whole: begin_records
    // starts reading one, each page goes to a file as it comes, and end_records puts the history
    // read in place of the folded log, standing at last_seq. A history whose reading was left
    // unfinished changes nothing; the next begin_records starts afresh.
    void begin_records();
    // records: [{"key": ..., "state": record_state}], as the router's record pages hold them.
    void take_records_page(const Json& records);
    PullOutcome end_records(long long last_seq);

  private:
    void drop_logged();
    void read_snapshot();
    void write_snapshot();
    // Points the folded log's records at the snapshot just written: keys[i]'s text is spans[i].
    void read_from_snapshot(const std::vector<std::string>& keys,
                            const std::vector<std::pair<std::uint64_t, std::uint64_t>>& spans);
    std::string next_path() const { return path_ + ".next"; }
    std::string journal_path() const { return path_ + ".journal"; }
    std::string outbox_path() const { return path_ + ".outbox"; }

    std::string path_;
    // Pulled changes not yet appended to the journal, and how many the journal holds.
    std::vector<std::string> journal_pending_;
    std::size_t journal_lines_ = 0;
    bool snapshot_stale_ = false; // the folded log was replaced: a new snapshot, journal emptied
    bool outbox_stale_ = false;
    long long cursor_ = 0;
    SyncedHistory confirmed_;
    std::vector<Change> outbox_;
    // confirmed_ with outbox_ on top while the outbox holds anything; built at first use.
    mutable std::optional<SyncedHistory> overlay_;
    // A whole history being read, and the file its records go to as they come.
    std::optional<SyncedHistory> next_;
    std::shared_ptr<const TextFile> next_file_;
    std::uint64_t next_size_ = 0;
};

} // namespace quenor::sync
