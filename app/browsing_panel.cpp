/*
 * Lays out the navigation controls in one row and turns clicks and Return into signals, doing no
 * navigation itself. The owner reports back through show_address and set_history_state, which
 * update the field and buttons, and brackets each conversion with set_converting, which signals
 * only when the count leaves or reaches zero.
 */
#include "app/browsing_panel.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>

namespace quenor::app {

BrowsingPanel::BrowsingPanel(QWidget* parent) : QWidget(parent) {
    auto* bar = new QHBoxLayout(this);
    bar->setContentsMargins(0, 0, 0, 0);
    bar->setSpacing(8);

    back_ = new QPushButton(QStringLiteral("⬅️"), this);
    back_->setToolTip(QStringLiteral("Back"));
    // Back and Forward stay disabled until set_history_state reports somewhere to go.
    back_->setEnabled(false);
    connect(back_, &QPushButton::clicked, this, &BrowsingPanel::back_requested);

    forward_ = new QPushButton(QStringLiteral("➡️"), this);
    forward_->setToolTip(QStringLiteral("Forward"));
    forward_->setEnabled(false);
    connect(forward_, &QPushButton::clicked, this, &BrowsingPanel::forward_requested);

    reload_ = new QPushButton(QStringLiteral("🔄"), this);
    reload_->setToolTip(QStringLiteral("Reload"));
    connect(reload_, &QPushButton::clicked, this, &BrowsingPanel::reload_requested);

    url_entry_ = new QLineEdit(this);
    url_entry_->setAccessibleName(QStringLiteral("Address or file path"));
    url_entry_->setPlaceholderText(QStringLiteral("Enter URL or file path…"));
    connect(url_entry_, &QLineEdit::returnPressed, this, &BrowsingPanel::address_entered);

    open_ = new QPushButton(QStringLiteral("📂 Open File"), this);
    connect(open_, &QPushButton::clicked, this, &BrowsingPanel::open_requested);

    bar->addWidget(back_);
    bar->addWidget(forward_);
    bar->addWidget(reload_);
    bar->addWidget(url_entry_, 1);
    bar->addWidget(open_);
}

QString BrowsingPanel::address() const {
    return url_entry_->text().trimmed();
}

void BrowsingPanel::show_address(const QString& addr) {
    // Setting the text does not emit returnPressed, so showing an address starts no navigation.
    url_entry_->setText(addr);
}

void BrowsingPanel::focus_address() {
    url_entry_->setFocus(Qt::ShortcutFocusReason);
    url_entry_->selectAll();
}

void BrowsingPanel::set_history_state(bool can_go_back, bool can_go_forward) {
    back_->setEnabled(can_go_back);
    forward_->setEnabled(can_go_forward);
    reload_->setEnabled(true);
}

// Two overlapping conversions (true, true, false, false) emit converting_changed(true) at the
// first call and converting_changed(false) at the last. A surplus false is held at 0, so the next
// start still counts as the first.
void BrowsingPanel::set_converting(bool converting) {
    const bool before = conversions_ > 0;
    conversions_ += converting ? 1 : -1;
    if (conversions_ < 0)
        conversions_ = 0;
    if ((conversions_ > 0) != before)
        emit converting_changed(conversions_ > 0);
}

QList<QWidget*> BrowsingPanel::focus_chain() const {
    return {back_, forward_, reload_, url_entry_, open_};
}

} // namespace quenor::app
