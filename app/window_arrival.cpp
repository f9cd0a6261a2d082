// The arrival notice: a result that comes in while History is off reaches the list only at the
// next rebuild, so the right pane says that it is there and offers to show it.
#include "app/quenor_browser_gui.h"

#include "app/history_list.h"
#include "core/console.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>

#include <set>

using quenor::Json;

namespace {

const char* const ARRIVAL_STYLE =
    "QFrame#arrival_notice { background: #eaf5ea; border: 1px solid #9c9; border-radius: 6px; }";

std::size_t samples_of(const quenor::ResultsStore& store, const std::string& key) {
    try {
        const Json* record = store.find(key);
        if (!record || !record->is_object())
            return 0;
        const auto list = record->find("selections");
        return list != record->end() && list->is_array() ? list->size() : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

} // namespace

QWidget* QuenorBrowserGUI::build_right_pane(QWidget* view) {
    auto* pane = new QWidget();
    pane->setObjectName(QStringLiteral("right_pane"));
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);

    auto* notice = new QFrame(pane);
    notice->setObjectName(QStringLiteral("arrival_notice"));
    notice->setStyleSheet(QString::fromLatin1(ARRIVAL_STYLE));
    auto* row = new QHBoxLayout(notice);
    row->setContentsMargins(8, 4, 8, 4);
    arrival_label = new QLabel(notice);
    arrival_label->setTextFormat(Qt::PlainText);
    arrival_show_button = new QPushButton(QStringLiteral("Show"), notice);
    arrival_show_button->setToolTip(QStringLiteral("Turn History on and select the new samples"));
    auto* dismiss = new QPushButton(QStringLiteral("✕"), notice);
    dismiss->setObjectName(QStringLiteral("arrival_dismiss"));
    dismiss->setToolTip(QStringLiteral("Dismiss"));
    dismiss->setFlat(true);
    row->addWidget(arrival_label, 1);
    row->addWidget(arrival_show_button);
    row->addWidget(dismiss);
    notice->hide();
    arrival_notice = notice;

    layout->addWidget(notice);
    layout->addWidget(view, 1);

    connect(arrival_show_button, &QPushButton::clicked, this, [this] { show_arrived_results(); });
    connect(dismiss, &QPushButton::clicked, this, [this] {
        _arrived_keys.clear();
        arrival_notice->hide();
    });
    // Once History is on, new samples are listed as they come: the notice has nothing left to say.
    connect(qnr_only_toggle, &QCheckBox::stateChanged, this, [this](int state) {
        if (state == Qt::Checked) {
            _arrived_keys.clear();
            arrival_notice->hide();
        }
    });
    return pane;
}

void QuenorBrowserGUI::_note_arrival(const std::string& key, std::size_t samples) {
    if (!arrival_notice || samples == 0)
        return;
    _arrived_keys.push_back(key);
    std::size_t total = 0;
    for (const std::string& k : _arrived_keys)
        total += k == key ? samples : samples_of(processed_results(), k);
    arrival_label->setText(QStringLiteral("Result ready: %1 %2")
                               .arg(total)
                               .arg(total == 1 ? QStringLiteral("sample") : QStringLiteral("samples")));
    arrival_notice->show();
    // A collapsed right pane would hide the notice; it opens as the Split View button opens it.
    if (splitter && split_button && splitter->sizes().value(1) == 0) {
        split_button->setChecked(true);
        toggle_split_view();
    }
    quenor::console("[UI] Result ready: ", total, " samples (History is off)");
}

void QuenorBrowserGUI::show_arrived_results() {
    const std::set<std::string> wanted(_arrived_keys.begin(), _arrived_keys.end());
    if (history_search && !history_search->text().isEmpty())
        history_search->clear(); // the new samples must not be filtered out
    if (!qnr_only_toggle->isChecked())
        qnr_only_toggle->setChecked(true); // rebuilds the list, now with the new samples
    else
        _build_history_list();
    _arrived_keys.clear();
    arrival_notice->hide();

    results_list->clearSelection();
    QItemSelection arrived;
    int first = -1;
    for (int row = 0; row < results_list->count(); ++row) {
        const auto sample = results_list->sample(row);
        if (!sample || !wanted.count(sample->first))
            continue;
        arrived.select(results_list->index_at(row), results_list->index_at(row));
        if (first < 0)
            first = row;
    }
    if (first < 0)
        return;
    results_list->selectionModel()->select(arrived, QItemSelectionModel::Select);
    results_list->set_current_row(first, QItemSelectionModel::NoUpdate);
    results_list->scroll_to_row(first, QAbstractItemView::PositionAtTop);
    display_selected_result(results_list->index_at(first));
}
