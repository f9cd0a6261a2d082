// The main window's job operations: submission, polling, watchdog, reintegration, results store.
// Everything here runs on the GUI thread except the bodies of the three workers, which get
// copies of what they need, touch no field and hand their outcome back through ui_call.
#include "app/quenor_browser_gui.h"

#include "core/atomic_file.h"
#include "core/console.h"
#include "core/text_util.h"
#include "router/job.h"
#include "router/poll_rules.h"
#include "router/reintegration.h"
#include "router/results_store.h"
#include "router/signing.h"
#include "wallet/wallet_controller.h"
#include "wallet/wallet_rules.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QLabel>
#include <QListWidget>
#include <QMovie>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace pl = quenor::pipeline;
using quenor::Json;

namespace {

// Travels by value from the worker to the GUI thread, so the handler reads its own copy after the
// thread has gone.
struct HttpOutcome {
    long status = 0;
    std::string body;
    std::string error; // transport failure or time-out; status is then 0
};

// Runs on a named short-lived thread that does not keep the process alive.
template <typename Fn> void start_worker(const char* name, Fn&& fn) {
    // The thread has no parent and deletes itself through finished. The callable outlives the
    // caller's stack frame, so callers must capture by value everything the body uses.
    QThread* thread = QThread::create(std::forward<Fn>(fn));
    thread->setObjectName(QString::fromLatin1(name));
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

// Runs on the worker: the request only, no field of the window.
HttpOutcome perform_request(const quenor::http::Request& request) {
    HttpOutcome out;
    // An exception must not leave a thread's body, as that would end the process. It becomes text
    // in the outcome instead.
    try {
        const quenor::http::Response res = quenor::http::perform(request);
        out.status = res.status;
        out.body = res.body;
    } catch (const std::exception& e) {
        out.error = e.what();
        // The answer handlers recognise a transport failure by a non-empty error, so an exception
        // with an empty message needs a substitute or it would pass for an answer.
        if (out.error.empty())
            out.error = "request failed";
    }
    return out;
}

std::string thread_name() {
    QThread* current = QThread::currentThread();
    QString name = current ? current->objectName() : QString();
    // Unnamed threads are told apart by comparing with the thread the application object lives in,
    // which is the GUI thread.
    if (name.isEmpty())
        name = current == QCoreApplication::instance()->thread() ? QStringLiteral("MainThread")
                                                                 : QStringLiteral("Thread");
    return name.toStdString();
}

std::string flag(bool value) {
    return value ? "1" : "0";
}

// Takes the pointer by reference so the window's field itself becomes null, which makes a second
// call harmless. deleteLater rather than delete, because a timer may be dropped from inside its
// own timeout handler, as on_process_timeout does.
void stop_and_drop(QTimer*& timer) {
    if (!timer)
        return;
    timer->stop();
    timer->deleteLater();
    timer = nullptr;
}

} // namespace

namespace {

// "[DBG 09:15:02.123 MainThread] message | flags=... key=value ..."
void dbg(const QuenorBrowserGUI& w, const std::string& message,
         std::initializer_list<std::pair<const char*, std::string>> values = {}) {
    std::ostringstream line;
    line << "[DBG " << QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")).toStdString() << " "
         << thread_name() << "] " << message << " | flags=process_inflight=" << flag(w._process_inflight)
         << ",post_inflight=" << flag(w._post_inflight) << ",poll_inflight=" << flag(w._poll_inflight)
         << ",sid=" << w._active_session_id.value_or("None");
    // Extra values follow the flags in the order given: a status of 502 ends the line with "
    // status=502".
    for (const auto& [key, value] : values)
        line << " " << key << "=" << value;
    quenor::console(line.str());
}

// The way out for a submission that cannot go on. It also clears processing_active, which
// cleanup_processing leaves alone.
void reset_submission(QuenorBrowserGUI& w) {
    w.cleanup_processing();
    w.processing_active = false;
    w._process_inflight = false;
    w._post_inflight = false;
    dbg(w, "process_selections RESET");
}

// The watchdog's way back to idle.
void unlock_after_timeout(QuenorBrowserGUI& w, const char* reason) {
    // The flags and the session id are cleared before the clean-up, so the window counts as idle
    // even if the clean-up throws.
    w.processing_active = false;
    w._process_inflight = false;
    w._post_inflight = false;
    w._poll_inflight = false;
    w._active_session_id.reset();
    try {
        w.cleanup_processing();
    } catch (const std::exception& e) {
        quenor::console("[Timeout] cleanup_processing error: ", e.what());
    }
    // A null reason means there is nothing to report, as after a result recovered by the final
    // check.
    if (reason)
        w.show_error(QString::fromUtf8(reason));
    quenor::console("[Timeout] UI unlocked.");
}

// A refused or unanswered job says why in the right pane; the selections stay for another try.
void show_refusal(QuenorBrowserGUI& w, const HttpOutcome& out, long long cost_cents) {
    w.show_error(QString::fromStdString(
        quenor::wallet::job_refusal_text(out.status, out.body, out.error, cost_cents, w.balance_cents())));
}

void on_post_answer(QuenorBrowserGUI& w, unsigned long long serial, const std::string& job_sid,
                    long long cost_cents, const HttpOutcome& out) {
    // Each job runs under its own serial, and cleanup_processing raises the counter when it ends.
    // If job 5 is cleaned up the counter becomes 6, so a late answer carrying 5 returns here
    // without touching the flags of the next job.
    if (serial != w._job_serial) {
        dbg(w, "POST answer for an ended job; ignored");
        return;
    }
    w._post_inflight = false;
    // Transport failures must be tested first: their status is 0, which would slip past the check
    // for 400 and above and be read as acceptance.
    if (!out.error.empty()) {
        dbg(w, "POST worker exception", {{"error", out.error}});
        reset_submission(w);
        show_refusal(w, out, cost_cents);
        return;
    }
    if (out.status >= 400) {
        dbg(w, "Router error",
            {{"status", std::to_string(out.status)}, {"body", quenor::body_excerpt(out.body)}});
        reset_submission(w);
        show_refusal(w, out, cost_cents);
        return;
    }
    // The id in the answer takes precedence. If the answer has none, the id generated for the job
    // at submission is used.
    const std::string sid = pl::session_id_from_answer(pl::parse_post_body(out.body)).value_or(job_sid);
    if (sid.empty()) {
        dbg(w, "POST ok but no session_id");
        reset_submission(w);
        return;
    }
    w._active_session_id = sid;
    // From here processing_active marks the job as under way. The process button stays disabled
    // until cleanup_processing enables it again.
    w._process_inflight = false;
    dbg(w, "POST accepted; start polling", {{"sid", sid}});
    try {
        w.poll_for_enriched_result(sid);
    } catch (const std::exception& e) {
        dbg(w, "poll_for_enriched_result failed", {{"error", e.what()}});
        reset_submission(w);
    }
}

void on_poll_answer(QuenorBrowserGUI& w, unsigned long long serial, const std::string& sid,
                    const HttpOutcome& out) {
    // The job this poll belonged to has ended; its flags were cleared by the clean-up then.
    if (serial != w._job_serial)
        return;
    // Cleared before any of the returns below, otherwise _poll_tick would skip every later tick of
    // this job.
    w._poll_inflight = false;
    // A failed poll does not end the job. The timer keeps running, so the next tick asks again
    // until the watchdog steps in.
    if (!out.error.empty()) {
        quenor::console("[POLL] worker error: ", out.error);
        return;
    }
    if (!w.processing_active)
        return;
    const Json body = pl::parse_poll_body(out.body);
    // Pending and Unexpected leave the timer running for another try. The other three outcomes end
    // the job through cleanup_processing, which raises the serial and so silences answers still on
    // their way.
    switch (pl::classify_poll(out.status, body)) {
    case pl::PollAction::Pending:
        return;
    case pl::PollAction::NotFound:
        quenor::console("[POLL] ❌ Session not found: ", sid);
        w.show_error(QString::fromUtf8(pl::MSG_SESSION_NOT_FOUND));
        w.cleanup_processing();
        return;
    case pl::PollAction::Failed:
        quenor::console("[POLL] ❌ Job failed for session ", sid);
        w.show_error(QString::fromUtf8(pl::MSG_JOB_FAILED));
        w.cleanup_processing();
        return;
    case pl::PollAction::Finished:
        quenor::console("[POLL] ✅ Result ready for ", sid);
        // Both timers are halted before the result is stored, so neither a new poll nor the
        // watchdog can start for a job that already has its answer.
        stop_and_drop(w.poll_timer);
        if (w.process_timeout)
            w.process_timeout->stop();
        w.processing_active = false;
        try {
            w.reintegrate_json(body);
        } catch (const std::exception& e) {
            // A result that cannot be stored is only logged, and the clean-up below still runs, so
            // the window does not stay locked.
            quenor::console("[POLL] reintegrate_json failed: ", e.what());
        }
        w.cleanup_processing();
        return;
    case pl::PollAction::Unexpected:
        quenor::console("[POLL] ⚠ Unexpected status=", out.status, " data_type=", pl::json_kind(body));
        return;
    }
}

void on_final_check_answer(QuenorBrowserGUI& w, unsigned long long serial, const std::string& sid,
                           const HttpOutcome& out) {
    // A poll that delivered the result first has ended the job: storing it again would add a
    // second record under a new key.
    if (serial != w._job_serial || !w.processing_active) {
        quenor::console("[Timeout] Final check answer for an ended job; ignored.");
        return;
    }
    // The watchdog is single-shot and has already fired, so its timer is of no further use
    // whichever way the check turned out.
    stop_and_drop(w.process_timeout);
    if (!out.error.empty()) {
        quenor::console("[Timeout] Final check error: ", out.error, ". Unlocking.");
        unlock_after_timeout(w, pl::MSG_TIMED_OUT);
        return;
    }
    const Json body = pl::parse_final_check_body(out.body);
    // This is the last request for the job, so unlike a poll every outcome unlocks the window,
    // Pending included. The cases differ only in the message shown and in whether a result is
    // stored.
    switch (pl::classify_final_check(out.status, body)) {
    case pl::FinalCheckAction::Pending:
        quenor::console("[Timeout] Final check returned pending; unlocking.");
        unlock_after_timeout(w, pl::MSG_TIMED_OUT);
        return;
    case pl::FinalCheckAction::Failed:
        quenor::console("[Timeout] Final check returned failed; unlocking.");
        unlock_after_timeout(w, pl::MSG_JOB_FAILED);
        return;
    case pl::FinalCheckAction::Recovered:
        quenor::console("[Timeout] ✅ Recovered result for session ", sid, " on final check.");
        try {
            w.reintegrate_json(body);
        } catch (const std::exception& e) {
            quenor::console("[Timeout] reintegrate_json failed: ", e.what());
        }
        // Runs even when storing failed. It raises the serial, so a poll answer arriving later
        // cannot store the same result a second time.
        unlock_after_timeout(w, nullptr);
        return;
    case pl::FinalCheckAction::AuthRefused:
        unlock_after_timeout(w, pl::MSG_AUTH_FAILED);
        return;
    case pl::FinalCheckAction::NotFound:
        quenor::console("[Timeout] Final check did not find result (HTTP ", out.status, "). Unlocking.");
        unlock_after_timeout(w, pl::MSG_TIMED_OUT);
        return;
    }
}

// Worked out from timer_scale at each use, so the watchdog, the poll interval and the request
// time-outs all follow the same scale.
pl::JobTimings timings_of(const QuenorBrowserGUI& w) {
    return pl::JobTimings::scaled(w.timer_scale);
}

} // namespace

// Takes a click through to a running POST: claim the job, gather and price the selections, write
// the snapshot, arm the watchdog, sign and send. Everything up to the worker's start runs on the
// GUI thread, and the answer continues in on_post_answer. Once the flags are set, each early exit
// must go through reset_submission, or the button stays disabled.
void QuenorBrowserGUI::process_selections() {
    dbg(*this, "process_selections ENTER");
    if (_process_inflight) {
        dbg(*this, "Already running; ignoring click");
        return;
    }
    _process_inflight = true;
    if (process_button)
        process_button->setEnabled(false);
    processing_active = true;
    _active_session_id.reset();
    // Raised at the start as well as in the clean-up, so no earlier answer can match. The copy
    // below is what the worker carries and on_post_answer compares.
    ++_job_serial;
    const unsigned long long serial = _job_serial;
    const pl::JobTimings timings = timings_of(*this);

    try {
        if (!logger) {
            dbg(*this, "Logger not initialized; abort");
            reset_submission(*this);
            return;
        }
        const std::string job_user = quenor::trim(logger->user_id);
        if (job_user.empty()) {
            dbg(*this, "Missing user_id in logger; abort");
            reset_submission(*this);
            return;
        }
        if (spinner_label)
            spinner_label->show();
        if (spinner_movie)
            spinner_movie->start();

        pl::GatheredSelections gathered = pl::gather_selection_items(logger->entries);
        // Selections that are too large are left out with a log line, and the job goes on with the
        // rest. It is abandoned only if none remain.
        for (std::size_t chars : gathered.skipped_chars)
            dbg(*this, "Selection skipped (too large)", {{"chars", std::to_string(chars)}});
        if (gathered.items.empty()) {
            dbg(*this, "No valid selections; abort");
            reset_submission(*this);
            return;
        }
        if (gathered.truncated())
            dbg(*this, "Too many selections; truncating",
                {{"count", std::to_string(gathered.count_before_truncation)}});

        pl::JobInputs in;
        in.user_id = job_user;
        in.items = std::move(gathered.items);
        // Token counts are worked out here through the window's own counter, and the cost below
        // rests on these totals together with the current rate.
        in.totals =
            pl::recount_tokens(in.items, [this](const std::string& text) { return _token_count(text); });
        in.rate_cents_per_1k = rate_cents_per_1k();
        // Kept beside the job and carried by the worker, so a refusal can name the cost that was
        // worked out at submission even if the rate has changed since.
        const long long cost = pl::cost_cents(in.totals.total_tokens, in.rate_cents_per_1k);
        dbg(*this, "Prepared selections",
            {{"user_id", job_user},
             {"items", std::to_string(in.items.size())},
             {"total_tokens", std::to_string(in.totals.total_tokens)},
             {"recounted", std::to_string(in.totals.recounted)},
             {"cost_cents", std::to_string(cost)},
             {"rate", std::to_string(in.rate_cents_per_1k)}});

        // One reading of the clock serves the record's timestamp, the snapshot and the path in the
        // log line, so the three agree.
        const auto now = quenor::times::now();
        in.timestamp = quenor::times::iso_utc(now);
        in.segmentation = pl::segmentation_for(_get_segmentation_mode());
        in.session_id = pl::new_session_id();
        in.ref = pl::new_job_ref();
        // Set before anything is sent, so the watchdog can ask for the result even if the POST is
        // never answered.
        _active_session_id = in.session_id;
        const Json record = pl::build_job_record(in);

        const std::string snapshot_path =
            (std::filesystem::path(session_dir) / pl::snapshot_file_name(now)).string();
        try {
            // The snapshot comes before the POST, and a failed write aborts the job, so no job is
            // sent without its request having been written to disk.
            pl::write_request_snapshot(session_dir, record, now);
        } catch (const std::exception& e) {
            dbg(*this, "File save error; abort", {{"error", e.what()}, {"path", snapshot_path}});
            reset_submission(*this);
            return;
        }

        try {
            _ensure_pay_conf();
        } catch (const std::exception& e) {
            dbg(*this, "_ensure_pay_conf failed (non-fatal)", {{"error", e.what()}});
        }

        // Armed before the request is signed and sent, so one limit spans the POST and the polling
        // after it. Any timer left from an earlier job is dropped first, or it could fire into
        // this one.
        stop_and_drop(process_timeout);
        process_timeout = new QTimer(this);
        process_timeout->setSingleShot(true);
        connect(process_timeout, &QTimer::timeout, this, &QuenorBrowserGUI::on_process_timeout);
        process_timeout->start(timings.process_timeout_ms);

        // Signing happens here, on the GUI thread. A missing secret throws AuthError, which is
        // caught below, after the watchdog has already been started.
        const quenor::http::Request request =
            pl::prepare_job_post(router_base_url, job_user, record, secret_key, timings.post_timeout_ms);

        if (_post_inflight) {
            dbg(*this, "POST already inflight; abort");
            reset_submission(*this);
            return;
        }
        _post_inflight = true;
        dbg(*this, "POST /route starting",
            {{"sid", in.session_id}, {"url", request.url}, {"user_id", job_user}});
        const std::string job_sid = in.session_id;
        // The body works on copies and uses the window only to emit ui_call. The inner lambda is
        // what runs on the GUI thread, where the serial decides whether the answer still counts.
        start_worker("QuenorRouteWorker", [this, request, serial, job_sid, cost] {
            const HttpOutcome out = perform_request(request);
            emit ui_call(
                [this, serial, job_sid, cost, out] { on_post_answer(*this, serial, job_sid, cost, out); });
        });
    } catch (const quenor::router::AuthError& e) {
        // AuthError derives from std::runtime_error, so this handler must stay ahead of the
        // general one, or the user would not be told to sign in again.
        dbg(*this, "Not signed in; abort", {{"error", e.what()}});
        if (process_timeout)
            process_timeout->stop();
        reset_submission(*this);
        show_error(QString::fromUtf8(quenor::wallet::MSG_SIGN_IN_EXPIRED));
    } catch (const std::exception& e) {
        dbg(*this, "Fatal crash in process_selections", {{"error", e.what()}});
        if (process_timeout)
            process_timeout->stop();
        reset_submission(*this);
    }
}

std::string QuenorBrowserGUI::_get_segmentation_mode() const {
    const QString text = segmentation_mode_dropdown ? segmentation_mode_dropdown->currentText() : QString();
    // The text goes through the same segmentation_for that fills the job record. Without a
    // dropdown it receives an empty text, so the choice of a mode for that case rests there.
    return pl::segmentation_for(text.toStdString()).mode;
}

// Brings timers, spinner, flags and button back to rest. It may run when little or nothing is
// active, since absent timers and widgets are skipped. Each step has its own try block, so a
// failure in one cannot keep the button from being enabled at the end.
void QuenorBrowserGUI::cleanup_processing() {
    // Whatever is still under way for the job that ends here answers into the void.
    ++_job_serial;
    try {
        stop_and_drop(poll_timer);
    } catch (const std::exception& e) {
        quenor::console("[Cleanup] poll_timer stop error: ", e.what());
    }
    try {
        stop_and_drop(process_timeout);
    } catch (const std::exception& e) {
        quenor::console("[Cleanup] process_timeout stop error: ", e.what());
    }
    try {
        cleanup_spinner();
    } catch (const std::exception& e) {
        quenor::console("[Cleanup] spinner cleanup error: ", e.what());
    }
    // These can be cleared while a worker is still running, because its answer carries an older
    // serial and returns before it touches them.
    _process_inflight = false;
    _post_inflight = false;
    _poll_inflight = false;
    try {
        if (process_button)
            process_button->setEnabled(true);
    } catch (const std::exception& e) {
        quenor::console("[Cleanup] process_button re-enable error: ", e.what());
    }
}

void QuenorBrowserGUI::cleanup_spinner() {
    try {
        if (spinner_movie)
            spinner_movie->stop();
        if (spinner_label)
            spinner_label->hide();
    } catch (const std::exception& e) {
        quenor::console("[Spinner Cleanup Error] ", e.what());
    }
}

void QuenorBrowserGUI::poll_for_enriched_result(const std::string& session_id) {
    quenor::console("[POLL] START poll_for_enriched_result sid=", session_id);
    // Dropping the previous timer keeps a single poll timer alive. The new one first fires after a
    // full interval, so there is no immediate poll.
    stop_and_drop(poll_timer);
    _active_session_id = session_id;
    _poll_inflight = false;
    const int interval = timings_of(*this).poll_interval_ms;
    poll_timer = new QTimer(this);
    // The id is captured by value, so each tick asks for the session this timer was started for,
    // whatever _active_session_id holds by then.
    connect(poll_timer, &QTimer::timeout, this, [this, session_id] { _poll_tick(session_id); });
    poll_timer->start(interval);
    quenor::console("[POLL] Timer started sid=", session_id, " interval_ms=", interval);
}

void QuenorBrowserGUI::_poll_tick(const std::string& session_id) {
    if (_poll_inflight)
        return; // skipped, not queued
    // Set on the GUI thread before the worker starts, so at most one poll of the job is under way.
    // If an answer takes three intervals, the ticks in between do nothing.
    _poll_inflight = true;
    const unsigned long long serial = _job_serial;
    const quenor::http::Request request =
        pl::prepare_poll(router_base_url, session_id, user_id, timings_of(*this).poll_timeout_ms);
    start_worker("QuenorPollWorker", [this, request, serial, session_id] {
        const HttpOutcome out = perform_request(request);
        emit ui_call([this, serial, session_id, out] { on_poll_answer(*this, serial, session_id, out); });
    });
}

// The watchdog's handler makes one last request before giving up. Polling is not stopped
// meanwhile, so a poll may still deliver the result first, in which case on_final_check_answer
// ignores its own answer.
void QuenorBrowserGUI::on_process_timeout() {
    quenor::console("⚠️ Processing timed out.");
    if (!_active_session_id) {
        quenor::console("[Timeout] No _active_session_id tracked; unlocking UI.");
        unlock_after_timeout(*this, pl::MSG_TIMED_OUT);
        return;
    }
    // A copy, because unlock_after_timeout resets the optional while the id is still needed by the
    // worker and the log.
    const std::string sid = *_active_session_id;
    quenor::http::Request request;
    try {
        request = pl::prepare_final_check(router_base_url, sid, user_id, secret_key,
                                          timings_of(*this).final_check_timeout_ms);
    } catch (const std::exception& e) {
        // After a sign-out mid-job nothing can be signed; the job still has to end visibly.
        stop_and_drop(process_timeout);
        quenor::console("[Timeout] Final check error: ", e.what(), ". Unlocking.");
        unlock_after_timeout(*this, pl::MSG_TIMED_OUT);
        return;
    }
    quenor::console("[Timeout] Last-chance fetch: GET ", request.url);
    // The serial is read, not raised: the final check belongs to the same job as the polls, and
    // whichever ends the job first invalidates the other.
    const unsigned long long serial = _job_serial;
    start_worker("QuenorTimeoutFinalCheck", [this, request, serial, sid] {
        const HttpOutcome out = perform_request(request);
        emit ui_call([this, serial, sid, out] { on_final_check_answer(*this, serial, sid, out); });
    });
}

// Turns an answer into a stored record and shows it. The order matters: unwrap, take the wallet
// figures, bring the entries to one shape, copy the tiles, store, then draw. Failed, pending and
// malformed payloads return before anything is changed.
void QuenorBrowserGUI::reintegrate_json(const Json& updated_data) {
    const pl::Unwrapped unwrapped = pl::unwrap_payload(updated_data);
    switch (unwrapped.kind) {
    case pl::PayloadKind::Failed:
        show_error(QString::fromUtf8(pl::MSG_JOB_FAILED));
        return;
    case pl::PayloadKind::Pending:
        return;
    case pl::PayloadKind::NotObject:
        show_error(QString::fromUtf8(pl::MSG_INVALID_PAYLOAD));
        return;
    case pl::PayloadKind::Store:
        break;
    }
    Json object = unwrapped.object;

    const pl::TakenFigures figures = pl::take_wallet_figures(object, rate_cents_per_1k());
    // When the answer carries no wallet figures, the balance is requested separately so that the
    // display still follows the job.
    if (figures.any())
        wallet->take_figures(figures.balance_cents, figures.rate_cents_per_1k);
    else
        refresh_balance(true);

    // Both answer shapes are brought to the selections form here, so the code below handles only
    // one.
    if (pl::is_segments_shape(object))
        object = pl::segments_to_selections(object);
    std::vector<Json> entries = pl::entries_of(object);

    // One key serves the whole record and every tile in it. It is chosen before the record is
    // inserted, as it must differ from the keys already stored.
    const std::string key = _unique_ts_key();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Json& entry = entries[i];
        auto path = entry.find("qnr_path");
        // Entries without a usable tile path are kept as they are and still count towards the
        // index. If only entries 0 and 2 have tiles, their copies are made with 0 and 2, matching
        // their positions in the record.
        if (path == entry.end() || !path->is_string())
            continue;
        const std::string ref = quenor::trim(path->get<std::string>());
        if (ref.empty())
            continue;
        const int idx = static_cast<int>(i);
        try {
            entry["qnr_path"] = _stash_tile_with_unique_name(ref, key, idx);
        } catch (const std::exception&) {
            // An error in the second try ends the reintegration: nothing is stored.
            entry["qnr_path"] =
                pl::fallback_stash_tile(session_dir, ref, key, idx, [this](const std::string& r) {
                    return pl::contained_existing_file(session_dir, r);
                });
        }
    }

    // Built only after every tile has been dealt with, so the stored entries already carry the new
    // paths.
    Json record = Json::object();
    record["selections"] = Json::array();
    for (const Json& entry : entries)
        record["selections"].push_back(entry);
    processed_results[key] = std::move(record);
    // This call logs its own errors instead of throwing, so after a failed write the result is
    // still held in memory and shown.
    save_processed_results();
    update_memory_usage();
    if (history_mode)
        _build_history_list();

    if (!entries.empty()) {
        // The context points at the first entry of the new record and is set before drawing.
        _current_result_context = Json{{"timestamp", key}, {"index", 0}};
        if (history_mode)
            render_single_sample(entries.front());
        else
            render_right_pane();
    } else {
        show_right_html(QStringLiteral("<html><head><meta charset=\"utf-8\"></head><body><p><i>") +
                        QString::fromUtf8(pl::MSG_NO_SELECTIONS) + QStringLiteral("</i></p></body></html>"));
    }
}

std::string QuenorBrowserGUI::_unique_ts_key() {
    return pl::unique_ts_key(processed_results);
}

std::string QuenorBrowserGUI::_stash_tile_with_unique_name(const std::string& src_rel_or_abs,
                                                           const std::string& timestamp_aest, int idx) {
    // The containment rule of the tile lookup, with links followed as well: the copy must never
    // read a file outside the data folder.
    return pl::stash_tile_with_unique_name(
        session_dir, src_rel_or_abs, timestamp_aest, idx,
        [this](const std::string& ref) { return pl::contained_existing_file(session_dir, ref); });
}

// Writes the whole store, not just the newest record. An empty store is reported as skipped, and
// errors end in the log, so callers get no sign of failure.
void QuenorBrowserGUI::save_processed_results() {
    const std::string path = (std::filesystem::path(session_dir) / pl::RESULTS_FILE_NAME).string();
    try {
        if (pl::save_store_file(path, processed_results) == pl::SaveOutcome::SkippedEmpty)
            quenor::console("[!] No processed results to save.");
        else
            quenor::console("[✓] Processed results saved to: ", path);
    } catch (const std::exception& e) {
        quenor::console("[!] Error saving processed results: ", e.what());
    }
}

// Reads the store from disk and fills the results list from it. A missing file is a normal first
// start and changes nothing. A file that cannot be read or is not an object goes to
// set_aside_unreadable, and processed_results keeps its previous value.
void QuenorBrowserGUI::load_processed_results() {
    const std::string path = (std::filesystem::path(session_dir) / pl::RESULTS_FILE_NAME).string();
    pl::LoadOutcome loaded;
    try {
        loaded = pl::load_store_file(path);
    } catch (const std::exception& e) {
        quenor::console("[!] Error loading processed results: ", e.what());
        quenor::set_aside_unreadable(path);
        return;
    }
    if (loaded.kind == pl::LoadOutcome::Missing)
        return;
    if (loaded.kind == pl::LoadOutcome::NotObject) {
        quenor::console("[!] processed_results.json not a dict; ignoring.");
        quenor::set_aside_unreadable(path);
        return;
    }
    try {
        processed_results = std::move(loaded.store);
        if (results_list)
            results_list->clear();
        // Reset together with the list, as every entry is added anew below.
        _ui_seen_items.clear();
        // Sorted views of the records; looking each key up again would scan the ordered map.
        std::vector<std::pair<const std::string*, const Json*>> records;
        records.reserve(processed_results.size());
        // The pairs point into processed_results, so nothing may add or remove records until the
        // loop below has finished.
        for (const auto& [key, record] : processed_results.get_ref<const Json::object_t&>())
            records.emplace_back(&key, &record);
        // Records are listed in ascending order of their key text, independent of their order in
        // the file.
        std::sort(records.begin(), records.end(),
                  [](const auto& a, const auto& b) { return *a.first < *b.first; });
        for (const auto& [key_ptr, record] : records) {
            const std::string& key = *key_ptr;
            const Json& selections = (*record)["selections"];
            for (std::size_t i = 0; i < selections.size(); ++i) {
                const Json& entry = selections[i];
                // An entry that is not an object or has no text still gets a list item with an
                // empty text, so the index passed on stays its position in the record.
                std::string text;
                if (entry.is_object()) {
                    auto it = entry.find("text");
                    if (it != entry.end() && it->is_string())
                        text = it->get<std::string>();
                }
                _add_sample_item(key, static_cast<int>(i), text);
            }
        }
    } catch (const std::exception& e) {
        quenor::console("[!] Error loading processed results: ", e.what());
    }
}

// Refreshes the label from the current store. The limit is used here only for the text, and no
// record is dropped. Errors are logged, so a failed refresh cannot interrupt the storing of a
// result.
void QuenorBrowserGUI::update_memory_usage() {
    try {
        const std::string text =
            pl::memory_label_text(pl::memory_figure(processed_results), MAX_RESULT_MEMORY_MB);
        if (memory_label)
            memory_label->setText(QString::fromStdString(text));
    } catch (const std::exception& e) {
        quenor::console("[Memory] update error: ", e.what());
    }
}
