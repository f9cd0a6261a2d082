// Cancel of the job progress panel: stops waiting (the job runner keeps the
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

void QuenorBrowserGUI::cancel_processing() {
    if (!job_runner_->processing_active() && !job_runner_->_process_inflight())
        return;
    job_runner_->cancel();
    statusBar()->showMessage(QString::fromUtf8(MSG_CANCELLED));
}
