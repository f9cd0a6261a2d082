// The arrival notice: a result that comes in while History is off reaches the list only at the
// next rebuild, so the right pane says that it is there and offers to show it.
#include "app/quenor_browser_gui.h"

#include "app/arrival_notice.h"
#include "app/history_list.h"
#include "app/history_panel.h"
#include "app/selections_panel.h"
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

const QString RESULTS_WAITING = QStringLiteral("Results are ready: press Show above the right view, or tick "
                                               "🕘 History, to list them here.");

} // namespace

QWidget* QuenorBrowserGUI::build_right_pane(QWidget* view) {
    auto* pane = new QWidget();
    pane->setObjectName(QStringLiteral("right_pane"));
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);

    arrival_ = new quenor::app::ArrivalNotice(pane);
    layout->addWidget(arrival_);
    layout->addWidget(view, 1);

    connect(arrival_, &quenor::app::ArrivalNotice::show_requested, this, [this] { show_arrived_results(); });
    connect(arrival_, &quenor::app::ArrivalNotice::dismissed, this, [this] { arrived_keys_.clear(); });
    // Once History is on, new samples are listed as they come: the notice has nothing left to say.
    connect(history_, &quenor::app::HistoryPanel::history_toggled, this, [this](int state) {
        if (state == Qt::Checked) {
            arrived_keys_.clear();
            arrival_->hide();
        }
    });
    return pane;
}

void QuenorBrowserGUI::_note_arrival(const std::string& key, std::size_t samples) {
    if (!arrival_ || samples == 0)
        return;
    arrived_keys_.push_back(key);
    std::size_t total = 0;
    for (const std::string& k : arrived_keys_)
        total += k == key ? samples : samples_of(processed_results(), k);
    arrival_->announce(total);
    // The list waits for History to list the result; until then it no longer says there are none.
    history_->results_list()->set_empty_text(RESULTS_WAITING);
    // A collapsed right pane would hide the notice; it opens as the Split View button opens it,
    // the two views side by side in halves, so the document stays in view.
    if (splitter_ && splitter_->sizes().value(1) == 0) {
        selections_->set_split_checked(true);
        toggle_split_view();
    }
    quenor::console("[UI] Result ready: ", total, " samples (History is off)");
}

void QuenorBrowserGUI::show_arrived_results() {
    const std::set<std::string> wanted(arrived_keys_.begin(), arrived_keys_.end());
    if (!history_->search_text().isEmpty())
        history_->clear_search(); // the new samples must not be filtered out
    if (!history_->history_checked())
        history_->set_history_checked(true); // rebuilds the list, now with the new samples
    else
        _build_history_list();
    arrived_keys_.clear();
    arrival_->hide();

    history_->results_list()->clearSelection();
    QItemSelection arrived;
    int first = -1;
    for (int row = 0; row < history_->results_list()->count(); ++row) {
        const auto sample = history_->results_list()->sample(row);
        if (!sample || !wanted.count(sample->first))
            continue;
        arrived.select(history_->results_list()->index_at(row), history_->results_list()->index_at(row));
        if (first < 0)
            first = row;
    }
    if (first < 0)
        return;
    history_->results_list()->selectionModel()->select(arrived, QItemSelectionModel::Select);
    history_->results_list()->set_current_row(first, QItemSelectionModel::NoUpdate);
    history_->results_list()->scroll_to_row(first, QAbstractItemView::PositionAtTop);
    display_selected_result(history_->results_list()->index_at(first));
}
