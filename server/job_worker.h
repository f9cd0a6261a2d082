#pragma once
// The workers that render accepted jobs into tiles. Users take turns: over a store of one router the
// queue is a round robin of per-user queues; over a shared store every job is claimed from the
// database under a lease, user by user in the same round robin, and renewed only while a worker here
// works on it. A rendered job whose finish cannot be written is retried with back-off while its lease
// lasts and then handed back, never failed and refunded for it.
#include "core/json_forms.h"
#include "server/options.h"
#include "server/storage.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quenor::server {

class Database;
class TokenCounter;
class RouterMetrics;

class JobWorker {
  public:
    // owner: this process's name on the jobs it claims from a shared store (unused otherwise). metrics
    // counts the jobs this process renders, finishes and fails, whoever accepted them.
    JobWorker(const ServiceOptions& options, Database& db, TokenCounter& tokens,
              std::filesystem::path logs_dir, std::string owner, RouterMetrics& metrics);
    ~JobWorker();
    JobWorker(const JobWorker&) = delete;
    JobWorker& operator=(const JobWorker&) = delete;

    // Starts the workers; over a store of its own it queues the jobs left unfinished.
    void start();
    // Finishes the job in hand; what is queued stays unfinished in the store for the next start.
    void stop();
    // A job just accepted and paid for.
    void enqueue(const std::string& sid, const std::string& user);

  private:
    void local_loop();
    void shared_loop();
    void lease_loop();
    void notice_loop();
    void rescan_loop();
    std::string next_turn();
    void process(const std::string& sid);
    // The result's selections; its tiles are in the store by then, under tile_names.
    Json build_result(const JobRecord& job, std::vector<std::string>& tile_names);
    void hand_back(const std::string& sid);
    // Runs write until it succeeds; on failure again with back-off, for at most one lease. False when
    // it never succeeded (or the router is stopping).
    template <typename Write> bool with_retries(const std::string& what, const std::string& sid, Write write);
    // Sleeps for d unless the worker stops first; false when it stops.
    bool pause(std::chrono::milliseconds d);
    void write_failure_note(const std::string& sid, const std::string& why);
    std::chrono::milliseconds lease() const { return std::chrono::seconds(options_.job_lease_seconds); }

    const ServiceOptions& options_;
    Database& db_;
    TokenCounter& tokens_;
    RouterMetrics& metrics_;
    std::filesystem::path logs_dir_;
    std::string owner_;
    bool shared_ = false;

    std::mutex mutex_;
    std::condition_variable wake_;    // workers: a job was queued (or stop)
    std::condition_variable stop_cv_; // pauses between retries and looks: stop
    bool stopping_ = true;
    // Over a store of its own: each user's queued jobs, and when each user's last job was taken.
    std::map<std::string, std::deque<std::string>> queued_;
    std::map<std::string, std::uint64_t> last_turn_;
    std::uint64_t turns_taken_ = 0;
    std::set<std::string> known_;   // queued or in hand
    std::set<std::string> in_hand_; // being rendered here now
    std::size_t wakeups_ = 0;       // over a shared store: accepted jobs not yet looked for
    std::vector<std::thread> threads_;
};

} // namespace quenor::server
