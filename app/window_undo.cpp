// Undo and redo of what the user removes: selections (by position, by text, from the list's menu,
// by double-click on a card, by the Delete key) and samples of the results store. A removal runs
// as before; a recorder held around it notes what it took out and where, and pushes one undo
// step. Undo puts the pieces back in their places: the working record, the selection list, the
// activity log (its entries at their positions, mirrored on disk as every change is) and the
// results store (the record at its position, saved atomically as always). Redo runs the removal
// again. Joins, chains and exports only add files and are not undone.
#include "app/history_list.h"
#include "app/quenor_browser_gui.h"

#include "app/history_panel.h"
#include "app/selections_panel.h"

#include "annotations/selection_removal.h"
#include "core/console.h"
#include "core/text_util.h"
#include "tiles/result_numbers.h"

#include <QAction>
#include <QListWidget>
#include <QListWidgetItem>
#include <QUndoCommand>
#include <QUndoStack>
#include <QVariantMap>

#include <algorithm>
#include <utility>

namespace qa = quenor::annotations;
using quenor::Json;

namespace {

// Enough for a working session; each step holds only what it took out.
constexpr int UNDO_LIMIT = 200;

const Json& annotations_in(const Json& state) {
    static const Json none = Json::array();
    const auto it = state.is_object() ? state.find("annotations") : state.end();
    return it != state.end() && it->is_array() ? *it : none;
}

QStringList item_texts(const QListWidget* list) {
    QStringList out;
    out.reserve(list->count());
    for (int row = 0; row < list->count(); ++row)
        out.push_back(list->item(row)->text());
    return out;
}

// One removal of selections. Pushed after the removal has run, so its first redo does nothing.
class SelectionRemovalCommand : public QUndoCommand {
  public:
    struct Row {
        int row;
        QString text;
    };
    SelectionRemovalCommand(QuenorBrowserGUI* window, std::string text, qa::StateRemoval removal,
                            std::vector<Row> rows, std::vector<quenor::LogManager::PlacedEntry> log_entries)
        : window_(window), text_(std::move(text)), removal_(std::move(removal)), rows_(std::move(rows)),
          log_entries_(std::move(log_entries)) {
        const QString head = QString::fromStdString(quenor::utf8_prefix(text_, 40));
        setText(QStringLiteral("Remove selection “%1”").arg(head));
    }

    void undo() override {
        const auto replaying = window_->_replaying_undo();
        // A selection added again since it was removed is there already: putting it back twice
        // would break the one-text-once rule of the list.
        const Json& annotations = annotations_in(window_->current_state());
        for (const qa::TakenPiece& p : removal_.annotations)
            if (std::find(annotations.begin(), annotations.end(), p.value) != annotations.end()) {
                quenor::console("[Undo] selection is listed again; nothing to restore");
                setObsolete(true);
                return;
            }
        qa::put_back(window_->current_state(), removal_);
        QListWidget* list = window_->selections_panel()->selection_list();
        for (const Row& r : rows_)
            list->insertItem(std::min(r.row, list->count()), r.text);
        if (window_->logger())
            window_->logger()->restore(log_entries_);
        if (!rows_.empty())
            list->setCurrentRow(std::min(rows_.front().row, list->count() - 1));
        window_->render_right_pane();
    }

    void redo() override {
        if (first_) {
            first_ = false;
            return;
        }
        const auto replaying = window_->_replaying_undo();
        qa::take_out(window_->current_state(), removal_);
        QListWidget* list = window_->selections_panel()->selection_list();
        for (auto r = rows_.rbegin(); r != rows_.rend(); ++r) {
            int row = r->row < list->count() && list->item(r->row)->text() == r->text ? r->row : -1;
            for (int i = 0; row < 0 && i < list->count(); ++i)
                if (list->item(i)->text() == r->text)
                    row = i;
            if (row >= 0)
                delete list->takeItem(row);
        }
        if (window_->logger() && !log_entries_.empty())
            window_->logger()->delete_selection(quenor::LogManager::logged_text(text_));
        window_->render_right_pane();
    }

  private:
    QuenorBrowserGUI* window_;
    std::string text_;
    qa::StateRemoval removal_;
    std::vector<Row> rows_;
    std::vector<quenor::LogManager::PlacedEntry> log_entries_;
    bool first_ = true;
};

// One deleted sample: its record as it was, where it stood in the store, and the rows its
// samples held in the results list.
class SampleDeletionCommand : public QUndoCommand {
  public:
    struct Row {
        int row;
        int index;
    };
    SampleDeletionCommand(QuenorBrowserGUI* window, std::string timestamp, int index, std::size_t position,
                          Json record, std::vector<Row> rows,
                          std::optional<QuenorBrowserGUI::SyncedDeletion> synced)
        : window_(window), timestamp_(std::move(timestamp)), index_(index), position_(position),
          record_(std::move(record)), rows_(std::move(rows)), synced_(std::move(synced)) {
        setText(
            QStringLiteral("Delete sample %1 of %2").arg(index_ + 1).arg(QString::fromStdString(timestamp_)));
    }

    void undo() override {
        const auto replaying = window_->_replaying_undo();
        quenor::ResultsStore& store = window_->processed_results();
        if (store.contains(timestamp_))
            store[timestamp_] = record_;
        else
            store.insert(position_, timestamp_, record_);

        quenor::app::HistoryList* list = window_->history_panel()->results_list();
        list->rows()->remove_record(timestamp_);
        window_->_forget_listed_record(timestamp_);
        const Json* selections =
            record_.is_object() && record_.contains("selections") ? &record_["selections"] : nullptr;
        // Added the usual way (at the end, with whatever the list keeps per item), then moved
        // to the rows they held.
        int restored = -1;
        for (const Row& r : rows_) {
            const std::string text =
                selections && selections->is_array() && r.index < static_cast<int>(selections->size())
                    ? quenor::tiles::text_member((*selections)[static_cast<std::size_t>(r.index)], "text")
                    : std::string();
            window_->_add_sample_item(timestamp_, r.index, text);
            // Rows are counted among all rows: a search that hides the sample keeps it at its
            // old place, hidden.
            const int last = list->rows()->all_rows() - 1;
            const auto sample = list->rows()->sample_of_all(last);
            if (!sample || sample->first != timestamp_ || sample->second != r.index)
                continue;
            const int row = std::min(r.row, last);
            list->rows()->move_row(last, row);
            if (r.index == index_)
                restored = row;
            else if (restored >= row)
                ++restored;
        }
        window_->_update_history_count();
        window_->update_memory_usage();
        window_->save_processed_results();
        // Other machines bring it back too; this one follows what they did to the record since.
        if (synced_)
            window_->_sync_local_undo(*synced_);
        const int shown = list->rows()->view_row(restored);
        if (shown >= 0) {
            list->set_current_row(shown);
            window_->display_selected_result(list->index_at(shown));
        }
    }

    void redo() override {
        if (first_) {
            first_ = false;
            return;
        }
        const auto replaying = window_->_replaying_undo();
        // By its key, not through the list: a search may hide the sample meanwhile.
        if (!window_->_delete_sample(timestamp_, index_))
            quenor::console("[Undo] sample to delete again is not stored: ", timestamp_, " #", index_);
        // Deleting again is a deletion of its own, which the next undo names.
        synced_ = window_->_last_synced_deletion();
    }

  private:
    QuenorBrowserGUI* window_;
    std::string timestamp_;
    int index_;
    std::size_t position_;
    Json record_;
    std::vector<Row> rows_;
    std::optional<QuenorBrowserGUI::SyncedDeletion> synced_;
    bool first_ = true;
};

} // namespace

void QuenorBrowserGUI::_install_undo() {
    undo_stack_ = new QUndoStack(this);
    undo_stack_->setUndoLimit(UNDO_LIMIT);
    undo_action_ = undo_stack_->createUndoAction(this, QStringLiteral("Undo"));
    redo_action_ = undo_stack_->createRedoAction(this, QStringLiteral("Redo"));
    undo_action_->setObjectName(QStringLiteral("undo_action"));
    redo_action_->setObjectName(QStringLiteral("redo_action"));
    undo_action_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z));
    redo_action_->setShortcuts(
        {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), QKeySequence(Qt::CTRL | Qt::Key_Y)});
    addAction(undo_action_);
    addAction(redo_action_);
}

std::shared_ptr<void> QuenorBrowserGUI::_record_selection_removal(const std::string& text) {
    if (!undo_stack_ || undo_recording_ > 0)
        return nullptr;
    ++undo_recording_;
    struct Before {
        Json state;
        QStringList rows;
        std::vector<quenor::LogManager::PlacedEntry> log_entries;
    };
    auto before = std::make_shared<Before>();
    before->state = current_state_;
    before->rows = item_texts(selections_->selection_list());
    if (logger_)
        before->log_entries = logger_->selection_entries(quenor::LogManager::logged_text(text));
    // Runs when the removal lets go of it; it must not throw out of a destructor.
    return std::shared_ptr<void>(nullptr, [this, before, text](void*) {
        --undo_recording_;
        try {
            qa::StateRemoval removal = qa::removed_between(before->state, current_state_);
            std::vector<SelectionRemovalCommand::Row> rows;
            for (const std::size_t i : qa::removed_positions(
                     before->rows, item_texts(selections_->selection_list()), std::equal_to<QString>()))
                rows.push_back({static_cast<int>(i), before->rows[static_cast<qsizetype>(i)]});
            std::vector<quenor::LogManager::PlacedEntry> log_entries;
            if (logger_ && logger_->selection_entries(quenor::LogManager::logged_text(text)).empty())
                log_entries = std::move(before->log_entries);
            if (removal.empty() && rows.empty() && log_entries.empty())
                return;
            undo_stack_->push(new SelectionRemovalCommand(this, text, std::move(removal), std::move(rows),
                                                          std::move(log_entries)));
        } catch (const std::exception& e) {
            quenor::console("[Undo] removal not recorded: ", e.what());
        }
    });
}

std::shared_ptr<void> QuenorBrowserGUI::_record_sample_deletion(const std::string& timestamp, int index) {
    if (!undo_stack_ || undo_recording_ > 0)
        return nullptr;
    const Json* record = processed_results().find(timestamp);
    if (!record)
        return nullptr;
    ++undo_recording_;
    auto before = std::make_shared<Json>(*record);
    const std::size_t position = processed_results().position(timestamp);
    std::vector<SampleDeletionCommand::Row> rows;
    for (int row = 0; row < history_->results_list()->rows()->all_rows(); ++row) {
        const auto sample = history_->results_list()->rows()->sample_of_all(row);
        if (sample && sample->first == timestamp)
            rows.push_back({row, sample->second});
    }
    return std::shared_ptr<void>(nullptr, [this, before, timestamp, index, position, rows](void*) {
        --undo_recording_;
        try {
            const Json* now = processed_results().find(timestamp);
            if (now && *now == *before)
                return;
            undo_stack_->push(new SampleDeletionCommand(this, timestamp, index, position, *before, rows,
                                                        last_synced_deletion_));
        } catch (const std::exception& e) {
            quenor::console("[Undo] deletion not recorded: ", e.what());
        }
    });
}

void QuenorBrowserGUI::remove_current_selection() {
    QListWidgetItem* item = selections_->selection_list()->currentItem();
    if (!item)
        return;
    const std::optional<std::string> full = _selection_full_text(item);
    if (!full) {
        quenor::console("[Context Menu] No match found for preview: ", item->text().toStdString());
        return;
    }
    _remove_from_selections(item, QString::fromStdString(*full));
}

// Replaying a step must not record a step of its own.
std::shared_ptr<void> QuenorBrowserGUI::_replaying_undo() {
    ++undo_recording_;
    return std::shared_ptr<void>(nullptr, [this](void*) { --undo_recording_; });
}
