// The job progress panel on its own: a runner that reports, the panel that shows it.
#include "app/job_progress_panel.h"
#include "router/job_runner.h"
#include "router/sign_in_state.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using quenor::app::JobProgressPanel;

// The runner is given no job: its signals are emitted by hand, and the checks straight after each
// emit rely on delivery within the same thread. The window is never shown, so visibility is asked
// relative to it; plain isVisible() would be false throughout. It is declared after the runner and
// owns the panel, so the panel is destroyed while the runner still exists.
TEST(JobProgressPanel, showsWhileTheRunnerIsBusyWithItsChecksAndAsksToCancel) {
    quenor::router::SignInState sign_in;
    quenor::pipeline::JobRunner runner(sign_in);
    QWidget window;
    auto* panel = new JobProgressPanel(runner, &window);
    EXPECT_FALSE(panel->job_progress_label()->isVisibleTo(&window));
    EXPECT_FALSE(panel->cancel_job_button()->isVisibleTo(&window));

    emit runner.busy_changed(true);
    EXPECT_TRUE(panel->job_progress_label()->isVisibleTo(&window));
    EXPECT_TRUE(panel->cancel_job_button()->isVisibleTo(&window));
    EXPECT_TRUE(panel->job_progress_label()->text().startsWith(QStringLiteral("Processing… 0 s")));
    emit runner.poll_answered(3, QStringLiteral("rendering"));
    EXPECT_TRUE(panel->job_progress_label()->text().contains(QStringLiteral("3 checks")))
        << panel->job_progress_label()->text().toStdString();

    QSignalSpy cancel(panel, &JobProgressPanel::cancel_requested);
    panel->cancel_job_button()->click();
    EXPECT_EQ(cancel.count(), 1);

    // A new job starts counting afresh.
    emit runner.busy_changed(false);
    EXPECT_FALSE(panel->job_progress_label()->isVisibleTo(&window));
    emit runner.busy_changed(true);
    // The whole text is compared here, not just its start, so a "3 checks" left over from the
    // first job would fail.
    EXPECT_EQ(panel->job_progress_label()->text(), QStringLiteral("Processing… 0 s"));
}

} // namespace
