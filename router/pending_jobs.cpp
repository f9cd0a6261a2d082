/*
 * Keeps the pending jobs in memory and mirrors them as a JSON array in one file. The constructor
 * loads that file; afterwards put() and remove() change the list and save() writes all of it
 * again. note_pending() and drop_pending() wrap these two for callers, so that a failed write is
 * logged instead of thrown.
 */
#include "router/pending_jobs.h"

#include "core/atomic_file.h"
#include "core/console.h"

#include <algorithm>
#include <filesystem>

namespace quenor::pipeline {

namespace {

// A missing key and a value of another type both give an empty string, so from_json() can check
// required fields for emptiness alone.
std::string text_of(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

Json PendingJobs::to_json(const PendingJob& job) {
    Json out = Json::object();
    out["ref"] = job.ref;
    out["user_id"] = job.user_id;
    out["session_id"] = job.session_id;
    out["base_url"] = job.base_url;
    out["posted_at"] = job.posted_at;
    out["cost_cents"] = job.cost_cents;
    out["stored_key"] = job.stored_key;
    out["record"] = job.record;
    return out;
}

std::optional<PendingJob> PendingJobs::from_json(const Json& value) {
    if (!value.is_object())
        return std::nullopt;
    PendingJob job;
    job.ref = text_of(value, "ref");
    job.user_id = text_of(value, "user_id");
    job.session_id = text_of(value, "session_id");
    job.base_url = text_of(value, "base_url");
    job.posted_at = text_of(value, "posted_at");
    job.stored_key = text_of(value, "stored_key");
    const auto cost = value.find("cost_cents");
    // A cost of another type, such as the string "12", is passed over and leaves the default.
    if (cost != value.end() && cost->is_number_integer())
        job.cost_cents = cost->get<long long>();
    const auto record = value.find("record");
    if (record != value.end() && record->is_object())
        job.record = *record;
    // Without a ref, a user and a job body an entry is of no use; the other fields may be missing.
    if (job.ref.empty() || job.user_id.empty() || !job.record.is_object())
        return std::nullopt;
    return job;
}

PendingJobs::PendingJobs(std::string path) : path_(std::move(path)) {
    std::error_code ec;
    // With the error code this overload does not throw. A missing file simply means an empty list.
    if (!std::filesystem::exists(path_, ec))
        return;
    try {
        const Json all = json::parse(read_file(path_));
        if (!all.is_array())
            throw std::runtime_error("not a list");
        for (const Json& value : all) {
            // One bad entry costs only itself, whereas a file that does not parse or is no array
            // is given up as a whole below.
            if (auto job = from_json(value))
                jobs_.push_back(std::move(*job));
            else
                console("[Pending] Entry without ref, user or job body ignored.");
        }
    } catch (const std::exception& e) {
        console("[Pending] Unreadable ", path_, ": ", e.what());
        // Also drops entries read before the failure. The file is set aside now, before a later
        // save() writes to the same path.
        jobs_.clear();
        set_aside_unreadable(path_);
    }
}

std::optional<PendingJob> PendingJobs::find(const std::string& ref) const {
    for (const PendingJob& job : jobs_)
        if (job.ref == ref)
            return job;
    return std::nullopt;
}

// Replaces the entry with the same ref completely: a field left empty in job overwrites the stored
// value.
void PendingJobs::put(const PendingJob& job) {
    const auto it =
        std::find_if(jobs_.begin(), jobs_.end(), [&](const PendingJob& j) { return j.ref == job.ref; });
    if (it == jobs_.end())
        jobs_.push_back(job);
    else
        *it = job;
    save();
}

void PendingJobs::remove(const std::string& ref) {
    const auto it =
        std::find_if(jobs_.begin(), jobs_.end(), [&](const PendingJob& j) { return j.ref == ref; });
    // An unknown ref causes no write, so removing a job twice does no extra work.
    if (it == jobs_.end())
        return;
    jobs_.erase(it);
    save();
}

void PendingJobs::save() const {
    Json all = Json::array();
    for (const PendingJob& job : jobs_)
        all.push_back(to_json(job));
    write_file_atomic(path_, json::indented(all));
}

// Returns true without a store, so a runner that has none still sends its jobs. On failure why, if
// given, receives the reason.
bool note_pending(PendingJobs* pending, const PendingJob& job, std::string* why) {
    if (!pending)
        return true;
    try {
        pending->put(job);
        return true;
    } catch (const std::exception& e) {
        console("[Pending] Could not write ", pending->path(), ": ", e.what());
        if (why)
            *why = e.what();
        return false;
    }
}

void drop_pending(PendingJobs* pending, const std::string& ref) {
    // Callers may pass an empty ref when no job is followed.
    if (!pending || ref.empty())
        return;
    try {
        pending->remove(ref);
    } catch (const std::exception& e) {
        console("[Pending] Could not write ", pending->path(), ": ", e.what());
    }
}

} // namespace quenor::pipeline
