/*
 * Compacts old synced changes and purges old job results, on demand through sweep() or repeatedly
 * on a thread that start() launches. Each of the two has its own period in days, and zero or less
 * turns it off. The thread waits a full interval before its first sweep, so a caller that wants
 * one at once calls sweep() itself. The mutex guards the stop flag, not the sweep.
 */
#include "server/retention.h"

#include "core/console.h"
#include "core/times.h"
#include "server/database.h"

namespace fs = std::filesystem;

namespace quenor::server {

RetentionSweeper::RetentionSweeper(const ServiceOptions& options, Database& db, fs::path logs_dir)
    : options_(options), db_(db), logs_dir_(std::move(logs_dir)) {}

RetentionSweeper::~RetentionSweeper() {
    stop();
}

void RetentionSweeper::sweep(times::TimePoint now) {
    if (options_.history_horizon_days > 0) {
        const auto horizon = now - std::chrono::hours(24) * options_.history_horizon_days;
        const long long dropped = db_.storage().compact_history(
            std::chrono::duration_cast<std::chrono::seconds>(horizon.time_since_epoch()).count());
        if (dropped > 0)
            console("[Router] dropped ", dropped, " synced changes logged more than ",
                    options_.history_horizon_days, " days ago");
    }
    if (options_.result_retention_days <= 0)
        return;
    const auto cutoff = now - std::chrono::hours(24) * options_.result_retention_days;
    const std::vector<JobRecord> purged = db_.purge_finished_before(times::iso_utc(cutoff));
    for (const JobRecord& job : purged) {
        std::error_code ec;
        // The error code keeps a failed removal from ending the loop for the other jobs.
        fs::remove(logs_dir_ / (job.sid + "_failed.json"), ec);
    }
    if (!purged.empty())
        console("[Router] removed the results of ", purged.size(), " jobs finished more than ",
                options_.result_retention_days, " days ago");
}

void RetentionSweeper::start() {
    if ((options_.result_retention_days <= 0 && options_.history_horizon_days <= 0) || thread_.joinable())
        return;
    stopping_ = false;
    thread_ = std::thread([this] {
        // At least one millisecond, so a zero or negative setting does not make the thread spin.
        const auto every = std::chrono::milliseconds(std::max(1, options_.retention_sweep_ms));
        std::unique_lock lock(mutex_);
        while (!cv_.wait_for(lock, every, [&] { return stopping_; })) {
            // The lock is released during the sweep so that stop() can set its flag meanwhile.
            // stop() still waits in join() for a running sweep to end.
            lock.unlock();
            try {
                sweep();
            } catch (const std::exception& e) {
                // An exception leaving the thread would end the process, so a failed sweep is
                // logged and tried again after the next interval.
                console("[Router] result clean-up failed: ", e.what());
            }
            lock.lock();
        }
    });
}

void RetentionSweeper::stop() {
    {
        // Setting the flag under the mutex keeps the wake-up from falling between the thread's
        // check and its wait.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

} // namespace quenor::server
