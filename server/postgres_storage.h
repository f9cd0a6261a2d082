#pragma once
// The router's store in PostgreSQL (libpq), shared by any number of router processes: accounts,
// wallets, the ledger, jobs with their claims, checkouts, sign-ins and spent nonces. Money moves in
// transactions that lock the rows they change, so the rules hold across processes as they hold in
// one. Every statement is parameterised and prepared once per connection.
#include "server/storage.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace quenor::server {

// The libpq plumbing (server/postgres_connection.h) stays out of this header and out of the code that
// includes it.
struct PgConnection;
class PgPool;

// Connections a store opens at most; calls beyond wait for one to come free.
inline constexpr int DEFAULT_POSTGRES_CONNECTIONS = 12;

class PostgresStorage final : public Storage {
  public:
    // conninfo: a libpq connection address ("postgresql://user@host:port/db?…"); a password is
    // better left to ~/.pgpass or PGPASSWORD than written there. Brings the schema up to date,
    // waiting for another process that is doing the same.
    explicit PostgresStorage(const std::string& conninfo, int max_connections = DEFAULT_POSTGRES_CONNECTIONS);
    ~PostgresStorage() override;
    PostgresStorage(const PostgresStorage&) = delete;
    PostgresStorage& operator=(const PostgresStorage&) = delete;

    CreateUserOutcome create_user(const UserRecord& user, long long starting_credit_cents) override;
    std::optional<UserRecord> find_user(const std::string& name) override;
    std::optional<long long> balance(const std::string& user_id) override;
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
    PayOutcome pay_checkout(const std::string& sid, const std::string& pay_token) override;
    LedgerTotals ledger_totals(const std::string& user_id) override;
    HistoryPushResult push_history(const std::string& user_id, std::vector<sync::Change> changes,
                                   long long quota_bytes) override;
    HistoryPage pull_history(const std::string& user_id, long long after_seq, int limit) override;
    HistoryHead history_head(const std::string& user_id) override;
    long long compact_history(long long logged_before) override;
    RecordPage history_records(const std::string& user_id, const std::string& after_key, int limit) override;
    std::string readiness_problem() override;
    std::vector<std::string>
    settings_differences(const std::vector<std::pair<std::string, std::string>>& settings) override;

    bool shared() const override { return true; }
    void add_login(const std::string& user_id, const std::string& login_id, std::size_t keep) override;
    std::vector<std::string> logins(const std::string& user_id, std::size_t keep) override;
    bool spend_nonce(const std::string& key, long long expires_at, long long now_unix) override;
    std::optional<std::string> claim_job(const std::string& owner, int lease_seconds) override;
    bool renew_lease(const std::string& sid, const std::string& owner, int lease_seconds) override;
    void release_job(const std::string& sid, const std::string& owner) override;
    bool await_job_notice(std::chrono::milliseconds timeout) override;
    HistoryNotices await_history_notices(std::chrono::milliseconds timeout) override;
    PoolFigures pool_figures() const override;

    // The schema version this router writes.
    static int schema_version();

  private:
    std::string conninfo_;
    std::unique_ptr<PgPool> pool_;
    std::mutex listen_mutex_;
    std::unique_ptr<PgConnection> listener_; // LISTENs for job notices; one waiter at a time
    std::mutex history_listen_mutex_;
    std::unique_ptr<PgConnection> history_listener_; // LISTENs for history pushes
    std::atomic<long long> last_nonce_prune_{0};
};

} // namespace quenor::server
