#pragma once
// The menu column: the logo, the spinner, Split View, the selection list, the segmentation mode,
// Process with the job's progress, the wallet, Chain Last Result and Logout. It owns its widgets
// and asks for what it cannot do itself (process, split, chain, log out, act on a listed
// selection) by signals.
#include <QPoint>
#include <QString>
#include <QWidget>

#include <string>

class QComboBox;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QMovie;
class QPushButton;

namespace quenor::pipeline {
class JobRunner;
}
namespace quenor::wallet {
class WalletController;
}

namespace quenor::app {

class JobProgressPanel;
class WalletPanel;

class SelectionsPanel : public QWidget {
    Q_OBJECT
  public:
    // data_folder holds the wallet panel's amount to confirm.
    SelectionsPanel(const pipeline::JobRunner& runner, wallet::WalletController& wallet,
                    const std::string& data_folder, QWidget* parent = nullptr);

    // The segmentation mode's wire name ("sentence", "paragraph", ...) for the chosen entry.
    std::string segmentation_mode() const;
    // The spinner turns while something works for the user (a job, a document conversion).
    void set_spinning(bool spinning);
    bool split_checked() const;
    void set_split_checked(bool checked);

    QPushButton* logo_button() const { return logo_; }
    QLabel* spinner_label() const { return spinner_label_; }
    QPushButton* split_button() const { return split_; }
    QListWidget* selection_list() const { return selection_list_; }
    QComboBox* segmentation_mode_dropdown() const { return segmentation_mode_; }
    QPushButton* process_button() const { return process_; }
    QPushButton* chain_button() const { return chain_; }
    QPushButton* logout_button() const { return logout_; }
    WalletPanel* wallet_panel() const { return wallet_panel_; }
    JobProgressPanel* job_progress_panel() const { return job_progress_; }
    // In Tab order.
    QList<QWidget*> focus_chain() const;

    // Marks a listed selection that a job would leave out, with the words that say why, shown
    // under its preview; empty words take the mark away. The preview itself stays the item's
    // text, which is how the window finds the selection behind a row.
    static void set_not_sent(QListWidgetItem* item, const QString& why);
    static QString not_sent(const QListWidgetItem* item);

  signals:
    void split_toggled();
    void process_requested();
    void chain_requested();
    void logout_requested();
    void selection_clicked(QListWidgetItem* item);
    void selection_menu_requested(const QPoint& position);

  private:
    QPushButton* logo_ = nullptr;
    QLabel* spinner_label_ = nullptr;
    QMovie* spinner_movie_ = nullptr;
    QPushButton* split_ = nullptr;
    QListWidget* selection_list_ = nullptr;
    QComboBox* segmentation_mode_ = nullptr;
    QPushButton* process_ = nullptr;
    JobProgressPanel* job_progress_ = nullptr;
    WalletPanel* wallet_panel_ = nullptr;
    QPushButton* chain_ = nullptr;
    QPushButton* logout_ = nullptr;
};

} // namespace quenor::app
