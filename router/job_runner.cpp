#include "router/job_runner.h"

#include "core/console.h"
#include "core/crash_point.h"
#include "core/text_util.h"
#include "router/poll_rules.h"
#include "router/signing.h"

#include <QCoreApplication>
#include <QThread>
#include <QTime>
#include <QTimer>

#include <filesystem>
#include <sstream>

namespace quenor::pipeline {

namespace {

std::string thread_name() {
    QThread* current = QThread::currentThread();
    QString name = current ? current->objectName() : QString();
    if (name.isEmpty())
        name = current == QCoreApplication::instance()->thread() ? QStringLiteral("MainThread")
                                                                 : QStringLiteral("Thread");
    return name.toStdString();
}

std::string flag(bool value) {
    return value ? "1" : "0";
}

constexpr int COLLECT_FIRST_MS = 30'000;
constexpr int COLLECT_MAX_MS = 5 * 60'000;

// The same job as far as the router is concerned: what a press sends apart from its time,
// session id and ref.
bool same_job(Json a, Json b) {
    for (Json* record : {&a, &b}) {
        if (!record->is_object())
            return false;
        record->erase("timestamp");
        record->erase("session_id");
        if (record->contains("billing") && (*record)["billing"].is_object())
            (*record)["billing"].erase("ref");
    }
    return a == b;
}

void stop_and_drop(QTimer*& timer) {
    if (!timer)
        return;
    timer->stop();
    timer->deleteLater();
    timer = nullptr;
}

} // namespace

JobRunner::JobRunner(QObject* parent)
    : QObject(parent), client_(new http::AsyncClient(this)), collector_(new http::AsyncClient(this)) {
    collect_timer = new QTimer(this);
    collect_timer->setSingleShot(true);
    connect(collect_timer, &QTimer::timeout, this, &JobRunner::collect);
    process_timeout = new QTimer(this);
    process_timeout->setSingleShot(true);
    connect(process_timeout, &QTimer::timeout, this, &JobRunner::on_process_timeout);
}

JobRunner::~JobRunner() = default;

void JobRunner::debug(const std::string& message,
                      std::initializer_list<std::pair<const char*, std::string>> values) const {
    std::ostringstream line;
    line << "[DBG " << QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")).toStdString() << " "
         << thread_name() << "] " << message << " | flags=process_inflight=" << flag(_process_inflight)
         << ",post_inflight=" << flag(_post_inflight) << ",poll_inflight=" << flag(_poll_inflight)
         << ",sid=" << _active_session_id.value_or("None");
    for (const auto& [key, value] : values)
        line << " " << key << "=" << value;
    console(line.str());
}

JobTimings JobRunner::timings() const {
    return JobTimings::scaled(timer_scale);
}

void JobRunner::stop_polling() {
    stop_and_drop(poll_timer);
}

void JobRunner::stop_watchdog() {
    stop_and_drop(process_timeout);
}

void JobRunner::reset_submission() {
    cleanup_processing();
    processing_active = false;
    debug("process_selections RESET");
}

// The watchdog's way back to idle.
void JobRunner::unlock_after_timeout(const char* reason) {
    processing_active = false;
    _active_session_id.reset();
    cleanup_processing();
    if (reason)
        emit message(QString::fromUtf8(reason));
    console("[Timeout] UI unlocked.");
}

void JobRunner::process(const JobOrder& order) {
    debug("process_selections ENTER");
    if (_process_inflight) {
        debug("Already running; ignoring click");
        return;
    }
    _process_inflight = true;
    processing_active = true;
    _active_session_id.reset();
    poll_answers_ = 0;
    ++_job_serial;
    const unsigned long long serial = _job_serial;
    const JobTimings job_timings = timings();
    emit busy_changed(true);

    try {
        const std::string job_user = trim(order.user_id);
        if (job_user.empty()) {
            debug("Missing user_id in logger; abort");
            reset_submission();
            return;
        }

        GatheredSelections gathered = gather_selection_items(order.log_entries);
        for (std::size_t chars : gathered.skipped_chars)
            debug("Selection skipped (too large)", {{"chars", std::to_string(chars)}});
        if (gathered.items.empty()) {
            debug("No valid selections; abort");
            reset_submission();
            return;
        }
        if (gathered.truncated())
            debug("Too many selections; truncating",
                  {{"count", std::to_string(gathered.count_before_truncation)}});

        JobInputs in;
        in.user_id = job_user;
        in.items = std::move(gathered.items);
        in.totals = recount_tokens(in.items, order.count_tokens);
        in.rate_cents_per_1k = order.rate_cents_per_1k;
        const long long cost = cost_cents(in.totals.total_tokens, in.rate_cents_per_1k);
        debug("Prepared selections", {{"user_id", job_user},
                                      {"items", std::to_string(in.items.size())},
                                      {"total_tokens", std::to_string(in.totals.total_tokens)},
                                      {"recounted", std::to_string(in.totals.recounted)},
                                      {"cost_cents", std::to_string(cost)},
                                      {"rate", std::to_string(in.rate_cents_per_1k)}});

        const auto now = times::now();
        in.timestamp = times::iso_utc(now);
        in.segmentation = segmentation_for(order.segmentation_mode);
        in.session_id = new_session_id();
        in.ref = new_job_ref();
        Json record = build_job_record(in);
        std::string posted_at = in.timestamp;
        if (resend_ && same_job(resend_->record, record)) {
            // The router may have this job already: the same body under the same ref is charged once.
            debug("Sending the unanswered job again", {{"ref", resend_->ref}});
            record = resend_->record;
            in.session_id = record.value("session_id", in.session_id);
            in.ref = resend_->ref;
            posted_at = resend_->posted_at;
        }
        resend_.reset();
        _active_session_id = in.session_id;

        try {
            write_request_snapshot(order.session_dir, record, now);
        } catch (const std::exception& e) {
            const std::string path =
                (std::filesystem::path(order.session_dir) / snapshot_file_name(now)).string();
            debug("File save error; abort", {{"error", e.what()}, {"path", path}});
            reset_submission();
            return;
        }

        const router::RouterSession session = session_source ? session_source() : router::RouterSession{};

        stop_watchdog();
        process_timeout = new QTimer(this);
        process_timeout->setSingleShot(true);
        connect(process_timeout, &QTimer::timeout, this, &JobRunner::on_process_timeout);
        process_timeout->start(job_timings.process_timeout_ms);

        const http::Request request =
            prepare_job_post(session.base_url, job_user, record, session.secret, job_timings.post_timeout_ms);
        // Written before anything is sent: from here on the router may charge this job.
        PendingJob job;
        job.ref = in.ref;
        job.user_id = job_user;
        job.base_url = session.base_url;
        job.posted_at = posted_at;
        job.cost_cents = cost;
        job.record = record;
        if (const auto known = pending_ ? pending_->find(in.ref) : std::nullopt)
            job.session_id = known->session_id;
        std::string why;
        if (!note_pending(job, &why)) {
            debug("Recovery record not written; abort", {{"error", why}});
            reset_submission();
            emit message(QString::fromUtf8(MSG_NOT_RECORDED) + QStringLiteral(" (") +
                         QString::fromStdString(why) + QStringLiteral(")."));
            return;
        }
        crash_point("job-noted");
        active_ref_ = in.ref;

        if (_post_inflight) {
            debug("POST already inflight; abort");
            reset_submission();
            return;
        }
        _post_inflight = true;
        debug("POST /route starting", {{"sid", in.session_id}, {"url", request.url}, {"user_id", job_user}});
        const std::string job_sid = in.session_id;
        client_->start(request, [this, serial, job_sid, cost](http::Outcome out) {
            on_post_answer(serial, job_sid, cost, out);
        });
    } catch (const router::AuthError& e) {
        debug("Not signed in; abort", {{"error", e.what()}});
        reset_submission();
        emit sign_in_needed();
    } catch (const std::exception& e) {
        debug("Fatal crash in process_selections", {{"error", e.what()}});
        reset_submission();
    }
}

void JobRunner::on_post_answer(unsigned long long serial, const std::string& job_sid, long long cost_cents,
                               const http::Outcome& out) {
    if (serial != _job_serial) {
        debug("POST answer for an ended job; ignored");
        return;
    }
    crash_point("post-answered");
    _post_inflight = false;
    const JobRefusal refusal{out.response.status, out.response.body, out.error, cost_cents};
    const std::string ref = active_ref_;
    if (out.transport_failed()) {
        debug("POST worker exception", {{"error", out.error}});
        // The router may have the job: it stays pending, ready to be sent again by a press on the
        // same selections, and is asked after in the background meanwhile.
        if (pending_)
            resend_ = pending_->find(ref);
        reset_submission();
        schedule_collect(false);
        emit refused(refusal);
        return;
    }
    if (out.response.status >= 400) {
        debug("Router error",
              {{"status", std::to_string(out.response.status)}, {"body", body_excerpt(out.response.body)}});
        drop_pending(ref); // refused: nothing was charged
        reset_submission();
        emit refused(refusal);
        return;
    }
    const std::string sid = session_id_from_answer(parse_post_body(out.response.body)).value_or(job_sid);
    if (sid.empty()) {
        debug("POST ok but no session_id");
        reset_submission();
        return;
    }
    _active_session_id = sid;
    _process_inflight = false;
    if (auto job = pending_ ? pending_->find(ref) : std::nullopt) {
        job->session_id = sid;
        note_pending(*job);
    }
    debug("POST accepted; start polling", {{"sid", sid}});
    poll_for_enriched_result(sid);
}

void JobRunner::cleanup_processing() {
    // Whatever is still under way for the job that ends here is dropped unanswered; a job that is
    // still pending (the watchdog gave up, or the press was ended) is the collector's from now on.
    ++_job_serial;
    client_->cancel_all();
    if (!active_ref_.empty()) {
        active_ref_.clear();
        if (pending_ && !pending_->jobs().empty())
            schedule_collect(false);
    }
    stop_polling();
    stop_watchdog();
    _process_inflight = false;
    _post_inflight = false;
    _poll_inflight = false;
    emit busy_changed(false);
}

void JobRunner::poll_for_enriched_result(const std::string& session_id) {
    console("[POLL] START poll_for_enriched_result sid=", session_id);
    stop_polling();
    _active_session_id = session_id;
    _poll_inflight = false;
    const int interval = timings().poll_interval_ms;
    poll_timer = new QTimer(this);
    connect(poll_timer, &QTimer::timeout, this, [this, session_id] { _poll_tick(session_id); });
    poll_timer->start(interval);
    console("[POLL] Timer started sid=", session_id, " interval_ms=", interval);
}

void JobRunner::_poll_tick(const std::string& session_id) {
    if (_poll_inflight)
        return; // skipped, not queued
    _poll_inflight = true;
    const unsigned long long serial = _job_serial;
    const router::RouterSession session = session_source ? session_source() : router::RouterSession{};
    const http::Request request =
        prepare_poll(session.base_url, session_id, session.user_id, timings().poll_timeout_ms);
    client_->start(
        request, [this, serial, session_id](http::Outcome out) { on_poll_answer(serial, session_id, out); });
}

void JobRunner::on_poll_answer(unsigned long long serial, const std::string& sid, const http::Outcome& out) {
    // The job this poll belonged to has ended; its flags were cleared by the clean-up then.
    if (serial != _job_serial)
        return;
    crash_point("poll-answered");
    _poll_inflight = false;
    if (out.transport_failed()) {
        console("[POLL] worker error: ", out.error);
        return;
    }
    if (!processing_active)
        return;
    const Json body = parse_poll_body(out.response.body);
    emit poll_answered(++poll_answers_, QString::fromStdString(status_of(body)));
    switch (classify_poll(out.response.status, body)) {
    case PollAction::Pending:
        return;
    case PollAction::NotFound:
        console("[POLL] ❌ Session not found: ", sid);
        drop_pending(active_ref_);
        emit message(QString::fromUtf8(MSG_SESSION_NOT_FOUND));
        cleanup_processing();
        return;
    case PollAction::Failed:
        console("[POLL] ❌ Job failed for session ", sid);
        drop_pending(active_ref_);
        emit message(QString::fromUtf8(MSG_JOB_FAILED));
        cleanup_processing();
        return;
    case PollAction::Finished: {
        console("[POLL] ✅ Result ready for ", sid);
        stop_polling();
        if (process_timeout)
            process_timeout->stop();
        processing_active = false;
        const QString ref = QString::fromStdString(active_ref_);
        try {
            emit result_ready(body, ref);
        } catch (const std::exception& e) {
            console("[POLL] reintegrate_json failed: ", e.what());
        }
        cleanup_processing();
        return;
    }
    case PollAction::Unexpected:
        console("[POLL] ⚠ Unexpected status=", out.response.status, " data_type=", json_kind(body));
        return;
    }
}

void JobRunner::on_process_timeout() {
    console("⚠️ Processing timed out.");
    if (!_active_session_id) {
        console("[Timeout] No _active_session_id tracked; unlocking UI.");
        unlock_after_timeout(MSG_TIMED_OUT);
        return;
    }
    const std::string sid = *_active_session_id;
    http::Request request;
    try {
        const router::RouterSession session = session_source ? session_source() : router::RouterSession{};
        request = prepare_final_check(session.base_url, sid, session.user_id, session.secret,
                                      timings().final_check_timeout_ms);
    } catch (const std::exception& e) {
        // After a sign-out mid-job nothing can be signed; the job still has to end visibly.
        stop_watchdog();
        console("[Timeout] Final check error: ", e.what(), ". Unlocking.");
        unlock_after_timeout(MSG_TIMED_OUT);
        return;
    }
    console("[Timeout] Last-chance fetch: GET ", request.url);
    const unsigned long long serial = _job_serial;
    client_->start(request,
                   [this, serial, sid](http::Outcome out) { on_final_check_answer(serial, sid, out); });
}

void JobRunner::on_final_check_answer(unsigned long long serial, const std::string& sid,
                                      const http::Outcome& out) {
    // A poll that delivered the result first has ended the job: storing it again would add a
    // second record under a new key.
    if (serial != _job_serial || !processing_active) {
        console("[Timeout] Final check answer for an ended job; ignored.");
        return;
    }
    stop_watchdog();
    if (out.transport_failed()) {
        console("[Timeout] Final check error: ", out.error, ". Unlocking.");
        unlock_after_timeout(MSG_TIMED_OUT);
        return;
    }
    const Json body = parse_final_check_body(out.response.body);
    switch (classify_final_check(out.response.status, body)) {
    case FinalCheckAction::Pending:
        console("[Timeout] Final check returned pending; unlocking.");
        unlock_after_timeout(MSG_TIMED_OUT);
        return;
    case FinalCheckAction::Failed:
        console("[Timeout] Final check returned failed; unlocking.");
        drop_pending(active_ref_);
        unlock_after_timeout(MSG_JOB_FAILED);
        return;
    case FinalCheckAction::Recovered: {
        console("[Timeout] ✅ Recovered result for session ", sid, " on final check.");
        // The job is over before the payload is handed on: nothing still running for it may
        // deliver the same result a second time.
        processing_active = false;
        const QString ref = QString::fromStdString(active_ref_);
        try {
            emit result_ready(body, ref);
        } catch (const std::exception& e) {
            console("[Timeout] reintegrate_json failed: ", e.what());
        }
        unlock_after_timeout(nullptr);
        return;
    }
    case FinalCheckAction::AuthRefused:
        unlock_after_timeout(MSG_AUTH_FAILED);
        return;
    case FinalCheckAction::NotFound:
        console("[Timeout] Final check did not find result (HTTP ", out.response.status, "). Unlocking.");
        unlock_after_timeout(MSG_TIMED_OUT);
        return;
    }
}

void JobRunner::cancel() {
    if (!processing_active && !_process_inflight)
        return;
    console("[Cancel] Stopped waiting for job ", _active_session_id.value_or("(not yet accepted)"),
            "; it is collected when the router has it ready.");
    // A post still without answer may have reached the router: like a post that got none, a
    // press on the same selections sends that job again under its ref.
    if (_post_inflight && pending_)
        resend_ = pending_->find(active_ref_);
    processing_active = false;
    _active_session_id.reset();
    cleanup_processing();
}

void JobRunner::stop() {
    processing_active = false;
    _active_session_id.reset();
    cleanup_processing();
    // Pending jobs stay in their file; the next sign-in or start collects them.
    collect_timer->stop();
    collector_->cancel_all();
    collecting_.clear();
    resend_.reset();
}

void JobRunner::open_pending(const std::string& data_folder) {
    pending_ =
        std::make_unique<PendingJobs>((std::filesystem::path(data_folder) / PENDING_JOBS_FILE_NAME).string());
}

bool JobRunner::note_pending(const PendingJob& job, std::string* why) {
    if (!pending_)
        return true;
    try {
        pending_->put(job);
        return true;
    } catch (const std::exception& e) {
        console("[Pending] Could not write ", pending_->path(), ": ", e.what());
        if (why)
            *why = e.what();
        return false;
    }
}

void JobRunner::drop_pending(const std::string& ref) {
    if (!pending_ || ref.empty())
        return;
    try {
        pending_->remove(ref);
    } catch (const std::exception& e) {
        console("[Pending] Could not write ", pending_->path(), ": ", e.what());
    }
}

void JobRunner::delivering(const std::string& ref, const std::string& store_key) {
    if (!pending_)
        return;
    if (auto job = pending_->find(ref)) {
        job->stored_key = store_key;
        note_pending(*job);
    }
}

void JobRunner::delivered(const std::string& ref) {
    drop_pending(ref);
}

void JobRunner::forget_stored(const std::function<bool(const std::string& key)>& in_store) {
    if (!pending_)
        return;
    const std::vector<PendingJob> jobs = pending_->jobs();
    for (const PendingJob& job : jobs)
        if (!job.stored_key.empty() && in_store(job.stored_key)) {
            console("[Pending] Result of ", job.ref, " is already stored under ", job.stored_key, ".");
            drop_pending(job.ref);
        }
}

void JobRunner::schedule_collect(bool soon) {
    if (!soon && collect_timer->isActive())
        return;
    if (!soon)
        collect_delay_ms_ = COLLECT_FIRST_MS;
    collect_timer->start(soon ? 0 : std::max(1, static_cast<int>(collect_delay_ms_ * timer_scale)));
}

void JobRunner::collect() {
    if (!pending_ || !session_source)
        return;
    const router::RouterSession session = session_source();
    const JobTimings job_timings = timings();
    for (const PendingJob& job : pending_->jobs()) {
        // Another user's jobs wait for their user; a job a press follows is that press's.
        if (job.user_id != session.user_id || job.ref == active_ref_ || collecting_.count(job.ref))
            continue;
        http::Request request;
        try {
            request = job.accepted() ? prepare_poll(session.base_url, job.session_id, session.user_id,
                                                    job_timings.poll_timeout_ms)
                                     : prepare_job_post(session.base_url, job.user_id, job.record,
                                                        session.secret, job_timings.post_timeout_ms);
        } catch (const std::exception&) {
            continue; // not signed in: the job waits for the next sign-in
        }
        collecting_.insert(job.ref);
        const std::string ref = job.ref;
        const bool was_post = !job.accepted();
        collector_->start(request,
                          [this, ref, was_post](http::Outcome out) { collect_answer(ref, was_post, out); });
    }
    if (collecting_.empty())
        collect_round_ended();
}

void JobRunner::collect_answer(const std::string& ref, bool was_post, const http::Outcome& out) {
    collecting_.erase(ref);
    auto job = pending_ ? pending_->find(ref) : std::nullopt;
    if (job && !out.transport_failed()) {
        const long status = out.response.status;
        if (was_post) {
            if (status >= 400) {
                console("[Pending] Router refused the job sent again (HTTP ", status, "); dropped: ", ref);
                drop_pending(ref);
            } else if (const auto sid = session_id_from_answer(parse_post_body(out.response.body))) {
                job->session_id = *sid;
                note_pending(*job);
                if (resend_ && resend_->ref == ref)
                    resend_.reset();
                collect_delay_ms_ = 0; // accepted now: polled at the next turn
            }
        } else {
            const Json body = parse_poll_body(out.response.body);
            switch (classify_poll(status, body)) {
            case PollAction::Finished:
                console("[Pending] ✅ Late result arrived for ", job->session_id);
                emit late_result_ready(body, QString::fromStdString(ref));
                break;
            case PollAction::NotFound:
            case PollAction::Failed:
                console("[Pending] Router ", status == 404 ? "does not know" : "failed", " job ",
                        job->session_id, "; dropped.");
                drop_pending(ref);
                break;
            case PollAction::Pending:
            case PollAction::Unexpected:
                break;
            }
        }
    }
    if (collecting_.empty())
        collect_round_ended();
}

void JobRunner::collect_round_ended() {
    if (!pending_ || !session_source)
        return;
    const std::string user = session_source().user_id;
    bool left = false;
    for (const PendingJob& job : pending_->jobs())
        left = left || (job.user_id == user && job.ref != active_ref_);
    if (!left)
        return;
    collect_delay_ms_ =
        collect_delay_ms_ <= 0 ? COLLECT_FIRST_MS / 30 : std::min(collect_delay_ms_ * 2, COLLECT_MAX_MS);
    collect_timer->start(std::max(1, static_cast<int>(collect_delay_ms_ * timer_scale)));
}

} // namespace quenor::pipeline
