/*
 * Drives a job as a chain of timer and network callbacks. process() turns a press into a signed
 * post and records it as pending; on_post_answer() starts polling, and a finished poll or the
 * watchdog's final check emits the payload. The callbacks share the in-flight flags, the active
 * ref and session id, and job_serial_, which tells answers of the current job from those of an
 * ended one. These paths end in cleanup_processing(), which resets the flags and leaves jobs that
 * are still pending to the collector.
 */
#include "router/job_runner.h"

#include "core/console.h"
#include "core/crash_point.h"
#include "core/text_util.h"
#include "router/job_collector.h"
#include "router/poll_rules.h"
#include "router/sign_in_state.h"
#include "router/signing.h"

#include <QCoreApplication>
#include <QThread>
#include <QTime>
#include <QTimer>

#include <filesystem>
#include <sstream>

namespace quenor::pipeline {

namespace {

// Prefers the thread's object name. An unnamed thread counts as the main one if the application
// object lives on it, so a QCoreApplication must exist by then.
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

// The same job as far as the router is concerned: what a press sends apart from its time,
// session id and ref.
bool same_job(Json a, Json b) {
    // Works on the by-value copies, so the caller's records keep these fields. Two presses on the
    // same selections at different times differ just here and therefore compare equal.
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

// Takes the pointer by reference so that the member itself becomes null, which the accessors
// report as "none". deleteLater() is needed because this can run inside the timer's own timeout
// slot, where deleting the sender directly would pull it away under Qt.
void stop_and_drop(QTimer*& timer) {
    if (!timer)
        return;
    timer->stop();
    timer->deleteLater();
    timer = nullptr;
}

} // namespace

// sign_in is kept by reference and has to outlive the runner. The client, the collector and the
// timers are children of this object, so Qt deletes them with it.
JobRunner::JobRunner(const router::SignInState& sign_in, QObject* parent)
    : QObject(parent), sign_in_(sign_in), client_(new http::AsyncClient(this)),
      collector_(new JobCollector(sign_in, this)) {
    // Not started here: process() replaces it with a fresh timer for each job it gets ready to
    // post.
    process_timeout_ = new QTimer(this);
    process_timeout_->setSingleShot(true);
    connect(process_timeout_, &QTimer::timeout, this, &JobRunner::on_process_timeout);
    connect(collector_, &JobCollector::late_result_ready, this, &JobRunner::late_result_ready);
    // Once the collector learns that the router has the job, there is nothing left to send again.
    // From then on a press on the same selections counts as a new job with its own ref.
    connect(collector_, &JobCollector::accepted, this, [this](const QString& ref) {
        if (resend_ && resend_->ref == ref.toStdString())
            resend_.reset();
    });
}

void JobRunner::set_timer_scale(double scale) {
    timer_scale_ = scale;
    collector_->set_timer_scale(scale);
}

// Keeps active_ref_ and the collector's followed ref in step, so that the collector leaves the job
// of the current press alone. An empty ref means that no job is followed.
void JobRunner::follow(const std::string& ref) {
    active_ref_ = ref;
    collector_->set_followed_ref(ref);
}

JobRunner::~JobRunner() = default;

// Adds the in-flight flags and the session id to each line, so a log shows the state at that
// moment without the callers passing it.
void JobRunner::debug(const std::string& message,
                      std::initializer_list<std::pair<const char*, std::string>> values) const {
    std::ostringstream line;
    line << "[DBG " << QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")).toStdString() << " "
         << thread_name() << "] " << message << " | flags=process_inflight=" << flag(process_inflight_)
         << ",post_inflight=" << flag(post_inflight_) << ",poll_inflight=" << flag(poll_inflight_)
         << ",sid=" << active_session_id_.value_or("None");
    for (const auto& [key, value] : values)
        line << " " << key << "=" << value;
    console(line.str());
}

// Computed anew on each call: a changed scale reaches the next timer or request, while those
// already started keep their times.
JobTimings JobRunner::timings() const {
    return JobTimings::scaled(timer_scale_);
}

void JobRunner::stop_polling() {
    stop_and_drop(poll_timer_);
}

void JobRunner::stop_watchdog() {
    stop_and_drop(process_timeout_);
}

// Ends a press that never got as far as polling. It tells the user nothing itself; callers that
// have something to say emit their own signal.
void JobRunner::reset_submission() {
    cleanup_processing();
    processing_active_ = false;
    debug("process_selections RESET");
}

// The watchdog's way back to idle.
void JobRunner::unlock_after_timeout(const char* reason) {
    processing_active_ = false;
    active_session_id_.reset();
    cleanup_processing();
    // Sent after the clean-up, so a slot that shows the message finds the runner idle. A null
    // reason means that the result was delivered and there is nothing to report.
    if (reason)
        emit message(QString::fromUtf8(reason));
    console("[Timeout] UI unlocked.");
}

// Runs from the checks through the snapshot and the pending record to the post, and returns before
// the router has answered. The order matters: whatever can fail locally comes before the post, so
// a failure there leaves nothing sent.
void JobRunner::process(const JobOrder& order) {
    debug("process_selections ENTER");
    if (process_inflight_) {
        debug("Already running; ignoring click");
        return;
    }
    // From here on each early exit has to go through reset_submission(), which clears the flags
    // and emits busy_changed(false). A plain return would leave the spinner turning and make later
    // presses be ignored.
    process_inflight_ = true;
    processing_active_ = true;
    active_session_id_.reset();
    poll_answers_ = 0;
    // The callbacks of this job carry this value. The first press makes it 1 and the end of that
    // job makes it 2, so an answer that still carries 1 is dropped.
    ++job_serial_;
    const unsigned long long serial = job_serial_;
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
        // The cost is worked out from these recounted totals, then kept in the pending entry and
        // passed to on_post_answer() for a possible refusal.
        in.totals = recount_tokens(in.items, order.count_tokens);
        in.rate_cents_per_1k = order.rate_cents_per_1k;
        const long long cost = cost_cents(in.totals.total_tokens, in.rate_cents_per_1k);
        debug("Prepared selections", {{"user_id", job_user},
                                      {"items", std::to_string(in.items.size())},
                                      {"total_tokens", std::to_string(in.totals.total_tokens)},
                                      {"recounted", std::to_string(in.totals.recounted)},
                                      {"cost_cents", std::to_string(cost)},
                                      {"rate", std::to_string(in.rate_cents_per_1k)}});

        // One clock reading serves both the record's timestamp and the snapshot's file name, so
        // the two belong together.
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
            // The whole old record is taken, with its old timestamp, session id and ref, because
            // the new one differs in those. The local copies must follow, since the pending entry,
            // the polling and the log use them instead of reading the record.
            record = resend_->record;
            in.session_id = record.value("session_id", in.session_id);
            in.ref = resend_->ref;
            posted_at = resend_->posted_at;
        }
        resend_.reset();
        // Set before the post is answered, so that the watchdog can ask for the job even if no
        // answer to the post ever comes. on_post_answer() replaces it if the router names another
        // id.
        active_session_id_ = in.session_id;

        try {
            write_request_snapshot(order.session_dir, record, now);
        } catch (const std::exception& e) {
            const std::string path =
                (std::filesystem::path(order.session_dir) / snapshot_file_name(now)).string();
            debug("File save error; abort", {{"error", e.what()}, {"path", path}});
            reset_submission();
            return;
        }

        // Read once, so that the address, the signature and the pending entry come from the same
        // sign-in. An exception here reaches the handlers below before anything is recorded or
        // sent.
        const router::RouterSession session = sign_in_.session();

        stop_watchdog();
        process_timeout_ = new QTimer(this);
        process_timeout_->setSingleShot(true);
        connect(process_timeout_, &QTimer::timeout, this, &JobRunner::on_process_timeout);
        // Started ahead of the post, so the limit covers the post and the polling together, not
        // each poll by itself.
        process_timeout_->start(job_timings.process_timeout_ms);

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
        // put() replaces an entry as a whole. For a job sent again, the session id already noted
        // has to be carried over or it would be lost; a new ref finds nothing and the id stays
        // empty until the router accepts the job.
        if (const auto known = pending_ ? pending_->find(in.ref) : std::nullopt)
            job.session_id = known->session_id;
        std::string why;
        if (!note_pending(pending_.get(), job, &why)) {
            debug("Recovery record not written; abort", {{"error", why}});
            reset_submission();
            emit message(QString::fromUtf8(MSG_NOT_RECORDED) + QStringLiteral(" (") +
                         QString::fromStdString(why) + QStringLiteral(")."));
            return;
        }
        crash_point("job-noted");
        // Until this point active_ref_ names no job of this press, so an earlier exit gives the
        // collector nothing new to look after.
        follow(in.ref);

        if (post_inflight_) {
            debug("POST already inflight; abort");
            reset_submission();
            return;
        }
        post_inflight_ = true;
        debug("POST /route starting", {{"sid", in.session_id}, {"url", request.url}, {"user_id", job_user}});
        // The callback runs after process() has returned, so it captures copies and no references
        // to locals.
        const std::string job_sid = in.session_id;
        client_->start(request, [this, serial, job_sid, cost](http::Outcome out) {
            on_post_answer(serial, job_sid, cost, out);
        });
    } catch (const router::AuthError& e) {
        // Has to come before the general handler, because the first matching one is taken and only
        // this one asks for a sign-in.
        debug("Not signed in; abort", {{"error", e.what()}});
        reset_submission();
        emit sign_in_needed();
    } catch (const std::exception& e) {
        debug("Fatal crash in process_selections", {{"error", e.what()}});
        reset_submission();
    }
}

// Sorts the answer into three cases: no answer keeps the job pending and ready to be sent again, a
// status of 400 or more drops it, and anything else leads to polling.
void JobRunner::on_post_answer(unsigned long long serial, const std::string& job_sid, long long cost_cents,
                               const http::Outcome& out) {
    // The clean-up that ended the job has already reset the flags. Touching them here could clear
    // post_inflight_ for a newer press.
    if (serial != job_serial_) {
        debug("POST answer for an ended job; ignored");
        return;
    }
    crash_point("post-answered");
    post_inflight_ = false;
    const JobRefusal refusal{out.response.status, out.response.body, out.error, cost_cents};
    const std::string ref = active_ref_;
    if (out.transport_failed()) {
        debug("POST worker exception", {{"error", out.error}});
        // The router may have the job: it stays pending, ready to be sent again by a press on the
        // same selections, and is asked after in the background meanwhile.
        if (pending_)
            resend_ = pending_->find(ref);
        reset_submission();
        collector_->schedule(false);
        emit refused(refusal);
        return;
    }
    if (out.response.status >= 400) {
        debug("Router error",
              {{"status", std::to_string(out.response.status)}, {"body", body_excerpt(out.response.body)}});
        // Dropped before the clean-up, which hands whatever is still pending to the collector; the
        // other way round, the collector could go asking for a refused job.
        drop_pending(pending_.get(), ref); // refused: nothing was charged
        reset_submission();
        emit refused(refusal);
        return;
    }
    // The id the router names wins. Without one, the id sent with the job is used for polling.
    const std::string sid = session_id_from_answer(parse_post_body(out.response.body)).value_or(job_sid);
    if (sid.empty()) {
        debug("POST ok but no session_id");
        reset_submission();
        return;
    }
    active_session_id_ = sid;
    // The press is over but the job is not: processing_active_ stays true while polling goes on.
    process_inflight_ = false;
    // Notes the accepted id in the pending file, so it is still known after a restart. A failed
    // write is just logged, since the router already has the job and polling can go on without it.
    if (auto job = pending_ ? pending_->find(ref) : std::nullopt) {
        job->session_id = sid;
        note_pending(pending_.get(), *job);
    }
    debug("POST accepted; start polling", {{"sid", sid}});
    poll_for_enriched_result(sid);
}

// Works from any state, also when nothing is running.
void JobRunner::cleanup_processing() {
    // Whatever is still under way for the job that ends here is dropped unanswered; a job that is
    // still pending (the watchdog gave up, or the press was ended) is the collector's from now on.
    ++job_serial_;
    client_->cancel_all();
    // Set only if the press got as far as a pending record. The ref is released before scheduling,
    // because the collector passes over the job that a press follows.
    if (!active_ref_.empty()) {
        follow({});
        if (pending_ && !pending_->jobs().empty())
            collector_->schedule(false);
    }
    stop_polling();
    stop_watchdog();
    process_inflight_ = false;
    post_inflight_ = false;
    poll_inflight_ = false;
    // Comes last, so slots see the timers gone and the in-flight flags cleared.
    emit busy_changed(false);
}

// Replaces any earlier poll timer. The first poll goes out after one full interval, not at once,
// and the timer repeats until stop_polling() drops it.
void JobRunner::poll_for_enriched_result(const std::string& session_id) {
    console("[POLL] START poll_for_enriched_result sid=", session_id);
    stop_polling();
    active_session_id_ = session_id;
    poll_inflight_ = false;
    const int interval = timings().poll_interval_ms;
    poll_timer_ = new QTimer(this);
    connect(poll_timer_, &QTimer::timeout, this, [this, session_id] { _poll_tick(session_id); });
    poll_timer_->start(interval);
    console("[POLL] Timer started sid=", session_id, " interval_ms=", interval);
}

void JobRunner::_poll_tick(const std::string& session_id) {
    // Keeps at most one poll under way. With an interval of 2 s and an answer that takes 5 s, the
    // poll sent at 2 s is answered at 7 s, the ticks at 4 s and 6 s send nothing, and the next
    // poll goes out at 8 s.
    if (poll_inflight_)
        return; // skipped, not queued
    poll_inflight_ = true;
    const unsigned long long serial = job_serial_;
    const router::RouterSession session = sign_in_.session();
    const http::Request request =
        prepare_poll(session.base_url, session_id, session.user_id, timings().poll_timeout_ms);
    client_->start(
        request, [this, serial, session_id](http::Outcome out) { on_poll_answer(serial, session_id, out); });
    emit poll_sent();
}

void JobRunner::on_poll_answer(unsigned long long serial, const std::string& sid, const http::Outcome& out) {
    // The job this poll belonged to has ended; its flags were cleared by the clean-up then.
    if (serial != job_serial_)
        return;
    crash_point("poll-answered");
    poll_inflight_ = false;
    // The timer is left running, so the next tick tries again. Such a failure is not counted in
    // poll_answers_.
    if (out.transport_failed()) {
        console("[POLL] worker error: ", out.error);
        return;
    }
    // Both ways of finishing clear processing_active_ before they hand the result on, while the
    // serial changes only in the clean-up afterwards. This test covers the time between the two.
    if (!processing_active_)
        return;
    const Json body = parse_poll_body(out.response.body);
    // Counted before the answer is classified, so pending and unexpected answers move the number
    // on too.
    emit poll_answered(++poll_answers_, QString::fromStdString(status_of(body)));
    switch (classify_poll(out.response.status, body)) {
    // Nothing to do: the timer brings the next poll, and the watchdog limits the whole wait.
    case PollAction::Pending:
        return;
    case PollAction::NotFound:
        console("[POLL] ❌ Session not found: ", sid);
        // Must precede the clean-up, which empties active_ref_: drop_pending() ignores an empty
        // ref, and the job would stay pending.
        drop_pending(pending_.get(), active_ref_);
        emit message(QString::fromUtf8(MSG_SESSION_NOT_FOUND));
        cleanup_processing();
        return;
    case PollAction::Failed:
        console("[POLL] ❌ Job failed for session ", sid);
        drop_pending(pending_.get(), active_ref_);
        emit message(QString::fromUtf8(MSG_JOB_FAILED));
        cleanup_processing();
        return;
    case PollAction::Finished: {
        console("[POLL] ✅ Result ready for ", sid);
        // Both timers are stopped before the result is handed on, so neither can fire while the
        // slots are still storing it.
        stop_polling();
        if (process_timeout_)
            process_timeout_->stop();
        processing_active_ = false;
        const QString ref = QString::fromStdString(active_ref_);
        // The job is not dropped here: whoever stores the result calls delivered(). If a slot
        // throws before that, the entry is still pending and the clean-up below schedules the
        // collector for it.
        try {
            emit result_ready(body, ref);
        } catch (const std::exception& e) {
            console("[POLL] reintegrate_json failed: ", e.what());
        }
        cleanup_processing();
        return;
    }
    // Treated as a passing disturbance: polling continues until a clear answer or the watchdog
    // ends it.
    case PollAction::Unexpected:
        console("[POLL] ⚠ Unexpected status=", out.response.status, " data_type=", json_kind(body));
        return;
    }
}

// Asks the router one last time before giving up. Polling is not stopped meanwhile, so a poll may
// still bring the result first; on_final_check_answer() recognises that case.
void JobRunner::on_process_timeout() {
    console("⚠️ Processing timed out.");
    // Without a session id there is nothing to ask the router for.
    if (!active_session_id_) {
        console("[Timeout] No active_session_id_ tracked; unlocking UI.");
        unlock_after_timeout(MSG_TIMED_OUT);
        return;
    }
    const std::string sid = *active_session_id_;
    http::Request request;
    try {
        const router::RouterSession session = sign_in_.session();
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
    const unsigned long long serial = job_serial_;
    client_->start(request,
                   [this, serial, sid](http::Outcome out) { on_final_check_answer(serial, sid, out); });
}

void JobRunner::on_final_check_answer(unsigned long long serial, const std::string& sid,
                                      const http::Outcome& out) {
    // A poll that delivered the result first has ended the job: storing it again would add a
    // second record under a new key.
    if (serial != job_serial_ || !processing_active_) {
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
    // The pending entry is kept, so the clean-up inside unlock_after_timeout() passes the job on
    // to the collector.
    case FinalCheckAction::Pending:
        console("[Timeout] Final check returned pending; unlocking.");
        unlock_after_timeout(MSG_TIMED_OUT);
        return;
    case FinalCheckAction::Failed:
        console("[Timeout] Final check returned failed; unlocking.");
        // Needs active_ref_, so it comes before unlock_after_timeout() clears it.
        drop_pending(pending_.get(), active_ref_);
        unlock_after_timeout(MSG_JOB_FAILED);
        return;
    case FinalCheckAction::Recovered: {
        console("[Timeout] ✅ Recovered result for session ", sid, " on final check.");
        // The job is over before the payload is handed on: nothing still running for it may
        // deliver the same result a second time.
        processing_active_ = false;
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
    // Unlike the same answer to a poll, this keeps the pending entry, and the collector can go on
    // asking.
    case FinalCheckAction::NotFound:
        console("[Timeout] Final check did not find result (HTTP ", out.response.status, "). Unlocking.");
        unlock_after_timeout(MSG_TIMED_OUT);
        return;
    }
}

void JobRunner::cancel() {
    if (!processing_active_ && !process_inflight_)
        return;
    console("[Cancel] Stopped waiting for job ", active_session_id_.value_or("(not yet accepted)"),
            "; it is collected when the router has it ready.");
    // A post still without answer may have reached the router: like a post that got none, a
    // press on the same selections sends that job again under its ref.
    if (post_inflight_ && pending_)
        resend_ = pending_->find(active_ref_);
    // The copy for sending again had to be taken first: the clean-up below resets both
    // post_inflight_ and active_ref_, which it depends on.
    processing_active_ = false;
    active_session_id_.reset();
    cleanup_processing();
}

void JobRunner::stop() {
    processing_active_ = false;
    active_session_id_.reset();
    // This may schedule the collector, so the collector is stopped after it; in the opposite order
    // it could start up again.
    cleanup_processing();
    // Pending jobs stay in their file; the next sign-in or start collects them.
    collector_->stop();
    resend_.reset();
}

void JobRunner::open_pending(const std::string& data_folder) {
    pending_ =
        std::make_unique<PendingJobs>((std::filesystem::path(data_folder) / PENDING_JOBS_FILE_NAME).string());
    // The collector gets a plain pointer while pending_ keeps ownership, so it has to be told
    // whenever pending_ is replaced.
    collector_->set_pending(pending_.get());
}

// Notes the key before the result is written, and delivered() removes the entry afterwards. After
// a crash in between, forget_stored() finds the key in the store and drops the job; if the write
// never happened, the key is missing there and the job is collected again.
void JobRunner::delivering(const std::string& ref, const std::string& store_key) {
    if (!pending_)
        return;
    // find() returns a copy, so the changed entry has to be put back to take effect.
    if (auto job = pending_->find(ref)) {
        job->stored_key = store_key;
        note_pending(pending_.get(), *job);
    }
}

void JobRunner::delivered(const std::string& ref) {
    drop_pending(pending_.get(), ref);
}

void JobRunner::forget_stored(const std::function<bool(const std::string& key)>& in_store) {
    if (!pending_)
        return;
    // A copy of the list, because drop_pending() erases from the original during the loop.
    const std::vector<PendingJob> jobs = pending_->jobs();
    for (const PendingJob& job : jobs)
        if (!job.stored_key.empty() && in_store(job.stored_key)) {
            console("[Pending] Result of ", job.ref, " is already stored under ", job.stored_key, ".");
            drop_pending(pending_.get(), job.ref);
        }
}

void JobRunner::collect() {
    collector_->collect();
}

} // namespace quenor::pipeline
