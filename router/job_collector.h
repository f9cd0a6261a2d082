#pragma once
// Collects, in the background, the jobs of the pending-jobs file that no press follows: a job
// the watchdog gave up on, one whose press was cancelled, one left by a crash or an earlier run.
// An accepted job is polled; a post that never got an answer is sent again under its ref, which
// the router charges once. Rounds follow at a slow pace (30 s, doubling up to 5 min) while any
// job of the signed-in user is left. It has its own client, so ending a press leaves it alone.
#include "core/json_forms.h"
#include "router/async_http.h"
#include "router/pending_jobs.h"

#include <QObject>
#include <QString>

#include <set>
#include <string>

class QTimer;

namespace quenor::router {
class SignInState;
}

namespace quenor::pipeline {

class JobCollector : public QObject {
    Q_OBJECT
  public:
    JobCollector(const router::SignInState& sign_in, QObject* parent = nullptr);

    // The file the jobs are read from; none: nothing is collected.
    void set_pending(PendingJobs* pending) { pending_ = pending; }
    // Multiplies the pace and the request time-outs; tests run faster clocks below 1.
    void set_timer_scale(double scale) { timer_scale_ = scale; }
    // The job a press follows is that press's, never collected meanwhile ("" when none).
    void set_followed_ref(const std::string& ref) { followed_ref_ = ref; }

    // Asks the router now for every job of the signed-in user.
    void collect();
    // A round soon (the next turn of the event loop) or at the slow pace unless one is due.
    void schedule(bool soon);
    // Ends every request and the timer; the jobs stay in their file.
    void stop();
    bool scheduled() const;

  signals:
    void late_result_ready(const quenor::Json& payload, const QString& ref);
    // A post sent again was accepted: the job is polled from now on.
    void accepted(const QString& ref);

  private:
    void on_answer(const std::string& ref, bool was_post, const http::Outcome& out);
    void round_ended();

    const router::SignInState& sign_in_;
    http::AsyncClient* client_ = nullptr;
    QTimer* timer_ = nullptr;
    PendingJobs* pending_ = nullptr;
    double timer_scale_ = 1.0;
    std::string followed_ref_;
    std::set<std::string> collecting_; // refs with a request out
    int delay_ms_ = 0;
};

} // namespace quenor::pipeline
