#pragma once
// The address bar: Back, Forward, Reload, the address field and Open File. It owns its widgets and
// asks for navigation by signals; the window, which owns the views, answers them. It also counts
// the documents being converted, so that only the newest load is shown and the window knows when
// none is left.
#include <QString>
#include <QWidget>

class QLineEdit;
class QPushButton;

namespace quenor::app {

class BrowsingPanel : public QWidget {
    Q_OBJECT
  public:
    explicit BrowsingPanel(QWidget* parent = nullptr);

    // The address as typed, trimmed.
    QString address() const;
    // Shows addr in the field (a page's address after navigation, a chosen file's path).
    void show_address(const QString& addr);
    // Puts the cursor into the field, its text selected.
    void focus_address();
    void set_history_state(bool can_go_back, bool can_go_forward);

    // A new load: whatever was started before it is no longer what the user asked for.
    unsigned long long begin_load() { return ++load_serial_; }
    bool is_newest_load(unsigned long long serial) const { return serial == load_serial_; }
    // A document conversion starts (true) or ends (false); converting_changed follows the count.
    void set_converting(bool converting);
    bool converting() const { return conversions_ > 0; }

    QPushButton* back_button() const { return back_; }
    QPushButton* forward_button() const { return forward_; }
    QPushButton* reload_button() const { return reload_; }
    QLineEdit* url_entry() const { return url_entry_; }
    QPushButton* open_button() const { return open_; }
    // In Tab order.
    QList<QWidget*> focus_chain() const;

  signals:
    void back_requested();
    void forward_requested();
    void reload_requested();
    // Return in the address field.
    void address_entered();
    void open_requested();
    void converting_changed(bool converting);

  private:
    QPushButton* back_ = nullptr;
    QPushButton* forward_ = nullptr;
    QPushButton* reload_ = nullptr;
    QLineEdit* url_entry_ = nullptr;
    QPushButton* open_ = nullptr;
    unsigned long long load_serial_ = 0;
    int conversions_ = 0;
};

} // namespace quenor::app
