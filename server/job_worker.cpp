#include "server/job_worker.h"

#include "core/atomic_file.h"
#include "core/console.h"
#include "core/times.h"
#include "server/accounts.h"
#include "server/analysis.h"
#include "server/database.h"
#include "server/job_checks.h"
#include "server/metrics.h"
#include "server/private_files.h"
#include "server/routes_common.h"
#include "server/service_limits.h"
#include "server/tile_renderer.h"
#include "server/token_counter.h"
#include "server/work_pool.h"
#include "tiles/qnr_container.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

namespace fs = std::filesystem;

namespace quenor::server {
namespace {

constexpr auto FIRST_RETRY = std::chrono::milliseconds(100);
constexpr auto LONGEST_RETRY = std::chrono::seconds(2);
constexpr const char* GENERATOR = "quenor-router";
constexpr std::size_t MAX_REMEMBERED_TURNS = 10'000;
constexpr int RENDER_NICE = 5;
constexpr std::size_t TILE_BATCH_BYTES = 1 << 20;
// How long one wait for word of a job lasts before the listener checks whether the router stops.
constexpr auto NOTICE_WAIT = std::chrono::milliseconds(500);

// The store would not take a tile: the job is not at fault, so it is handed back rather than failed.
struct TileNotStored : std::runtime_error {
    TileNotStored() : std::runtime_error("the store would not take a tile") {}
};

} // namespace

JobWorker::JobWorker(const ServiceOptions& options, Database& db, TokenCounter& tokens, fs::path logs_dir,
                     std::string owner, RouterMetrics& metrics)
    : options_(options), db_(db), tokens_(tokens), metrics_(metrics), logs_dir_(std::move(logs_dir)),
      owner_(std::move(owner)), shared_(db.shared()) {}

JobWorker::~JobWorker() {
    stop();
}

void JobWorker::start() {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_)
            return;
        stopping_ = false;
    }
    for (int i = 0; i < std::max(1, options_.workers); ++i)
        threads_.emplace_back([this] {
            // Drawing tiles is long CPU work: requests, polls above all, go first.
            lower_this_thread_priority(RENDER_NICE);
            shared_ ? shared_loop() : local_loop();
        });
    // Over a shared store a claim the lease keeper no longer renews runs out, and any router takes the
    // job again; over a store of its own the rescan takes up what was handed back.
    threads_.emplace_back([this] { shared_ ? lease_loop() : rescan_loop(); });
    if (shared_)
        threads_.emplace_back([this] { notice_loop(); });
}

void JobWorker::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        stopping_ = true;
        queued_.clear();
        known_.clear();
    }
    wake_.notify_all();
    stop_cv_.notify_all();
    for (auto& t : threads_)
        t.join();
    threads_.clear();
}

void JobWorker::enqueue(const std::string& sid, const std::string& user) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        if (shared_) {
            ++wakeups_;
        } else {
            if (!known_.insert(sid).second)
                return;
            queued_[user].push_back(sid);
        }
    }
    wake_.notify_one();
}

void JobWorker::local_loop() {
    for (;;) {
        std::string sid;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
            if (stopping_)
                return;
            sid = next_turn();
            in_hand_.insert(sid);
        }
        process(sid);
        std::lock_guard lock(mutex_);
        in_hand_.erase(sid);
        known_.erase(sid);
    }
}

// The first job of the queued user served longest ago (or never). Called with the lock held.
std::string JobWorker::next_turn() {
    auto pick = queued_.begin();
    std::uint64_t oldest = UINT64_MAX;
    for (auto it = queued_.begin(); it != queued_.end(); ++it) {
        const auto served = last_turn_.find(it->first);
        const std::uint64_t turn = served == last_turn_.end() ? 0 : served->second;
        if (turn < oldest) {
            oldest = turn;
            pick = it;
        }
    }
    const std::string user = pick->first;
    const std::string sid = pick->second.front();
    pick->second.pop_front();
    if (pick->second.empty())
        queued_.erase(pick);
    // Users who have nothing queued and were served long ago count as never served: forgetting them
    // keeps the table small and changes no order that matters.
    if (last_turn_.size() > MAX_REMEMBERED_TURNS)
        for (auto it = last_turn_.begin(); it != last_turn_.end();)
            it = queued_.count(it->first) == 0 ? last_turn_.erase(it) : std::next(it);
    last_turn_[user] = ++turns_taken_;
    return sid;
}

// Takes up, while the router runs, the unfinished jobs that are neither queued nor in hand: those a
// worker handed back because the store would not take their finish.
void JobWorker::rescan_loop() {
    // The first look, at start, takes up what the last run of the router left.
    for (bool first = true; first || pause(lease()); first = false) {
        std::vector<std::string> unfinished;
        try {
            unfinished = db_.unfinished_jobs();
        } catch (const std::exception& e) {
            console("[Router] could not look for unfinished jobs: ", e.what());
            continue;
        }
        for (const std::string& sid : unfinished) {
            {
                std::lock_guard lock(mutex_);
                if (known_.count(sid) != 0)
                    continue;
            }
            try {
                if (const auto job = db_.job(sid); job && job->status == JobStatus::Processing)
                    enqueue(sid, job->user_id);
            } catch (const std::exception& e) {
                console("[Router] could not read job ", sid, ": ", e.what());
            }
        }
    }
}

void JobWorker::shared_loop() {
    for (;;) {
        std::optional<std::string> sid;
        try {
            sid = db_.storage().claim_job(owner_, options_.job_lease_seconds);
        } catch (const std::exception& e) {
            console("[Router] could not take a job: ", e.what());
        }
        if (sid) {
            {
                std::lock_guard lock(mutex_);
                in_hand_.insert(*sid);
            }
            process(*sid);
            std::lock_guard lock(mutex_);
            in_hand_.erase(*sid);
            continue;
        }
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, std::chrono::milliseconds(std::max(1, options_.job_poll_ms)),
                       [&] { return stopping_ || wakeups_ > 0; });
        if (stopping_)
            return;
        if (wakeups_ > 0)
            --wakeups_;
    }
}

// Wakes the idle workers when any router on the store says it accepted or handed back a job, so a job
// waits for a free worker anywhere, not for the next look.
void JobWorker::notice_loop() {
    for (;;) {
        bool noticed = false;
        try {
            noticed = db_.storage().await_job_notice(NOTICE_WAIT);
        } catch (const std::exception& e) {
            console("[Router] could not listen for jobs: ", e.what());
            pause(NOTICE_WAIT);
        }
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            if (noticed)
                wakeups_ = static_cast<std::size_t>(std::max(1, options_.workers));
        }
        if (noticed)
            wake_.notify_all();
    }
}

// Renews the lease of each job a worker here has in hand, well before it runs out, and of no other:
// a job handed back is left to run out and be taken again.
void JobWorker::lease_loop() {
    const auto every = std::max(std::chrono::milliseconds(500), lease() / 3);
    while (pause(every)) {
        std::vector<std::string> held;
        {
            std::lock_guard lock(mutex_);
            held.assign(in_hand_.begin(), in_hand_.end());
        }
        for (const std::string& sid : held) {
            try {
                if (!db_.storage().renew_lease(sid, owner_, options_.job_lease_seconds))
                    console("[Router] job ", sid, " is no longer this router's");
            } catch (const std::exception& e) {
                console("[Router] could not renew the lease of job ", sid, ": ", e.what());
            }
        }
    }
}

bool JobWorker::pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return !stop_cv_.wait_for(lock, d, [&] { return stopping_; });
}

template <typename Write>
bool JobWorker::with_retries(const std::string& what, const std::string& sid, Write write) {
    const auto give_up = std::chrono::steady_clock::now() + lease();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(FIRST_RETRY);
    for (;;) {
        try {
            write();
            return true;
        } catch (const std::exception& e) {
            console("[Router] could not ", what, " job ", sid, ": ", e.what());
        }
        if (std::chrono::steady_clock::now() + wait > give_up || !pause(wait))
            return false;
        wait = std::min<std::chrono::milliseconds>(wait * 2, LONGEST_RETRY);
    }
}

// Runs on a worker. A job that cannot be rendered is failed and refunded, with a note in
// router_logs/{sid}_failed.json; a job rendered whose result the store will not take is handed back.
void JobWorker::process(const std::string& sid) {
    std::optional<JobRecord> job;
    try {
        job = db_.job(sid);
    } catch (const std::exception& e) {
        console("[Router] could not read job ", sid, ": ", e.what());
        return;
    }
    if (!job || job->status != JobStatus::Processing)
        return;
    Json result;
    std::vector<std::string> tile_names;
    const auto render_start = std::chrono::steady_clock::now();
    try {
        result = build_result(*job, tile_names);
    } catch (const TileNotStored&) {
        console("[Router] job ", sid, " was not finished: the store would not take its tiles; handed back");
        hand_back(sid);
        return;
    } catch (const std::exception& e) {
        console("[Router] job ", sid, " failed: ", e.what());
        write_failure_note(sid, e.what());
        const std::string why = e.what();
        if (with_retries("mark failed", sid, [&] { db_.fail_job(sid, why); }))
            metrics_.job_failed();
        else if (shared_)
            db_.storage().release_job(sid, owner_);
        return;
    }
    metrics_.job_rendered(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - render_start).count());
    const std::string text = result.dump();
    if (with_retries("record the result of", sid, [&] { db_.finish_job(sid, text, tile_names); })) {
        metrics_.job_finished();
        return;
    }
    // Drawn again by whoever takes it next; recording that attempt drops the tiles of this one.
    console("[Router] job ", sid, " was rendered but its result could not be recorded; handed back");
    hand_back(sid);
}

void JobWorker::hand_back(const std::string& sid) {
    if (!shared_)
        return;
    try {
        db_.storage().release_job(sid, owner_);
    } catch (const std::exception&) {
        // The lease runs out by itself: nothing here renews it any more.
    }
}

void JobWorker::write_failure_note(const std::string& sid, const std::string& why) {
    try {
        const Json note{{"session_id", sid},
                        {"status", "failed"},
                        {"error", why},
                        {"failed_at", times::iso_utc(times::now())}};
        const fs::path path = logs_dir_ / (sid + "_failed.json");
        make_private_file(path);
        write_file_atomic(path.string(), json::indented(note));
    } catch (const std::exception& e) {
        console("[Router] could not write the failure note of ", sid, ": ", e.what());
    }
}

Json JobWorker::build_result(const JobRecord& job, std::vector<std::string>& tile_names) {
    if (!QCoreApplication::instance())
        throw std::runtime_error("tile rendering needs a QGuiApplication");
    const Json request = json::parse(job.request_json);
    const auto checked = check_job(request, tokens_);
    if (std::holds_alternative<std::string>(checked))
        throw std::runtime_error(std::get<std::string>(checked));
    const std::string mode = std::get<ParsedJob>(checked).mode;

    struct Piece {
        std::size_t selection = 0;
        std::size_t segment = 0;
        std::string text;
        std::string name;
    };
    std::vector<Piece> pieces;
    const Json& sels = request["selections"];
    for (std::size_t i = 0; i < sels.size(); ++i) {
        const auto segments = segment_text(sels[i]["text"].get<std::string>(), mode);
        for (std::size_t k = 0; k < segments.size(); ++k)
            pieces.push_back({i, k, segments[k], to_hex(random_bytes(ID_BYTES)) + ".qnr"});
    }

    // Tiles go to the store a few at a time: one commit each would cost more than drawing them.
    std::vector<TileBytes> pending;
    std::size_t pending_bytes = 0;
    auto store_pending = [&] {
        if (pending.empty())
            return;
        if (!with_retries("store the tiles of", job.sid, [&] { db_.storage().put_tiles(job.sid, pending); }))
            throw TileNotStored();
        pending.clear();
        pending_bytes = 0;
    };
    const std::string created_at = times::iso_utc(times::now());
    Json entries = Json::array();
    for (std::size_t p = 0; p < pieces.size(); ++p) {
        const Piece& piece = pieces[p];
        const Json& sel = sels[piece.selection];
        const std::string url =
            sel.contains("url") && sel["url"].is_string() ? sel["url"].get<std::string>() : "";
        const std::string& full = sel["text"].get_ref<const std::string&>();
        long long sel_tokens = tokens_.count(full);
        if (sel.contains("token_count") && is_integer(sel["token_count"]))
            sel_tokens = std::max(sel_tokens, sel["token_count"].get<long long>());
        const long long tokens =
            std::max(tokens_.count(piece.text),
                     static_cast<long long>(std::llround(static_cast<double>(sel_tokens) * piece.text.size() /
                                                         std::max<std::size_t>(1, full.size()))));

        const Assessment a = assess(piece.text);
        Json extra = Json::object();
        extra["generator"] = GENERATOR;
        extra["session_id"] = job.sid;
        extra["segmentation_mode"] = mode;
        extra["selection_index"] = piece.selection;
        extra["segment_index"] = piece.segment;
        extra["url"] = url;
        extra["created_at"] = created_at;
        if (mode == MODE_CHAIN) {
            extra["chain"] = Json{{"index", p},
                                  {"count", pieces.size()},
                                  {"prev", p > 0 ? Json(pieces[p - 1].name) : Json(nullptr)},
                                  {"next", p + 1 < pieces.size() ? Json(pieces[p + 1].name) : Json(nullptr)}};
        }
        Json meta = tile_metadata(piece.text, a, extra);

        pending.push_back({piece.name, tiles::qnr_container_bytes(render_tile_png(piece.text, a), meta)});
        pending_bytes += pending.back().bytes.size();
        if (pending_bytes >= TILE_BATCH_BYTES)
            store_pending();
        tile_names.push_back(piece.name);

        Json entry = Json::object();
        entry["text"] = piece.text;
        entry["url"] = url;
        entry["token_count"] = tokens;
        entry["qnr_path"] = std::string(TILES_DIR_NAME) + "/" + piece.name;
        entry["png_path"] = "";
        entry["selection_index"] = piece.selection;
        entry["segment_index"] = piece.segment;
        if (sel.contains("selection_ref") && sel["selection_ref"].is_string())
            entry["selection_ref"] = sel["selection_ref"];
        entry["metadata"] = std::move(meta);
        entries.push_back(std::move(entry));
    }
    store_pending();
    return entries;
}

} // namespace quenor::server
