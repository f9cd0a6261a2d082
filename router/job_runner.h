#pragma once
// The job runner: one Process press from the gathered selections to the router's answer. It
// writes the request snapshot, posts the signed job, polls for the result, runs the watchdog and
// its final check, and hands a finished payload over for reintegration. Every router call goes
// through its own asynchronous client, so the GUI thread it lives on never waits; stop() or
// destroying it ends every call and timer, and no answer reaches anything afterwards.
// It reports through signals and never touches a widget.
#include "core/json_forms.h"
#include "router/async_http.h"
#include "router/job.h"
#include "router/pending_jobs.h"
#include "router/router_session.h"

namespace quenor::router {
class SignInState;
}

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quenor::pipeline {

inline constexpr const char* MSG_LATE_RESULT = "A result that took longer than expected has arrived.";
// Added to the message of a post that got no answer: the router may have the job.
// A job is sent only once its recovery record is on disk: unrecorded, a paid job lost with the
// window could never be collected.
inline constexpr const char* MSG_NOT_RECORDED =
    "❌ The job was not sent, so nothing was charged: its recovery record "
    "could not be saved";
inline constexpr const char* MSG_SEND_AGAIN = "The job is kept. Send again: press ✅ Process with the same "
                                              "selections; the router charges it at most once.";

// A job the router refused, or a post that never got an answer (status 0, error set).
struct JobRefusal {
    long status = 0;
    std::string body;
    std::string error;
    long long cost_cents = 0;
};

// What the window knows at a press.
struct JobOrder {
    std::vector<Json> log_entries; // the activity log's entries, in order
    std::string user_id;           // the log's user: the job is sent as this user
    TokenCounter count_tokens;
    long long rate_cents_per_1k = 0;
    std::string segmentation_mode; // the dropdown's text
    std::string session_dir;
};

class JobCollector;

class JobRunner : public QObject {
    Q_OBJECT
  public:
    // Requests are signed as sign_in says when each is made (a sign-out mid-job shows).
    explicit JobRunner(const router::SignInState& sign_in, QObject* parent = nullptr);
    ~JobRunner() override;

    // Multiplies the job's timers and request time-outs; tests run faster clocks below 1.
    void set_timer_scale(double scale);
    double timer_scale() const { return timer_scale_; }

    // From the press until the job ends.
    bool processing_active() const { return processing_active_; }
    // A press is being turned into a post.
    bool _process_inflight() const { return process_inflight_; }
    bool _post_inflight() const { return post_inflight_; }
    bool _poll_inflight() const { return poll_inflight_; }
    // The router's session id of the job under way, once known.
    const std::optional<std::string>& _active_session_id() const { return active_session_id_; }
    // The poll's timer while the job under way is polled, else none.
    const QTimer* poll_timer() const { return poll_timer_; }
    // The watchdog (single-shot) while it is set, else none.
    const QTimer* process_timeout() const { return process_timeout_; }

    // One press. Ignored while a press is under way; nothing is sent without valid selections.
    // After a post that got no answer, a press on the same selections sends that job again, byte
    // for byte under its ref, so the router charges it once.
    void process(const JobOrder& order);

    // Every job from its post until its result is stored lives in the data folder's pending-jobs
    // file; jobs found there are collected in the background (collect()).
    void open_pending(const std::string& data_folder);
    PendingJobs* pending() const { return pending_.get(); }
    // Whoever stores a delivered result calls these around writing it, so that a crash between the
    // two is recognised at the next start and the result is stored once.
    void delivering(const std::string& ref, const std::string& store_key);
    void delivered(const std::string& ref);
    // Drops the pending jobs whose result is already in the store under the key they noted.
    void forget_stored(const std::function<bool(const std::string& key)>& in_store);
    // Asks the router now for every pending job of the signed-in user that no press follows.
    void collect();
    JobCollector* collector() const { return collector_; }
    // Back to idle: timers stopped, outstanding answers ignored from now on.
    void cleanup_processing();
    void poll_for_enriched_result(const std::string& session_id);
    void _poll_tick(const std::string& session_id);
    void on_process_timeout();
    // Stops waiting for the job under way, as the watchdog does when it gives up: the window is
    // free again, the router keeps the job, and the pending job is collected in the background
    // (a post still without answer is sent again under its ref, which the router charges once).
    void cancel();
    // Ends the job and every call without a word (sign-out, close).
    void stop();

    // "[DBG 09:15:02.123 MainThread] message | flags=... key=value ..."
    void debug(const std::string& message,
               std::initializer_list<std::pair<const char*, std::string>> values = {}) const;

  signals:
    // True from a press until its job ends: the spinner turns and Process is disabled.
    void busy_changed(bool busy);
    void refused(const quenor::pipeline::JobRefusal& refusal);
    // Not signed in: nothing was sent.
    void sign_in_needed();
    // A message for the user's error page (failed job, unknown session, time-out).
    void message(const QString& text);
    // A finished payload (from a poll or the final check), to be stored and shown once; ref names
    // its pending job (see delivering/delivered).
    void result_ready(const quenor::Json& payload, const QString& ref);
    // The same for a job that the watchdog had given up on, collected in the background.
    void late_result_ready(const quenor::Json& payload, const QString& ref);
    // A poll of the job under way was sent.
    void poll_sent();
    // A poll of the job under way was answered: answers so far in this job, and the "status"
    // the router named (lower case, "" when none).
    void poll_answered(int answers, const QString& status);

  private:
    JobTimings timings() const;
    void reset_submission();
    void unlock_after_timeout(const char* reason);
    void stop_polling();
    void stop_watchdog();
    void follow(const std::string& ref);
    void on_post_answer(unsigned long long serial, const std::string& job_sid, long long cost_cents,
                        const http::Outcome& out);
    void on_poll_answer(unsigned long long serial, const std::string& sid, const http::Outcome& out);
    void on_final_check_answer(unsigned long long serial, const std::string& sid, const http::Outcome& out);

    const router::SignInState& sign_in_;
    http::AsyncClient* client_ = nullptr;
    JobCollector* collector_ = nullptr;
    std::unique_ptr<PendingJobs> pending_;
    double timer_scale_ = 1.0;
    bool process_inflight_ = false;
    bool post_inflight_ = false;
    bool poll_inflight_ = false;
    bool processing_active_ = false;
    std::optional<std::string> active_session_id_;
    // Changes at every press and at every end of a job; an answer carries the value of its
    // request's start, so one that arrives after its job has ended is recognised and ignored.
    unsigned long long job_serial_ = 0;
    QTimer* poll_timer_ = nullptr;      // none while no job is polled
    QTimer* process_timeout_ = nullptr; // the watchdog; single-shot
    std::string active_ref_;            // the pending job a press follows
    std::optional<PendingJob> resend_;  // a post without answer, ready to be sent again
    int poll_answers_ = 0;
};

} // namespace quenor::pipeline
