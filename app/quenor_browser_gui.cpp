/*
 * Assembles the main window: it settles the user and the data folders, creates the controllers and
 * panels, and places them around two web views. Panels only emit signals; build_panels and
 * build_views_and_splitters connect these to the window's own operations, so control runs from a
 * panel through the window to a controller or view. Construction is strictly ordered, because
 * later steps use pointers that earlier ones set. Work handed over through ui_call ends in
 * _ui_exec, which contains its exceptions, and show_error is the common target for the wallet's
 * error signals.
 */
#include "app/quenor_browser_gui.h"

#include "app/accessible_names.h"
#include "app/app_paths.h"
#include "app/arrival_notice.h"
#include "app/browsing_panel.h"
#include "app/history_list.h"
#include "app/history_panel.h"
#include "app/job_progress_panel.h"
#include "app/login_screen.h"
#include "app/main_style.h"
#include "app/selections_panel.h"
#include "app/wallet_panel.h"
#include "core/atomic_file.h"
#include "core/console.h"
#include "core/text_util.h"
#include "results/stored_results.h"
#include "router/job_runner.h"
#include "router/sign_in_state.h"
#include "tiles/tile_fetcher.h"
#include "wallet/wallet_controller.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QDesktopServices>
#include <QDir>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMovie>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineView>

#include <exception>
#include <filesystem>
#include <stdexcept>

#if defined(__GLIBC__)
#include <execinfo.h>
#endif

namespace {

const QString WINDOW_TITLE = QStringLiteral("Quenor Qnr Tile Creation Browser");
constexpr int WINDOW_X = 120;
constexpr int WINDOW_Y = 120;
constexpr int WINDOW_W = 1500;
constexpr int WINDOW_H = 900;
// The three widths add up to WINDOW_W: 220 + 1000 + 280 = 1500. The outer margins (14 on each
// side) and two handles of 8 leave only 1456 for the columns, so these act as starting proportions
// rather than exact widths.
constexpr int INITIAL_MENU_WIDTH = 220;
constexpr int INITIAL_CENTER_WIDTH = 1000;
constexpr int INITIAL_RESULTS_WIDTH = 280;
constexpr int SPLITTER_HANDLE_WIDTH = 8;
constexpr int JOIN_GUTTER = 2;
constexpr double DEFAULT_MAX_RESULT_MEMORY_MB = 50.0;

// Prints at most 64 frames of the current call stack to the console; where glibc is not the C
// library it prints a single notice instead.
void print_stack_trace() {
#if defined(__GLIBC__)
    void* frames[64];
    int n = backtrace(frames, 64);
    char** symbols = backtrace_symbols(frames, n);
    // backtrace_symbols allocates its result and returns null when it cannot; the trace is then
    // left out.
    if (!symbols)
        return;
    quenor::console("Traceback (most recent call first):");
    for (int i = 0; i < n; ++i)
        quenor::console("  ", symbols[i]);
    // The strings lie in the same block as the pointer array, so this one call releases
    // everything; freeing single entries would corrupt the heap.
    free(symbols);
#else
    quenor::console("Traceback unavailable on this platform");
#endif
}

} // namespace

// The order of the steps matters: sign_in_ must exist before job_runner_ takes a reference to it,
// session_dir_ must be set before results_ and the selections panel receive it, and build_panels
// must run before its panels are placed in layouts and splitters.
QuenorBrowserGUI::QuenorBrowserGUI(std::optional<std::string> given_user_id, QWidget* parent)
    : QMainWindow(parent) {
    setWindowIcon(QIcon(quenor::app::resource_path(QStringLiteral("QnIco.ico"))));
    connect(this, &QuenorBrowserGUI::ui_call, this, &QuenorBrowserGUI::_ui_exec, Qt::AutoConnection);

    history_mode_ = false;

    app_folder_ = quenor::app::application_folder().toStdString();
    std::optional<std::string> cached;
    // Remembering a user is a convenience, so a failure to create the folder or read the session
    // only means that no remembered user is passed to window_user.
    try {
        quenor::make_private_folder(app_folder_);
        cached = load_user_session();
    } catch (const std::exception&) {
        cached.reset();
    }

    sign_in_ = new quenor::router::SignInState(this);
    const std::string user_id = quenor::app::window_user(given_user_id, cached);
    sign_in_->sign_in(user_id, std::nullopt);
    const QString root = quenor::app::app_root();
    session_dir_ = QDir(root)
                       .absoluteFilePath(QStringLiteral("Quenor/") + QString::fromStdString(user_id) +
                                         QStringLiteral("/sessions"))
                       .toStdString();
    // Parents come before children. For the user "anon" this makes Quenor/anon, then its sessions
    // folder, then joined and qnr_tiles inside that. Unlike the block above, nothing catches an
    // exception here: without these folders the window is not built.
    for (const std::string& folder : {std::filesystem::path(session_dir_).parent_path().string(),
                                      session_dir_, session_dir_ + "/joined", session_dir_ + "/qnr_tiles"})
        quenor::make_private_folder(folder);

    logger_ = std::make_unique<quenor::LogManager>(user_id);
    logger_->clear();

    setWindowTitle(WINDOW_TITLE);
    setGeometry(WINDOW_X, WINDOW_Y, WINDOW_W, WINDOW_H);
    results_ = new quenor::results::StoredResults(session_dir_, this);
    child_webviews_.clear();
    job_runner_ = new quenor::pipeline::JobRunner(*sign_in_, this);
    max_result_memory_mb_ = DEFAULT_MAX_RESULT_MEMORY_MB;

    auto* central = new QWidget(this);
    setCentralWidget(central);
    auto* outer = new QVBoxLayout(central);
    outer->setContentsMargins(14, 12, 14, 12);
    outer->setSpacing(10);
    setStyleSheet(quenor::app::main_window_style());
    build_panels();
    // The address bar goes in first, which puts it above the row of columns that
    // build_views_and_splitters appends to the same layout.
    outer->addWidget(browsing_);
    build_views_and_splitters(outer);
    // The start page is drawn in the left view, so the views must already exist.
    show_start_page();

    _connect_results();
    update_memory_usage();
    load_processed_results();

    current_state_ = quenor::Json::object();
    current_state_["annotations"] = quenor::Json::array();
    current_state_["token_counts"] = quenor::Json::object();

    _install_undo();
    _install_shortcuts();
    // After the shortcuts, whose keys the tooltips name.
    quenor::app::name_controls_for_readers(this);
}

// The body runs while the window's members are still intact, before QObject deletes the remaining
// children. Deleting a null pointer does nothing, so no check is needed when no login screen is
// open.
QuenorBrowserGUI::~QuenorBrowserGUI() {
    // An open login screen calls back into this window; it must not outlive it.
    delete login_screen_;
}

// Creates the controllers and the three panels and connects their signals. The panels are created
// without a parent; they get one, and with it an owner, when they are added to the layout or to
// the outer splitter.
void QuenorBrowserGUI::build_panels() {
    namespace qa = quenor::app;
    browsing_ = new qa::BrowsingPanel();
    connect(browsing_, &qa::BrowsingPanel::back_requested, this, &QuenorBrowserGUI::go_back);
    connect(browsing_, &qa::BrowsingPanel::forward_requested, this, &QuenorBrowserGUI::go_forward);
    connect(browsing_, &qa::BrowsingPanel::reload_requested, this, &QuenorBrowserGUI::reload_page);
    connect(browsing_, &qa::BrowsingPanel::address_entered, this, &QuenorBrowserGUI::load_url);
    connect(browsing_, &qa::BrowsingPanel::open_requested, this, &QuenorBrowserGUI::open_file);
    // The spinner turns while a document converts, as while a job runs.
    connect(browsing_, &qa::BrowsingPanel::converting_changed, this, [this](bool converting) {
        // selections_ is created further down; the lambda reads it only when the signal arrives.
        // The two conditions are joined so that a conversion that ends during a job does not stop
        // the spinner.
        selections_->set_spinning(converting || job_runner_->processing_active());
    });

    tile_fetcher_ = new quenor::tiles::TileFetcher(this);
    wallet_ = new quenor::wallet::WalletController(this);
    connect(wallet_, &quenor::wallet::WalletController::failed, this, &QuenorBrowserGUI::show_error);

    // The panel receives references to the job runner and the wallet, so both must be created
    // before it.
    selections_ = new qa::SelectionsPanel(*job_runner_, *wallet_, session_dir_);
    connect(selections_, &qa::SelectionsPanel::split_toggled, this, [this] { toggle_split_view(); });
    connect(selections_, &qa::SelectionsPanel::process_requested, this, [this] { process_selections(); });
    connect(selections_, &qa::SelectionsPanel::chain_requested, this, [this] { _chain_last_result(); });
    connect(selections_, &qa::SelectionsPanel::logout_requested, this, [this] { logout_user(); });
    connect(selections_, &qa::SelectionsPanel::selection_clicked, this,
            &QuenorBrowserGUI::scroll_to_selection);
    connect(selections_, &qa::SelectionsPanel::selection_menu_requested, this,
            &QuenorBrowserGUI::show_selection_list_context_menu);
    connect(selections_->job_progress_panel(), &qa::JobProgressPanel::cancel_requested, this,
            [this] { cancel_processing(); });
    connect(selections_->wallet_panel(), &qa::WalletPanel::top_up_requested, this, [this] { top_up(); });
    connect(selections_->wallet_panel(), &qa::WalletPanel::error, this, &QuenorBrowserGUI::show_error);
    _connect_job_runner();
    // The balance is not essential to start-up: an exception here is printed and the rest of the
    // window is still built.
    try {
        refresh_balance(true);
    } catch (const std::exception& e) {
        quenor::console("[Wallet] refresh skipped: ", e.what());
    }

    history_ = new qa::HistoryPanel();
    connect(history_, &qa::HistoryPanel::history_toggled, this, &QuenorBrowserGUI::toggle_history_mode);
    connect(history_, &qa::HistoryPanel::join_requested, this,
            [this] { join_selected_tiles("vertical", JOIN_GUTTER, true); });
    connect(history_, &qa::HistoryPanel::sample_clicked, this, &QuenorBrowserGUI::display_selected_result);
    connect(history_, &qa::HistoryPanel::search_edited, this, &QuenorBrowserGUI::filter_history);
    connect(history_, &qa::HistoryPanel::export_requested, this, [this] { export_selected_result(); });
    connect(history_, &qa::HistoryPanel::delete_requested, this, [this] { delete_selected_result(); });
    connect(history_, &qa::HistoryPanel::sync_requested, this, [this] { sync_now(); });
    _connect_history_search();
}

// Valid only after build_panels has set selections_; there is no null check. The same holds for
// job_progress_panel.
quenor::app::WalletPanel* QuenorBrowserGUI::wallet_panel() const {
    return selections_->wallet_panel();
}

quenor::app::JobProgressPanel* QuenorBrowserGUI::job_progress_panel() const {
    return selections_->job_progress_panel();
}

// Nests two splitters: the inner one holds the document and the right pane, the outer one holds
// the menu column, the inner splitter and the results column. It needs selections_ and history_
// from build_panels.
void QuenorBrowserGUI::build_views_and_splitters(QVBoxLayout* outer) {
    // Only the left view is created with selection capture switched on; the right one shows the
    // window's own pages.
    left_view_ = create_browser_view(true);
    right_view_ = create_browser_view(false);
    left_view_->setAccessibleName(QStringLiteral("Document"));
    right_view_->setAccessibleName(QStringLiteral("Selections and results"));
    // With this policy Qt emits customContextMenuRequested instead of opening the view's own menu,
    // so the connections below depend on it.
    left_view_->setContextMenuPolicy(Qt::CustomContextMenu);
    right_view_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(left_view_, &QWidget::customContextMenuRequested, this,
            &QuenorBrowserGUI::show_left_context_menu);
    connect(right_view_, &QWidget::customContextMenuRequested, this, &QuenorBrowserGUI::show_right_copy_menu);
    connect(left_view_, &QWebEngineView::urlChanged, this, &QuenorBrowserGUI::on_left_url_changed);

    splitter_ = new QSplitter(Qt::Horizontal);
    splitter_->addWidget(left_view_);
    splitter_->addWidget(build_right_pane(right_view_));
    // The numbers work as shares, not pixels: the left view gets all the width and the right pane
    // starts with none.
    splitter_->setSizes({1, 0});

    outer_splitter_ = new QSplitter(Qt::Horizontal);
    outer_splitter_->setHandleWidth(SPLITTER_HANDLE_WIDTH);
    outer_splitter_->setChildrenCollapsible(false);
    outer_splitter_->addWidget(selections_);
    outer_splitter_->addWidget(splitter_);
    outer_splitter_->addWidget(history_);
    // Only the centre has a stretch factor, so when the window is widened by 200 pixels the centre
    // takes them and the side columns keep their width.
    outer_splitter_->setStretchFactor(0, 0);
    outer_splitter_->setStretchFactor(1, 1);
    outer_splitter_->setStretchFactor(2, 0);
    outer_splitter_->setSizes({INITIAL_MENU_WIDTH, INITIAL_CENTER_WIDTH, INITIAL_RESULTS_WIDTH});
    // setChildrenCollapsible(false) also applies to the inner splitter's children; the right view
    // must start collapsed, so only the outer one forbids collapsing.
    splitter_->setChildrenCollapsible(true);

    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(outer_splitter_);
    // The stretch of 1 gives this row all the height that the address bar does not need.
    outer->addLayout(row, 1);
}

void QuenorBrowserGUI::_ui_exec(std::function<void()> fn) {
    // Calling an empty std::function would throw std::bad_function_call, so an empty one is
    // ignored without a message.
    if (!fn)
        return;
    // This runs as a slot, and Qt does not support exceptions passing through its event loop, so
    // none may leave here. The second handler catches thrown values that do not derive from
    // std::exception.
    try {
        fn();
    } catch (const std::exception& e) {
        quenor::console("[UI] callable crashed: ", e.what());
        print_stack_trace();
    } catch (...) {
        quenor::console("[UI] callable crashed: unknown error");
        print_stack_trace();
    }
}

void QuenorBrowserGUI::show_error(const QString& msg) {
    // Escaping comes before the text is joined to the markup, so a message such as "size < 5"
    // appears as written instead of being read as a tag. Only msg is escaped; the fixed parts
    // around it must stay markup.
    const QString escaped = QString::fromStdString(quenor::html_escape(msg.toStdString()));
    show_right_html(QStringLiteral("<html><head><meta charset=\"utf-8\"></head>"
                                   "<body style=\"padding:2em;color:#b00;font-family:sans-serif\">"
                                   "<h2>⚠️ Error</h2><p>") +
                    escaped + QStringLiteral("</p></body></html>"));
}
