#pragma once
// The router's store, chosen by where it lives: a "postgresql://" (or "postgres://") address opens a
// PostgreSQL database that several router processes share; anything else is the path of the SQLite
// file of one router. The calls are the store's own (storage.h).
#include "server/storage.h"

#include <memory>
#include <string>

namespace quenor::server {

// Whether location names a PostgreSQL database rather than a file.
bool is_postgres_location(const std::string& location);

class Database {
  public:
    explicit Database(const std::string& location);
    explicit Database(std::unique_ptr<Storage> storage);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    Storage& storage() { return *storage_; }
    bool shared() const { return storage_->shared(); }

    CreateUserOutcome create_user(const UserRecord& user, long long starting_credit_cents) {
        return storage_->create_user(user, starting_credit_cents);
    }
    std::optional<UserRecord> find_user(const std::string& name) { return storage_->find_user(name); }
    std::optional<long long> balance(const std::string& user_id) { return storage_->balance(user_id); }
    CreateJobOutcome create_job(const JobRecord& job, const JobKey& key = {}, JobRecord* first = nullptr) {
        return storage_->create_job(job, key, first);
    }
    std::optional<JobRecord> job(const std::string& sid) { return storage_->job(sid); }
    void finish_job(const std::string& sid, const std::string& result_json,
                    const std::vector<std::string>& tile_names) {
        storage_->finish_job(sid, result_json, tile_names);
    }
    void fail_job(const std::string& sid, const std::string& error) { storage_->fail_job(sid, error); }
    std::vector<std::string> unfinished_jobs() { return storage_->unfinished_jobs(); }
    long long count_jobs(JobStatus status) { return storage_->count_jobs(status); }
    std::vector<JobRecord> purge_finished_before(const std::string& cutoff) {
        return storage_->purge_finished_before(cutoff);
    }
    void create_checkout(const CheckoutRecord& checkout) { storage_->create_checkout(checkout); }
    std::optional<CheckoutRecord> checkout(const std::string& sid) { return storage_->checkout(sid); }
    std::string assign_pay_token(const std::string& sid, const std::string& token) {
        return storage_->assign_pay_token(sid, token);
    }
    PayOutcome pay_checkout(const std::string& sid, const std::string& pay_token) {
        return storage_->pay_checkout(sid, pay_token);
    }
    LedgerTotals ledger_totals(const std::string& user_id) { return storage_->ledger_totals(user_id); }

  private:
    std::unique_ptr<Storage> storage_;
};

} // namespace quenor::server
