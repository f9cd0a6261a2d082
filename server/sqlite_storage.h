/*
 * Keeps wallets, jobs, tiles and checkouts consistent on one shared connection. The constructor
 * opens the file and migrates it before any other call can run. Calls that move money lock the
 * mutex, then open a transaction, so an early return such as InsufficientFunds rolls back by
 * itself.
 */
#pragma once
// The router's one SQLite file (WAL mode). One connection guarded by a mutex: every call is short,
// and a single writer keeps the money rules simple. Every statement is parameterised.
#include "server/storage.h"

#include <mutex>

struct sqlite3;

namespace quenor::server {

class SqliteStorage final : public Storage {
  public:
    explicit SqliteStorage(const std::string& path);
    ~SqliteStorage() override;
    SqliteStorage(const SqliteStorage&) = delete;
    SqliteStorage& operator=(const SqliteStorage&) = delete;

    CreateUserOutcome create_user(const UserRecord& user, long long starting_credit_cents) override;
    std::optional<UserRecord> find_user(const std::string& name) override;
    std::optional<long long> balance(const std::string& user_id) override;
    // With balance 100 and cost 30, the first call leaves 70 and a ledger row of -30; a repeat
    // with the same ref and body leaves 70.
    CreateJobOutcome create_job(const JobRecord& job, const JobKey& key, JobRecord* first) override;
    std::optional<JobRecord> job(const std::string& sid) override;
    void finish_job(const std::string& sid, const std::string& result_json,
                    const std::vector<std::string>& tile_names) override;
    void fail_job(const std::string& sid, const std::string& error) override;
    std::vector<std::string> unfinished_jobs() override;
    long long count_jobs(JobStatus status) override;
    std::vector<JobRecord> purge_finished_before(const std::string& cutoff) override;
    void put_tiles(const std::string& sid, const std::vector<TileBytes>& tiles) override;
    std::optional<std::string> tile(const std::string& name) override;
    long long count_tiles() override;
    void create_checkout(const CheckoutRecord& checkout) override;
    std::optional<CheckoutRecord> checkout(const std::string& sid) override;
    std::string assign_pay_token(const std::string& sid, const std::string& token) override;
    // The token is compared before the status, so a wrong token on a paid checkout gives
    // WrongToken, not AlreadyPaid.
    PayOutcome pay_checkout(const std::string& sid, const std::string& pay_token) override;
    LedgerTotals ledger_totals(const std::string& user_id) override;
    HistoryPushResult push_history(const std::string& user_id, std::vector<sync::Change> changes,
                                   long long quota_bytes) override;
    HistoryPage pull_history(const std::string& user_id, long long after_seq, int limit) override;
    HistoryHead history_head(const std::string& user_id) override;
    long long compact_history(long long logged_before) override;
    RecordPage history_records(const std::string& user_id, const std::string& after_key, int limit) override;
    std::string readiness_problem() override;

  private:
    void exec(const char* sql);
    // Runs each step above the file's version: a file at 3 takes steps 4, 5 and 6.
    void migrate();
    sqlite3* db_ = nullptr;
    // Not recursive, so a method holding it must not call another that locks; exec and migrate
    // take no lock.
    std::mutex mutex_;
};

} // namespace quenor::server
