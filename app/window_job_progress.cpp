// The job progress panel beside the spinner, and Cancel: stops waiting (the job runner keeps the
// job pending and collects it later, as when its watchdog gives up).
#include "app/quenor_browser_gui.h"

#include "app/job_progress_panel.h"
#include "router/job_runner.h"

#include <QLabel>
#include <QStatusBar>
#include <QVBoxLayout>

namespace pl = quenor::pipeline;

namespace {
const char* const MSG_CANCELLED = "Stopped waiting. The router keeps the job; its result is collected "
                                  "and listed when it is ready.";
} // namespace

void QuenorBrowserGUI::build_job_progress(QVBoxLayout* layout) {
    job_progress_panel_ = new quenor::app::JobProgressPanel(*job_runner, menu_widget);
    connect(job_progress_panel_, &quenor::app::JobProgressPanel::cancel_requested, this,
            [this] { cancel_processing(); });
    layout->insertWidget(layout->indexOf(spinner_label) + 1, job_progress_panel_);
}

void QuenorBrowserGUI::cancel_processing() {
    if (!job_runner->processing_active() && !job_runner->_process_inflight())
        return;
    job_runner->cancel();
    statusBar()->showMessage(QString::fromUtf8(MSG_CANCELLED));
}
