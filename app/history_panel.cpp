/*
 * Builds the column once, in the constructor, and passes clicks and edits on as the panel's own
 * signals, leaving the work behind them to whoever listens. State comes back through the show_ and
 * set_ methods, which only write to the widgets. Ticking History therefore changes no button by
 * itself: history_toggled goes out, and Join, Export and Delete follow when set_history_mode is
 * called.
 */
#include "app/history_panel.h"

#include "app/elided_label.h"
#include "app/history_list.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quenor::app {

namespace {
// The two minimums fit together: 200 less the 10-pixel margin on each side leaves 180 for the
// list, which asks for at least 150.
constexpr int RESULTS_MIN_WIDTH = 200;
constexpr int RESULTS_LIST_MIN_WIDTH = 150;
const QString NO_RESULTS_YET =
    QStringLiteral("No results yet. Highlight text, add it and press Process: results arrive here.");
} // namespace

HistoryPanel::HistoryPanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("results_widget"));
    // A QWidget subclass does not paint a style sheet background by itself; this attribute makes
    // it do so.
    setAttribute(Qt::WA_StyledBackground, true);
    setMinimumWidth(RESULTS_MIN_WIDTH);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(8);

    // The column is narrower than its longest texts at the window's first size: they elide.
    memory_label_ = new ElidedLabel(QStringLiteral("🧠 Memory: 0.00 MB / 50.00 MB"), this);
    memory_label_->setObjectName(QStringLiteral("memory_label"));
    layout->addWidget(memory_label_);

    auto* header = new QHBoxLayout();
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(8);
    history_toggle_ = new QCheckBox(QStringLiteral("🕘 History"), this);
    history_toggle_->setObjectName(QStringLiteral("qnr_only_toggle"));
    // With two states only, history_toggled carries 0 (unticked) or 2 (ticked), so a listener may
    // treat any nonzero value as on.
    history_toggle_->setTristate(false);
    history_toggle_->setChecked(false);
    history_toggle_->setToolTip(
        QStringLiteral("Show processed results history; untick to return to selections view"));
    connect(history_toggle_, &QCheckBox::stateChanged, this, &HistoryPanel::history_toggled);
    auto* caption = new ElidedLabel(QStringLiteral("🧾 Processed Results"), this);
    caption->setObjectName(QStringLiteral("results_caption"));
    header->addWidget(history_toggle_);
    // The caption takes the spare width and gives it up first, so it is the caption that elides
    // and not the toggle.
    header->addWidget(caption, 1);
    layout->addLayout(header);

    auto* sync_row = new QHBoxLayout();
    sync_row->setContentsMargins(0, 0, 0, 0);
    sync_state_ = new QLabel(this);
    sync_state_->setObjectName(QStringLiteral("sync_state_label"));
    // Plain text keeps a status that contains angle brackets or ampersands from being read as
    // markup.
    sync_state_->setTextFormat(Qt::PlainText);
    sync_state_->setWordWrap(true);
    sync_now_ = new QPushButton(QStringLiteral("🔁 Sync now"), this);
    sync_now_->setObjectName(QStringLiteral("sync_now_button"));
    connect(sync_now_, &QPushButton::clicked, this, &HistoryPanel::sync_requested);
    sync_row->addWidget(sync_state_, 1);
    sync_row->addWidget(sync_now_);
    layout->addLayout(sync_row);
    // Hides the sync row until there is a state to show. It must stay below the creation of both
    // the label and the button, since it uses both.
    show_sync_state({});

    join_ = new QPushButton(QStringLiteral("🧩 Join Selected"), this);
    join_->setToolTip(QStringLiteral("Combine selected tiles (top→bottom) into one PNG"));
    connect(join_, &QPushButton::clicked, this, &HistoryPanel::join_requested);
    layout->addWidget(join_);

    search_ = new QLineEdit(this);
    search_->setObjectName(QStringLiteral("history_search"));
    search_->setPlaceholderText(QStringLiteral("🔎 Search history…"));
    search_->setToolTip(QStringLiteral("Filter the results by text, address, date (2026-12-15) or tag"));
    search_->setClearButtonEnabled(true);
    // textChanged also fires for changes made by code, so clear_search() on a filled field emits
    // search_edited with an empty query, and the listener drops its filter without a separate
    // call.
    connect(search_, &QLineEdit::textChanged, this, &HistoryPanel::search_edited);
    layout->addWidget(search_);

    count_label_ = new ElidedLabel(QString(), this);
    count_label_->setObjectName(QStringLiteral("history_count_label"));
    layout->addWidget(count_label_);

    results_list_ = new HistoryList(this);
    results_list_->setAccessibleName(QStringLiteral("Processed results"));
    results_list_->setMinimumWidth(RESULTS_LIST_MIN_WIDTH);
    results_list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    results_list_->set_empty_text(NO_RESULTS_YET);
    connect(results_list_, &QListView::clicked, this, &HistoryPanel::sample_clicked);
    // Enter on the current row shows it, as a click does: the history is read without a mouse.
    connect(results_list_, &QListView::activated, this, [this](const QModelIndex& index) {
        // A double-click activates the row too, while the button is still down. Its first click
        // has already been reported through clicked, so a held button is ignored here to avoid
        // showing the sample again.
        if (QGuiApplication::mouseButtons() == Qt::NoButton)
            emit sample_clicked(index);
    });
    layout->addWidget(results_list_, 1);

    export_ = new QPushButton(QStringLiteral("⬇️ Export Selected"), this);
    connect(export_, &QPushButton::clicked, this, &HistoryPanel::export_requested);
    layout->addWidget(export_);

    delete_ = new QPushButton(QStringLiteral("🗑️ Delete Selected"), this);
    connect(delete_, &QPushButton::clicked, this, &HistoryPanel::delete_requested);
    layout->addWidget(delete_);

    // Matches the unticked History box: Join stays out of sight until set_history_mode(true).
    join_->setVisible(false);
    join_->setEnabled(false);
}

void HistoryPanel::show_memory(const QString& text) {
    memory_label_->setText(text);
}

void HistoryPanel::show_count(const QString& text) {
    count_label_->setText(text);
}

void HistoryPanel::show_sync_state(const QString& text) {
    sync_state_->setText(text);
    sync_state_->setVisible(!text.isEmpty());
    sync_now_->setVisible(!text.isEmpty());
}

// The list stays visible and enabled in both modes; only the buttons follow the mode. The History
// box is not touched, so calling this from a history_toggled handler cannot start a loop.
void HistoryPanel::set_history_mode(bool on) {
    results_list_->setVisible(true);
    results_list_->setEnabled(true);
    export_->setEnabled(on);
    delete_->setEnabled(on);
    join_->setEnabled(on);
    join_->setVisible(on);
}

bool HistoryPanel::history_checked() const {
    return history_toggle_->isChecked();
}

// Setting the state the box already has emits nothing, so a handler of history_toggled may call
// this with the same value without recursing.
void HistoryPanel::set_history_checked(bool on) {
    history_toggle_->setChecked(on);
}

QString HistoryPanel::search_text() const {
    return search_->text();
}

void HistoryPanel::clear_search() {
    search_->clear();
}

// Selecting the old query lets the first typed key replace it.
void HistoryPanel::focus_search() {
    search_->setFocus(Qt::ShortcutFocusReason);
    search_->selectAll();
}

// Only returns the order; the caller has to apply it. The search field comes before Join here,
// although Join stands above it in the layout, and widgets that are hidden at the moment are
// included.
QList<QWidget*> HistoryPanel::focus_chain() const {
    return {history_toggle_, sync_now_, search_, join_, results_list_, export_, delete_};
}

} // namespace quenor::app
