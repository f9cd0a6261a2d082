#pragma once
// The notice above the right view that a result arrived while History was off: "Result ready:
// N samples", Show and a dismiss button. It owns its widgets and asks by signals.
#include <QFrame>
#include <QString>

class QLabel;
class QPushButton;

namespace quenor::app {

class ArrivalNotice : public QFrame {
    Q_OBJECT
  public:
    explicit ArrivalNotice(QWidget* parent = nullptr);

    // Shows the notice saying that `samples` samples are ready.
    void announce(std::size_t samples);

    QLabel* arrival_label() const { return label_; }
    QPushButton* arrival_show_button() const { return show_; }
    QPushButton* dismiss_button() const { return dismiss_; }

  signals:
    void show_requested();
    // The notice hid itself at the user's request.
    void dismissed();

  private:
    QLabel* label_ = nullptr;
    QPushButton* show_ = nullptr;
    QPushButton* dismiss_ = nullptr;
};

} // namespace quenor::app
