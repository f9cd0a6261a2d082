// The main window's job operations: the job runner does the work and reports by signals; the
// window feeds it the selections, shows what it reports and stores what it delivers.
#include "app/quenor_browser_gui.h"

#include "app/browsing_panel.h"
#include "app/history_panel.h"
#include "app/selections_panel.h"

#include "core/atomic_file.h"
#include "core/console.h"
#include "core/crash_point.h"
#include "core/text_util.h"
#include "results/results_store.h"
#include "results/stored_results.h"
#include "router/job.h"
#include "router/job_runner.h"
#include "router/poll_rules.h"
#include "router/reintegration.h"
#include "router/router_session.h"
#include "wallet/wallet_controller.h"
#include "wallet/wallet_rules.h"

#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QMovie>
#include <QPushButton>
#include <QStatusBar>
#include <QTime>
#include <QTimer>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <filesystem>

namespace pl = quenor::pipeline;
using quenor::Json;

// Both result signals end in reintegrate_json and differ only in its late flag. The lambdas use
// this as their context object, so Qt drops the connections when the window is destroyed.
void QuenorBrowserGUI::_connect_job_runner() {
    job_runner_->open_pending(session_dir_);
    connect(job_runner_, &pl::JobRunner::busy_changed, this, [this](bool busy) {
        selections_->process_button()->setEnabled(!busy);
        // A document still converting keeps the spinner turning.
        selections_->set_spinning(busy || browsing_->converting());
    });
    // A refused or unanswered job says why in the right pane; the selections stay for another try.
    connect(job_runner_, &pl::JobRunner::refused, this, [this](const pl::JobRefusal& r) {
        // The balance is read when the refusal arrives, not when the job was sent, so the text
        // compares the job's cost with the latest figure the window has.
        std::string text =
            quenor::wallet::job_refusal_text(r.status, r.body, r.error, r.cost_cents, balance_cents());
        // The hint to send again is added only when r.error is set; a refusal described by status
        // and body alone goes without it.
        if (!r.error.empty())
            text += std::string(" ") + pl::MSG_SEND_AGAIN;
        show_error(QString::fromStdString(text));
    });
    connect(job_runner_, &pl::JobRunner::sign_in_needed, this,
            [this] { show_error(QString::fromUtf8(quenor::wallet::MSG_SIGN_IN_EXPIRED)); });
    connect(job_runner_, &pl::JobRunner::message, this, &QuenorBrowserGUI::show_error);
    connect(job_runner_, &pl::JobRunner::result_ready, this, [this](const Json& payload, const QString& ref) {
        reintegrate_json(payload, ref.toStdString());
    });
    connect(job_runner_, &pl::JobRunner::late_result_ready, this,
            [this](const Json& payload, const QString& ref) {
                reintegrate_json(payload, ref.toStdString(), true);
            });
}

// Gathers everything the job needs into one order before _send_after_cost_check takes over.
// Without a logger there are no entries to send, so it stops with a debug line and nothing on
// screen.
void QuenorBrowserGUI::process_selections() {
    if (!logger_) {
        job_runner_->debug("Logger not initialized; abort");
        return;
    }
    pl::JobOrder order;
    order.log_entries = logger_->entries;
    order.user_id = logger_->user_id;
    // The callback holds a bare pointer to the window, so whoever keeps the order must not call it
    // once the window is gone.
    order.count_tokens = [this](const std::string& text) { return _token_count(text); };
    order.rate_cents_per_1k = rate_cents_per_1k();
    order.segmentation_mode = _get_segmentation_mode();
    order.session_dir = session_dir_;
    _ensure_pay_conf();
    _send_after_cost_check(order);
}

std::string QuenorBrowserGUI::_get_segmentation_mode() const {
    return selections_->segmentation_mode();
}

void QuenorBrowserGUI::cleanup_processing() {
    job_runner_->cleanup_processing();
}

void QuenorBrowserGUI::cleanup_spinner() {
    selections_->set_spinning(false);
}

void QuenorBrowserGUI::poll_for_enriched_result(const std::string& session_id) {
    job_runner_->poll_for_enriched_result(session_id);
}

void QuenorBrowserGUI::on_process_timeout() {
    job_runner_->on_process_timeout();
}

// Sorts the payload into four kinds, and only Store goes past the switch. Failed and NotObject are
// final: the runner is told the ref is delivered, and the user sees why there is no result.
void QuenorBrowserGUI::reintegrate_json(const Json& updated_data, const std::string& ref, bool late) {
    const pl::Unwrapped unwrapped = pl::unwrap_payload(updated_data);
    switch (unwrapped.kind) {
    case pl::PayloadKind::Failed:
        job_runner_->delivered(ref);
        show_error(QString::fromUtf8(pl::MSG_JOB_FAILED));
        return;
    // Not an outcome yet: nothing is stored or shown, and delivered is not called, so the runner
    // does not count this ref as finished.
    case pl::PayloadKind::Pending:
        return;
    case pl::PayloadKind::NotObject:
        job_runner_->delivered(ref);
        show_error(QString::fromUtf8(pl::MSG_INVALID_PAYLOAD));
        return;
    case pl::PayloadKind::Store:
        break;
    }
    Json object = unwrapped.object;

    // Wallet figures are taken from the object before it is reshaped below. If it carries neither
    // a balance nor a rate, the balance is refreshed instead.
    const pl::TakenFigures figures = pl::take_wallet_figures(object, rate_cents_per_1k());
    if (figures.any())
        wallet_->take_figures(figures.balance_cents, figures.rate_cents_per_1k);
    else
        refresh_balance(true);

    // Segments are turned into the selections shape first, so entries_of and all that follows deal
    // with one layout.
    if (pl::is_segments_shape(object))
        object = pl::segments_to_selections(object);
    std::vector<Json> entries = pl::entries_of(object);

    // The order guards against a crash: the runner learns the key through delivering, and hears
    // delivered only after a successful save. On the next start forget_stored can match that key
    // against the store. The lambda holds ref by reference, so it must run before this function
    // returns.
    const auto added = results_->add_result(std::move(entries), [this, &ref](const std::string& key) {
        if (!ref.empty())
            job_runner_->delivering(ref, key);
    });
    if (added.saved && !ref.empty())
        job_runner_->delivered(ref);
    const std::string& key = added.key;
    const std::vector<Json>& entries_stored = added.entries;
    // Reads the record back from the store by key, so it has to come after add_result.
    _sync_local_add(key);
    update_memory_usage();
    if (history_mode_)
        _build_history_list();

    // A result with entries becomes the current one at index 0. In history mode that entry is
    // rendered alone, otherwise the whole right pane is. An empty result is stored all the same,
    // but only a short notice is shown and the current context stays as it was.
    if (!entries_stored.empty()) {
        current_result_context_ = Json{{"timestamp", key}, {"index", 0}};
        if (history_mode_)
            render_single_sample(entries_stored.front());
        else
            render_right_pane();
    } else {
        show_right_html(QStringLiteral("<html><head><meta charset=\"utf-8\"></head><body><p><i>") +
                        QString::fromUtf8(pl::MSG_NO_SELECTIONS) + QStringLiteral("</i></p></body></html>"));
    }
    if (!history_mode_)
        _note_arrival(key, entries_stored.size());
    if (late) {
        const QString text = QString::fromUtf8(pl::MSG_LATE_RESULT) + QStringLiteral(" (") +
                             QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral(")");
        quenor::console("[Pending] ", text.toStdString());
        statusBar()->showMessage(text);
    }
}

std::string QuenorBrowserGUI::_unique_ts_key() {
    return quenor::results::unique_ts_key(processed_results());
}

std::string QuenorBrowserGUI::_stash_tile_with_unique_name(const std::string& src_rel_or_abs,
                                                           const std::string& timestamp_aest, int idx) {
    return results_->stash_tile(src_rel_or_abs, timestamp_aest, idx);
}

bool QuenorBrowserGUI::save_processed_results() {
    return results_->save();
}

quenor::ResultsStore& QuenorBrowserGUI::processed_results() {
    return results_->store();
}

const quenor::ResultsStore& QuenorBrowserGUI::processed_results() const {
    return results_->store();
}

void QuenorBrowserGUI::load_processed_results() {
    results_->load();
}

void QuenorBrowserGUI::_take_loaded_store() {
    results_->take_loaded();
}

// Connect before loading starts: a loaded signal sent earlier would be lost, and with it the first
// listing and the forgetting of jobs already stored.
void QuenorBrowserGUI::_connect_results() {
    connect(results_, &quenor::results::StoredResults::save_failed, this, [this](const QString& why) {
        statusBar()->showMessage(QStringLiteral("Could not save the results: ") + why);
    });
    connect(results_, &quenor::results::StoredResults::loaded, this, [this](bool from_file) {
        if (from_file) {
            // An error while listing is caught here so that the memory label and forget_stored
            // below still run. Without a file the listing is skipped, but those two steps are not.
            try {
                _fill_history_list(false);
#ifdef __GLIBC__
                // Reading the file and the first listing leave tens of megabytes of small free
                // blocks (the reader's on its own thread); the pages go back to the system now.
                // Later rebuilds keep theirs for the next one, which is quicker than faulting the
                // pages in again.
                ::malloc_trim(0);
#endif
            } catch (const std::exception& e) {
                quenor::console("[!] Error loading processed results: ", e.what());
            }
        }
        update_memory_usage();
        // A result written just before a crash, whose pending job was not dropped yet, is not
        // fetched again.
        job_runner_->forget_stored(
            [this](const std::string& key) { return processed_results().contains(key); });
    });
}

// Errors end at the console: the label is only informative, and a failure in it must not break off
// the storing, loading or pulling that called this.
void QuenorBrowserGUI::update_memory_usage() {
    try {
        const std::string text =
            quenor::results::memory_label_text(processed_results().memory_figure(), max_result_memory_mb_);
        history_->show_memory(QString::fromStdString(text));
    } catch (const std::exception& e) {
        quenor::console("[Memory] update error: ", e.what());
    }
}
