#pragma once
// Each user's history as the router keeps it: a log of changes numbered by the router (seq rises
// by one per change of the user, whatever the machines' clocks say) and, beside it, every record's
// folded state, so that a new machine gets the whole history without replaying the log. Both stores
// keep the same three things (the log, the record states, a head with the last seq and the bytes
// used) and fold a push by the same code here, inside their own transaction.
#include "sync/history_change.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quenor::server {

struct PushedChange {
    std::string id;
    long long seq = 0;
    // Where an add was stored: the key it asked for, or the next free one when other content held it.
    std::string key;
    // Logged by an earlier push (a retry after a lost answer): nothing was added this time.
    bool repeated = false;
};

struct HistoryPushResult {
    // The additions would take the user's history over its quota: nothing of the push was logged.
    bool quota_full = false;
    std::vector<PushedChange> changes;
    long long last_seq = 0;
};

struct HistoryPage {
    std::vector<std::string> changes; // change JSON texts, seq rising
    long long last_seq = 0;           // the user's newest seq
    bool more = false;                // changes after the page remain
    // The highest seq whose change the log no longer holds (compact_history); a cursor below it
    // cannot be brought up to date from the log.
    long long compacted_through = 0;
};

// Where a user's log stands.
struct HistoryHead {
    long long last_seq = 0;
    long long compacted_through = 0;
};

// What a wait for other routers' pushes brought: the users whose logs grew, or, when the wait may
// have missed some (the store's connection was lost and made again), missed.
struct HistoryNotices {
    std::vector<std::string> users;
    bool missed = false;
};

struct RecordPage {
    std::vector<std::pair<std::string, std::string>> records; // (key, state JSON text), key order
    long long last_seq = 0;                                   // the log seq the states stand at
    bool more = false;
    // Records the user has in all; counted for the first page only (after_key empty), -1 otherwise.
    long long total = -1;
};

// Stores read one row past a page to learn whether more follow: drops that row and says whether
// there was one.
template <typename Row> bool cut_page(std::vector<Row>& rows, int limit) {
    const std::size_t keep = static_cast<std::size_t>(limit > 0 ? limit : 0);
    if (rows.size() <= keep)
        return false;
    rows.resize(keep);
    return true;
}

// What a store offers the fold of one push, inside the transaction that holds the user's head.
class HistoryTx {
  public:
    virtual ~HistoryTx() = default;
    struct Head {
        long long last_seq = 0;
        long long bytes = 0;
    };
    virtual Head head() = 0;
    virtual void set_head(const Head& head) = 0;
    // The logged change with this id: (seq, change JSON text).
    virtual std::optional<std::pair<long long, std::string>> logged(const std::string& change_id) = 0;
    virtual std::optional<std::string> record_state(const std::string& key) = 0;
    virtual void put_record_state(const std::string& key, const std::string& state_json) = 0;
    // Stamped with the time it is logged, by which compaction goes.
    virtual void append(long long seq, const std::string& change_id, const std::string& change_json) = 0;
    // The tiles the record added under key names: they outlive their job's result for its user.
    virtual void name_tiles(const std::string& key, const std::vector<std::string>& tile_names) = 0;
};

// The tiles a record's entries name by their "qnr_path" ("qnr_tiles/<name>"), each once. Anything
// that is not a tile name of this router is passed over, and no more entries are read than one job
// makes, so a huge pushed record costs no more than a real one.
std::vector<std::string> named_tiles(const Json& record);

// Logs the changes in order, folding each into the record states; a change logged before answers
// with its first seq and key. quota_bytes limits the bytes of the records added; deletions and
// undoes are always taken. The caller commits only when the result is not quota_full.
HistoryPushResult push_changes(HistoryTx& tx, std::vector<sync::Change> changes, long long quota_bytes);

// Whether a push logged anything new, that is, whether the log grew.
bool logged_new(const HistoryPushResult& result);

// Requests waiting for a user's log to grow (POST /history/news). Pushes taken by this router say so
// at once; over a shared store a thread of its own also hears of the pushes of every other router
// (Storage::await_history_notices). Any thread.
class HistoryNews {
  public:
    struct Waiter {
        long long after = 0;
        // Answers with the seq the log stands at; false when nobody waits any more.
        std::function<bool(long long last_seq)> wake;
        std::function<bool()> waiting;
    };

    using LastSeq = std::function<long long(const std::string& user)>;
    using Await = std::function<HistoryNotices(std::chrono::milliseconds timeout)>;
    // last_seq reads where a user's log stands; await, when given, hears of other routers' pushes.
    HistoryNews(LastSeq last_seq, Await await);
    ~HistoryNews();
    HistoryNews(const HistoryNews&) = delete;
    HistoryNews& operator=(const HistoryNews&) = delete;

    void wait(const std::string& user, Waiter waiter);
    // The user's log stands at last_seq now: those waiting for less are answered.
    void logged(const std::string& user, long long last_seq);

  private:
    void listen();
    // Answers, from the store's own head, those of user (or, when empty, of every user) still waiting.
    void look_again(const std::vector<std::string>& users);

    LastSeq last_seq_;
    Await await_;
    std::mutex mutex_;
    std::map<std::string, std::vector<Waiter>> waiting_;
    std::atomic<bool> stopping_{false};
    std::thread listener_;
};

} // namespace quenor::server
