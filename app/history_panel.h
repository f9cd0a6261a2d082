#pragma once
// The results column: the memory figure, the History toggle, the sync state with Sync now, Join
// Selected, the search field and its count, the history list, Export Selected and Delete Selected. It owns
// its widgets and asks for what it cannot do itself by signals; the window fills the list from the store.
#include <QModelIndex>
#include <QString>
#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quenor::app {

class HistoryList;

class HistoryPanel : public QWidget {
    Q_OBJECT
  public:
    explicit HistoryPanel(QWidget* parent = nullptr);

    void show_memory(const QString& text);
    void show_count(const QString& text);
    // The sync state beside the history ("Synced 14:05", "Offline: 2 changes waiting", ...);
    // empty hides the row, as while nobody is signed in.
    void show_sync_state(const QString& text);
    // The buttons that act on listed samples work only while History is on.
    void set_history_mode(bool on);
    bool history_checked() const;
    // Ticks or unticks History; history_toggled follows when that changes it.
    void set_history_checked(bool on);

    QString search_text() const;
    void clear_search();
    // Puts the cursor into the search field, its text selected.
    void focus_search();

    QLabel* memory_label() const { return memory_label_; }
    QCheckBox* qnr_only_toggle() const { return history_toggle_; }
    QPushButton* join_button() const { return join_; }
    QLineEdit* history_search() const { return search_; }
    QLabel* history_count_label() const { return count_label_; }
    QLabel* sync_state_label() const { return sync_state_; }
    QPushButton* sync_now_button() const { return sync_now_; }
    HistoryList* results_list() const { return results_list_; }
    QPushButton* export_result_button() const { return export_; }
    QPushButton* delete_result_button() const { return delete_; }
    // In Tab order.
    QList<QWidget*> focus_chain() const;

  signals:
    // Qt::CheckState of the History box.
    void history_toggled(int state);
    void join_requested();
    void sample_clicked(const QModelIndex& index);
    void search_edited(const QString& query);
    void export_requested();
    void delete_requested();
    void sync_requested();

  private:
    QLabel* memory_label_ = nullptr;
    QCheckBox* history_toggle_ = nullptr;
    QPushButton* join_ = nullptr;
    QLineEdit* search_ = nullptr;
    QLabel* count_label_ = nullptr;
    QLabel* sync_state_ = nullptr;
    QPushButton* sync_now_ = nullptr;
    HistoryList* results_list_ = nullptr;
    QPushButton* export_ = nullptr;
    QPushButton* delete_ = nullptr;
};

} // namespace quenor::app
