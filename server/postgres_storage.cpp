/*
 * Keeps accounts, wallets, jobs, tiles, checkouts, logins and nonces in PostgreSQL, so that
 * several routers can work on one database. The constructor brings the schema up to date before
 * other calls use the pool; after that, a method that needs the tables borrows a connection from
 * pool_ and puts statements that must stand or fall together inside transact. Balance changes lock
 * the wallet or the job or checkout row behind them, and write their ledger row in the same
 * transaction. A job goes from create_job through claim_job and renew_lease to finish_job or
 * fail_job, and later to purge_finished_before. Two listening connections live outside the pool,
 * each under its own mutex, and carry the notices that wake routers.
 */
#include "server/postgres_storage.h"

#include "server/postgres_connection.h"
#include "server/postgres_schema.h"

#include "server/accounts.h"

#include "core/crash_point.h"

#include <QByteArray>

#include <poll.h>

#include <libpq-fe.h>
#include <openssl/crypto.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_map>

namespace quenor::server {
namespace {

// Every router that uses the database takes this lock before it looks at the schema, so routers
// started at the same moment bring it up to date one after the other.
constexpr long long MIGRATION_LOCK_KEY = 0x51e0'7a17'0001LL;
// The sweep only keeps spent_nonces small: spend_nonce compares the expiry itself, so a row that
// outlives its time does not block its key.
constexpr long long NONCE_PRUNE_EVERY_SECONDS = 60;

// The channel on which routers tell each other of jobs to take. pg_notify, not NOTIFY: a statement that
// can be prepared like every other.
constexpr const char* NOTIFY_JOBS = "SELECT pg_notify('quenor_jobs', '')";
// A LISTEN lasts as long as its session, so it runs on a connection kept for it and has to be
// issued again after every reconnect.
constexpr const char* LISTEN_JOBS = "LISTEN quenor_jobs";
// The channel on which routers tell each other that a user's history grew; the payload is the user.
constexpr const char* LISTEN_HISTORY = "LISTEN quenor_history";

// The order is a contract with job_from, which reads columns 0 to 7 by position. create_job
// appends the request's digest as column 8, and purge_finished_before spells out the same order by
// hand, so a column added here moves both.
constexpr const char* JOB_COLUMNS =
    "sid, user_id, status, cost_cents, total_tokens, request_json, COALESCE(result_json, ''), "
    "purged_at IS NOT NULL";

// Names compare like SQLite's NOCASE: ASCII letters only.
std::string user_key(const std::string& name) {
    // "Anna" and "ANNA" both become "anna"; bytes outside A to Z, such as those of UTF-8 letters,
    // stay as they are. The result keys users and wallets, while the other tables hold the user_id
    // as given.
    std::string out = name;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Expects the columns of JOB_COLUMNS in their order. Expired is not a stored status: a set
// purged_at (column 7) overrides the status text, so a purged job that was 'done' reads as
// Expired.
JobRecord job_from(const Rows& q, int row) {
    return JobRecord{q.text(row, 0),
                     q.text(row, 1),
                     q.boolean(row, 7) ? JobStatus::Expired : status_from(q.text(row, 2)),
                     q.integer(row, 3),
                     q.integer(row, 4),
                     q.text(row, 5),
                     q.text(row, 6)};
}

// The counterpart of encode(..., 'hex') in find_user. The result is raw bytes and may hold zeros,
// so it must be handled by its size and not as a C string.
std::string from_hex(const std::string& hex) {
    return QByteArray::fromHex(QByteArray::fromStdString(hex)).toStdString();
}

// Call it in the transaction that moves the balance, or the ledger and the wallet can part ways.
// delta is signed as the wallet sees it: negative for a charge, positive for a credit or refund.
// ledger_totals sorts rows by the exact reason words, so a new reason counts in neither total
// until it is added there.
void add_ledger(Conn& c, const std::string& user, long long delta, const char* reason,
                const std::string& ref) {
    c.exec("INSERT INTO ledger (user_id, delta_cents, reason, ref) VALUES ($1, $2::bigint, $3, $4)",
           {user, num(delta), std::string(reason), ref});
}

// A text[] literal of items, each quoted, so that no item can end the list or add another.
std::string text_array(const std::vector<std::string>& items) {
    // The items a"b and c give {"a\"b","c"}. An empty list gives {}, which = ANY matches with
    // nothing.
    std::string out = "{";
    for (const std::string& item : items) {
        if (out.size() > 1)
            out += ',';
        out += '"';
        for (char ch : item) {
            // Inside quotes only the quote and the backslash have a meaning of their own; commas
            // and braces can pass as they are.
            if (ch == '"' || ch == '\\')
                out += '\\';
            out += ch;
        }
        out += '"';
    }
    return out + "}";
}

// Drops the tile rows that `where` (on tiles t, with params) chooses, and the blobs they leave without a
// row, inside the caller's transaction. Two statements: within one, the second delete would still see
// the rows the first removed.
void drop_tiles_where(Conn& c, const std::string& where, std::initializer_list<Param> params) {
    // `where` becomes part of the SQL text, so it must be fixed text from the caller, with every
    // value passed through params.
    const Rows gone = c.exec("DELETE FROM tiles t WHERE " + where + " RETURNING blob_id", params);
    if (gone.empty())
        return;
    // Blob ids are integers, so this literal needs no quoting. An id may appear twice when two
    // dropped tiles shared a blob, which = ANY does not mind.
    std::string ids = "{";
    for (int i = 0; i < gone.size(); ++i)
        ids += (i ? "," : "") + gone.text(i, 0);
    ids += "}";
    // A blob that a tile of another name still uses has to stay, because equal bytes are stored
    // once for all jobs.
    c.exec("DELETE FROM tile_blobs b WHERE b.id = ANY($1::bigint[]) AND "
           "NOT EXISTS (SELECT 1 FROM tiles t WHERE t.blob_id = b.id)",
           {ids});
}

// Records the tiles of the records synced before history_tiles existed, read as a push reads a
// record; in pages, so that no answer holds every user's history at once.
void name_tiles_of_synced_records(Conn& c) {
    constexpr int PAGE = 500;
    std::string user;
    std::string key;
    // Each page starts after the last (user_id, record_key) of the one before, which the primary
    // key can seek to; the first page has nothing to start after and so needs its own query.
    for (bool first = true;; first = false) {
        const Rows q =
            first
                ? c.exec("SELECT user_id, record_key, state_json FROM history_records "
                         "ORDER BY user_id, record_key LIMIT $1::int",
                         {num(PAGE)})
                : c.exec("SELECT user_id, record_key, state_json FROM history_records "
                         "WHERE (user_id, record_key) > ($2, $3) ORDER BY user_id, record_key LIMIT $1::int",
                         {num(PAGE), user, key});
        for (int i = 0; i < q.size(); ++i) {
            // With exceptions turned off, text that does not parse yields a discarded value, which
            // is_object() rejects. One unreadable state is skipped instead of failing the whole
            // migration.
            const Json state = Json::parse(q.text(i, 2), nullptr, false);
            if (!state.is_object() || !state.contains("record"))
                continue;
            const std::vector<std::string> names = named_tiles(state["record"]);
            if (!names.empty())
                c.exec("INSERT INTO history_tiles (user_id, record_key, tile_name) "
                       "SELECT $1, $2, unnest($3::text[]) ON CONFLICT DO NOTHING",
                       {q.text(i, 0), q.text(i, 1), text_array(names)});
        }
        // A short page is the last. When the count is a multiple of the page size, one more query
        // finds nothing: 1000 records take pages of 500, 500 and 0.
        if (q.size() < PAGE)
            return;
        // The page is full here, so it has a last row to continue from.
        user = q.text(q.size() - 1, 0);
        key = q.text(q.size() - 1, 1);
    }
}

} // namespace

// Throws std::runtime_error when the database cannot be reached, migrated or understood, so a
// constructed object has a schema of the version this program knows.
PostgresStorage::PostgresStorage(const std::string& conninfo, int max_connections)
    : conninfo_(conninfo), pool_(std::make_unique<PgPool>(conninfo, max_connections)) {
    auto c = pool_->take();
    try {
        // The pending steps run in one transaction, and PostgreSQL rolls back table changes too:
        // if step 7 fails, step 6 applied just before it is undone as well, and the next start
        // begins from the same version.
        transact(*c, [&] {
            // The lock belongs to the transaction and goes with its commit or rollback. A router
            // that waited here reads the version afterwards and finds the steps already recorded.
            c->exec("SELECT pg_advisory_xact_lock($1::bigint)", {num(MIGRATION_LOCK_KEY)});
            c->run("CREATE TABLE IF NOT EXISTS quenor_schema_steps ("
                   "version INTEGER PRIMARY KEY, applied_at TIMESTAMPTZ NOT NULL DEFAULT now())");
            // A new database has no rows here and counts as version 0, so it runs each step from
            // 1.
            const long long version =
                c->exec("SELECT COALESCE(MAX(version), 0) FROM quenor_schema_steps").integer(0, 0);
            // Refused before anything is changed, since this program cannot know what later steps
            // did to the tables.
            if (version > pg_schema::VERSION)
                throw std::runtime_error("the database was written by a newer router (schema " +
                                         std::to_string(version) + ", this one knows up to " +
                                         std::to_string(pg_schema::VERSION) + ")");
            // A database at version 5 runs steps 6 and 7 and records a row for each.
            for (long long step = version + 1; step <= pg_schema::VERSION; ++step) {
                c->run(pg_schema::step(static_cast<int>(step)));
                // Runs directly after the step that creates history_tiles, in the same
                // transaction, so no purge can see the table before the older records' tiles are
                // in it. On a new database there are no records and it returns after one empty
                // page.
                if (step == pg_schema::HISTORY_TILES_STEP)
                    name_tiles_of_synced_records(*c);
                c->exec("INSERT INTO quenor_schema_steps (version) VALUES ($1::int)", {num(step)});
            }
        });
    } catch (const std::exception& e) {
        // Failures of the connection, the SQL and the version check above leave with the same
        // prefix and their own reason after it.
        throw std::runtime_error(std::string("cannot use the PostgreSQL database: ") + e.what());
    }
}

// Defined here, where the types of the pool and the connections are complete, as unique_ptr needs
// to delete them.
PostgresStorage::~PostgresStorage() = default;

// The version this program expects, not one read from the database; readiness_problem compares the
// two.
int PostgresStorage::schema_version() {
    return pg_schema::VERSION;
}

// The user, the wallet and the first ledger row are made together, so an account cannot exist
// without a wallet.
CreateUserOutcome PostgresStorage::create_user(const UserRecord& user, long long starting_credit_cents) {
    auto c = pool_->take();
    return transact(*c, [&] {
        // The conflict is on the folded key: with "anna" registered, "Anna" inserts nothing,
        // RETURNING gives no row and the answer is Exists. Of two registrations at once, the
        // unique key lets one through. Salt and hash travel as hex text and are decoded into BYTEA
        // by the database.
        const Rows made =
            c->exec("INSERT INTO users (user_key, user_id, pw_algorithm, pw_iterations, pw_salt, pw_hash) "
                    "VALUES ($1, $2, $3, $4::int, decode($5, 'hex'), decode($6, 'hex')) "
                    "ON CONFLICT (user_key) DO NOTHING RETURNING 1",
                    {user_key(user.user_id), user.user_id, user.algorithm, num(user.iterations),
                     to_hex(user.salt), to_hex(user.hash)});
        if (made.empty())
            return CreateUserOutcome::Exists;
        c->exec("INSERT INTO wallets (user_key, balance_cents) VALUES ($1, $2::bigint)",
                {user_key(user.user_id), num(starting_credit_cents)});
        // The opening credit is booked like later credits, so the ledger of a user adds up to the
        // wallet from the start.
        add_ledger(*c, user.user_id, starting_credit_cents, "starting_credit", "register");
        return CreateUserOutcome::Created;
    });
}

std::optional<UserRecord> PostgresStorage::find_user(const std::string& name) {
    auto c = pool_->take();
    const Rows q = c->exec("SELECT user_id, pw_algorithm, pw_iterations, encode(pw_salt, 'hex'), "
                           "encode(pw_hash, 'hex') FROM users WHERE user_key = $1",
                           {user_key(name)});
    if (q.empty())
        return std::nullopt;
    // user_id is the spelling used at registration, not the one asked for: a search for "ANNA" can
    // return "Anna".
    return UserRecord{q.text(0, 0), q.text(0, 1), static_cast<int>(q.integer(0, 2)), from_hex(q.text(0, 3)),
                      from_hex(q.text(0, 4))};
}

// nullopt means there is no wallet, which differs from a wallet holding 0.
std::optional<long long> PostgresStorage::balance(const std::string& user_id) {
    auto c = pool_->take();
    const Rows q = c->exec("SELECT balance_cents FROM wallets WHERE user_key = $1", {user_key(user_id)});
    if (q.empty())
        return std::nullopt;
    return q.integer(0, 0);
}

// Charges for a job and queues it in one transaction. The checks run in a fixed order: unknown
// user, repeated ref, then funds. `first` may be null; it is filled for both Repeated and
// RefConflict.
CreateJobOutcome PostgresStorage::create_job(const JobRecord& job, const JobKey& key, JobRecord* first) {
    auto c = pool_->take();
    return transact(*c, [&] {
        // The wallet's row lock orders every charge of one user, across processes; the ref is looked
        // up under it, so a retry racing its first post sees the first job, never a second charge.
        const Rows wallet = c->exec("SELECT balance_cents FROM wallets WHERE user_key = $1 FOR UPDATE",
                                    {user_key(job.user_id)});
        if (wallet.empty())
            return CreateJobOutcome::UnknownUser;
        // A job without a ref cannot be recognised as a retry, so each such post is a new job with
        // a new charge.
        if (!key.ref.empty()) {
            const Rows held = c->exec(std::string("SELECT ") + JOB_COLUMNS +
                                          ", COALESCE(request_sha256, '') FROM jobs WHERE user_id = $1 "
                                          "AND job_ref = $2",
                                      {job.user_id, key.ref});
            if (!held.empty()) {
                if (first)
                    *first = job_from(held, 0);
                // The same ref with the same request digest is a retry; with another digest it is
                // a different request reusing the ref. A job stored without a digest reads as ''
                // and matches only an empty one.
                return held.text(0, 8) == key.request_sha256 ? CreateJobOutcome::Repeated
                                                             : CreateJobOutcome::RefConflict;
            }
        }
        // Comes after the ref lookup, so a retry of a job already paid for is answered with that
        // job even if the first charge emptied the wallet. A balance equal to the cost is enough:
        // 500 for a job of 500 leaves 0.
        if (wallet.integer(0, 0) < job.cost_cents)
            return CreateJobOutcome::InsufficientFunds;
        c->exec("UPDATE wallets SET balance_cents = balance_cents - $1::bigint WHERE user_key = $2",
                {num(job.cost_cents), user_key(job.user_id)});
        add_ledger(*c, job.user_id, -job.cost_cents, "job", job.sid);
        // A missing ref is stored as NULL, because the unique index on (user_id, job_ref) covers
        // only rows that have one; stored as '', a user's second job without a ref would collide
        // with the first.
        c->exec("INSERT INTO jobs (sid, user_id, status, cost_cents, total_tokens, request_json, job_ref, "
                "request_sha256) VALUES ($1, $2, 'processing', $3::bigint, $4::bigint, $5, $6, $7)",
                {job.sid, job.user_id, num(job.cost_cents), num(job.total_tokens), job.request_json,
                 key.ref.empty() ? Param() : Param(key.ref),
                 key.request_sha256.empty() ? Param() : Param(key.request_sha256)});
        // Delivered when the transaction commits: an idle worker of any router wakes for it.
        c->exec(NOTIFY_JOBS);
        return CreateJobOutcome::Created;
    });
}

// A purged job is still found: its row stays, with an empty request and result, and reads as
// Expired.
std::optional<JobRecord> PostgresStorage::job(const std::string& sid) {
    auto c = pool_->take();
    const Rows q = c->exec(std::string("SELECT ") + JOB_COLUMNS + " FROM jobs WHERE sid = $1", {sid});
    if (q.empty())
        return std::nullopt;
    return job_from(q, 0);
}

// Records the result only if the job is still processing, so a late worker cannot overwrite a job
// that is already done or failed. Clearing the claim makes a later renew_lease by the worker
// return false.
void PostgresStorage::finish_job(const std::string& sid, const std::string& result_json,
                                 const std::vector<std::string>& tile_names) {
    const std::string names = text_array(tile_names);
    auto c = pool_->take();
    transact(*c, [&] {
        const Rows recorded = c->exec(
            "UPDATE jobs SET status = 'done', result_json = $1, finished_at = now(), claimed_by = NULL, "
            "lease_until = NULL WHERE sid = $2 AND status = 'processing' RETURNING 1",
            {result_json, sid});
        // With tiles a, b and c stored for the job and a and b in tile_names, a recorded result
        // keeps a and b and drops c. If the job was no longer processing, a and b, which came with
        // the refused result, are dropped and c is left alone.
        if (!recorded.empty())
            drop_tiles_where(*c, "t.sid = $1 AND NOT (t.name = ANY($2::text[]))", {sid, names});
        else
            drop_tiles_where(*c, "t.sid = $1 AND t.name = ANY($2::text[])", {sid, names});
    });
}

// Marks the job failed, drops its tiles and gives the money back in one transaction.
void PostgresStorage::fail_job(const std::string& sid, const std::string& error) {
    auto c = pool_->take();
    transact(*c, [&] {
        // The lock and the status test make the refund happen once: a second call waits for the
        // first, then finds the job no longer processing and returns.
        const Rows q = c->exec(
            "SELECT user_id, cost_cents FROM jobs WHERE sid = $1 AND status = 'processing' FOR UPDATE",
            {sid});
        if (q.empty())
            return;
        const std::string user = q.text(0, 0);
        const long long cost = q.integer(0, 1);
        c->exec("UPDATE jobs SET status = 'failed', error = $1, finished_at = now(), claimed_by = NULL, "
                "lease_until = NULL WHERE sid = $2",
                {error, sid});
        drop_tiles_where(*c, "t.sid = $1", {sid});
        // A free job changes no balance and leaves no ledger row for the refund.
        if (cost > 0) {
            c->exec("UPDATE wallets SET balance_cents = balance_cents + $1::bigint WHERE user_key = $2",
                    {num(cost), user_key(user)});
            add_ledger(*c, user, cost, "job_refund", sid);
        }
    });
}

// Oldest first, and including jobs that a router holds under a lease at this moment.
std::vector<std::string> PostgresStorage::unfinished_jobs() {
    auto c = pool_->take();
    const Rows q = c->exec("SELECT sid FROM jobs WHERE status = 'processing' ORDER BY created_at");
    std::vector<std::string> out;
    for (int i = 0; i < q.size(); ++i)
        out.push_back(q.text(i, 0));
    return out;
}

// A purged job keeps its 'done' or 'failed' status in the table, so Expired is counted by
// purged_at and the other counts leave purged rows out; no job is counted twice.
long long PostgresStorage::count_jobs(JobStatus status) {
    auto c = pool_->take();
    if (status == JobStatus::Expired)
        return c->exec("SELECT COUNT(*) FROM jobs WHERE purged_at IS NOT NULL").integer(0, 0);
    return c
        ->exec("SELECT COUNT(*) FROM jobs WHERE status = $1 AND purged_at IS NULL",
               {std::string(status_text(status))})
        .integer(0, 0);
}

// Empties jobs finished before the cutoff and returns them as they were. The CTE reads the old
// texts, the UPDATE clears them, and RETURNING takes its values from the CTE. The literal false
// stands in for the purged column, so job_from reports done or failed and not Expired.
std::vector<JobRecord> PostgresStorage::purge_finished_before(const std::string& cutoff) {
    auto c = pool_->take();
    return transact(*c, [&] {
        // SKIP LOCKED: two routers sweeping at once each empty a job at most once between them.
        const Rows q = c->exec(
            "WITH gone AS (SELECT sid, user_id, status, cost_cents, total_tokens, request_json, "
            "COALESCE(result_json, '') AS result_json FROM jobs WHERE status IN ('done', 'failed') AND "
            "purged_at IS NULL AND finished_at < $1::timestamptz FOR UPDATE SKIP LOCKED) "
            "UPDATE jobs j SET request_json = '', result_json = NULL, purged_at = now() FROM gone "
            "WHERE j.sid = gone.sid RETURNING gone.sid, gone.user_id, gone.status, gone.cost_cents, "
            "gone.total_tokens, gone.request_json, gone.result_json, false",
            {cutoff});
        std::vector<JobRecord> out;
        std::vector<std::string> sids;
        for (int i = 0; i < q.size(); ++i) {
            out.push_back(job_from(q, i));
            sids.push_back(out.back().sid);
        }
        // Nothing is committed yet: a process that ends here leaves both the job texts and the
        // tiles as they were.
        crash_point("purge-tiles");
        // A tile a synced record of the job's own user names stays, so the history keeps its tiles;
        // tile names are unique across jobs, but anyone may push any name, so only that user's
        // records count.
        if (!sids.empty())
            drop_tiles_where(
                *c,
                "t.sid = ANY($1::text[]) AND NOT EXISTS (SELECT 1 FROM jobs j JOIN history_tiles h "
                "ON h.user_id = j.user_id AND h.tile_name = t.name WHERE j.sid = t.sid)",
                {text_array(sids)});
        return out;
    });
}

// The digests are computed before a connection is taken, so hashing does not keep one from other
// callers. Tiles with equal bytes share one blob, found by its unique digest, and the tiles of one
// call are stored all or none.
void PostgresStorage::put_tiles(const std::string& sid, const std::vector<TileBytes>& tiles) {
    std::vector<std::string> digests;
    for (const TileBytes& t : tiles)
        digests.push_back(tile_digest(t.bytes));
    auto c = pool_->take();
    transact(*c, [&] {
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            // A name already stored keeps its bytes and its sid, so storing the same tiles again
            // changes nothing.
            if (!c->exec("SELECT 1 FROM tiles WHERE name = $1", {tiles[i].name}).empty())
                continue;
            // DO UPDATE rather than DO NOTHING: it returns the id of a blob that is already there, and
            // locks it, so no purge can drop it before the row below refers to it.
            const Rows blob =
                c->exec("INSERT INTO tile_blobs (sha256, bytes) VALUES ($1, $2) ON CONFLICT (sha256) "
                        "DO UPDATE SET sha256 = EXCLUDED.sha256 RETURNING id",
                        {digests[i], tiles[i].bytes}, 0b11);
            c->exec("INSERT INTO tiles (name, sid, blob_id) VALUES ($1, $2, $3::bigint)",
                    {tiles[i].name, sid, blob.text(0, 0)});
        }
    });
}

// Counts names, not blobs: two names sharing one blob count as two.
long long PostgresStorage::count_tiles() {
    auto c = pool_->take();
    return c->exec("SELECT COUNT(*) FROM tiles").integer(0, 0);
}

std::optional<std::string> PostgresStorage::tile(const std::string& name) {
    auto c = pool_->take();
    const Rows q =
        c->exec("SELECT b.bytes FROM tiles t JOIN tile_blobs b ON b.id = t.blob_id WHERE t.name = $1", {name},
                0, true);
    if (q.empty())
        return std::nullopt;
    return q.text(0, 0);
}

// sid is the primary key, so a second checkout with the same sid is an error of the database and
// not an update.
void PostgresStorage::create_checkout(const CheckoutRecord& ch) {
    auto c = pool_->take();
    c->exec("INSERT INTO checkouts (sid, user_id, amount_cents, ref, status, pay_token) "
            "VALUES ($1, $2, $3::bigint, $4, 'pending', $5)",
            {ch.sid, ch.user_id, num(ch.amount_cents), ch.ref, ch.pay_token});
}

std::optional<CheckoutRecord> PostgresStorage::checkout(const std::string& sid) {
    auto c = pool_->take();
    const Rows q = c->exec("SELECT sid, user_id, amount_cents, ref, status, COALESCE(pay_token, '') FROM "
                           "checkouts WHERE sid = $1",
                           {sid});
    if (q.empty())
        return std::nullopt;
    return CheckoutRecord{q.text(0, 0), q.text(0, 1),           q.integer(0, 2),
                          q.text(0, 3), q.text(0, 4) == "paid", q.text(0, 5)};
}

// The first token wins. The update touches only a checkout without a token, and the read
// afterwards returns what is stored, so two callers racing here both get the same one. An empty
// result means there is no such checkout.
std::string PostgresStorage::assign_pay_token(const std::string& sid, const std::string& token) {
    auto c = pool_->take();
    c->exec("UPDATE checkouts SET pay_token = $1 WHERE sid = $2 AND (pay_token IS NULL OR pay_token = '')",
            {token, sid});
    const Rows q = c->exec("SELECT COALESCE(pay_token, '') FROM checkouts WHERE sid = $1", {sid});
    return q.empty() ? std::string() : q.text(0, 0);
}

PayOutcome PostgresStorage::pay_checkout(const std::string& sid, const std::string& pay_token) {
    auto c = pool_->take();
    return transact(*c, [&] {
        // The row lock orders payments of one checkout: a second call waits, then reads 'paid' and
        // credits nothing.
        const Rows q = c->exec("SELECT user_id, amount_cents, status, COALESCE(pay_token, '') FROM checkouts "
                               "WHERE sid = $1 FOR UPDATE",
                               {sid});
        if (q.empty())
            return PayOutcome::Unknown;
        const std::string expected = q.text(0, 3);
        // A checkout without a token cannot be paid, even with an empty pay_token. The lengths are
        // compared first because CRYPTO_memcmp reads the same number of bytes from both; its time
        // does not depend on where they differ.
        if (expected.empty() || expected.size() != pay_token.size() ||
            CRYPTO_memcmp(expected.data(), pay_token.data(), expected.size()) != 0)
            return PayOutcome::WrongToken;
        // Tested after the token, so a caller with a wrong token gets WrongToken whether or not
        // the checkout was paid.
        if (q.text(0, 2) != "pending")
            return PayOutcome::AlreadyPaid;
        const std::string user = q.text(0, 0);
        const long long amount = q.integer(0, 1);
        c->exec("UPDATE checkouts SET status = 'paid', paid_at = now() WHERE sid = $1", {sid});
        c->exec("UPDATE wallets SET balance_cents = balance_cents + $1::bigint WHERE user_key = $2",
                {num(amount), user_key(user)});
        add_ledger(*c, user, amount, "checkout", sid);
        return PayOutcome::Paid;
    });
}

// Gives credits first, then net spending. Rows of +500 starting_credit, +1000 checkout, -300 job,
// +300 job_refund and -200 job give 1500 and 200. A user without rows gets 0 and 0.
LedgerTotals PostgresStorage::ledger_totals(const std::string& user_id) {
    auto c = pool_->take();
    const Rows q = c->exec(
        "SELECT COALESCE(SUM(CASE WHEN reason IN ('starting_credit', 'checkout') THEN delta_cents END), 0), "
        "COALESCE(-SUM(CASE WHEN reason IN ('job', 'job_refund') THEN delta_cents END), 0) "
        "FROM ledger WHERE user_id = $1",
        {user_id});
    return LedgerTotals{q.integer(0, 0), q.integer(0, 1)};
}

void PostgresStorage::add_login(const std::string& user_id, const std::string& login_id, std::size_t keep) {
    auto c = pool_->take();
    transact(*c, [&] {
        c->exec("INSERT INTO logins (user_id, login_id) VALUES ($1, $2)", {user_id, login_id});
        // Ids grow with each login, so the highest are the newest: with keep = 3 and ids 1 to 4,
        // row 1 goes. With keep = 0 the login just added goes too.
        c->exec("DELETE FROM logins WHERE user_id = $1 AND id NOT IN "
                "(SELECT id FROM logins WHERE user_id = $1 ORDER BY id DESC LIMIT $2::int)",
                {user_id, num(static_cast<long long>(keep))});
    });
}

// Newest first, at most `keep` of them.
std::vector<std::string> PostgresStorage::logins(const std::string& user_id, std::size_t keep) {
    auto c = pool_->take();
    const Rows q = c->exec("SELECT login_id FROM logins WHERE user_id = $1 ORDER BY id DESC LIMIT $2::int",
                           {user_id, num(static_cast<long long>(keep))});
    std::vector<std::string> out;
    for (int i = 0; i < q.size(); ++i)
        out.push_back(q.text(i, 0));
    return out;
}

// Returns true if the key was free and is now spent, false if it was spent before and has not
// expired.
bool PostgresStorage::spend_nonce(const std::string& key, long long expires_at, long long now_unix) {
    auto c = pool_->take();
    long long last = last_nonce_prune_.load();
    // One thread wins the exchange and does the sweep; the others go on without waiting. After a
    // sweep at 1000, a call at 1059 skips it and one at 1060 sweeps again.
    if (now_unix - last >= NONCE_PRUNE_EVERY_SECONDS &&
        last_nonce_prune_.compare_exchange_strong(last, now_unix))
        c->exec("DELETE FROM spent_nonces WHERE expires_at < $1::bigint", {num(now_unix)});
    // The key is unique: of two processes spending it at once, one inserts and the other finds it.
    // A key whose expiry has passed may be spent again, as the router of one process allowed.
    const Rows q = c->exec("INSERT INTO spent_nonces (nonce_key, expires_at) VALUES ($1, $2::bigint) "
                           "ON CONFLICT (nonce_key) DO UPDATE SET expires_at = EXCLUDED.expires_at "
                           "WHERE spent_nonces.expires_at < $3::bigint RETURNING 1",
                           {key, num(expires_at), num(now_unix)});
    // On a conflict, the WHERE lets the row be taken over only when its old expiry lies before
    // now. An expiry equal to now still holds the key, so no row comes back and the nonce is
    // refused.
    return !q.empty();
}

// Borrowing a connection and running the query are both inside the try, so an unreachable database
// is reported as text and does not throw.
std::string PostgresStorage::readiness_problem() {
    try {
        auto c = pool_->take();
        return schema_problem(
            c->exec("SELECT COALESCE(MAX(version), 0) FROM quenor_schema_steps").integer(0, 0),
            pg_schema::VERSION);
    } catch (const std::exception& e) {
        return std::string("the database does not answer: ") + e.what();
    }
}

std::vector<std::string>
PostgresStorage::settings_differences(const std::vector<std::pair<std::string, std::string>>& settings) {
    auto c = pool_->take();
    std::vector<std::string> out;
    for (const auto& [name, value] : settings) {
        // The first router to name a setting records it; for later ones the insert does nothing.
        // Either way the row exists for the read that follows.
        c->exec("INSERT INTO router_settings (name, value) VALUES ($1, $2) ON CONFLICT (name) DO NOTHING",
                {name, value});
        const std::string recorded =
            c->exec("SELECT value FROM router_settings WHERE name = $1", {name}).text(0, 0);
        if (recorded != value)
            out.push_back(name + " is " + recorded + " on the database's other routers, " + value + " here");
    }
    return out;
}

// One statement picks a job, leases it and records the user's turn. If user A was last served at
// 10:00, B at 9:00 and C never, C's job goes first, then B's, then A's. SKIP LOCKED sends routers
// claiming at once to different jobs, and a job whose lease ran out can be picked again, with
// claimed_by passing to the new owner.
std::optional<std::string> PostgresStorage::claim_job(const std::string& owner, int lease_seconds) {
    auto c = pool_->take();
    // Round robin by user: the job of the user served longest ago (or never) goes first, so one user's
    // queue of heavy jobs delays another's job by at most the jobs already in hand.
    const Rows q = c->exec(
        "WITH picked AS (SELECT j.sid FROM jobs j LEFT JOIN job_turns t ON t.user_id = j.user_id "
        "WHERE j.status = 'processing' AND (j.lease_until IS NULL OR j.lease_until < clock_timestamp()) "
        "ORDER BY t.last_claim NULLS FIRST, j.created_at LIMIT 1 FOR UPDATE OF j SKIP LOCKED), "
        "claimed AS (UPDATE jobs SET claimed_by = $1, "
        "lease_until = clock_timestamp() + make_interval(secs => $2::int) FROM picked "
        "WHERE jobs.sid = picked.sid RETURNING jobs.sid, jobs.user_id), "
        "turn AS (INSERT INTO job_turns (user_id, last_claim) SELECT user_id, clock_timestamp() FROM claimed "
        "ON CONFLICT (user_id) DO UPDATE SET last_claim = excluded.last_claim) "
        "SELECT sid FROM claimed",
        {owner, num(lease_seconds)});
    // Each job in process is under a live lease or being claimed at this moment, or there is none.
    if (q.empty())
        return std::nullopt;
    return q.text(0, 0);
}

// False tells the worker that the job is no longer its own: finished, released or claimed by
// another. A lease that ran out can still be renewed as long as nobody else has claimed the job.
bool PostgresStorage::renew_lease(const std::string& sid, const std::string& owner, int lease_seconds) {
    auto c = pool_->take();
    const Rows q = c->exec("UPDATE jobs SET lease_until = clock_timestamp() + make_interval(secs => $3::int) "
                           "WHERE sid = $1 AND claimed_by = $2 AND status = 'processing' RETURNING sid",
                           {sid, owner, num(lease_seconds)});
    return !q.empty();
}

void PostgresStorage::release_job(const std::string& sid, const std::string& owner) {
    auto c = pool_->take();
    // Clearing lease_until makes the job claimable at once, without waiting for the lease to run
    // out. The owner test keeps a worker that lost the job from releasing it under its new owner.
    c->exec("UPDATE jobs SET claimed_by = NULL, lease_until = NULL "
            "WHERE sid = $1 AND claimed_by = $2 AND status = 'processing'",
            {sid, owner});
    // Sent after the update has taken effect, so a worker woken by it can find the job.
    c->exec(NOTIFY_JOBS);
}

// Waits up to timeout for users whose history grew. A user may appear more than once, and an empty
// answer without `missed` means that nothing was heard.
HistoryNotices PostgresStorage::await_history_notices(std::chrono::milliseconds timeout) {
    // Held through the whole wait, since a libpq connection must not be used by two threads at
    // once; a second caller queues behind the first.
    std::lock_guard lock(history_listen_mutex_);
    HistoryNotices notices;
    if (!history_listener_ || !history_listener_->healthy()) {
        try {
            history_listener_ = std::make_unique<PgConnection>(conninfo_);
            history_listener_->run(LISTEN_HISTORY);
        } catch (const std::exception&) {
            // Dropping the connection also covers a LISTEN that failed after connecting. The sleep
            // that follows keeps a caller's loop from spinning while the database is away.
            history_listener_.reset();
            std::this_thread::sleep_for(timeout);
            return notices;
        }
        // Pushes logged while nobody listened were not heard of.
        notices.missed = true;
    }
    PGconn* pg = history_listener_->pg;
    // PQnotifies hands out only notices libpq has already read from the socket, and the caller
    // must free each one.
    auto take_notices = [&] {
        while (PGnotify* n = PQnotifies(pg)) {
            notices.users.emplace_back(n->extra);
            PQfreemem(n);
        }
    };
    // Looks before waiting: a notice already read into libpq's memory would not make the socket
    // readable, and poll would sleep past it.
    take_notices();
    if (!notices.users.empty() || notices.missed)
        return notices;
    pollfd p{PQsocket(pg), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(timeout.count()));
    // Zero means the connection failed. The next call then opens a new one and sets `missed`, so
    // the caller learns of the gap.
    if (PQconsumeInput(pg) == 0) {
        history_listener_.reset();
        return notices;
    }
    take_notices();
    return notices;
}

// True means only that there may be a job to take; claim_job decides who gets it. The mutex is
// held through the wait, so one thread at a time uses the listener.
bool PostgresStorage::await_job_notice(std::chrono::milliseconds timeout) {
    std::lock_guard lock(listen_mutex_);
    if (!listener_ || !listener_->healthy()) {
        try {
            listener_ = std::make_unique<PgConnection>(conninfo_);
            listener_->run(LISTEN_JOBS);
        } catch (const std::exception&) {
            // The database is away: the workers' own looks find out when it is back.
            listener_.reset();
            std::this_thread::sleep_for(timeout);
            return false;
        }
    }
    PGconn* pg = listener_->pg;
    // Takes all waiting notices at once and reports them as one, since their payload is empty and
    // a single wake is enough to look for jobs.
    auto take_notices = [pg] {
        bool got = false;
        while (PGnotify* n = PQnotifies(pg)) {
            got = true;
            PQfreemem(n);
        }
        return got;
    };
    // A notice that was already read would not wake poll, so it is looked for first.
    if (take_notices())
        return true;
    pollfd p{PQsocket(pg), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(timeout.count()));
    // A lost connection is dropped here and opened again, with its LISTEN, by the next call.
    if (PQconsumeInput(pg) == 0) {
        listener_.reset();
        return false;
    }
    return take_notices();
}

// Covers the pool alone. The two listeners are opened from conninfo_ beside it, so this object can
// hold two connections more than the pool does.
Storage::PoolFigures PostgresStorage::pool_figures() const {
    return pool_->figures();
}

} // namespace quenor::server
