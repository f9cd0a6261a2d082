#pragma once
// While a job is out: the time since the press and what the router last said, beside the
// spinner, and a Cancel button that asks to stop waiting (the job runner keeps the job pending
// and collects it later, as when its watchdog gives up). Shown only while the runner is busy.
#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;
class QTimer;

namespace quenor::pipeline {
class JobRunner;
}

namespace quenor::app {

class JobProgressPanel : public QWidget {
    Q_OBJECT
  public:
    JobProgressPanel(const pipeline::JobRunner& runner, QWidget* parent = nullptr);

    QLabel* job_progress_label() const { return label_; }
    QPushButton* cancel_job_button() const { return cancel_; }

  signals:
    void cancel_requested();

  private:
    void redraw();
    void set_busy(bool busy);

    QLabel* label_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QTimer* ticker_ = nullptr;
    qint64 started_ms_ = 0;
    int checks_ = 0;
    QString last_status_;
};

} // namespace quenor::app
