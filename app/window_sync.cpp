// The window's side of history sync: it starts the controller for the user who signs in, hands it
// every change made here, and carries what other machines did into the store and the list in place.
#include "app/quenor_browser_gui.h"

#include "app/app_paths.h"
#include "app/history_list.h"
#include "app/history_panel.h"
#include "core/atomic_file.h"
#include "core/console.h"
#include "results/stored_results.h"
#include "router/sign_in_state.h"
#include "sync/history_sync.h"
#include "sync/store_mirror.h"
#include "tiles/result_numbers.h"

#include <QAction>
#include <QCryptographicHash>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTime>

#include <algorithm>
#include <filesystem>

namespace sy = quenor::sync;
using quenor::Json;

namespace {

// More records than this changed at once refill the list instead of moving rows one by one.
constexpr std::size_t RELIST_IN_PLACE_MAX = 50;
// Samples named in the question about a pull's deletions; the rest are in its details.
constexpr std::size_t DELETIONS_NAMED = 10;
// Counted in QString units after white space is collapsed: a text of 60 is shown whole, one of 61
// as its first 60 and an ellipsis.
constexpr int TEXT_HEAD_CHARS = 60;
// Lies in the user's sync folder, so the answers given under one account do not count for another.
const char* LOCAL_RESULTS_FILE = "local_results.json";
const char* SAMPLE_DELETED_ELSEWHERE_PAGE =
    "<html><body><p>This sample was deleted on another machine.</p></body></html>";

// Uses English digit grouping whatever the system locale, so 12345 reads "12,345" and matches the
// English texts around it.
QString number(long long n) {
    return QLocale(QLocale::English).toString(n);
}

// The pointer leads into the store itself and must not be used after the record is changed or
// erased. A missing record, one that is not an object, and one whose selections are not an array
// all give null.
const Json* selections_in(const quenor::ResultsStore& store, const std::string& key) {
    const Json* record = store.find(key);
    if (!record || !record->is_object())
        return nullptr;
    const auto it = record->find("selections");
    return it != record->end() && it->is_array() ? &*it : nullptr;
}

// simplified() also turns line breaks into single spaces, so that each sample takes one line in
// the deletions dialog.
std::string text_head(const Json& entry) {
    std::string text = quenor::tiles::text_member(entry, "text");
    const QString q = QString::fromStdString(text).simplified();
    return q.size() > TEXT_HEAD_CHARS ? QString(q.left(TEXT_HEAD_CHARS) + QStringLiteral("…")).toStdString()
                                      : q.toStdString();
}

} // namespace

// The name depends only on the user id, so the same user finds the same replica and answers again
// at the next sign-in. A hashed id is cut to 32 of its 64 hex digits.
std::string QuenorBrowserGUI::_sync_folder() const {
    const std::string& uid = user_id();
    // A user id that is not a plain folder name still gets a folder of its own.
    const std::string name =
        quenor::app::is_plain_folder_name(uid)
            ? uid
            : QCryptographicHash::hash(QByteArray::fromStdString(uid), QCryptographicHash::Sha256)
                  .toHex()
                  .left(32)
                  .toStdString();
    return session_dir_ + "/sync/" + name;
}

// Stops the earlier controller first, so there is never more than one. Without a router secret, or
// when the folders cannot be made, history_sync_ stays null; the other sync methods check for that
// and do nothing.
void QuenorBrowserGUI::_start_history_sync() {
    _stop_history_sync();
    const quenor::router::RouterSession& session = router_session();
    if (!session.secret || session.secret->empty())
        return;
    const std::string folder = _sync_folder();
    try {
        quenor::make_private_folder(session_dir_ + "/sync");
        quenor::make_private_folder(folder);
    } catch (const std::exception& e) {
        history_->show_sync_state(QStringLiteral("Sync failed: ") + QString::fromStdString(e.what()));
        return;
    }
    history_sync_ = new sy::HistorySync(folder, this);
    history_sync_->set_timer_scale(timer_scale_);
    // The question about local results is put once per started controller, so a new sign-in may
    // ask again.
    local_results_offered_ = false;
    connect(history_sync_, &sy::HistorySync::pulled, this, &QuenorBrowserGUI::_on_history_pulled);
    connect(history_sync_, &sy::HistorySync::keys_moved, this, &QuenorBrowserGUI::_on_history_keys_moved);
    connect(history_sync_, &sy::HistorySync::deletions_to_confirm, this,
            &QuenorBrowserGUI::_ask_about_deletions);
    connect(history_sync_, &sy::HistorySync::progress, this, [this](long long done, long long total) {
        history_->show_sync_state(
            QStringLiteral("Downloading history: %1 of %2").arg(number(done), number(total)));
    });
    // This may fire many times in a session; _offer_local_results limits itself to one check.
    connect(history_sync_, &sy::HistorySync::synced, this, [this] {
        history_->show_sync_state(QStringLiteral("Synced ") +
                                  QTime::currentTime().toString(QStringLiteral("HH:mm")));
        _offer_local_results();
    });
    connect(history_sync_, &sy::HistorySync::failed, this, [this](const QString& why) {
        // An unreachable router is shown as waiting changes rather than as an error: one gives
        // "Offline: 1 change waiting", three give "Offline: 3 changes waiting". The reason itself
        // goes to the console in both cases.
        const std::size_t waiting = history_sync_->waiting_count();
        if (history_sync_->router_unreachable())
            history_->show_sync_state(
                QStringLiteral("Offline: %1 %2 waiting")
                    .arg(number(static_cast<long long>(waiting)),
                         waiting == 1 ? QStringLiteral("change") : QStringLiteral("changes")));
        else
            history_->show_sync_state(QStringLiteral("Sync failed: ") + why);
        quenor::console("[Sync] failed: ", why.toStdString());
    });
    history_->show_sync_state(QStringLiteral("Syncing…"));
    // Started only after all the connections above, so that no signal sent during the start is
    // missed.
    history_sync_->start(session);
    // The store is saved after the replica: a crash in between leaves it behind, never ahead.
    const std::set<std::string> behind =
        sy::out_of_step(history_sync_->replica().shown(), processed_results());
    // The replica wins: each record out of step is replaced from it. Going through _relist_records
    // keeps the rows and the user's picks in line with the store.
    if (!behind.empty()) {
        quenor::console("[Sync] ", behind.size(), " records of the store follow the history again");
        _relist_records(behind, [this, &behind] {
            for (const std::string& key : behind)
                sy::replace_record(history_sync_->replica().shown(), key, processed_results());
        });
        save_processed_results();
    }
}

void QuenorBrowserGUI::_stop_history_sync() {
    // A question left open is not an answer: closing it must not add results or restore samples.
    if (sync_question_) {
        // Disconnected before closing, because close() makes the dialog emit finished, and the
        // handler would take that for an answer.
        sync_question_->disconnect(this);
        sync_question_->close();
    }
    if (!history_sync_)
        return;
    history_sync_->stop();
    // Deletion waits for the event loop, so a stop reached from one of the controller's own
    // signals does not destroy it in the middle of the emission.
    history_sync_->deleteLater();
    history_sync_ = nullptr;
    // The remembered deletion names a change recorded through this controller, so it must not
    // outlast it and be undone under another account.
    last_synced_deletion_.reset();
    history_->show_sync_state({});
}

QMessageBox* QuenorBrowserGUI::sync_question() const {
    return sync_question_;
}

void QuenorBrowserGUI::sync_now() {
    if (history_sync_)
        history_sync_->sync_now();
}

// The record is read back from the store, so it must be there before the call. Nothing happens
// when sync is off or the record is not an object.
void QuenorBrowserGUI::_sync_local_add(const std::string& key) {
    const Json* record = processed_results().find(key);
    if (!history_sync_ || !record || !record->is_object())
        return;
    // An Add concerns the whole record, so it carries no sample place (-1) and no id of an earlier
    // change. Delete passes a place, and Undo passes the id of the deletion as well.
    const sy::Effect effect = history_sync_->record_local(
        sy::Change{sy::new_change_id(), sy::ChangeKind::Add, key, *record, -1, {}, 0});
    // The key was taken by a record of another machine: the result is kept under the next one.
    if (effect.kind == sy::Effect::Kind::Added && !effect.moved_from.empty())
        _on_history_keys_moved({{effect.moved_from, effect.key}});
}

// The history addresses a sample by its place, not by its present index, so the index is
// translated here against the replica as it now stands. Ask before the deletion is recorded. The
// change id is made here too, so that an undo can name it later. Nothing is returned for a sample
// the history does not hold.
std::optional<QuenorBrowserGUI::SyncedDeletion> QuenorBrowserGUI::_synced_deletion_of(const std::string& key,
                                                                                      int index) const {
    if (!history_sync_ || !history_sync_->replica().shown().contains(key))
        return std::nullopt;
    const int place = history_sync_->replica().shown().first_place(key, index);
    if (place < 0)
        return std::nullopt;
    return SyncedDeletion{sy::new_change_id(), key, place};
}

// Records the deletion under the id that _synced_deletion_of made and remembers it for an undo.
// The store is not touched here.
void QuenorBrowserGUI::_sync_local_delete(const SyncedDeletion& deletion) {
    if (!history_sync_)
        return;
    history_sync_->record_local(
        sy::Change{deletion.id, sy::ChangeKind::Delete, deletion.key, nullptr, deletion.first_place, {}, 0});
    last_synced_deletion_ = deletion;
}

// An undo is a new change with an id of its own that names the deletion it takes back. Recording
// it comes first, since the store is then refilled from the replica.
void QuenorBrowserGUI::_sync_local_undo(const SyncedDeletion& deletion) {
    if (!history_sync_)
        return;
    history_sync_->record_local(sy::Change{sy::new_change_id(), sy::ChangeKind::Undo, deletion.key, nullptr,
                                           deletion.first_place, deletion.id, 0});
    // Another machine may have changed the record since: the store shows what the history holds.
    _relist_records({deletion.key}, [this, &deletion] {
        sy::replace_record(history_sync_->replica().shown(), deletion.key, processed_results());
    });
    save_processed_results();
}

void QuenorBrowserGUI::_on_history_pulled(const sy::PullOutcome& outcome) {
    // A set, so that a record touched by several effects, or both replaced and changed, is
    // relisted once.
    std::set<std::string> keys = outcome.replace;
    for (const sy::Effect& e : outcome.effects)
        keys.insert(e.key);
    if (keys.empty())
        return;
    // The mirroring has to happen inside the callback: _relist_records reads the user's picks from
    // the old contents before it runs this.
    _relist_records(keys, [this, &outcome] {
        sy::mirror_outcome(history_sync_->replica().shown(), outcome, processed_results());
    });
    // One save for the whole page of changes.
    save_processed_results();
    update_memory_usage();
}

void QuenorBrowserGUI::_on_history_keys_moved(const std::vector<std::pair<std::string, std::string>>& moves) {
    std::set<std::string> keys;
    // Both keys count as changed, so the rows under the old key go and those under the new one are
    // built. Arrived keys are renamed where they stand, which keeps their order.
    for (const auto& [from, to] : moves) {
        keys.insert(from);
        keys.insert(to);
        std::replace(arrived_keys_.begin(), arrived_keys_.end(), from, to);
    }
    _relist_records(keys, [this, &moves] {
        quenor::ResultsStore& store = processed_results();
        for (const auto& [from, to] : moves) {
            // A move already made, or one onto a key in use, is passed over, so no record is
            // overwritten.
            const Json* kept = store.find(from);
            if (!kept || store.contains(to))
                continue;
            // Copied first, because kept points into the store and erase would leave it dangling.
            // The new position is worked out after the erase, so the old entry is not counted in
            // it.
            Json record = *kept;
            store.erase(from);
            store.insert(sy::key_position(store, to), to, std::move(record));
            if (current_result_context_ && current_result_context_->value("timestamp", std::string()) == from)
                (*current_result_context_)["timestamp"] = to;
        }
    });
    save_processed_results();
}

// Works in three steps: remember the picks, run change, then bring the rows and picks up to date.
// The callback may alter only records named in keys, as picks in other records keep their index
// unchecked. It runs exactly once, also outside history mode, and saving is left to the caller.
void QuenorBrowserGUI::_relist_records(const std::set<std::string>& keys,
                                       const std::function<void()>& change) {
    quenor::app::HistoryList* list = history_->results_list();
    quenor::app::HistoryListModel* rows = list->rows();
    const quenor::ResultsStore& store = processed_results();
    // What the user has picked, by content where its record changes, to be found again after.
    struct Pick {
        std::string key;
        int index;
        std::optional<Json> entry;
    };
    const auto pick_of = [&](const quenor::app::HistorySample& s) {
        Pick p{s.first, s.second, std::nullopt};
        // The entry is copied, since change may erase the original. Picks in untouched records
        // need no copy, as key and index still find them.
        if (keys.count(s.first))
            if (const Json* sel = selections_in(store, s.first);
                sel && s.second < static_cast<int>(sel->size()))
                p.entry = (*sel)[static_cast<std::size_t>(s.second)];
        return p;
    };
    std::vector<Pick> picked;
    if (history_mode_)
        for (const int row : list->selected_rows())
            if (const auto s = list->sample(row))
                picked.push_back(pick_of(*s));
    std::optional<Pick> current;
    if (history_mode_)
        if (const auto s = list->sample(list->current_row()); s && list->current_row() >= 0)
            current = pick_of(*s);
    std::optional<Pick> shown;
    if (current_result_context_)
        shown = pick_of({current_result_context_->value("timestamp", std::string()),
                         current_result_context_->value("index", -1)});

    change();

    // Where a pick stands now: its record unchanged, or the same entry in the changed record.
    const auto find_again = [&](const Pick& p) -> std::optional<quenor::app::HistorySample> {
        // Takes the first entry equal to the remembered one. If C was picked at index 2 of [A, B,
        // C] and B is deleted, C is found at index 1. Nothing is returned when the record or the
        // entry is gone.
        if (!keys.count(p.key))
            return quenor::app::HistorySample{p.key, p.index};
        const Json* sel = selections_in(store, p.key);
        if (!sel || !p.entry)
            return std::nullopt;
        const auto it = std::find(sel->begin(), sel->end(), *p.entry);
        if (it == sel->end())
            return std::nullopt;
        return quenor::app::HistorySample{p.key, static_cast<int>(it - sel->begin())};
    };
    if (shown && keys.count(shown->key)) {
        if (const auto now = find_again(*shown)) {
            current_result_context_ = Json{{"timestamp", now->first}, {"index", now->second}};
        } else {
            current_result_context_.reset();
            if (history_mode_)
                show_right_html(QString::fromUtf8(SAMPLE_DELETED_ELSEWHERE_PAGE));
        }
    }
    if (!history_mode_)
        return;

    // A first row that stands for no sample is a notice. Updating in place would leave it among
    // the samples, so the list is built anew; an emptied store is handled the same way.
    const bool placeholder = rows->all_rows() > 0 && !rows->sample_of_all(0);
    if (keys.size() > RELIST_IN_PLACE_MAX || placeholder || store.empty()) {
        _build_history_list();
    } else {
        // All the changed records lose their rows before any is added again, so the counting below
        // sees only untouched rows and those already put back.
        for (const std::string& key : keys) {
            rows->remove_record(key);
            _forget_listed_record(key);
        }
        // The set is ordered by key text, so the keys are sorted into store order, the order in
        // which their rows are to stand.
        std::vector<std::string> in_order(keys.begin(), keys.end());
        std::sort(in_order.begin(), in_order.end(), [&store](const std::string& a, const std::string& b) {
            return store.position(a) < store.position(b);
        });
        // Remembers positions because each changed record walks over all the rows. This holds only
        // while the store stays as it is during the loop.
        std::unordered_map<std::string, std::size_t> positions;
        const auto position_of = [&](const std::string& key) {
            const auto it = positions.find(key);
            return it != positions.end() ? it->second
                                         : positions.emplace(key, store.position(key)).first->second;
        };
        for (const std::string& key : in_order) {
            const Json* sel = selections_in(store, key);
            if (!sel)
                continue;
            // Rows of records before it in store order stay before it.
            const std::size_t place = store.position(key);
            // Counts the rows of records earlier in the store. With two rows of record 0 and one
            // of record 2, record 1 gets target 2: its two samples land in rows 2 and 3, and the
            // row of record 2 ends up in row 4.
            int target = 0;
            const int existing = rows->all_rows();
            for (int r = 0; r < existing; ++r)
                if (const auto s = rows->sample_of_all(r); s && position_of(s->first) < place)
                    ++target;
            for (std::size_t i = 0; i < sel->size(); ++i) {
                const int before = rows->all_rows();
                _add_sample_item(key, static_cast<int>(i), quenor::tiles::text_member((*sel)[i], "text"));
                // The new row is expected at the end and is moved from there. If no row was added,
                // target stays put and the next sample takes that place.
                if (rows->all_rows() > before)
                    rows->move_row(before, target++);
            }
        }
        _update_history_count();
    }
    // Row numbers have shifted, so the selection is emptied and set again by sample. A pick that
    // is gone or not listed is left out.
    list->selectionModel()->clearSelection();
    for (const Pick& p : picked)
        if (const auto now = find_again(p))
            if (const int row = list->row_of(*now); row >= 0)
                list->set_selected(row, true);
    // NoUpdate moves the current row without disturbing the selection just restored.
    if (current)
        if (const auto now = find_again(*current))
            if (const int row = list->row_of(*now); row >= 0)
                list->selectionModel()->setCurrentIndex(list->index_at(row), QItemSelectionModel::NoUpdate);
}

// Puts the question without waiting for the answer, which goes back through answer_deletions. A
// sample whose text cannot be found is still listed, with an empty head. Places count from 0, so
// place 0 is shown as "#1".
void QuenorBrowserGUI::_ask_about_deletions(const sy::MassDeletion& deletions) {
    if (!history_sync_)
        return;
    const sy::SyncedHistory& shown = history_sync_->replica().shown();
    QStringList named;
    for (const auto& [key, place] : deletions.samples) {
        const auto record = shown.record(key);
        const int index = shown.current_index(key, place);
        std::string head;
        if (record && index >= 0)
            head = text_head(record->at("selections")[static_cast<std::size_t>(index)]);
        named << QStringLiteral("%1 #%2: %3")
                     .arg(QString::fromStdString(key))
                     .arg(place + 1)
                     .arg(QString::fromStdString(head));
    }
    auto* box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("sync_deletions_dialog"));
    box->setIcon(QMessageBox::Warning);
    // Plain text, because the sample texts in the dialog may contain markup that must be shown as
    // it is and not interpreted.
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(QStringLiteral("Samples deleted on another machine"));
    box->setText(QStringLiteral("Another machine deleted %1 of your %2 samples. Delete them here too, or "
                                "restore them on every machine?")
                     .arg(number(static_cast<long long>(deletions.samples.size())),
                          number(static_cast<long long>(shown.sample_count()))));
    // With 13 samples this names ten and adds "… and 3 more"; the details below hold the full
    // list.
    box->setInformativeText(named.mid(0, DELETIONS_NAMED).join(QLatin1Char('\n')) +
                            (named.size() > static_cast<qsizetype>(DELETIONS_NAMED)
                                 ? QStringLiteral("\n… and %1 more").arg(named.size() - DELETIONS_NAMED)
                                 : QString()));
    box->setDetailedText(named.join(QLatin1Char('\n')));
    QPushButton* apply = box->addButton(QStringLiteral("Delete here too"), QMessageBox::DestructiveRole);
    QPushButton* restore = box->addButton(QStringLiteral("Restore them"), QMessageBox::RejectRole);
    // Nothing is lost by the answer a stray key gives.
    box->setDefaultButton(restore);
    box->setEscapeButton(restore);
    sync_question_ = box;
    // Only a click on the delete button counts as consent; any other way of finishing the dialog
    // restores the samples. The controller is checked again because it may have gone while the
    // question was open.
    connect(box, &QMessageBox::finished, this, [this, box, apply] {
        if (history_sync_)
            history_sync_->answer_deletions(box->clickedButton() == apply);
    });
    box->open();
}

namespace {

// The records of this folder that the user was asked about, or that stay here, by key.
std::set<std::string> read_answered(const std::string& path) {
    std::set<std::string> answered;
    // A missing file gives an empty set. One that cannot be parsed is logged, and the keys read up
    // to the error are kept.
    try {
        if (std::filesystem::exists(path)) {
            const Json saved = Json::parse(quenor::read_file(path));
            for (const Json& key : saved.at("keys"))
                answered.insert(key.get<std::string>());
        }
    } catch (const std::exception& e) {
        quenor::console("[Sync] ", path, " cannot be read (", e.what(), "); asking again");
    }
    return answered;
}

// Writes the whole file anew, so the caller must pass the earlier answers along with the new ones.
// A failed write is only logged, and the question can then come up again.
void write_answered(const std::string& path, const std::set<std::string>& answered) {
    try {
        quenor::write_file_atomic(
            path, Json{{"keys", std::vector<std::string>(answered.begin(), answered.end())}}.dump());
    } catch (const std::exception& e) {
        quenor::console("[Sync] answer not remembered: ", e.what());
    }
}

} // namespace

// Marks a record as staying on this machine, so that _offer_local_results passes over it. The file
// is written only if the key was not in it yet.
void QuenorBrowserGUI::_keep_local(const std::string& key) {
    if (!history_sync_)
        return;
    const std::string path = _sync_folder() + "/" + LOCAL_RESULTS_FILE;
    std::set<std::string> answered = read_answered(path);
    if (answered.insert(key).second)
        write_answered(path, answered);
}

void QuenorBrowserGUI::_offer_local_results() {
    if (local_results_offered_ || !history_sync_ || sync_question_)
        return;
    // Set before the search, so that finding nothing also counts as the one check. If another
    // question is open, the return above leaves the flag unset and the next synced signal tries
    // again.
    local_results_offered_ = true;
    const std::string answers_path = _sync_folder() + "/" + LOCAL_RESULTS_FILE;
    std::set<std::string> answered = read_answered(answers_path);
    const sy::SyncedHistory& shown = history_sync_->replica().shown();
    std::vector<std::string> local;
    for (const std::string& key : processed_results().keys())
        if (!shown.contains(key) && !answered.count(key))
            local.push_back(key);
    if (local.empty())
        return;

    auto* box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("sync_local_results_dialog"));
    box->setIcon(QMessageBox::Question);
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(QStringLiteral("Add this folder's results to your account?"));
    box->setText(
        QStringLiteral("This data folder holds %1 %2 that your account does not have. Add %3 to your "
                       "account, so that your other machines show %3 too?")
            .arg(number(static_cast<long long>(local.size())),
                 local.size() == 1 ? QStringLiteral("result") : QStringLiteral("results"),
                 local.size() == 1 ? QStringLiteral("it") : QStringLiteral("them")));
    QPushButton* add = box->addButton(QStringLiteral("Add"), QMessageBox::AcceptRole);
    QPushButton* later = box->addButton(QStringLiteral("Not now"), QMessageBox::RejectRole);
    box->setDefaultButton(later);
    box->setEscapeButton(later);
    sync_question_ = box;
    // The handler runs after this function has returned, so it holds copies of the lists and the
    // path. The fixed path keeps the answer with the user who was asked.
    connect(box, &QMessageBox::finished, this, [this, box, add, local, answered, answers_path]() mutable {
        const bool adding = box->clickedButton() == add;
        // Either answer is remembered, and before anything is added: "Not now" ends the question
        // for these keys, while results that come later can still be offered.
        for (const std::string& key : local)
            answered.insert(key);
        write_answered(answers_path, answered);
        if (!adding || !history_sync_)
            return;
        // A record that left the store while the question was open is skipped, as _sync_local_add
        // no longer finds it.
        for (const std::string& key : local)
            _sync_local_add(key);
        quenor::console("[Sync] added ", local.size(), " results of this folder to the account");
    });
    box->open();
}
