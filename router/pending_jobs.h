#pragma once
// The jobs that have been (or are about to be) posted and whose result is not stored yet, kept in
// a small file of the user's data folder so that neither a watchdog that gives up nor a crash or
// restart loses a job the router may have charged. Written whole and atomically at every change;
// never holds a secret. One writer per data folder (the application runs once per folder).
#include "core/json_forms.h"

#include <optional>
#include <string>
#include <vector>

namespace quenor::pipeline {

inline constexpr const char* PENDING_JOBS_FILE_NAME = "pending_jobs.json";

struct PendingJob {
    std::string ref; // the job's billing.ref: its key here and at the router
    std::string user_id;
    std::string session_id; // the router's, once it has answered the post
    std::string base_url;
    std::string posted_at; // ISO time of the first post
    long long cost_cents = 0;
    // The store key the result is about to be written under: a crash between writing the store
    // and dropping the entry is recognised at the next start, and nothing is stored twice.
    std::string stored_key;
    Json record; // the job's body, sent again byte for byte under the same ref

    bool accepted() const { return !session_id.empty(); }
};

class PendingJobs {
  public:
    // Reads the file; an unreadable one is set aside (kept under another name) and the list starts empty.
    explicit PendingJobs(std::string path);

    const std::vector<PendingJob>& jobs() const { return jobs_; }
    std::optional<PendingJob> find(const std::string& ref) const;
    // Adds the job, or replaces the one with its ref; then writes the file.
    void put(const PendingJob& job);
    // Drops the job with this ref (unknown refs are ignored); then writes the file.
    void remove(const std::string& ref);
    const std::string& path() const { return path_; }

    static Json to_json(const PendingJob& job);
    static std::optional<PendingJob> from_json(const Json& value);

  private:
    void save() const;

    std::string path_;
    std::vector<PendingJob> jobs_;
};

// Writes the job's record (none: nothing to keep); false, with why, when the file could not be
// written.
bool note_pending(PendingJobs* pending, const PendingJob& job, std::string* why = nullptr);
// Drops the job's record; a failure to write is logged (the job is then collected again later).
void drop_pending(PendingJobs* pending, const std::string& ref);

} // namespace quenor::pipeline
