// Each user's history in the SQLite file: the log, the record states and the head (history_log.h).
#include "core/times.h"
#include "server/sqlite_statements.h"
#include "server/sqlite_storage.h"

#include <algorithm>
#include <map>

namespace quenor::server {

namespace {

using sqlite::Stmt;

// One user's rows in the history tables, as push_changes reads and writes them. It opens no
// transaction and takes no lock: push_history does both around it, so what these methods write
// stands or falls together. The connection is borrowed and must outlive the object.
class SqliteHistoryTx final : public HistoryTx {
  public:
    SqliteHistoryTx(sqlite3* db, std::string user) : db_(db), user_(std::move(user)) {}

    Head head() override {
        Stmt q(db_, "SELECT last_seq, bytes FROM history_heads WHERE user_id = ?");
        q.bind(1, user_);
        if (!q.step())
            return {};
        return Head{q.integer(0), q.integer(1)};
    }
    // Names only last_seq and bytes, so an existing row keeps its compacted_through. Replacing the
    // whole row would lose that mark, and pull_history could no longer report that changes are
    // gone.
    void set_head(const Head& head) override {
        Stmt(db_, "INSERT INTO history_heads (user_id, last_seq, bytes) VALUES (?, ?, ?) "
                  "ON CONFLICT (user_id) DO UPDATE SET last_seq = excluded.last_seq, bytes = excluded.bytes")
            .bind(1, user_)
            .bind(2, head.last_seq)
            .bind(3, head.bytes)
            .run();
    }
    // Finds an id only while its change is still in the log; once compact_history has deleted the
    // row, the same id gives nullopt.
    std::optional<std::pair<long long, std::string>> logged(const std::string& change_id) override {
        Stmt q(db_, "SELECT seq, change_json FROM history_log WHERE user_id = ? AND change_id = ?");
        q.bind(1, user_).bind(2, change_id);
        if (!q.step())
            return std::nullopt;
        return std::make_pair(q.integer(0), q.text(1));
    }
    std::optional<std::string> record_state(const std::string& key) override {
        Stmt q(db_, "SELECT state_json FROM history_records WHERE user_id = ? AND record_key = ?");
        q.bind(1, user_).bind(2, key);
        if (!q.step())
            return std::nullopt;
        return q.text(0);
    }
    void put_record_state(const std::string& key, const std::string& state_json) override {
        Stmt(db_, "INSERT INTO history_records (user_id, record_key, state_json) VALUES (?, ?, ?) "
                  "ON CONFLICT (user_id, record_key) DO UPDATE SET state_json = excluded.state_json")
            .bind(1, user_)
            .bind(2, key)
            .bind(3, state_json)
            .run();
    }
    // Stamps the row in whole seconds, the unit compact_history compares logged_before with; the
    // two must stay alike.
    void append(long long seq, const std::string& change_id, const std::string& change_json) override {
        Stmt(db_, "INSERT INTO history_log (user_id, seq, change_id, change_json, logged_at) "
                  "VALUES (?, ?, ?, ?, ?)")
            .bind(1, user_)
            .bind(2, seq)
            .bind(3, change_id)
            .bind(4, change_json)
            .bind(5,
                  std::chrono::duration_cast<std::chrono::seconds>(times::now().time_since_epoch()).count())
            .run();
    }
    // Only adds: a name already held for this record is passed over, and names from earlier
    // changes stay.
    void name_tiles(const std::string& key, const std::vector<std::string>& tile_names) override {
        for (const std::string& name : tile_names)
            Stmt(db_, "INSERT INTO history_tiles (user_id, record_key, tile_name) VALUES (?, ?, ?) "
                      "ON CONFLICT DO NOTHING")
                .bind(1, user_)
                .bind(2, key)
                .bind(3, name)
                .run();
    }

  private:
    sqlite3* db_;
    std::string user_;
};

// Takes no lock, so callers hold mutex_ already. A user without a row gets a default head, not an
// error.
HistoryHead head_of(sqlite3* db, const std::string& user) {
    Stmt q(db, "SELECT last_seq, compacted_through FROM history_heads WHERE user_id = ?");
    q.bind(1, user);
    if (!q.step())
        return {};
    return HistoryHead{q.integer(0), q.integer(1)};
}

long long last_seq_of(sqlite3* db, const std::string& user) {
    return head_of(db, user).last_seq;
}

} // namespace

HistoryPushResult SqliteStorage::push_history(const std::string& user_id, std::vector<sync::Change> changes,
                                              long long quota_bytes) {
    // Declared before the transaction, so it is released after the transaction has ended.
    std::lock_guard lock(mutex_);
    sqlite::Transaction tx(db_);
    SqliteHistoryTx history(db_, user_id);
    HistoryPushResult result = push_changes(history, std::move(changes), quota_bytes);
    // A push over the quota skips the commit, so none of its changes are kept.
    if (!result.quota_full)
        tx.commit();
    return result;
}

HistoryPage SqliteStorage::pull_history(const std::string& user_id, long long after_seq, int limit) {
    std::lock_guard lock(mutex_);
    // One read transaction, so the page and the last seq agree.
    sqlite::Transaction tx(db_);
    HistoryPage page;
    Stmt q(db_, "SELECT change_json FROM history_log WHERE user_id = ? AND seq > ? ORDER BY seq LIMIT ?");
    // Asks for one row beyond the limit to learn whether more follow: with limit 500, a 501st row
    // means yes. Widening before the addition keeps the largest int from overflowing.
    q.bind(1, user_id).bind(2, after_seq).bind(3, static_cast<long long>(limit) + 1);
    while (q.step())
        page.changes.push_back(q.text(0));
    page.more = cut_page(page.changes, limit);
    const HistoryHead head = head_of(db_, user_id);
    page.last_seq = head.last_seq;
    // The rows alone cannot show a gap. With a cursor of 10 and changes through 40 dropped, the
    // page starts at 41 and looks whole; the pull route compares this mark with the cursor and
    // answers reconcile instead.
    page.compacted_through = head.compacted_through;
    tx.commit();
    return page;
}

HistoryHead SqliteStorage::history_head(const std::string& user_id) {
    std::lock_guard lock(mutex_);
    return head_of(db_, user_id);
}

long long SqliteStorage::compact_history(long long logged_before) {
    std::lock_guard lock(mutex_);
    sqlite::Transaction tx(db_);
    // The highest deleted seq of each user, starting from 0. Rows may come back in any order: 3,
    // 7, 5 leaves 7.
    std::map<std::string, long long> through;
    long long dropped = 0;
    {
        // The cut is strict, so a row logged exactly at logged_before stays. The inner scope ends
        // this statement before the heads are updated and the transaction commits.
        Stmt gone(db_, "DELETE FROM history_log WHERE logged_at < ? RETURNING user_id, seq");
        gone.bind(1, logged_before);
        while (gone.step()) {
            long long& top = through[gone.text(0)];
            top = std::max(top, gone.integer(1));
            ++dropped;
        }
    }
    // Done in the same transaction as the delete, so no reader finds changes missing without the
    // mark that says so. MAX keeps the mark from moving back: 40 stays 40 when the highest seq
    // dropped now is 30.
    for (const auto& [user, seq] : through)
        Stmt(db_, "UPDATE history_heads SET compacted_through = MAX(compacted_through, ?) WHERE user_id = ?")
            .bind(1, seq)
            .bind(2, user)
            .run();
    tx.commit();
    return dropped;
}

RecordPage SqliteStorage::history_records(const std::string& user_id, const std::string& after_key,
                                          int limit) {
    std::lock_guard lock(mutex_);
    sqlite::Transaction tx(db_);
    RecordPage page;
    Stmt q(db_, "SELECT record_key, state_json FROM history_records WHERE user_id = ? AND record_key > ? "
                "ORDER BY record_key LIMIT ?");
    q.bind(1, user_id).bind(2, after_key).bind(3, static_cast<long long>(limit) + 1);
    while (q.step())
        page.records.emplace_back(q.text(0), q.text(1));
    page.more = cut_page(page.records, limit);
    // Read in the same transaction as the records, so the seq matches the states on this page.
    page.last_seq = last_seq_of(db_, user_id);
    // Counted for the first page only, which spares later pages the count. A user with no records
    // gets 0, which the records route still sends, as it leaves out only a negative total.
    if (after_key.empty()) {
        Stmt count(db_, "SELECT COUNT(*) FROM history_records WHERE user_id = ?");
        count.bind(1, user_id);
        page.total = count.step() ? count.integer(0) : 0;
    }
    tx.commit();
    return page;
}

} // namespace quenor::server
