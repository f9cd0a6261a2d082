// Each user's history in PostgreSQL: the log, the record states and the head (history_log.h).
#include "server/postgres_connection.h"
#include "server/postgres_storage.h"

#include <algorithm>

namespace quenor::server {

namespace {

class PgHistoryTx final : public HistoryTx {
  public:
    // head: as read under the row lock the push holds, so no other router moves it meanwhile.
    PgHistoryTx(Conn& c, std::string user, const Head& head) : c_(c), user_(std::move(user)), head_(head) {}

    Head head() override { return head_; }
    void set_head(const Head& head) override {
        c_.exec("UPDATE history_heads SET last_seq = $2::bigint, bytes = $3::bigint WHERE user_id = $1",
                {user_, num(head.last_seq), num(head.bytes)});
        head_ = head;
    }
    std::optional<std::pair<long long, std::string>> logged(const std::string& change_id) override {
        const Rows q =
            c_.exec("SELECT seq, change_json FROM history_log WHERE user_id = $1 AND change_id = $2",
                    {user_, change_id});
        if (q.empty())
            return std::nullopt;
        return std::make_pair(q.integer(0, 0), q.text(0, 1));
    }
    std::optional<std::string> record_state(const std::string& key) override {
        const Rows q = c_.exec(
            "SELECT state_json FROM history_records WHERE user_id = $1 AND record_key = $2", {user_, key});
        if (q.empty())
            return std::nullopt;
        return q.text(0, 0);
    }
    void put_record_state(const std::string& key, const std::string& state_json) override {
        c_.exec("INSERT INTO history_records (user_id, record_key, state_json) VALUES ($1, $2, $3) "
                "ON CONFLICT (user_id, record_key) DO UPDATE SET state_json = EXCLUDED.state_json",
                {user_, key, state_json});
    }
    void append(long long seq, const std::string& change_id, const std::string& change_json) override {
        c_.exec(
            "INSERT INTO history_log (user_id, seq, change_id, change_json) VALUES ($1, $2::bigint, $3, $4)",
            {user_, num(seq), change_id, change_json});
    }
    void name_tiles(const std::string& key, const std::vector<std::string>& tile_names) override {
        // Tile names are hex digits and ".qnr" (named_tiles), so the array literal needs no quoting.
        std::string names = "{";
        for (const std::string& name : tile_names)
            names += (names.size() > 1 ? "," : "") + name;
        names += "}";
        c_.exec("INSERT INTO history_tiles (user_id, record_key, tile_name) "
                "SELECT $1, $2, unnest($3::text[]) ON CONFLICT DO NOTHING",
                {user_, key, names});
    }

  private:
    Conn& c_;
    std::string user_;
    Head head_;
};

// Thrown out of a push's transaction so that transact rolls back what the fold wrote before it found
// the quota full; carries the answer past it.
struct QuotaFull {
    HistoryPushResult result;
};

// A page and the head read in one snapshot agree: last_seq is the seq the page stands at, even while
// another router logs a push between the two statements.
constexpr const char* ONE_SNAPSHOT = "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY";

HistoryHead head_of(Conn& c, const std::string& user) {
    const Rows q = c.exec("SELECT last_seq, compacted_through FROM history_heads WHERE user_id = $1", {user});
    if (q.empty())
        return {};
    return HistoryHead{q.integer(0, 0), q.integer(0, 1)};
}

long long last_seq_of(Conn& c, const std::string& user) {
    return head_of(c, user).last_seq;
}

// One row beyond the page, to tell whether more remain; a negative limit reads as an empty page
// rather than as an error of the database.
Param rows_for(int limit) {
    return num(static_cast<long long>(std::max(limit, 0)) + 1);
}

} // namespace

HistoryPushResult PostgresStorage::push_history(const std::string& user_id, std::vector<sync::Change> changes,
                                                long long quota_bytes) {
    auto c = pool_->take();
    try {
        return transact(*c, [&] {
            // The head row's lock orders the pushes of one user across routers. It is made first, so
            // that a user's very first pushes also have a row to queue on.
            c->exec("INSERT INTO history_heads (user_id, last_seq, bytes) VALUES ($1, 0, 0) "
                    "ON CONFLICT (user_id) DO NOTHING",
                    {user_id});
            const Rows head =
                c->exec("SELECT last_seq, bytes FROM history_heads WHERE user_id = $1 FOR UPDATE", {user_id});
            PgHistoryTx history(*c, user_id, {head.integer(0, 0), head.integer(0, 1)});
            // A copy: the fold stamps the changes, and an attempt the database asks for again starts
            // from them as they came.
            HistoryPushResult result = push_changes(history, changes, quota_bytes);
            if (result.quota_full)
                throw QuotaFull{std::move(result)};
            // Delivered at commit, so a router that hears of it reads the log with the push in it.
            if (logged_new(result))
                c->exec("SELECT pg_notify('quenor_history', $1)", {user_id});
            return result;
        });
    } catch (QuotaFull& full) {
        return std::move(full.result);
    }
}

HistoryPage PostgresStorage::pull_history(const std::string& user_id, long long after_seq, int limit) {
    auto c = pool_->take();
    return transact(*c, [&] {
        c->run(ONE_SNAPSHOT);
        HistoryPage page;
        const Rows q = c->exec("SELECT change_json FROM history_log WHERE user_id = $1 AND seq > $2::bigint "
                               "ORDER BY seq LIMIT $3::bigint",
                               {user_id, num(after_seq), rows_for(limit)});
        for (int i = 0; i < q.size(); ++i)
            page.changes.push_back(q.text(i, 0));
        page.more = cut_page(page.changes, limit);
        const HistoryHead head = head_of(*c, user_id);
        page.last_seq = head.last_seq;
        page.compacted_through = head.compacted_through;
        return page;
    });
}

HistoryHead PostgresStorage::history_head(const std::string& user_id) {
    auto c = pool_->take();
    return head_of(*c, user_id);
}

long long PostgresStorage::compact_history(long long logged_before) {
    auto c = pool_->take();
    return transact(*c, [&] {
        // One statement: the changes dropped and the heads that remember them go together, and a
        // head's update waits for the push in hand that holds it.
        const Rows q =
            c->exec("WITH gone AS (DELETE FROM history_log WHERE logged_at < to_timestamp($1::bigint) "
                    "RETURNING user_id, seq), "
                    "top AS (SELECT user_id, MAX(seq) AS through, COUNT(*) AS n FROM gone GROUP BY user_id), "
                    "moved AS (UPDATE history_heads h SET compacted_through = GREATEST(h.compacted_through, "
                    "top.through) "
                    "FROM top WHERE h.user_id = top.user_id) "
                    "SELECT COALESCE(SUM(n), 0) FROM top",
                    {num(logged_before)});
        return q.integer(0, 0);
    });
}

RecordPage PostgresStorage::history_records(const std::string& user_id, const std::string& after_key,
                                            int limit) {
    auto c = pool_->take();
    return transact(*c, [&] {
        c->run(ONE_SNAPSHOT);
        RecordPage page;
        const Rows q = c->exec("SELECT record_key, state_json FROM history_records WHERE user_id = $1 AND "
                               "record_key > $2 ORDER BY record_key LIMIT $3::bigint",
                               {user_id, after_key, rows_for(limit)});
        for (int i = 0; i < q.size(); ++i)
            page.records.emplace_back(q.text(i, 0), q.text(i, 1));
        page.more = cut_page(page.records, limit);
        page.last_seq = last_seq_of(*c, user_id);
        if (after_key.empty())
            page.total =
                c->exec("SELECT COUNT(*) FROM history_records WHERE user_id = $1", {user_id}).integer(0, 0);
        return page;
    });
}

} // namespace quenor::server
