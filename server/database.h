#pragma once
// The router's one SQLite file (WAL mode). One connection guarded by a mutex: every call is short,
// and a single writer keeps the money rules simple. Every statement is parameterised.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace quenor::server {

struct UserRecord {
    std::string user_id;
    std::string algorithm;
    int iterations = 0;
    std::string salt; // raw bytes
    std::string hash; // raw bytes
};

// Expired: finished longer ago than the retention; the payload and tiles are gone, the record stays.
enum class JobStatus { Processing, Done, Failed, Expired };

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

class Database {
  public:
    explicit Database(const std::string& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // User names compare without regard to ASCII case, so "Alice" cannot shadow "alice".
    CreateUserOutcome create_user(const UserRecord& user, long long starting_credit_cents);
    std::optional<UserRecord> find_user(const std::string& name);
    std::optional<long long> balance(const std::string& user_id);

    // Debits the wallet and records the job in one transaction: a job exists exactly when it was paid.
    // A ref the user already holds charges nothing; *first (when given) receives the job holding it.
    CreateJobOutcome create_job(const JobRecord& job, const JobKey& key = {}, JobRecord* first = nullptr);
    std::optional<JobRecord> job(const std::string& sid);
    void finish_job(const std::string& sid, const std::string& result_json);
    // Marks the job failed and gives its charge back, once.
    void fail_job(const std::string& sid, const std::string& error);
    std::vector<std::string> unfinished_jobs();
    long long count_jobs(JobStatus status);
    // Empties the payload of every finished job that finished before cutoff (an ISO 8601 time) and
    // marks it expired; the row, its ref and its charge stay. Returns the expired jobs as they were
    // before, so the caller can remove their tiles and notes.
    std::vector<JobRecord> purge_finished_before(const std::string& cutoff);

    void create_checkout(const CheckoutRecord& checkout);
    std::optional<CheckoutRecord> checkout(const std::string& sid);
    // Gives a checkout without a pay token this one; returns the token it holds afterwards.
    std::string assign_pay_token(const std::string& sid, const std::string& token);
    // Credits the wallet only on the pending -> paid step, inside one transaction, and only when
    // pay_token is the checkout's own.
    PayOutcome pay_checkout(const std::string& sid, const std::string& pay_token);

    LedgerTotals ledger_totals(const std::string& user_id);

  private:
    void exec(const char* sql);
    void migrate();
    sqlite3* db_ = nullptr;
    std::mutex mutex_;
};

} // namespace quenor::server
