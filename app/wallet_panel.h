#pragma once
// The wallet's part of the menu column: the balance and rate, the Top up button and the amount
// above which Process asks before sending. It owns its widgets, follows the wallet controller's
// figures and keeps the amount in the data folder; what it cannot do itself (start a top-up, show
// an error page) it asks for by signals.
#include <QString>
#include <QWidget>

#include <string>

class QLabel;
class QPushButton;

namespace quenor::wallet {
class WalletController;
}

namespace quenor::app {

class WalletPanel : public QWidget {
    Q_OBJECT
  public:
    // data_folder holds the amount to confirm; it is read now.
    WalletPanel(wallet::WalletController& wallet, std::string data_folder, QWidget* parent = nullptr);

    // Above this estimate (cents) Process asks first; 0: never.
    long long confirm_above_cents() const { return confirm_above_cents_; }
    // Sets and stores the amount; false (and nothing changed, error emitted) when it cannot be stored.
    bool set_confirm_above_cents(long long cents);
    // Asks for the amount in a box opened with open(), so nothing waits for the answer.
    void edit_confirm_above();
    // Whether the router has reported a balance yet: an unknown balance is not held against a job.
    bool balance_reported() const { return balance_reported_; }
    // Shows the controller's figures now.
    void show_figures();

    QLabel* balance_label() const { return balance_label_; }
    QPushButton* topup_button() const { return topup_button_; }
    QPushButton* cost_confirm_button() const { return cost_confirm_button_; }

  signals:
    void top_up_requested();
    void error(const QString& message);

  private:
    wallet::WalletController& wallet_;
    std::string data_folder_;
    long long confirm_above_cents_ = 0;
    bool balance_reported_ = false;
    QLabel* balance_label_ = nullptr;
    QPushButton* topup_button_ = nullptr;
    QPushButton* cost_confirm_button_ = nullptr;
};

} // namespace quenor::app
