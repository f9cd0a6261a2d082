// The main window's export operations: the results list and the save dialog meet the
// widget-free writers of result_export.h here. GUI thread only.
#include "app/quenor_browser_gui.h"

#include "app/history_panel.h"

#include "app/history_list.h"
#include "export/result_export.h"

#include <QFileDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QModelIndex>

namespace ex = quenor::exporter;

namespace {

// The {"timestamp", "index"} record an item carries, whichever form the list stored it in.
std::optional<quenor::Json> item_record(const QModelIndex& item) {
    const QVariant data = item.data(Qt::UserRole);
    // A row without user data yields no record; the caller still passes the row on with its text.
    if (!data.isValid() || data.isNull())
        return std::nullopt;
    QJsonValue value = QJsonValue::fromVariant(data);
    // The record may be stored as JSON text. Text that fails to parse gives a null document, so
    // the isObject test below rejects malformed text as well as arrays.
    if (value.isString()) {
        const auto doc = QJsonDocument::fromJson(value.toString().toUtf8());
        if (!doc.isObject())
            return std::nullopt;
        value = doc.object();
    }
    if (!value.isObject())
        return std::nullopt;
    // Qt's JSON object becomes a quenor::Json by way of compact text. A parse error is turned into
    // "no record" here, so one bad row does not abort the whole export.
    try {
        return quenor::json::parse(
            QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact).toStdString());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The callbacks hold the bare window pointer, so the returned environment must not be used after
// the window is gone.
ex::ExportEnv export_env(QuenorBrowserGUI* gui) {
    ex::ExportEnv env;
    env.resolve_qnr_abs = [gui](const std::string& ref) { return gui->_resolve_qnr_abs(ref); };
    env.png_bytes = [gui](const quenor::Json& entry) { return gui->_png_bytes_from_entry(entry); };
    env.compose = [gui](const std::vector<quenor::Json>& entries) {
        return gui->_compose_tiles_to_png(entries);
    };
    return env;
}

ex::SaveDialog save_dialog(QuenorBrowserGUI* gui) {
    return [gui](const std::string& title, const std::string& suggested,
                 const std::string& filter) -> std::optional<ex::SaveChoice> {
        // A save dialog set on the window replaces the native one entirely: when it returns
        // nothing, that counts as a cancel and the file dialog below is not opened.
        if (gui->export_save_dialog()) {
            auto chosen = gui->export_save_dialog()(title, suggested, filter);
            if (!chosen)
                return std::nullopt;
            return ex::SaveChoice{chosen->first, chosen->second};
        }
        // Filled in by getSaveFileName with the filter the user picked, which is handed on beside
        // the path.
        QString selected_filter;
        const QString path = QFileDialog::getSaveFileName(gui, QString::fromStdString(title),
                                                          QString::fromStdString(suggested),
                                                          QString::fromStdString(filter), &selected_filter);
        if (path.isEmpty())
            return std::nullopt;
        return ex::SaveChoice{path.toStdString(), selected_filter.toStdString()};
    };
}

} // namespace

void QuenorBrowserGUI::export_selected_result() {
    std::vector<int> rows = history_->results_list()->selected_rows();
    if (rows.empty()) {
        // With no row selected, the current row is exported instead; a negative current row means
        // there is none, and the call ends silently.
        if (history_->results_list()->current_row() >= 0)
            rows.push_back(history_->results_list()->current_row());
        else
            return;
    }
    std::vector<ex::ListItem> list_items;
    for (const int row : rows)
        list_items.push_back({item_record(history_->results_list()->index_at(row)),
                              history_->results_list()->text(row).toStdString()});
    const ex::Gathered gathered = ex::gather_entries(list_items, processed_results());
    // The continuation owns a copy of the gathered entries, so it does not depend on this
    // function's locals. When export_selected returns no page, the right view stays as it is.
    _with_tiles_of(gathered.entries, history_->export_result_button(), [this, gathered] {
        if (const auto page = ex::export_selected(gathered, export_env(this), save_dialog(this)))
            show_right_html(QString::fromStdString(*page));
    });
}

void QuenorBrowserGUI::_export_current_sample_dialog() {
    const auto [entry, timestamp, index] = _get_current_sample();
    // An empty timestamp or a negative index is how _get_current_sample reports that there is no
    // sample.
    if (timestamp.empty() || index < 0) {
        show_right_html(QString::fromStdString(ex::pages::no_current_sample()));
        return;
    }
    // The names are structured bindings, so they are copied into the lambda through explicit
    // initialisers; a plain capture of them is not valid before C++20.
    _with_tiles_of({entry}, nullptr, [this, entry = entry, timestamp = timestamp] {
        if (const auto page = ex::export_sample(entry, timestamp, export_env(this), save_dialog(this)))
            show_right_html(QString::fromStdString(*page));
    });
}

std::tuple<quenor::Json, std::string, int> QuenorBrowserGUI::_get_current_sample() {
    if (auto found = ex::current_sample(current_result_context_, processed_results()))
        return *found;
    // Callers must test the timestamp or the index before using the entry, which is a default Json
    // here.
    return {quenor::Json(), std::string(), -1};
}

std::string QuenorBrowserGUI::_ensure_ext(const std::string& path, const std::string& ext) {
    return ex::_ensure_ext(path, ext);
}

quenor::Json QuenorBrowserGUI::_export_qnr_bundle(const std::vector<quenor::Json>& entries,
                                                  const std::string& folder) {
    return ex::_export_qnr_bundle(entries, folder, export_env(this));
}
