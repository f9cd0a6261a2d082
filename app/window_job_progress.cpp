// While a job is out: the time since the press and what the router last said, beside the
// spinner, and a Cancel button that stops waiting (the job runner keeps the job pending and
// collects it later, as when its watchdog gives up).
#include "app/quenor_browser_gui.h"

#include "router/job_progress.h"
#include "router/job_runner.h"

#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

namespace pl = quenor::pipeline;

namespace {
// The label counts whole seconds; it is redrawn a little more often so that no second is skipped.
constexpr int PROGRESS_TICK_MS = 500;
const char* const MSG_CANCELLED = "Stopped waiting. The router keeps the job; its result is collected "
                                  "and listed when it is ready.";
} // namespace

void QuenorBrowserGUI::build_job_progress(QVBoxLayout* layout) {
    job_progress_label = new QLabel(menu_widget);
    job_progress_label->setObjectName(QStringLiteral("job_progress_label"));
    job_progress_label->setTextFormat(Qt::PlainText);
    job_progress_label->setAlignment(Qt::AlignCenter);
    job_progress_label->setWordWrap(true);
    job_progress_label->hide();

    cancel_job_button = new QPushButton(QStringLiteral("✖ Cancel"), menu_widget);
    cancel_job_button->setObjectName(QStringLiteral("cancel_job_button"));
    cancel_job_button->setToolTip(
        QStringLiteral("Stop waiting for this job; the router keeps it and its result is collected later"));
    cancel_job_button->hide();
    connect(cancel_job_button, &QPushButton::clicked, this, [this] { cancel_processing(); });

    const int at = layout->indexOf(spinner_label) + 1;
    layout->insertWidget(at, job_progress_label);
    layout->insertWidget(at + 1, cancel_job_button);

    _job_progress_timer = new QTimer(this);
    _job_progress_timer->setInterval(PROGRESS_TICK_MS);
    const auto redraw = [this] {
        job_progress_label->setText(QString::fromStdString(
            pl::job_progress_text(QDateTime::currentMSecsSinceEpoch() - _job_started_ms, _job_checks,
                                  _job_last_status.toStdString())));
    };
    connect(_job_progress_timer, &QTimer::timeout, this, redraw);
    connect(job_runner, &pl::JobRunner::busy_changed, this, [this, redraw](bool busy) {
        if (busy) {
            _job_started_ms = QDateTime::currentMSecsSinceEpoch();
            _job_checks = 0;
            _job_last_status.clear();
            redraw();
            job_progress_label->show();
            cancel_job_button->show();
            _job_progress_timer->start();
            return;
        }
        _job_progress_timer->stop();
        job_progress_label->hide();
        cancel_job_button->hide();
    });
    connect(job_runner, &pl::JobRunner::poll_answered, this,
            [this, redraw](int answers, const QString& status) {
                _job_checks = answers;
                _job_last_status = status;
                redraw();
            });
}

void QuenorBrowserGUI::cancel_processing() {
    if (!job_runner->processing_active() && !job_runner->_process_inflight())
        return;
    job_runner->cancel();
    statusBar()->showMessage(QString::fromUtf8(MSG_CANCELLED));
}
