// The history list's search field and count, and the filling of the list with its search index.
// The matching itself lives in the widget-free tiles/history_search; this file wires it to the
// list: a row carries its sample's search id, so rows may move or go without the index knowing.
#include "app/quenor_browser_gui.h"

#include "app/history_panel.h"

#include "app/history_list.h"
#include "core/console.h"
#include "core/text_util.h"
#include "results/results_store.h"
#include "tiles/history_search.h"
#include "tiles/result_numbers.h"
#include "tiles/sample_page.h"

#include <QAbstractItemView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <filesystem>
#include <set>

namespace tiles = quenor::tiles;
using quenor::Json;

namespace {

// ('2026-03-14 19:15:02.123456', 0): the (key, index) pair as the console lines show it.
std::string key_text(const std::string& timestamp, int index) {
    return "(" + tiles::quoted(timestamp) + ", " + std::to_string(index) + ")";
}

} // namespace

void QuenorBrowserGUI::_connect_history_search() {
    history_index_ = std::make_unique<tiles::HistorySearch>();

    // A choice the user makes while searching is kept when the search is cleared.
    connect(history_->results_list()->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (!_filtering_history && history_index_ && history_index_->active())
            _search_selection_touched = true;
    });
    // Rows come and go through several operations (rebuild, delete, join); the count follows
    // once per turn of the event loop.
    const auto recount = [this] { QTimer::singleShot(0, this, [this] { _update_history_count(); }); };
    connect(history_->results_list()->model(), &QAbstractItemModel::rowsRemoved, this, recount);
    connect(history_->results_list()->model(), &QAbstractItemModel::modelReset, this, recount);
    _update_history_count();
}

void QuenorBrowserGUI::focus_history_search() {
    history_->focus_search();
}

void QuenorBrowserGUI::_fill_history_list(bool objects_only) {
    _clear_history_list();
    const std::string store_path =
        (std::filesystem::path(session_dir_) / quenor::results::RESULTS_FILE_NAME).string();
    {
        const std::vector<tiles::HistorySearch::Listed> listed =
            history_index_->build(processed_results(), store_path);
        // One layout for the whole list instead of one per row, and the two console lines per
        // row written at once.
        const quenor::ConsoleBatch batch;
        history_->results_list()->rows()->begin_fill();
        for (const tiles::HistorySearch::Listed& s : listed) {
            if (objects_only && !s.is_object)
                continue;
            _add_history_item(s.timestamp, s.index, objects_only || s.text_is_string ? s.text : std::string(),
                              s.id);
        }
        history_->results_list()->rows()->end_fill();
    }
    _update_history_count();
}

void QuenorBrowserGUI::_add_history_item(const std::string& timestamp, int sample_index,
                                         const std::string& text, std::optional<unsigned> search_id) {
    const std::string key = key_text(timestamp, sample_index);
    if (ui_seen_items_.contains(timestamp, sample_index)) {
        quenor::console("[UIADD] DUP_BLOCK key=", key,
                        " text_head=", tiles::quoted(quenor::utf8_prefix(text, tiles::DUP_TEXT_HEAD_CHARS)));
        return;
    }
    ui_seen_items_.insert(timestamp, sample_index);
    if (!search_id && history_index_) {
        // A single sample (a join, a chain, the entries a deletion lists again): its record is
        // parsed already, or is parsed once here.
        const Json* entry = nullptr;
        try {
            const Json* record = processed_results().find(timestamp);
            const auto list =
                record && record->is_object() ? record->find("selections") : Json::const_iterator();
            if (record && record->is_object() && list != record->end() && list->is_array() &&
                sample_index >= 0 && sample_index < static_cast<int>(list->size()))
                entry = &(*list)[static_cast<std::size_t>(sample_index)];
        } catch (const std::exception&) {
            entry = nullptr; // an unreadable record is still listed, searched by its text and date
        }
        search_id = entry ? history_index_->add_entry(timestamp, *entry)
                          : history_index_->add(timestamp, text, tiles::SampleFields{});
    }
    const int before = history_->results_list()->count();
    // Plain concatenation: a string stream per line costs more than the row at 50,000 rows.
    quenor::console_line("[UIADD] ADD key=" + key + " count_before=" + std::to_string(before));
    // A search under way leaves the row out of the view unless it matches.
    history_->results_list()->rows()->append_sample(
        timestamp, sample_index, tiles::sample_label(timestamp, sample_index, text), search_id);
    quenor::console_line("[UIADD] ADDED key=" + key +
                         " count_after=" + std::to_string(history_->results_list()->count()));
    if (!history_->results_list()->rows()->filling())
        _update_history_count();
}

// While a query is set, only matching samples are shown, and selected rows that it hides are
// deselected (the list's model drops them from the selection), so that Delete, Join and Export act on what
// the user sees. The selection from before the search comes back when the search is cleared, unless the user
// chose other samples meanwhile; the current sample is scrolled into view either way.
void QuenorBrowserGUI::filter_history(const QString& query) {
    if (!history_index_)
        return;
    const bool was_active = history_index_->active();
    if (!was_active) {
        _search_saved_selection.clear();
        _search_saved_current.reset();
        for (const int row : history_->results_list()->selected_rows())
            if (const auto key = history_->results_list()->sample(row))
                _search_saved_selection.push_back(*key);
        _search_saved_current = history_->results_list()->sample(history_->results_list()->current_row());
        _search_selection_touched = false;
    }
    _history_search_query = query.toStdString();
    history_index_->set_query(_history_search_query);
    _apply_history_filter();

    if (was_active && !history_index_->active()) {
        _filtering_history = true;
        if (!_search_selection_touched && (!_search_saved_selection.empty() || _search_saved_current)) {
            const std::set<std::pair<std::string, int>> wanted(_search_saved_selection.begin(),
                                                               _search_saved_selection.end());
            history_->results_list()->clearSelection();
            QItemSelection chosen;
            for (int row = 0; row < history_->results_list()->count(); ++row) {
                const auto key = history_->results_list()->sample(row);
                if (!key)
                    continue;
                if (wanted.count(*key))
                    chosen.select(history_->results_list()->index_at(row),
                                  history_->results_list()->index_at(row));
                if (_search_saved_current && *key == *_search_saved_current)
                    history_->results_list()->set_current_row(row, QItemSelectionModel::NoUpdate);
            }
            history_->results_list()->selectionModel()->select(chosen, QItemSelectionModel::Select);
        }
        _filtering_history = false;
        history_->results_list()->scroll_to_row(history_->results_list()->current_row(),
                                                QAbstractItemView::PositionAtCenter);
    }
}

namespace {
void show_count(QLabel* label, bool searching, int shown, int total) {
    if (!label)
        return;
    const QString noun = total == 1 ? QStringLiteral("sample") : QStringLiteral("samples");
    label->setText(searching ? QStringLiteral("%1 of %2 %3 shown").arg(shown).arg(total).arg(noun)
                             : QStringLiteral("%1 %2").arg(total).arg(noun));
}
} // namespace

void QuenorBrowserGUI::_apply_history_filter() {
    _filtering_history = true;
    const tiles::HistorySearch* search = history_index_.get();
    if (search->active())
        history_->results_list()->rows()->set_filter(
            [search](std::uint32_t id) { return search->matches(id); });
    else
        history_->results_list()->rows()->set_filter(nullptr);
    _filtering_history = false;
    _update_history_count();
}

void QuenorBrowserGUI::_update_history_count() {
    show_count(history_->history_count_label(), history_index_ && history_index_->active(),
               history_->results_list()->rows()->shown_sample_count(),
               history_->results_list()->rows()->sample_count());
}
