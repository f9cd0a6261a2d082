#include "server/retention.h"

#include "core/console.h"
#include "core/json_forms.h"
#include "core/times.h"
#include "server/database.h"
#include "server/routes_common.h"

namespace fs = std::filesystem;

namespace quenor::server {

RetentionSweeper::RetentionSweeper(const ServiceOptions& options, Database& db, fs::path tiles_dir,
                                   fs::path logs_dir)
    : options_(options), db_(db), tiles_dir_(std::move(tiles_dir)), logs_dir_(std::move(logs_dir)) {}

RetentionSweeper::~RetentionSweeper() {
    stop();
}

void RetentionSweeper::sweep() {
    if (options_.result_retention_days <= 0)
        return;
    const auto cutoff = times::now() - std::chrono::hours(24) * options_.result_retention_days;
    const std::vector<JobRecord> purged = db_.purge_finished_before(times::iso_utc(cutoff));
    for (const JobRecord& job : purged) {
        std::error_code ec;
        fs::remove(logs_dir_ / (job.sid + "_failed.json"), ec);
        if (job.result_json.empty())
            continue;
        try {
            for (const Json& entry : json::parse(job.result_json)) {
                const std::string path = entry.value("qnr_path", "");
                const std::string name = path.substr(path.find('/') + 1);
                if (is_tile_name(name))
                    fs::remove(tiles_dir_ / name, ec);
            }
        } catch (const std::exception& e) {
            console("[Router] could not read the tiles of ", job.sid, ": ", e.what());
        }
    }
    if (!purged.empty())
        console("[Router] removed the results of ", purged.size(), " jobs finished more than ",
                options_.result_retention_days, " days ago");
}

void RetentionSweeper::start() {
    if (options_.result_retention_days <= 0 || thread_.joinable())
        return;
    stopping_ = false;
    thread_ = std::thread([this] {
        const auto every = std::chrono::milliseconds(std::max(1, options_.retention_sweep_ms));
        std::unique_lock lock(mutex_);
        while (!cv_.wait_for(lock, every, [&] { return stopping_; })) {
            lock.unlock();
            try {
                sweep();
            } catch (const std::exception& e) {
                console("[Router] result clean-up failed: ", e.what());
            }
            lock.lock();
        }
    });
}

void RetentionSweeper::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

} // namespace quenor::server
