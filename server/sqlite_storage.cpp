#include "server/sqlite_storage.h"

#include "core/crash_point.h"
#include "core/json_forms.h"
#include "core/times.h"
#include "server/sqlite_statements.h"

#include <openssl/crypto.h>
#include <sqlite3.h>

#include <stdexcept>

namespace quenor::server {
namespace {

using sqlite::Stmt;
using sqlite::Transaction;

constexpr int BUSY_TIMEOUT_MS = 5000;

constexpr const char* SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS users (
  user_id TEXT PRIMARY KEY COLLATE NOCASE,
  pw_algorithm TEXT NOT NULL,
  pw_iterations INTEGER NOT NULL,
  pw_salt BLOB NOT NULL,
  pw_hash BLOB NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS wallets (
  user_id TEXT PRIMARY KEY COLLATE NOCASE REFERENCES users(user_id),
  balance_cents INTEGER NOT NULL CHECK (balance_cents >= 0)
);
CREATE TABLE IF NOT EXISTS ledger (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT NOT NULL,
  delta_cents INTEGER NOT NULL,
  reason TEXT NOT NULL,
  ref TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS jobs (
  sid TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  status TEXT NOT NULL,
  cost_cents INTEGER NOT NULL,
  total_tokens INTEGER NOT NULL,
  request_json TEXT NOT NULL,
  result_json TEXT,
  error TEXT,
  created_at TEXT NOT NULL,
  finished_at TEXT
);
CREATE TABLE IF NOT EXISTS checkouts (
  sid TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  amount_cents INTEGER NOT NULL,
  ref TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL,
  paid_at TEXT
);
)SQL";

// The tables above are the shape of the first files; every later change is a step below, so a file of
// any age and a new one reach the same shape by the same path. PRAGMA user_version counts the steps a
// file has taken (files made before the count was kept read 0).
constexpr int SCHEMA_VERSION = 6;

// The columns and the index repeated job posts are recognised by. The unique index, not the check
// before the insert, is what finally keeps a user's ref on one job, also against a second process.
constexpr const char* JOB_REF_INDEX =
    "CREATE UNIQUE INDEX IF NOT EXISTS jobs_user_ref ON jobs (user_id, job_ref) WHERE job_ref IS NOT NULL";

constexpr const char* JOB_COLUMNS =
    "sid, user_id, status, cost_cents, total_tokens, request_json, result_json, purged_at IS NOT NULL";

std::string now_text() {
    return times::iso_utc(times::now());
}

long long unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(times::now().time_since_epoch()).count();
}

void add_ledger(sqlite3* db, const std::string& user, long long delta, const char* reason,
                const std::string& ref) {
    Stmt(db, "INSERT INTO ledger (user_id, delta_cents, reason, ref, created_at) VALUES (?, ?, ?, ?, ?)")
        .bind(1, user)
        .bind(2, delta)
        .bind(3, std::string(reason))
        .bind(4, ref)
        .bind(5, now_text())
        .run();
}

bool has_column(sqlite3* db, const char* table, const char* column) {
    Stmt q(db, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
    q.bind(1, std::string(table)).bind(2, std::string(column));
    return q.step();
}

// Drops the tile rows that `where` chooses (bound by bind), and the blobs they leave without a row,
// inside the caller's transaction.
template <typename Bind> void drop_tiles_where(sqlite3* db, const std::string& where, Bind&& bind) {
    std::vector<long long> blobs;
    {
        Stmt gone(db, ("DELETE FROM tiles WHERE " + where + " RETURNING blob_id").c_str());
        bind(gone);
        while (gone.step())
            blobs.push_back(gone.integer(0));
    }
    for (long long id : blobs)
        Stmt(db, "DELETE FROM tile_blobs WHERE id = ? AND NOT EXISTS (SELECT 1 FROM tiles WHERE blob_id = ?)")
            .bind(1, id)
            .bind(2, id)
            .run();
}

// Reads a row selected with JOB_COLUMNS.
JobRecord job_from(const Stmt& q) {
    return JobRecord{
        q.text(0),    q.text(1),    q.integer(7) != 0 ? JobStatus::Expired : status_from(q.text(2)),
        q.integer(3), q.integer(4), q.text(5),
        q.text(6)};
}

} // namespace

SqliteStorage::SqliteStorage(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw std::runtime_error("cannot open database " + path + ": " + why);
    }
    sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
    exec("PRAGMA journal_mode=WAL");
    // FULL: a committed debit or credit survives even a power cut, not only a killed process.
    exec("PRAGMA synchronous=FULL");
    exec("PRAGMA foreign_keys=ON");
    try {
        migrate();
    } catch (const std::exception& e) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("cannot use database " + path + ": " + e.what());
    }
}

// One transaction for all steps: a file is either left as it was or brought fully up to date, also
// when two routers open it at once (the second sees the first one's version and does nothing).
void SqliteStorage::migrate() {
    Transaction tx(db_);
    exec(SCHEMA);
    Stmt read_version(db_, "PRAGMA user_version");
    read_version.step();
    const long long version = read_version.integer(0);
    if (version > SCHEMA_VERSION)
        throw std::runtime_error("it was written by a newer router (schema " + std::to_string(version) +
                                 ", this one knows up to " + std::to_string(SCHEMA_VERSION) + ")");
    if (version < 1) {
        // Checkout pages carry a pay token. Files of that time already have the column but no version.
        if (!has_column(db_, "checkouts", "pay_token"))
            exec("ALTER TABLE checkouts ADD COLUMN pay_token TEXT");
    }
    if (version < 2) {
        // A job remembers its ref and body, so a retried post is answered instead of charged again, and
        // when its payload was removed. Earlier jobs get NULLs: they have no ref and were never purged.
        exec("ALTER TABLE jobs ADD COLUMN job_ref TEXT");
        exec("ALTER TABLE jobs ADD COLUMN request_sha256 TEXT");
        exec("ALTER TABLE jobs ADD COLUMN purged_at TEXT");
        exec(JOB_REF_INDEX);
    }
    if (version < 3) {
        // Tiles kept in the file rather than as files beside it. The blob comes last in its row, so a
        // look-up by digest never reads through the bytes.
        exec("CREATE TABLE tile_blobs (id INTEGER PRIMARY KEY, sha256 BLOB NOT NULL UNIQUE, bytes BLOB NOT "
             "NULL);"
             "CREATE TABLE tiles (name TEXT PRIMARY KEY, sid TEXT NOT NULL, "
             "blob_id INTEGER NOT NULL REFERENCES tile_blobs(id));"
             "CREATE INDEX tiles_sid ON tiles (sid);"
             "CREATE INDEX tiles_blob ON tiles (blob_id);");
    }
    if (version < 4) {
        // Each user's history: the log numbered by the router, the folded record states and a head
        // with the last seq and the bytes the records take.
        exec(
            "CREATE TABLE history_log (user_id TEXT NOT NULL, seq INTEGER NOT NULL, change_id TEXT NOT NULL, "
            "change_json TEXT NOT NULL, PRIMARY KEY (user_id, seq));"
            "CREATE UNIQUE INDEX history_log_change ON history_log (user_id, change_id);"
            "CREATE TABLE history_records (user_id TEXT NOT NULL, record_key TEXT NOT NULL, "
            "state_json TEXT NOT NULL, PRIMARY KEY (user_id, record_key));"
            "CREATE TABLE history_heads (user_id TEXT PRIMARY KEY, last_seq INTEGER NOT NULL, "
            "bytes INTEGER NOT NULL);");
    }
    if (version < 5) {
        // Old changes may leave the log (compact_history): each is stamped when logged, and the head
        // remembers the last seq dropped. Changes logged before this step count from now, so none of
        // them leaves sooner than the horizon after the upgrade.
        exec("ALTER TABLE history_log ADD COLUMN logged_at INTEGER NOT NULL DEFAULT 0;"
             "ALTER TABLE history_heads ADD COLUMN compacted_through INTEGER NOT NULL DEFAULT 0;"
             "CREATE INDEX history_log_age ON history_log (logged_at);");
        Stmt(db_, "UPDATE history_log SET logged_at = ?").bind(1, unix_seconds()).run();
    }
    if (version < 6) {
        // The tiles each synced record names, kept past their job's retention for its user. Records
        // synced before this step name tiles too: they are read once here, as a push reads a record.
        exec("CREATE TABLE history_tiles (user_id TEXT NOT NULL, record_key TEXT NOT NULL, "
             "tile_name TEXT NOT NULL, PRIMARY KEY (user_id, record_key, tile_name));"
             "CREATE INDEX history_tiles_name ON history_tiles (tile_name, user_id);");
        Stmt records(db_, "SELECT user_id, record_key, state_json FROM history_records");
        while (records.step()) {
            const Json state = Json::parse(records.text(2), nullptr, false);
            if (!state.is_object() || !state.contains("record"))
                continue;
            for (const std::string& name : named_tiles(state["record"]))
                Stmt(db_, "INSERT INTO history_tiles (user_id, record_key, tile_name) VALUES (?, ?, ?) "
                          "ON CONFLICT DO NOTHING")
                    .bind(1, records.text(0))
                    .bind(2, records.text(1))
                    .bind(3, name)
                    .run();
        }
    }
    if (version != SCHEMA_VERSION)
        exec(("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION)).c_str());
    tx.commit();
}

SqliteStorage::~SqliteStorage() {
    sqlite3_close(db_);
}

void SqliteStorage::exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string why = err ? err : "unknown";
        sqlite3_free(err);
        throw std::runtime_error("SQL failed: " + why);
    }
}

CreateUserOutcome SqliteStorage::create_user(const UserRecord& user, long long starting_credit_cents) {
    std::lock_guard lock(mutex_);
    Transaction tx(db_);
    Stmt exists(db_, "SELECT 1 FROM users WHERE user_id = ?");
    exists.bind(1, user.user_id);
    if (exists.step())
        return CreateUserOutcome::Exists;
    Stmt(db_, "INSERT INTO users (user_id, pw_algorithm, pw_iterations, pw_salt, pw_hash, created_at) "
              "VALUES (?, ?, ?, ?, ?, ?)")
        .bind(1, user.user_id)
        .bind(2, user.algorithm)
        .bind(3, static_cast<long long>(user.iterations))
        .bind_blob(4, user.salt)
        .bind_blob(5, user.hash)
        .bind(6, now_text())
        .run();
    Stmt(db_, "INSERT INTO wallets (user_id, balance_cents) VALUES (?, ?)")
        .bind(1, user.user_id)
        .bind(2, starting_credit_cents)
        .run();
    add_ledger(db_, user.user_id, starting_credit_cents, "starting_credit", "register");
    tx.commit();
    return CreateUserOutcome::Created;
}

std::optional<UserRecord> SqliteStorage::find_user(const std::string& name) {
    std::lock_guard lock(mutex_);
    Stmt q(db_, "SELECT user_id, pw_algorithm, pw_iterations, pw_salt, pw_hash FROM users WHERE user_id = ?");
    q.bind(1, name);
    if (!q.step())
        return std::nullopt;
    return UserRecord{q.text(0), q.text(1), static_cast<int>(q.integer(2)), q.blob(3), q.blob(4)};
}

std::optional<long long> SqliteStorage::balance(const std::string& user_id) {
    std::lock_guard lock(mutex_);
    Stmt q(db_, "SELECT balance_cents FROM wallets WHERE user_id = ?");
    q.bind(1, user_id);
    if (!q.step())
        return std::nullopt;
    return q.integer(0);
}

CreateJobOutcome SqliteStorage::create_job(const JobRecord& job, const JobKey& key, JobRecord* first) {
    std::lock_guard lock(mutex_);
    Transaction tx(db_);
    // Looked up inside the write transaction, before the wallet: a retry is answered even when the
    // balance could no longer pay for it, and nothing can slip in between the look-up and the insert.
    if (!key.ref.empty()) {
        Stmt held(db_, (std::string("SELECT ") + JOB_COLUMNS +
                        ", request_sha256 FROM jobs WHERE user_id = ? AND job_ref = ?")
                           .c_str());
        held.bind(1, job.user_id).bind(2, key.ref);
        if (held.step()) {
            const bool same = held.text(8) == key.request_sha256;
            if (first)
                *first = job_from(held);
            return same ? CreateJobOutcome::Repeated : CreateJobOutcome::RefConflict;
        }
    }
    Stmt q(db_, "SELECT balance_cents FROM wallets WHERE user_id = ?");
    q.bind(1, job.user_id);
    if (!q.step())
        return CreateJobOutcome::UnknownUser;
    if (q.integer(0) < job.cost_cents)
        return CreateJobOutcome::InsufficientFunds;
    Stmt(db_, "UPDATE wallets SET balance_cents = balance_cents - ? WHERE user_id = ?")
        .bind(1, job.cost_cents)
        .bind(2, job.user_id)
        .run();
    add_ledger(db_, job.user_id, -job.cost_cents, "job", job.sid);
    Stmt(db_, "INSERT INTO jobs (sid, user_id, status, cost_cents, total_tokens, request_json, created_at, "
              "job_ref, request_sha256) VALUES (?, ?, 'processing', ?, ?, ?, ?, ?, ?)")
        .bind(1, job.sid)
        .bind(2, job.user_id)
        .bind(3, job.cost_cents)
        .bind(4, job.total_tokens)
        .bind(5, job.request_json)
        .bind(6, now_text())
        .bind_or_null(7, key.ref)
        .bind_or_null(8, key.request_sha256)
        .run();
    tx.commit();
    return CreateJobOutcome::Created;
}

std::optional<JobRecord> SqliteStorage::job(const std::string& sid) {
    std::lock_guard lock(mutex_);
    Stmt q(db_, (std::string("SELECT ") + JOB_COLUMNS + " FROM jobs WHERE sid = ?").c_str());
    q.bind(1, sid);
    if (!q.step())
        return std::nullopt;
    return job_from(q);
}

void SqliteStorage::finish_job(const std::string& sid, const std::string& result_json,
                               const std::vector<std::string>& tile_names) {
    const std::string names = Json(tile_names).dump();
    std::lock_guard lock(mutex_);
    Transaction tx(db_);
    Stmt(db_, "UPDATE jobs SET status = 'done', result_json = ?, finished_at = ? "
              "WHERE sid = ? AND status = 'processing'")
        .bind(1, result_json)
        .bind(2, now_text())
        .bind(3, sid)
        .run();
    const bool recorded = sqlite3_changes(db_) > 0;
    drop_tiles_where(db_,
                     std::string("sid = ? AND name ") + (recorded ? "NOT " : "") +
                         "IN (SELECT value FROM json_each(?))",
                     [&](Stmt& q) { q.bind(1, sid).bind(2, names); });
    tx.commit();
}

void SqliteStorage::fail_job(const std::string& sid, const std::string& error) {
    std::lock_guard lock(mutex_);
    Transaction tx(db_);
    Stmt q(db_, "SELECT user_id, cost_cents FROM jobs WHERE sid = ? AND status = 'processing'");
    q.bind(1, sid);
    if (!q.step())
        return;
    const std::string user = q.text(0);
    const long long cost = q.integer(1);
    Stmt(db_, "UPDATE jobs SET status = 'failed', error = ?, finished_at = ? WHERE sid = ?")
        .bind(1, error)
        .bind(2, now_text())
        .bind(3, sid)
        .run();
    drop_tiles_where(db_, "sid = ?", [&](Stmt& q) { q.bind(1, sid); });
    if (cost > 0) {
        Stmt(db_, "UPDATE wallets SET balance_cents = balance_cents + ? WHERE user_id = ?")
            .bind(1, cost)
            .bind(2, user)
            .run();
        add_ledger(db_, user, cost, "job_refund", sid);
    }
    tx.commit();
}

std::vector<std::string> SqliteStorage::unfinished_jobs() {
    std::lock_guard lock(mutex_);
    Stmt q(db_, "SELECT sid FROM jobs WHERE status = 'processing' ORDER BY created_at");
    std::vector<std::string> out;
    while (q.step())
        out.push_back(q.text(0));
    return out;
}

long long SqliteStorage::count_jobs(JobStatus status) {
    std::lock_guard lock(mutex_);
    if (status == JobStatus::Expired) {
        Stmt q(db_, "SELECT COUNT(*) FROM jobs WHERE purged_at IS NOT NULL");
        q.step();
        return q.integer(0);
    }
    Stmt q(db_, "SELECT COUNT(*) FROM jobs WHERE status = ? AND purged_at IS NULL");
    q.bind(1, std::string(status_text(status)));
    q.step();
    return q.integer(0);
}

std::string SqliteStorage::readiness_problem() {
    std::lock_guard lock(mutex_);
    try {
        Stmt q(db_, "PRAGMA user_version");
        q.step();
        return schema_problem(q.integer(0), SCHEMA_VERSION);
    } catch (const std::exception& e) {
        return std::string("the database does not answer: ") + e.what();
    }
}

std::vector<JobRecord> SqliteStorage::purge_finished_before(const std::string& cutoff) {
    std::lock_guard lock(mutex_);
    Transaction tx(db_);
    // julianday() reads the stored times with or without fractions of a second, which text order would not.
    constexpr const char* EXPIRED = "status IN ('done', 'failed') AND purged_at IS NULL AND "
                                    "julianday(finished_at) < julianday(?)";
    Stmt q(db_, (std::string("SELECT ") + JOB_COLUMNS + " FROM jobs WHERE " + EXPIRED).c_str());
    q.bind(1, cutoff);
    std::vector<JobRecord> out;
    while (q.step())
        out.push_back(job_from(q));
    // The row stays as the ref's record (its body hash included), so a late retry is still not charged.
    Stmt(db_, (std::string("UPDATE jobs SET request_json = '', result_json = NULL, purged_at = ? WHERE ") +
               EXPIRED)
                  .c_str())
        .bind(1, now_text())
        .bind(2, cutoff)
        .run();
    crash_point("purge-tiles");
    // A tile a synced record of the job's own user names stays, so the history keeps its tiles; tile
    // names are unique across jobs, but anyone may push any name, so only that user's records count.
    for (const JobRecord& job : out)
        drop_tiles_where(db_,
                         "sid = ? AND NOT EXISTS (SELECT 1 FROM history_tiles h WHERE h.tile_name = "
                         "tiles.name AND h.user_id = ?)",
                         [&](Stmt& q) { q.bind(1, job.sid).bind(2, job.user_id); });
    tx.commit();
    return out;
}

void SqliteStorage::put_tiles(const std::string& sid, const std::vector<TileBytes>& tiles) {
    std::vector<std::string> digests;
    for (const TileBytes& t : tiles)
        digests.push_back(tile_digest(t.bytes));
    std::lock_guard lock(mutex_);
    Transaction tx(db_);
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        Stmt known(db_, "SELECT 1 FROM tiles WHERE name = ?");
        known.bind(1, tiles[i].name);
        if (known.step())
            continue;
        Stmt(db_, "INSERT INTO tile_blobs (sha256, bytes) VALUES (?, ?) ON CONFLICT (sha256) DO NOTHING")
            .bind_blob(1, digests[i])
            .bind_blob(2, tiles[i].bytes)
            .run();
        Stmt blob(db_, "SELECT id FROM tile_blobs WHERE sha256 = ?");
        blob.bind_blob(1, digests[i]);
        blob.step();
        Stmt(db_, "INSERT INTO tiles (name, sid, blob_id) VALUES (?, ?, ?)")
            .bind(1, tiles[i].name)
            .bind(2, sid)
            .bind(3, blob.integer(0))
            .run();
    }
    tx.commit();
}

long long SqliteStorage::count_tiles() {
    std::lock_guard lock(mutex_);
    Stmt q(db_, "SELECT COUNT(*) FROM tiles");
    q.step();
    return q.integer(0);
}

std::optional<std::string> SqliteStorage::tile(const std::string& name) {
    std::lock_guard lock(mutex_);
    Stmt q(db_, "SELECT b.bytes FROM tiles t JOIN tile_blobs b ON b.id = t.blob_id WHERE t.name = ?");
    q.bind(1, name);
    if (!q.step())
        return std::nullopt;
    return q.blob(0);
}

void SqliteStorage::create_checkout(const CheckoutRecord& c) {
    std::lock_guard lock(mutex_);
    Stmt(db_, "INSERT INTO checkouts (sid, user_id, amount_cents, ref, status, created_at, pay_token) "
              "VALUES (?, ?, ?, ?, 'pending', ?, ?)")
        .bind(1, c.sid)
        .bind(2, c.user_id)
        .bind(3, c.amount_cents)
        .bind(4, c.ref)
        .bind(5, now_text())
        .bind(6, c.pay_token)
        .run();
}

std::optional<CheckoutRecord> SqliteStorage::checkout(const std::string& sid) {
    std::lock_guard lock(mutex_);
    Stmt q(db_, "SELECT sid, user_id, amount_cents, ref, status, pay_token FROM checkouts WHERE sid = ?");
    q.bind(1, sid);
    if (!q.step())
        return std::nullopt;
    return CheckoutRecord{q.text(0), q.text(1), q.integer(2), q.text(3), q.text(4) == "paid", q.text(5)};
}

std::string SqliteStorage::assign_pay_token(const std::string& sid, const std::string& token) {
    std::lock_guard lock(mutex_);
    Stmt(db_, "UPDATE checkouts SET pay_token = ? WHERE sid = ? AND (pay_token IS NULL OR pay_token = '')")
        .bind(1, token)
        .bind(2, sid)
        .run();
    Stmt q(db_, "SELECT pay_token FROM checkouts WHERE sid = ?");
    q.bind(1, sid);
    return q.step() ? q.text(0) : std::string();
}

PayOutcome SqliteStorage::pay_checkout(const std::string& sid, const std::string& pay_token) {
    std::lock_guard lock(mutex_);
    Transaction tx(db_);
    Stmt q(db_, "SELECT user_id, amount_cents, status, pay_token FROM checkouts WHERE sid = ?");
    q.bind(1, sid);
    if (!q.step())
        return PayOutcome::Unknown;
    const std::string expected = q.text(3);
    if (expected.empty() || expected.size() != pay_token.size() ||
        CRYPTO_memcmp(expected.data(), pay_token.data(), expected.size()) != 0)
        return PayOutcome::WrongToken;
    if (q.text(2) != "pending")
        return PayOutcome::AlreadyPaid;
    const std::string user = q.text(0);
    const long long amount = q.integer(1);
    Stmt(db_, "UPDATE checkouts SET status = 'paid', paid_at = ? WHERE sid = ? AND status = 'pending'")
        .bind(1, now_text())
        .bind(2, sid)
        .run();
    Stmt(db_, "UPDATE wallets SET balance_cents = balance_cents + ? WHERE user_id = ?")
        .bind(1, amount)
        .bind(2, user)
        .run();
    add_ledger(db_, user, amount, "checkout", sid);
    tx.commit();
    return PayOutcome::Paid;
}

LedgerTotals SqliteStorage::ledger_totals(const std::string& user_id) {
    std::lock_guard lock(mutex_);
    Stmt q(
        db_,
        "SELECT COALESCE(SUM(CASE WHEN reason IN ('starting_credit', 'checkout') THEN delta_cents END), 0), "
        "COALESCE(-SUM(CASE WHEN reason IN ('job', 'job_refund') THEN delta_cents END), 0) "
        "FROM ledger WHERE user_id = ?");
    q.bind(1, user_id);
    q.step();
    return LedgerTotals{q.integer(0), q.integer(1)};
}

} // namespace quenor::server
