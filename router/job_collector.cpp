/*
 * Works in rounds: collect sends one request per eligible job and keeps its ref in collecting_,
 * and on_answer removes the ref and acts on the outcome. When no ref is left, round_ended starts
 * the timer for the next round if jobs remain. A post that brings a session id is noted in the
 * pending jobs, so a later round polls it. delay_ms_ carries the pace from one round to the next.
 */
#include "router/job_collector.h"

#include "core/console.h"
#include "router/job.h"
#include "router/poll_rules.h"
#include "router/sign_in_state.h"

#include <QTimer>

#include <algorithm>

namespace quenor::pipeline {

namespace {

// Waits before scaling. From 30 s the doubling gives 60, 120 and 240 s, then stays at 300 s.
constexpr int COLLECT_FIRST_MS = 30'000;
constexpr int COLLECT_MAX_MS = 5 * 60'000;

} // namespace

JobCollector::JobCollector(const router::SignInState& sign_in, QObject* parent)
    : QObject(parent), sign_in_(sign_in), client_(new http::AsyncClient(this)), timer_(new QTimer(this)) {
    // A single shot keeps rounds from overlapping by themselves: the next one is timed only when
    // round_ended or schedule starts the timer.
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &JobCollector::collect);
}

bool JobCollector::scheduled() const {
    return timer_->isActive();
}

// A soon call overrides a timer already running and leaves delay_ms_ as it was; a slow one resets
// the pace to 30 s.
void JobCollector::schedule(bool soon) {
    if (!soon && timer_->isActive())
        return;
    if (!soon)
        delay_ms_ = COLLECT_FIRST_MS;
    timer_->start(soon ? 0 : std::max(1, static_cast<int>(delay_ms_ * timer_scale_)));
}

void JobCollector::stop() {
    timer_->stop();
    client_->cancel_all();
    // A ref left here would make collect skip its job as still in flight.
    collecting_.clear();
}

void JobCollector::collect() {
    if (!pending_)
        return;
    const router::RouterSession session = sign_in_.session();
    const JobTimings job_timings = JobTimings::scaled(timer_scale_);
    for (const PendingJob& job : pending_->jobs()) {
        // Another user's jobs wait for their user.
        if (job.user_id != session.user_id || job.ref == followed_ref_ || collecting_.count(job.ref))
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
        // Noted before the start, so the answer finds its ref to erase and a repeated collect does
        // not send the job twice.
        collecting_.insert(job.ref);
        // The callback runs after this loop, so it holds its own copies instead of a reference
        // into the job list.
        const std::string ref = job.ref;
        const bool was_post = !job.accepted();
        client_->start(request, [this, ref, was_post](http::Outcome out) { on_answer(ref, was_post, out); });
    }
    // With no request out, no answer will come to end the round.
    if (collecting_.empty())
        round_ended();
}

void JobCollector::on_answer(const std::string& ref, bool was_post, const http::Outcome& out) {
    collecting_.erase(ref);
    // Looked up again because the job may have gone while the request was out; its answer is then
    // ignored. After a transport failure the job stays for a later round.
    auto job = pending_ ? pending_->find(ref) : std::nullopt;
    if (job && !out.transport_failed()) {
        const long status = out.response.status;
        if (was_post) {
            if (status >= 400) {
                console("[Pending] Router refused the job sent again (HTTP ", status, "); dropped: ", ref);
                drop_pending(pending_, ref);
            } else if (const auto sid = session_id_from_answer(parse_post_body(out.response.body))) {
                job->session_id = *sid;
                note_pending(pending_, *job);
                delay_ms_ = 0; // accepted now: polled at the next turn
                emit accepted(QString::fromStdString(ref));
            }
        } else {
            const Json body = parse_poll_body(out.response.body);
            switch (classify_poll(status, body)) {
            case PollAction::Finished:
                console("[Pending] ✅ Late result arrived for ", job->session_id);
                // The job is not dropped here; while it stays in the pending jobs, later rounds
                // poll it again.
                emit late_result_ready(body, QString::fromStdString(ref));
                break;
            case PollAction::NotFound:
            case PollAction::Failed:
                console("[Pending] Router ", status == 404 ? "does not know" : "failed", " job ",
                        job->session_id, "; dropped.");
                drop_pending(pending_, ref);
                break;
            case PollAction::Pending:
            case PollAction::Unexpected:
                break;
            }
        }
    }
    if (collecting_.empty())
        round_ended();
}

void JobCollector::round_ended() {
    if (!pending_)
        return;
    const std::string& user = sign_in_.user_id();
    bool left = false;
    for (const PendingJob& job : pending_->jobs())
        left = left || (job.user_id == user && job.ref != followed_ref_);
    if (!left)
        return;
    // A delay of 0, at the start or after an accepted post, gives 1,000 ms; later rounds double it
    // up to the cap.
    delay_ms_ = delay_ms_ <= 0 ? COLLECT_FIRST_MS / 30 : std::min(delay_ms_ * 2, COLLECT_MAX_MS);
    timer_->start(std::max(1, static_cast<int>(delay_ms_ * timer_scale_)));
}

} // namespace quenor::pipeline
