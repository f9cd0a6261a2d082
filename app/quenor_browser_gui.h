#pragma once
// The main window. It composes four panels that own their widgets and ask by signals (the address
// bar, the menu column of selections, the results column of history, the arrival notice), the two
// web views, the results store, the activity log and the controllers that do the work with state
// and time of their own (the job runner, the wallet, the tile fetcher, the login screen's client).
// Its operations per subsystem are short forwarders defined in app/window_<subsystem>.cpp, so that
// the names users and tests know stay searchable; its state is private, read through accessors.
// The subsystems' libraries never include this folder. Every field and operation is touched on
// the GUI thread only; no call waits for the network.
#include "activity_log/log_manager.h"
#include "app/history_list.h"
#include "core/json_forms.h"
#include "results/results_store.h"
#include "tiles/history_search.h"

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

class QAction;
class QCheckBox;
class QCloseEvent;
class QComboBox;
class QKeySequence;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QMessageBox;
class QModelIndex;
class QMovie;
class QPoint;
class QPushButton;
class QSplitter;
class QTimer;
class QUndoStack;
class QVBoxLayout;
class QWebEngineView;
class QWidget;

class JSBridge;
class LoginScreen;

namespace quenor {
class DataSchemeHandler;
namespace wallet {
class WalletController;
}
namespace pipeline {
class JobRunner;
struct JobOrder;
} // namespace pipeline
namespace tiles {
class TileFetcher;
struct TileFetch;
struct TileSource;
} // namespace tiles
namespace results {
class StoredResults;
}
namespace app {
class ArrivalNotice;
class BrowsingPanel;
class HistoryPanel;
class JobProgressPanel;
class SelectionsPanel;
class WalletPanel;
} // namespace app
namespace router {
struct RouterSession;
class SignInState;
} // namespace router
namespace sync {
class HistorySync;
struct MassDeletion;
struct PullOutcome;
} // namespace sync
} // namespace quenor

class QuenorBrowserGUI : public QMainWindow {
    Q_OBJECT

  public:
    // Builds the window hidden. user_id: the window's user; none means the remembered user,
    // else "anon". Throws std::runtime_error when the data folder cannot be created.
    explicit QuenorBrowserGUI(std::optional<std::string> user_id = std::nullopt, QWidget* parent = nullptr);
    ~QuenorBrowserGUI() override;

    // ---------------------------------------------------------------------------------------
    // What the window is made of, for the tests and the panels' neighbours; all owned by it.
    bool history_mode() const { return history_mode_; }
    // Absolute, never moves during the run.
    const std::string& session_dir() const { return session_dir_; }
    quenor::LogManager* logger() const { return logger_.get(); }
    // Read in the background once the login window is up; the first use waits for it.
    quenor::ResultsStore& processed_results();
    const quenor::ResultsStore& processed_results() const;
    // Windows that pages opened, still open.
    const QList<QWebEngineView*>& child_webviews() const { return child_webviews_; }
    // {"annotations": [], "token_counts": {}} (+ "preview_map"): the selections of the pane.
    quenor::Json& current_state() { return current_state_; }
    const quenor::Json& current_state() const { return current_state_; }

    QWebEngineView* left_view() const { return left_view_; }
    QWebEngineView* right_view() const { return right_view_; }
    QSplitter* splitter() const { return splitter_; }
    // Back, Forward, Reload, the address and Open File.
    quenor::app::BrowsingPanel* browsing_panel() const { return browsing_; }
    // The menu column: selections, segmentation mode, Process, the job's progress, the wallet.
    quenor::app::SelectionsPanel* selections_panel() const { return selections_; }
    // The results column: History, search, the list, Join, Export and Delete.
    quenor::app::HistoryPanel* history_panel() const { return history_; }
    quenor::app::ArrivalNotice* arrival_notice() const { return arrival_; }

  signals:
    // Any thread may emit; the callable runs on the GUI thread (queued from other threads,
    // at once on the GUI thread). Callables of one emitter run in emission order. An emitter on
    // another thread must know that the window outlives the call.
    void ui_call(std::function<void()> fn);

  public slots:
    // Runs fn; an exception escaping it is printed with a stack trace and swallowed.
    void _ui_exec(std::function<void()> fn);

  public:
    // =======================================================================================
    // Shell: start-up, sign-in lifecycle, error page (app/)
    // =======================================================================================
    // The right view's error page; msg is inserted as escaped text.
    void show_error(const QString& msg);
    // Shows an application page in the right view. Pages up to the engine's 2 MB setHtml limit go
    // through setHtml; larger ones are written into the data folder's ".pages" folder and served
    // through the "quenor:" scheme (see data_url). Relative references resolve against the data
    // folder in both cases, so <img src="quenor:/qnr_tiles/x.png"> works everywhere.
    void show_right_html(const QString& html);
    // The same for any view of the window.
    void show_html(QWebEngineView* view, const QString& html);
    // "quenor:/<rel>" address of a file inside the data folder; empty when rel leaves it.
    QUrl data_url(const QString& rel) const;

    // The open login window, if any.
    LoginScreen* login_screen() const { return login_screen_; }
    void show_login();
    void on_login_success(const quenor::Json& login_result);
    void logout_user();
    std::string _user_session_path() const;
    std::optional<std::string> load_user_session();
    void save_user_session(const std::string& uid);

    // =======================================================================================
    // Browsing: web views, page policy, addresses and documents (browsing/)
    // =======================================================================================
    // The left view's page bridge (selections in, removals out); none while signed out.
    JSBridge* js_bridge() const { return js_bridge_; }
    // Serves the window's own pages under "quenor:".
    quenor::DataSchemeHandler* scheme_handler() const { return scheme_handler_; }

    QWebEngineView* create_browser_view(bool capture_selections);
    // Keeps a window that a page opened (and those it opens) until it closes; closing the main
    // window closes them all.
    void _track_child_window(QWebEngineView* view);
    void go_back();
    void go_forward();
    void reload_page();
    void update_nav_buttons();
    void on_left_url_changed(const QUrl& url);
    // The logging hook of the left view: keeps only "selection" actions.
    void log_action(const std::string& action, const quenor::Json& data);

    void load_url();
    void open_file();
    // PDF, text and DOCX files are converted on a worker; the newest load wins.
    void load_file(const QString& path);
    void show_document_page(const QString& path, const std::string& html);

    // The left view's own start page (open, add, Process, the balance), shown until the user opens
    // something; going Back to it shows it again.
    void show_start_page();

    // Lets the next navigation of view's page to url pass the page filter once: the window's own
    // setHtml/file loads, which the engine submits as typed "data:"/"file:" navigations.
    void allow_own_load(QWebEngineView* view, const QUrl& url);

    // =======================================================================================
    // Selections: capture bridge, annotation list and pane (annotations/window_annotations.cpp)
    // =======================================================================================
    void show_left_context_menu(const QPoint& position);
    void capture_and_add_selection();
    // Adds the text selected in the page, as the page's menu does.
    static QKeySequence add_selection_keys();
    long long _token_count(const std::string& text);
    void toggle_split_view();
    void add_to_right_pane(const QString& selected_text);
    // Draws the page of cards shown last, or the one holding the newest card when none was chosen.
    void render_right_pane();
    // page counted from 0; a page past the last is the last. The newest card's page is shown
    // again when a selection is added.
    void show_pane_page(long long page);
    void remove_annotation_by_index(long long index);
    void remove_annotation_by_text(const QString& text);
    QString _normalize_for_match(const QString& text) const;
    void _remove_item_from_list(const QString& text);
    void show_right_copy_menu(const QPoint& position);
    void scroll_to_selection(QListWidgetItem* item);
    void show_selection_list_context_menu(const QPoint& position);
    // The menu actions "🗑 Remove highlighted" (right view) and "❌ Remove from selections" (list).
    void _remove_highlighted();
    void _remove_from_selections(QListWidgetItem* item, const QString& full_text);

    // =======================================================================================
    // Pipeline: job submission, polling, watchdog, reintegration, results store
    // (router/window_pipeline.cpp)
    // =======================================================================================
    // Submission, polls, watchdog and final check, with their flags and timers; owned.
    quenor::pipeline::JobRunner* job_runner() const { return job_runner_; }
    // Multiplies the job's and the checkout poll's timers and request time-outs; tests run the
    // same code paths on a faster clock with a value below 1. Handed to the controllers.
    void set_timer_scale(double scale);
    double timer_scale() const { return timer_scale_; }

    void process_selections();
    std::string _get_segmentation_mode() const;
    void cleanup_processing();
    void cleanup_spinner();
    void poll_for_enriched_result(const std::string& session_id);
    void on_process_timeout();
    // Stores and shows a finished payload; ref names its pending job, which is dropped once the
    // store is written (late: a job the watchdog had given up on, which the window announces).
    void reintegrate_json(const quenor::Json& updated_data, const std::string& ref = {}, bool late = false);
    std::string _unique_ts_key();
    std::string _stash_tile_with_unique_name(const std::string& src_rel_or_abs,
                                             const std::string& timestamp_aest, int idx);
    bool save_processed_results(); // false when the file could not be written
    // Starts reading the store (on a worker once the event loop runs, or at the first use of
    // processed_results, whichever comes first); the window takes it over on the GUI thread at
    // that first use, at the latest when the user has signed in.
    void load_processed_results();
    void _take_loaded_store();
    void update_memory_usage();

    // =======================================================================================
    // Wallet: balance, rate, top-up and checkout poll (wallet/window_wallet.cpp)
    // =======================================================================================
    // Balance, rate, top-up and checkout poll; owned by the window.
    quenor::wallet::WalletController* wallet() const { return wallet_; }

    // Who requests are sent as: the user signed in and the router's address as last refreshed
    // (_ensure_pay_conf reads the environment again before every wallet call and job).
    const quenor::router::RouterSession& router_session() const;
    const std::string& user_id() const;
    const std::optional<std::string>& secret_key() const;
    const std::string& router_base_url() const;
    long long topup_default_cents() const;
    // Sign-in, sign-out and the settings refresh write it; everything else only reads it.
    quenor::router::SignInState* sign_in_state() const { return sign_in_; }
    long long balance_cents() const;
    long long rate_cents_per_1k() const;

    void top_up();
    void top_up_wallet();
    // Asks the router for the wallet; the balance label follows when it answers.
    void refresh_balance(bool silent = false);
    void update_balance_ui(std::optional<long long> new_balance_cents = std::nullopt);
    void _ensure_pay_conf();
    std::string _money(long long cents) const;
    std::string _rate_str() const;
    void _start_checkout_poll_router(const std::string& sid, int total_ms = 120000, int interval_ms = 2000);

    // =======================================================================================
    // Cost confirmation before a job is sent (app/window_cost.cpp)
    // =======================================================================================
    // Above this estimate (cents) Process asks first; 0: never. Kept in the data folder.
    long long confirm_above_cents() const;
    // Balance, top-up and the amount to confirm.
    quenor::app::WalletPanel* wallet_panel() const;
    // The question open before a job is sent (over the balance, or over confirm_above_cents); a
    // window-modal box opened with open(), so nothing waits for the answer.
    QMessageBox* cost_dialog() const;
    // Sends the job at once when its estimate needs no question; otherwise asks, and sends it
    // only when the user confirms. Over the balance, nothing is sent: Top up or Cancel.
    void _send_after_cost_check(const quenor::pipeline::JobOrder& order);
    // Sets and stores the amount; false (and nothing changed) when it cannot be stored.
    bool set_confirm_above_cents(long long cents);
    // The settings entry: asks for the amount in a box opened with open().
    void edit_confirm_above();

    // =======================================================================================
    // Undo and redo of removals: selections and samples (app/window_undo.cpp)
    // =======================================================================================
    QUndoStack* undo_stack() const { return undo_stack_; }
    // Held while a removal runs: the outermost holder records what the removal took out as one
    // undo step when it lets go. Inert while an undo step itself is being replayed.
    [[nodiscard]] std::shared_ptr<void> _record_selection_removal(const std::string& text);
    [[nodiscard]] std::shared_ptr<void> _record_sample_deletion(const std::string& timestamp, int index);
    // Held while an undo step is replayed, so that it records no step of its own.
    [[nodiscard]] std::shared_ptr<void> _replaying_undo();
    // The full selection text behind an item of the selection list; none when it has none.
    std::optional<std::string> _selection_full_text(QListWidgetItem* item);
    // The Delete key in the selection list: removes the current item's selection.
    void remove_current_selection();
    void _install_undo();

    // =======================================================================================
    // Keyboard: shortcuts, their tooltips and the Tab order (app/window_shortcuts.cpp)
    // =======================================================================================
    // Ctrl+O; its shortcut is the window's.
    QAction* open_file_action() const { return open_file_action_; }
    void _install_shortcuts();
    // The focus chain: top bar, menu column, results column, then the two views.
    void _set_tab_order();

    // =======================================================================================
    // Tiles: resolution, fetching, history, rendering, join and chain (tiles/window_tiles.cpp)
    // =======================================================================================
    // The sample shown in the right view: {"timestamp", "index"}; none when none is.
    const std::optional<quenor::Json>& current_result_context() const { return current_result_context_; }
    void set_current_result(const std::string& timestamp, int index);
    void clear_current_result() { current_result_context_.reset(); }
    // Fetches missing tiles for rendering and export without blocking.
    quenor::tiles::TileFetcher* tile_fetcher() const { return tile_fetcher_; }
    // Counts the pages shown in the right view: a redraw after a fetch only replaces its own.
    unsigned long long right_page_serial() const { return right_page_serial_; }

    std::string _resolve_qnr_abs(const std::string& ref);
    void _append_qnr_image(std::vector<std::string>& html_parts, const std::string& ref,
                           double max_data_uri_mb = 2.0);
    std::optional<std::string> _png_bytes_from_entry(const quenor::Json& entry);
    void toggle_history_mode(int state);
    void _build_history_list();
    // Empties the history list and forgets which samples it listed.
    void _clear_history_list();
    // Forgets that the list shows samples of record ts, so that they can be listed again.
    void _forget_listed_record(const std::string& ts) { ui_seen_items_.erase_key(ts); }
    void _add_sample_item(const std::string& timestamp, int sample_index, const std::string& text);
    void display_selected_result(const QModelIndex& item);
    // Shows the sample at once; a tile still to be fetched shows a placeholder and the page is
    // drawn again when it has arrived, or with the fetch's warning.
    void render_single_sample(const quenor::Json& sample);
    // Runs `then` at once when the entries' tiles are all here; otherwise fetches them first,
    // with `button` disabled meanwhile, and runs it when they have arrived or failed.
    void _with_tiles_of(const std::vector<quenor::Json>& entries, QPushButton* button,
                        std::function<void()> then);
    void delete_selected_result();
    // Deletes entry `index` of record `ts` as the Delete button does, wherever the list shows it;
    // false when the store has no such entry.
    bool _delete_sample(const std::string& ts, int index);
    std::pair<std::string, quenor::Json> _compose_tiles_to_png(const std::vector<quenor::Json>& entries);
    void join_selected_tiles(const std::string& layout = "vertical", int gutter = 2, bool manifest = true);
    void _chain_last_result();

    // =======================================================================================
    // Export: results out as HTML, DOCX, PNG, container or bundle (export/window_export.cpp)
    // =======================================================================================
    void export_selected_result();
    void _export_current_sample_dialog();
    // (entry, timestamp key, index); a null entry, "" and -1 when there is no current entry.
    std::tuple<quenor::Json, std::string, int> _get_current_sample();
    static std::string _ensure_ext(const std::string& path, const std::string& ext);
    quenor::Json _export_qnr_bundle(const std::vector<quenor::Json>& entries, const std::string& folder);
    // The save dialog of both commands, replaceable in tests: (title, suggested file name, filter
    // string) -> (chosen path, chosen filter), or none when cancelled. Unset: QFileDialog.
    using SaveDialog = std::function<std::optional<std::pair<std::string, std::string>>(
        const std::string&, const std::string&, const std::string&)>;
    void set_export_save_dialog(SaveDialog dialog) { export_save_dialog_ = std::move(dialog); }
    const SaveDialog& export_save_dialog() const { return export_save_dialog_; }

    // =======================================================================================
    // History search, arrival notice and job progress (app/window_history_search.cpp,
    // app/window_arrival.cpp, app/window_job_progress.cpp)
    // =======================================================================================
    // Puts the cursor into the search field, its text selected.
    void focus_history_search();
    // Shows the samples that match query (all when it is blank) and the count; see the .cpp for
    // what happens to the selection.
    void filter_history(const QString& query);
    // Refills results_list from the whole store with the search index (spec'd lines and items);
    // objects_only: leave out entries that are not objects, as a rebuild does.
    void _fill_history_list(bool objects_only);
    void _update_history_count();

    void _note_arrival(const std::string& key, std::size_t samples);
    // Turns History on and selects exactly the samples that arrived.
    void show_arrived_results();

    // The time and checks of the job under way, and its Cancel button.
    quenor::app::JobProgressPanel* job_progress_panel() const;
    // Stops waiting for the job under way; the router keeps it and it is collected later.
    void cancel_processing();

    // =======================================================================================
    // History sync: the signed-in user's history on every machine (app/window_sync.cpp)
    // =======================================================================================
    // Syncs the signed-in user's history; none while nobody is signed in.
    quenor::sync::HistorySync* history_sync() const { return history_sync_; }
    QAction* sync_now_action() const { return sync_now_action_; }
    // The question open about this folder's own results, or about a pull's many deletions.
    QMessageBox* sync_question() const;
    // Starts syncing the signed-in user's history, with a replica of its own in the data folder.
    void _start_history_sync();
    void _stop_history_sync();
    void sync_now();
    // A result stored here joins the synced history.
    void _sync_local_add(const std::string& key);
    // A record that stays on this machine (a joined image): never offered for adding.
    void _keep_local(const std::string& key);
    // A sample deleted here, or brought back by Undo; the store has already changed.
    struct SyncedDeletion {
        std::string id; // the deletion's change id, which its undo names
        std::string key;
        int first_place = -1;
    };
    // Call before the store loses the sample: the place it was first stored at, for the deletion.
    std::optional<SyncedDeletion> _synced_deletion_of(const std::string& key, int index) const;
    void _sync_local_delete(const SyncedDeletion& deletion);
    void _sync_local_undo(const SyncedDeletion& deletion);
    // The deletion _delete_sample logged last, for the undo step that records it.
    const std::optional<SyncedDeletion>& _last_synced_deletion() const { return last_synced_deletion_; }
    // Runs change, which changes the records under keys in the store, and lists their samples
    // again where the store now holds them, keeping the selection and the sample shown (found
    // again by content); many records at once refill the list.
    void _relist_records(const std::set<std::string>& keys, const std::function<void()>& change);

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    bool history_mode_ = false;
    std::string session_dir_;
    std::unique_ptr<quenor::LogManager> logger_;
    QList<QWebEngineView*> child_webviews_;
    double max_result_memory_mb_ = 50.0;
    quenor::Json current_state_;
    // Folder the window was built for; application folder holds user_session.json.
    std::string app_folder_;

    quenor::app::BrowsingPanel* browsing_ = nullptr;
    quenor::app::SelectionsPanel* selections_ = nullptr;
    quenor::app::HistoryPanel* history_ = nullptr;
    quenor::app::ArrivalNotice* arrival_ = nullptr;
    QSplitter* outer_splitter_ = nullptr;
    QSplitter* splitter_ = nullptr;
    QWebEngineView* left_view_ = nullptr;
    QWebEngineView* right_view_ = nullptr;

    LoginScreen* login_screen_ = nullptr;
    JSBridge* js_bridge_ = nullptr;
    bool download_blocker_connected_ = false;
    quenor::DataSchemeHandler* scheme_handler_ = nullptr;

    quenor::router::SignInState* sign_in_ = nullptr;
    quenor::pipeline::JobRunner* job_runner_ = nullptr;
    quenor::wallet::WalletController* wallet_ = nullptr;
    quenor::tiles::TileFetcher* tile_fetcher_ = nullptr;
    QPointer<QMessageBox> cost_dialog_;

    QUndoStack* undo_stack_ = nullptr;
    QAction* undo_action_ = nullptr;
    QAction* redo_action_ = nullptr;
    int undo_recording_ = 0; // > 0 while a removal is recorded or an undo step replayed
    QAction* open_file_action_ = nullptr;

    std::optional<quenor::Json> current_result_context_; // {"timestamp", "index"}
    quenor::app::SeenSamples ui_seen_items_;
    // Counts the pages shown in the right view: a redraw after a fetch only replaces its own.
    unsigned long long right_page_serial_ = 0;
    SaveDialog export_save_dialog_;
    std::unique_ptr<quenor::tiles::HistorySearch> history_index_;
    // Records of results that arrived while History was off, not yet shown.
    std::vector<std::string> arrived_keys_;

    double timer_scale_ = 1.0;
    long long topup_default_cents_ = 300;
    quenor::results::StoredResults* results_ = nullptr;
    quenor::sync::HistorySync* history_sync_ = nullptr;
    QAction* sync_now_action_ = nullptr;
    QPointer<QMessageBox> sync_question_;
    std::optional<SyncedDeletion> last_synced_deletion_;
    bool local_results_offered_ = false; // this sign-in
    void _on_history_pulled(const quenor::sync::PullOutcome& outcome);
    void _on_history_keys_moved(const std::vector<std::pair<std::string, std::string>>& moves);
    void _ask_about_deletions(const quenor::sync::MassDeletion& deletions);
    void _offer_local_results();
    std::string _sync_folder() const;
    void _connect_results();
    void _connect_job_runner();
    // Ends every request and timer of the controllers (sign-out, close); pending jobs stay on disk.
    void _stop_controllers();
    void build_panels();
    void build_views_and_splitters(QVBoxLayout* outer);
    void _connect_history_search();
    QWidget* build_right_pane(QWidget* view);
    void _add_history_item(const std::string& timestamp, int sample_index, const std::string& text,
                           std::optional<unsigned> search_id);
    void _apply_history_filter();
    bool _filtering_history = false;
    bool _search_selection_touched = false;
    std::vector<std::pair<std::string, int>> _search_saved_selection;
    std::optional<std::pair<std::string, int>> _search_saved_current;
    std::string _history_search_query;
};
