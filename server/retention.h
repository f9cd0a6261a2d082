#pragma once
// Results wait for their users for the retention (options.result_retention_days); afterwards their
// payloads, tiles (but those their users' synced histories name) and failure notes are removed and
// the jobs are marked expired. Synced changes stay in their users' logs for the horizon
// (options.history_horizon_days), then leave them. Looked at once at start and then every
// options.retention_sweep_ms.
#include "core/times.h"
#include "server/options.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace quenor::server {

class Database;

class RetentionSweeper {
  public:
    RetentionSweeper(const ServiceOptions& options, Database& db, std::filesystem::path logs_dir);
    ~RetentionSweeper();
    RetentionSweeper(const RetentionSweeper&) = delete;
    RetentionSweeper& operator=(const RetentionSweeper&) = delete;

    // Removes the payloads, tiles and failure notes of results older than the retention, and the
    // changes logged longer ago than the horizon. Unfinished jobs are never touched: their age is
    // measured from when they finish. now: the clock's time, or a time a test moves on.
    void sweep(times::TimePoint now = times::now());
    void start();
    void stop();

  private:
    const ServiceOptions& options_;
    Database& db_;
    std::filesystem::path logs_dir_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
};

} // namespace quenor::server
