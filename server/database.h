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

enum class JobStatus { Processing, Done, Failed };

struct JobRecord {
    std::string sid;
    std::string user_id;
    JobStatus status = JobStatus::Processing;
    long long cost_cents = 0;
    long long total_tokens = 0;
    std::string request_json;
    std::string result_json; // the finished selections, JSON text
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
enum class CreateJobOutcome { Created, InsufficientFunds, UnknownUser };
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
    CreateJobOutcome create_job(const JobRecord& job);
    std::optional<JobRecord> job(const std::string& sid);
    void finish_job(const std::string& sid, const std::string& result_json);
    // Marks the job failed and gives its charge back, once.
    void fail_job(const std::string& sid, const std::string& error);
    std::vector<std::string> unfinished_jobs();
    long long count_jobs(JobStatus status);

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
    sqlite3* db_ = nullptr;
    std::mutex mutex_;
};

} // namespace quenor::server
