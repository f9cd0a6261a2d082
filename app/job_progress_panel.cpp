/*
 * Shows how a running job is getting on, driven by the runner's signals. A change to busy resets
 * the start time, the answer count and the last status, and starts the timer; each timer tick and
 * each poll answer then redraws the label from those three fields.
 */
#include "app/job_progress_panel.h"

#include "router/job_progress.h"
#include "router/job_runner.h"

#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace quenor::app {

namespace {
// The label counts whole seconds; it is redrawn a little more often so that no second is skipped.
constexpr int PROGRESS_TICK_MS = 500;
} // namespace

JobProgressPanel::JobProgressPanel(const pipeline::JobRunner& runner, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    label_ = new QLabel(this);
    label_->setObjectName(QStringLiteral("job_progress_label"));
    label_->setTextFormat(Qt::PlainText);
    label_->setAlignment(Qt::AlignCenter);
    label_->setWordWrap(true);
    layout->addWidget(label_);

    cancel_ = new QPushButton(QStringLiteral("✖ Cancel"), this);
    cancel_->setObjectName(QStringLiteral("cancel_job_button"));
    cancel_->setToolTip(
        QStringLiteral("Stop waiting for this job; the router keeps it and its result is collected later"));
    connect(cancel_, &QPushButton::clicked, this, &JobProgressPanel::cancel_requested);
    layout->addWidget(cancel_);

    ticker_ = new QTimer(this);
    ticker_->setInterval(PROGRESS_TICK_MS);
    connect(ticker_, &QTimer::timeout, this, &JobProgressPanel::redraw);
    // The panel is the receiver of both connections, so Qt drops them when the panel or the runner
    // is destroyed.
    connect(&runner, &pipeline::JobRunner::busy_changed, this, &JobProgressPanel::set_busy);
    connect(&runner, &pipeline::JobRunner::poll_answered, this, [this](int answers, const QString& status) {
        // The runner hands over the count itself, so it is stored and not added up here.
        checks_ = answers;
        last_status_ = status;
        redraw();
    });
    set_busy(false);
}

// Elapsed time comes from the clock and not from counting ticks, so a late tick loses no time.
void JobProgressPanel::redraw() {
    label_->setText(QString::fromStdString(pipeline::job_progress_text(
        QDateTime::currentMSecsSinceEpoch() - started_ms_, checks_, last_status_.toStdString())));
}

void JobProgressPanel::set_busy(bool busy) {
    if (busy) {
        // All three fields are reset before the redraw, or the label would open with the previous
        // job's count and status.
        started_ms_ = QDateTime::currentMSecsSinceEpoch();
        checks_ = 0;
        last_status_.clear();
        redraw();
        ticker_->start();
    } else {
        ticker_->stop();
    }
    // The panel and its parts: an idle panel takes no room in the column.
    setVisible(busy);
    label_->setVisible(busy);
    cancel_->setVisible(busy);
}

} // namespace quenor::app
