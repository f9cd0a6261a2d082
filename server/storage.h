#pragma once
// What the router keeps, and the one interface both stores speak: the SQLite file of a single router
// (the default) and a PostgreSQL database shared by any number of router processes.
#include "server/history_log.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quenor::server {

struct UserRecord {
    std::string user_id;
    std::string algorithm;
    int iterations = 0;
    std::string salt; // raw bytes
    std::string hash; // raw bytes
};

// Expired: finished longer ago than the retention; the payload and tiles are gone, the record stays
// (and the tiles its user's synced history names).
enum class JobStatus { Processing, Done, Failed, Expired };

// A job's status as both stores keep it. Expired is not stored: an expired job keeps the status
// it finished with, and anything unknown reads as failed.
inline const char* status_text(JobStatus s) {
    switch (s) {
    case JobStatus::Processing:
        return "processing";
    case JobStatus::Done:
        return "done";
    case JobStatus::Failed:
    case JobStatus::Expired:
        break;
    }
    return "failed";
}

inline JobStatus status_from(const std::string& s) {
    if (s == "processing")
        return JobStatus::Processing;
    if (s == "done")
        return JobStatus::Done;
    return JobStatus::Failed;
}

struct JobRecord {
    std::string sid;
    std::string user_id;
    JobStatus status = JobStatus::Processing;
    long long cost_cents = 0;
    long long total_tokens = 0;
    std::string request_json;
    std::string result_json; // the finished selections, JSON text
};

// What tells a retried post from a new job: the client's billing.ref ("job:" + 32 hex digits), which
// names one job of its user for as long as the job's row exists, and the SHA-256 of the canonical
// body, which tells a retry from a ref reused for another job. An empty ref recognises nothing.
struct JobKey {
    std::string ref;
    std::string request_sha256;
};

struct CheckoutRecord {
    std::string sid;
    std::string user_id;
    long long amount_cents = 0;
    std::string ref;
    bool paid = false;
    std::string pay_token; // held only by the checkout page; its form post must carry it
};

enum class CreateUserOutcome { Created, Exists };
// Repeated: the user's ref already names a job with the same body; RefConflict: with another body.
enum class CreateJobOutcome { Created, InsufficientFunds, UnknownUser, Repeated, RefConflict };
enum class PayOutcome { Paid, AlreadyPaid, Unknown, WrongToken };

struct LedgerTotals {
    long long credits = 0; // starting credit and paid checkouts
    long long debits = 0;  // job charges, refunds subtracted
};

// What readiness_problem says of a store whose schema is at step found when this router writes wanted;
// empty when they agree.
inline std::string schema_problem(long long found, long long wanted) {
    if (found == wanted)
        return {};
    return "the database's schema is step " + std::to_string(found) + ", this router's is step " +
           std::to_string(wanted);
}

struct TileBytes {
    std::string name;
    std::string bytes; // the container
};

// The name of a tile's blob: the SHA-256 of its bytes, raw (32 bytes).
std::string tile_digest(const std::string& bytes);

// Every method is safe to call from any thread. Failures of the store itself throw std::runtime_error.
class Storage {
  public:
    virtual ~Storage() = default;

    // User names compare without regard to ASCII case, so "Alice" cannot shadow "alice".
    virtual CreateUserOutcome create_user(const UserRecord& user, long long starting_credit_cents) = 0;
    virtual std::optional<UserRecord> find_user(const std::string& name) = 0;
    virtual std::optional<long long> balance(const std::string& user_id) = 0;

    // Debits the wallet and records the job in one transaction: a job exists exactly when it was paid.
    // A ref the user already holds charges nothing; *first (when given) receives the job holding it.
    virtual CreateJobOutcome create_job(const JobRecord& job, const JobKey& key, JobRecord* first) = 0;
    virtual std::optional<JobRecord> job(const std::string& sid) = 0;
    // Records the result of a job still processing. In the same transaction the job's tile rows that
    // are not among tile_names (those of an attempt that died) are dropped, or, when the job was no
    // longer processing (another router recorded it first), the rows of tile_names themselves.
    virtual void finish_job(const std::string& sid, const std::string& result_json,
                            const std::vector<std::string>& tile_names) = 0;
    // Marks the job failed, drops its tiles and gives its charge back, once.
    virtual void fail_job(const std::string& sid, const std::string& error) = 0;
    virtual std::vector<std::string> unfinished_jobs() = 0;
    virtual long long count_jobs(JobStatus status) = 0;
    // Empties the payload of every finished job that finished before cutoff (an ISO 8601 time), drops
    // its tiles and marks it expired, in one transaction; the row, its ref and its charge stay, and so
    // do the tiles a synced history record of the job's user names (push_history records them), since
    // a machine that syncs the history later fetches them. Returns the expired jobs as they were
    // before, so the caller can remove their notes.
    virtual std::vector<JobRecord> purge_finished_before(const std::string& cutoff) = 0;

    // Tiles live in the store, so that any router serves any tile. A container is a blob named by the
    // SHA-256 of its bytes, shared by every tile with those bytes; a tile row names the tile, its job
    // and its blob. Every transaction that drops tile rows also drops the blobs no row refers to any
    // more, so no blob is left without a row and no row without its blob.
    // Stores tiles of one job, blobs and rows, in one transaction; a name already stored keeps its bytes.
    virtual void put_tiles(const std::string& sid, const std::vector<TileBytes>& tiles) = 0;
    void put_tile(const std::string& sid, const std::string& name, const std::string& bytes) {
        put_tiles(sid, {TileBytes{name, bytes}});
    }
    virtual std::optional<std::string> tile(const std::string& name) = 0;
    virtual long long count_tiles() = 0;

    virtual void create_checkout(const CheckoutRecord& checkout) = 0;
    virtual std::optional<CheckoutRecord> checkout(const std::string& sid) = 0;
    // Gives a checkout without a pay token this one; returns the token it holds afterwards.
    virtual std::string assign_pay_token(const std::string& sid, const std::string& token) = 0;
    // Credits the wallet only on the pending -> paid step, inside one transaction, and only when
    // pay_token is the checkout's own.
    virtual PayOutcome pay_checkout(const std::string& sid, const std::string& pay_token) = 0;

    virtual LedgerTotals ledger_totals(const std::string& user_id) = 0;

    // Each user's history (history_log.h). Logs a push in one transaction that holds the user's
    // head, so that two routers never give two changes one seq, with the tiles its added records name.
    virtual HistoryPushResult push_history(const std::string& user_id, std::vector<sync::Change> changes,
                                           long long quota_bytes) = 0;
    // The changes after after_seq, at most limit, seq rising.
    virtual HistoryPage pull_history(const std::string& user_id, long long after_seq, int limit) = 0;
    virtual HistoryHead history_head(const std::string& user_id) = 0;
    // Drops the log's changes logged before logged_before (Unix seconds), in one transaction; each
    // user's head remembers the highest seq dropped. The record states keep every change's effect,
    // deletions included. Returns the changes dropped.
    virtual long long compact_history(long long logged_before) = 0;
    // The record states after after_key in key order, at most limit, and the seq they stand at.
    virtual RecordPage history_records(const std::string& user_id, const std::string& after_key,
                                       int limit) = 0;

    // Empty when the store answers and its schema is the one this router writes; otherwise why not.
    virtual std::string readiness_problem() = 0;
    // The settings every router on a shared store must agree on (name, value): a name the store does
    // not hold yet is recorded as given; returns a line for each name whose recorded value differs.
    // A store of one router has no one to agree with.
    virtual std::vector<std::string>
    settings_differences(const std::vector<std::pair<std::string, std::string>>& settings);

    // True when other router processes use the same store: sign-ins, spent nonces and the claim on
    // each job then live in it, and the calls below are used. A store of one process keeps them in
    // that process (sign-ins end with it) and need not offer them.
    virtual bool shared() const { return false; }

    // Remembers a sign-in of the user (a random id from which the secret is derived, never the
    // secret) and forgets all but the newest keep of them.
    virtual void add_login(const std::string& user_id, const std::string& login_id, std::size_t keep);
    // The user's sign-ins, newest first, at most keep.
    virtual std::vector<std::string> logins(const std::string& user_id, std::size_t keep);
    // Records key as spent until expires_at (Unix seconds). False when it is already spent and not
    // yet past its own expiry: a replay, whichever process saw the first use.
    virtual bool spend_nonce(const std::string& key, long long expires_at, long long now_unix);
    // Takes one unfinished job that no live claim holds, for lease_seconds; nullopt when there is none.
    // Users take turns: the job comes from the user whose last job was taken longest ago.
    virtual std::optional<std::string> claim_job(const std::string& owner, int lease_seconds);
    // Extends the lease of one job while owner still holds it; false when it does not (any more).
    virtual bool renew_lease(const std::string& sid, const std::string& owner, int lease_seconds);
    // Ends owner's claim on the job at once, so that any router takes it again.
    virtual void release_job(const std::string& sid, const std::string& owner);
    // Waits at most timeout for word that some router accepted or handed back a job; true when it came.
    // A hint only: word can be lost (a dropped connection), so workers still look now and then.
    virtual bool await_job_notice(std::chrono::milliseconds timeout);
    // Waits at most timeout for word that some router logged a push (a hint, as above); a store of one
    // process has nobody else to hear from.
    virtual HistoryNotices await_history_notices(std::chrono::milliseconds timeout);

    // For the router's metrics: the store's pooled connections handed out now, and how often a caller
    // has waited for one since the store opened. A store without a pool has nothing to report.
    struct PoolFigures {
        long long in_use = 0;
        long long waits = 0;
    };
    virtual PoolFigures pool_figures() const { return {}; }
};

} // namespace quenor::server
