// The main window's tile operations: resolution, fetching, history, rendering, join and chain.
// All of them run on the GUI thread; the rules themselves live in the widget-free tiles library.
#include "app/quenor_browser_gui.h"

#include "app/history_panel.h"

#include "app/history_list.h"
#include "core/console.h"
#include "core/text_util.h"
#include "core/times.h"
#include "tiles/chain.h"
#include "tiles/compose.h"
#include "tiles/result_numbers.h"
#include "tiles/sample_page.h"
#include "tiles/tile_fetcher.h"
#include "tiles/tile_resolve.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QPointer>
#include <QPushButton>
#include <QVariantMap>

namespace tiles = quenor::tiles;
using quenor::Json;

namespace {

const char* NO_HISTORY_ITEM = "No history yet.";
const char* NO_HISTORY_PAGE = "<html><body><p><i>No result history yet.</i></p></body></html>";
const char* NO_SELECTIONS_PAGE = "<html><body><p><i>No selections to display.</i></p></body></html>";
const char* NO_ITEMS_SELECTED_PAGE = "<html><body><p><i>No items selected.</i></p></body></html>";
const char* NO_VALID_JOIN_PAGE = "<html><body><p><i>No valid selections to join.</i></p></body></html>";
const char* NO_IMAGES_PAGE = "<html><body><p><i>Couldn’t open any tile images.</i></p></body></html>";
const char* SAMPLE_DELETED_PAGE = "<html><body><p>Sample deleted.</p></body></html>";

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// Builds the shape kept in current_result_context_; _delete_sample reads both fields back by these
// names to learn whether the sample on show is the one deleted.
Json context(const std::string& timestamp, int index) {
    return Json{{"timestamp", timestamp}, {"index", index}};
}

// Null means the store has no such timestamp. A record that exists but lacks a proper selections
// array yields an empty array instead, so callers can tell "unknown" from "nothing in it". The
// pointer leads into the store's own record: look it up again after changing the store.
const Json* selections_of(const quenor::ResultsStore& store, const std::string& timestamp) {
    const Json* found = store.find(timestamp);
    if (!found) {
        return nullptr;
    }
    const Json& record = *found;
    // Static because its address is returned and must outlive the call.
    static const Json EMPTY = Json::array();
    if (!record.is_object() || !record.contains("selections") || !record["selections"].is_array()) {
        return &EMPTY;
    }
    return &record["selections"];
}

// The item data of a sample item: (timestamp, index); index is nullopt when it is not a whole number.
struct ItemKey {
    std::string timestamp;
    std::optional<int> index;
};
// Returns nothing when the item carries no map or no timestamp. With a timestamp but an unusable
// index it still returns a key, its index empty, so callers can report the bad index rather than
// take the item for one without data.
std::optional<ItemKey> item_key(const QModelIndex& item) {
    const QVariant data = item.data(Qt::UserRole);
    if (!data.isValid() || data.typeId() != QMetaType::QVariantMap) {
        return std::nullopt;
    }
    const QVariantMap map = data.toMap();
    if (!map.contains(QStringLiteral("timestamp"))) {
        return std::nullopt;
    }
    ItemKey key{map.value(QStringLiteral("timestamp")).toString().toStdString(), std::nullopt};
    const QVariant index = map.value(QStringLiteral("index"));
    // The type is checked before converting because QVariant::toInt would also accept a string
    // such as "3" or a double, and those must not count as a sample index.
    const int type = index.typeId();
    if (type == QMetaType::Int || type == QMetaType::LongLong || type == QMetaType::UInt ||
        type == QMetaType::ULongLong) {
        bool ok = false;
        const int v = index.toInt(&ok);
        if (ok) {
            key.index = v;
        }
    }
    return key;
}

} // namespace

std::string QuenorBrowserGUI::_resolve_qnr_abs(const std::string& ref) {
    return tiles::_resolve_qnr_abs(session_dir_, ref);
}

// The window never asks the router while it draws: what is missing is listed, and fetched by
// the tile fetcher.
void QuenorBrowserGUI::_append_qnr_image(std::vector<std::string>& html_parts, const std::string& ref,
                                         double max_data_uri_mb) {
    // The list of missing tiles is dropped, so this call starts no fetch. Callers must allow for
    // html_parts staying empty, as join_selected_tiles does.
    std::vector<tiles::TileFetch> ignored;
    tiles::_append_qnr_image(html_parts, ref, tiles::TileSource{session_dir_, router_base_url(), &ignored},
                             max_data_uri_mb);
}

std::optional<std::string> QuenorBrowserGUI::_png_bytes_from_entry(const Json& entry) {
    std::vector<tiles::TileFetch> ignored;
    return tiles::_png_bytes_from_entry(entry, tiles::TileSource{session_dir_, router_base_url(), &ignored});
}

// Runs `then` once the tiles of the entries have been asked for: at once when none is missing,
// otherwise from the fetcher's callback. In the second case this method has already returned, so
// `then` must own whatever it uses. It also runs when fetches failed and isn't told so.
void QuenorBrowserGUI::_with_tiles_of(const std::vector<Json>& entries, QPushButton* button,
                                      std::function<void()> then) {
    // The loop below is a trial run: the image bytes are thrown away and only the misses noted in
    // this list matter.
    std::vector<tiles::TileFetch> wanted;
    const tiles::TileSource source{session_dir_, router_base_url(), &wanted};
    for (const Json& entry : entries)
        tiles::_png_bytes_from_entry(entry, source);
    if (wanted.empty()) {
        then();
        return;
    }
    // Kept disabled until the callback, so a second click can't start the same work while the
    // fetch runs. A null button is allowed.
    if (button)
        button->setEnabled(false);
    // Becomes null if the button is destroyed during the fetch; a plain pointer would then dangle
    // in the callback.
    QPointer<QPushButton> guard(button);
    tile_fetcher_->fetch(wanted, [guard, then = std::move(then)](const tiles::TileFetcher::Failures&) {
        if (guard)
            guard->setEnabled(true);
        then();
    });
}

void QuenorBrowserGUI::toggle_history_mode(int state) {
    try {
        // Only a full check turns the mode on; a partially checked state counts as off.
        history_mode_ = state == Qt::Checked;
        // The list stays visible and usable in both modes; only the buttons below follow the mode.
        history_->results_list()->setVisible(true);
        history_->results_list()->setEnabled(true);
        history_->export_result_button()->setEnabled(history_mode_);
        history_->delete_result_button()->setEnabled(history_mode_);
        history_->join_button()->setEnabled(history_mode_);
        history_->join_button()->setVisible(history_mode_);
        if (history_mode_) {
            _build_history_list();
            const std::string latest = processed_results().latest_key();
            // An empty latest key and a latest record without selections both end at the "no
            // history" page, so front() is never called on an empty array.
            const Json* selections = latest.empty() ? nullptr : selections_of(processed_results(), latest);
            if (selections && !selections->empty()) {
                current_result_context_ = context(latest, 0);
                render_single_sample(selections->front());
            } else {
                show_right_html(QString::fromUtf8(NO_HISTORY_PAGE));
            }
        } else {
            render_right_pane();
        }
        quenor::console("[UI] History mode ", history_mode_ ? "ON" : "OFF");
    } catch (const std::exception& e) {
        quenor::console("[UI] toggle_history_mode error: ", e.what());
    }
}

void QuenorBrowserGUI::_clear_history_list() {
    // Emptied together with the rows, just as _delete_sample erases a timestamp's key when it
    // removes its rows, to keep the two in step.
    ui_seen_items_.clear();
    history_->results_list()->clear();
}

void QuenorBrowserGUI::set_current_result(const std::string& timestamp, int index) {
    current_result_context_ = context(timestamp, index);
}

void QuenorBrowserGUI::_build_history_list() {
    _clear_history_list();
    history_->results_list()->setVisible(true);
    if (processed_results().empty()) {
        history_->results_list()->rows()->append_placeholder(NO_HISTORY_ITEM);
        return;
    }
    _fill_history_list(true);
    // A store with records doesn't guarantee rows: if filling added none, the placeholder still
    // explains the empty list.
    if (history_->results_list()->count() == 0) {
        history_->results_list()->rows()->append_placeholder(NO_HISTORY_ITEM);
    }
}

void QuenorBrowserGUI::_add_sample_item(const std::string& timestamp, int sample_index,
                                        const std::string& text) {
    _add_history_item(timestamp, sample_index, text, std::nullopt);
}

// Shows the sample behind a list item. An item with a key is looked up by timestamp and index, and
// a bad key ends in a console line, never in the label route. An item without one is matched by
// its label and shows the record's first sample.
void QuenorBrowserGUI::display_selected_result(const QModelIndex& item) {
    if (!item.isValid()) {
        return;
    }
    try {
        if (const auto key = item_key(item)) {
            const Json* selections = selections_of(processed_results(), key->timestamp);
            if (!selections) {
                quenor::console("⚠ No stored result for timestamp: ", key->timestamp);
                return;
            }
            // With three selections, 0 to 2 pass; -1, 3 and an empty index are refused. The
            // negative test also guards the subscript below.
            if (!key->index || *key->index < 0 || *key->index >= static_cast<int>(selections->size())) {
                quenor::console(
                    "⚠ Invalid sample index ",
                    item.data(Qt::UserRole).toMap().value(QStringLiteral("index")).toString().toStdString(),
                    " for timestamp ", key->timestamp);
                return;
            }
            current_result_context_ = context(key->timestamp, *key->index);
            render_single_sample((*selections)[*key->index]);
            return;
        }
        // The text before the separator is taken as the timestamp, or the whole label if there is
        // no separator. A label that names no record is only logged, and the page on show stays.
        const QString label = item.data(Qt::DisplayRole).toString();
        const qsizetype cut = label.indexOf(QString::fromUtf8(tiles::LABEL_SEPARATOR));
        const std::string ts = (cut < 0 ? label : label.left(cut)).toStdString();
        const Json* selections = selections_of(processed_results(), ts);
        if (!selections) {
            quenor::console("⚠ No stored result for label/timestamp: ", ts);
            return;
        }
        if (selections->empty()) {
            show_right_html(QString::fromUtf8(NO_SELECTIONS_PAGE));
            return;
        }
        current_result_context_ = context(ts, 0);
        render_single_sample(selections->front());
    } catch (const std::exception& e) {
        quenor::console("⚠ Error in display_selected_result: ", e.what());
        show_right_html(qs("<p><b>Error displaying result:</b> " + quenor::html_escape(e.what()) + "</p>"));
    }
}

namespace {
// One drawing of a sample; `failed` is set for the redraw after its fetch, which asks for nothing.
void draw_sample(QuenorBrowserGUI& w, const Json& sample, const tiles::TileFetcher::Failures* failed) {
    // Filled while the page is rendered. The page is shown first with what is at hand, and only
    // then are the misses fetched for a second drawing.
    std::vector<tiles::TileFetch> wanted;
    try {
        w.show_right_html(qs(tiles::render_single_sample_html(
            sample, tiles::TileSource{w.session_dir(), w.router_base_url(), &wanted, failed})));
    } catch (const std::exception& e) {
        quenor::console("⚠ Error rendering single sample: ", e.what());
        w.show_right_html(qs("<p><b>Error displaying sample:</b> " + quenor::html_escape(e.what()) + "</p>"));
        return;
    }
    if (wanted.empty())
        return;
    // Ends the cycle: a tile that can't be fetched would otherwise cause drawing and fetching
    // without end. One call of render_single_sample draws at most twice.
    if (failed) {
        quenor::console("[QNR] Tile still missing after its fetch; not asking again for this view.");
        return;
    }
    // Read after show_right_html, so it stands for the page just drawn. The callback holds its own
    // copy of the sample, since the stored record may be changed or deleted before the fetch ends.
    const unsigned long long shown = w.right_page_serial();
    w.tile_fetcher()->fetch(wanted, [&w, sample, shown](const tiles::TileFetcher::Failures& failures) {
        // Another page has been shown meanwhile: the user has moved on.
        if (w.right_page_serial() == shown)
            draw_sample(w, sample, &failures);
    });
}
} // namespace

void QuenorBrowserGUI::render_single_sample(const Json& sample) {
    draw_sample(*this, sample, nullptr);
}

void QuenorBrowserGUI::delete_selected_result() {
    // Works on the current item alone, even when several rows are selected.
    const QModelIndex item = history_->results_list()->currentIndex();
    if (!item.isValid()) {
        return;
    }
    const auto key = item_key(item);
    if (!key) {
        quenor::console("⚠ Cannot delete: item missing payload.");
        return;
    }
    const std::string& ts = key->timestamp;
    const Json* selections = nullptr;
    try {
        selections = selections_of(processed_results(), ts);
    } catch (const std::exception& e) {
        // The record could not be read back (its file was changed by another program): nothing is deleted.
        quenor::console("⚠ Cannot delete: ", e.what());
        show_right_html(qs("<p><b>Error deleting sample:</b> " + quenor::html_escape(e.what()) + "</p>"));
        return;
    }
    if (!selections) {
        quenor::console("⚠ Timestamp not found: ", ts);
        return;
    }
    // An unreadable index is refused rather than read as 0, which would delete another sample.
    if (!key->index || *key->index < 0 || *key->index >= static_cast<int>(selections->size())) {
        quenor::console(
            "⚠ Invalid sample index ",
            key->index
                ? std::to_string(*key->index)
                : item.data(Qt::UserRole).toMap().value(QStringLiteral("index")).toString().toStdString(),
            " for ", ts);
        return;
    }
    _delete_sample(ts, *key->index);
}

// Deletes one stored sample, for delete_selected_result and for the redo of SampleDeletionCommand.
// The checks come first, so false means nothing was changed. After that the order matters: note
// what undo and sync need, change the store, rebuild the rows, save.
bool QuenorBrowserGUI::_delete_sample(const std::string& ts, int index) {
    const Json* selections = nullptr;
    try {
        selections = selections_of(processed_results(), ts);
    } catch (const std::exception& e) {
        quenor::console("⚠ Cannot delete: ", e.what());
        return false;
    }
    if (!selections || index < 0 || index >= static_cast<int>(selections->size()))
        return false;
    // Worked out while the sample is still in the store; the removal below would take away what it
    // describes.
    const auto synced = _synced_deletion_of(ts, index);
    // Cleared so that the undo step, which reads this member when the method ends, can't pick up
    // the value of an earlier deletion.
    last_synced_deletion_.reset();
    // Must be created before the removal, because it copies the record, its position and its rows.
    // It must also live to the end of the method: its release compares the record with that copy
    // and pushes the step, so dropping it early would find no change and record nothing. It is
    // null during a redo.
    const auto undo_step = _record_sample_deletion(ts, index);
    // From here on `selections` may point at data that is gone; the code below looks the record up
    // again.
    tiles::remove_sample(processed_results(), ts, index);
    if (synced)
        _sync_local_delete(*synced);

    // All rows of the record are replaced, because indexes move up: deleting sample 1 of 0, 1, 2
    // turns the old 2 into 1, and its row must carry the new index.
    history_->results_list()->rows()->remove_record(ts);
    ui_seen_items_.erase_key(ts);
    if (const Json* left = selections_of(processed_results(), ts)) {
        for (std::size_t i = 0; i < left->size(); ++i) {
            _add_sample_item(ts, static_cast<int>(i), tiles::text_member((*left)[i], "text"));
        }
    }
    // A missing index reads as -1, which can't equal the index checked above.
    if (current_result_context_ && current_result_context_->value("timestamp", std::string()) == ts &&
        current_result_context_->value("index", -1) == index) {
        current_result_context_.reset();
    }
    show_right_html(QString::fromUtf8(SAMPLE_DELETED_PAGE));
    // Caught separately from the save, so a failure here doesn't keep the store from being saved.
    try {
        update_memory_usage();
    } catch (const std::exception&) {
    }
    try {
        save_processed_results();
    } catch (const std::exception&) {
    }
    return true;
}

std::pair<std::string, Json> QuenorBrowserGUI::_compose_tiles_to_png(const std::vector<Json>& entries) {
    tiles::CompositeResult out = tiles::_compose_tiles_to_png(entries, session_dir_);
    return {std::move(out.png), std::move(out.manifest)};
}

void QuenorBrowserGUI::join_selected_tiles(const std::string& layout, int gutter, bool manifest) {
    // The button always asks for the one layout there is: a vertical sheet, gutter 2, with manifest.
    (void)layout;
    (void)gutter;
    (void)manifest;
    // Without a selection the current row is joined alone.
    std::vector<int> rows = history_->results_list()->selected_rows();
    if (rows.empty() && history_->results_list()->current_row() >= 0) {
        rows.push_back(history_->results_list()->current_row());
    }
    if (rows.empty()) {
        show_right_html(QString::fromUtf8(NO_ITEMS_SELECTED_PAGE));
        return;
    }
    std::vector<Json> entries;
    // Several rows can carry the same sample; only the first is taken, so the sheet keeps row
    // order without repeats. Rows lacking a valid key or index are skipped, not treated as errors.
    std::set<std::pair<std::string, int>> taken;
    for (const int row : rows) {
        const auto key = item_key(history_->results_list()->index_at(row));
        if (!key || !key->index) {
            continue;
        }
        const Json* selections = selections_of(processed_results(), key->timestamp);
        if (!selections || *key->index < 0 || *key->index >= static_cast<int>(selections->size())) {
            continue;
        }
        if (taken.insert({key->timestamp, *key->index}).second) {
            entries.push_back((*selections)[*key->index]);
        }
    }
    if (entries.empty()) {
        show_right_html(QString::fromUtf8(NO_VALID_JOIN_PAGE));
        return;
    }

    tiles::JoinOutcome out;
    try {
        // The store is touched only after this succeeds and at least one image was placed, so a
        // failed join leaves no record behind.
        out = tiles::join_entries(entries, session_dir_, quenor::times::now());
    } catch (const std::exception& e) {
        // Nothing was added to the store; the user sees why and can try again.
        quenor::console("[Join] failed to write the joined image: ", e.what());
        show_error(qs(std::string("Join failed: ") + e.what()));
        return;
    }
    if (out.placed == 0) {
        show_right_html(QString::fromUtf8(NO_IMAGES_PAGE));
        return;
    }

    // The result becomes a record of its own with a single selection, hence index 0 in the row and
    // the context.
    const std::string key = _unique_ts_key();
    processed_results()[key] = Json{{"selections", Json::array({out.entry})}};
    _add_sample_item(key, 0, tiles::text_member(out.entry, "text"));
    current_result_context_ = context(key, 0);
    save_processed_results();
    // Its image is a file of this machine only.
    _keep_local(key);

    // May stay empty if the image yields no HTML; the page is then built with an empty string in
    // its place.
    std::vector<std::string> parts;
    _append_qnr_image(parts, out.png_rel);
    show_right_html(qs(tiles::join_page_html(out, parts.empty() ? std::string() : parts.front())));
    quenor::console("[Join] Saved composite: ", out.png_abs);
}

// Stores its result as a new one-sample record, like a join, but passes it to sync instead of
// keeping it local. Having nothing to chain ends silently, and errors go only to the console, not
// to a dialog.
void QuenorBrowserGUI::_chain_last_result() {
    try {
        const auto out = tiles::chain_last_result(processed_results(), session_dir_, quenor::times::now());
        if (!out) {
            return;
        }
        const std::string key = _unique_ts_key();
        processed_results()[key] = Json{{"selections", Json::array({out->entry})}};
        _add_sample_item(key, 0, tiles::text_member(out->entry, "text"));
        current_result_context_ = context(key, 0);
        save_processed_results();
        _sync_local_add(key);
        show_right_html(qs(tiles::chain_page_html(*out)));
    } catch (const std::exception& e) {
        quenor::console("[Chain] Error: ", e.what());
    }
}
