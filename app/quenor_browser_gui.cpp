#include "app/quenor_browser_gui.h"

#include "app/app_paths.h"
#include "app/history_list.h"
#include "app/login_screen.h"
#include "app/main_style.h"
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
constexpr int MENU_MIN_WIDTH = 170;
constexpr int RESULTS_MIN_WIDTH = 200;
constexpr int RESULTS_LIST_MIN_WIDTH = 150;
constexpr int INITIAL_MENU_WIDTH = 220;
constexpr int INITIAL_CENTER_WIDTH = 1000;
constexpr int INITIAL_RESULTS_WIDTH = 280;
constexpr int SPLITTER_HANDLE_WIDTH = 8;
constexpr int LOGO_ICON_SIZE = 26;
constexpr int SPINNER_SIZE = 32;
constexpr int DROPDOWN_MAX_VISIBLE = 8;
constexpr int JOIN_GUTTER = 2;
constexpr double DEFAULT_MAX_RESULT_MEMORY_MB = 50.0;

// The product web site behind the logo button.
const char* const PRODUCT_SITE_URL = "https://quenor.ai";
const QString PRODUCT_SITE_DOMAIN = QStringLiteral("quenor.ai");

const QStringList SEGMENTATION_MODES = {QStringLiteral("Sentence"), QStringLiteral("Paragraph"),
                                        QStringLiteral("Whole Block (no splits)"),
                                        QStringLiteral("Joined Chain (auto-link)")};

QString segmentation_tooltip() {
    return QStringLiteral("Choose how text should be segmented:\n"
                          "• Sentence — each sentence processed separately.\n"
                          "• Paragraph — each paragraph processed separately.\n"
                          "• Whole Block — no splitting, treated as one field.\n"
                          "• Joined Chain — clauses scored and auto-linked into a chain.");
}

void print_stack_trace() {
#if defined(__GLIBC__)
    void* frames[64];
    int n = backtrace(frames, 64);
    char** symbols = backtrace_symbols(frames, n);
    if (!symbols)
        return;
    quenor::console("Traceback (most recent call first):");
    for (int i = 0; i < n; ++i)
        quenor::console("  ", symbols[i]);
    free(symbols);
#else
    quenor::console("Traceback unavailable on this platform");
#endif
}

} // namespace

QuenorBrowserGUI::QuenorBrowserGUI(std::optional<std::string> given_user_id, QWidget* parent)
    : QMainWindow(parent) {
    setWindowIcon(QIcon(quenor::app::resource_path(QStringLiteral("QnIco.ico"))));
    connect(this, &QuenorBrowserGUI::ui_call, this, &QuenorBrowserGUI::_ui_exec, Qt::AutoConnection);

    history_mode = false;

    app_folder = quenor::app::application_folder().toStdString();
    std::optional<std::string> cached;
    try {
        quenor::make_private_folder(app_folder);
        cached = load_user_session();
    } catch (const std::exception&) {
        cached.reset();
    }

    sign_in_ = new quenor::router::SignInState(this);
    const std::string user_id = quenor::app::window_user(given_user_id, cached);
    sign_in_->sign_in(user_id, std::nullopt);
    const QString root = quenor::app::app_root();
    session_dir = QDir(root)
                      .absoluteFilePath(QStringLiteral("Quenor/") + QString::fromStdString(user_id) +
                                        QStringLiteral("/sessions"))
                      .toStdString();
    for (const std::string& folder : {std::filesystem::path(session_dir).parent_path().string(), session_dir,
                                      session_dir + "/joined", session_dir + "/qnr_tiles"})
        quenor::make_private_folder(folder);

    logger = std::make_unique<quenor::LogManager>(user_id);
    logger->clear();

    setWindowTitle(WINDOW_TITLE);
    setGeometry(WINDOW_X, WINDOW_Y, WINDOW_W, WINDOW_H);
    results_ = new quenor::results::StoredResults(session_dir, this);
    _child_webviews.clear();
    job_runner = new quenor::pipeline::JobRunner(*sign_in_, this);
    MAX_RESULT_MEMORY_MB = DEFAULT_MAX_RESULT_MEMORY_MB;

    central = new QWidget(this);
    setCentralWidget(central);
    auto* outer = new QVBoxLayout(central);
    outer->setContentsMargins(14, 12, 14, 12);
    outer->setSpacing(10);
    setStyleSheet(quenor::app::main_window_style());
    build_top_bar(outer);

    build_menu_column();
    build_results_column();
    build_views_and_splitters(outer);

    _connect_results();
    update_memory_usage();
    load_processed_results();

    current_state = quenor::Json::object();
    current_state["annotations"] = quenor::Json::array();
    current_state["token_counts"] = quenor::Json::object();

    _install_undo();
    _install_shortcuts();
}

QuenorBrowserGUI::~QuenorBrowserGUI() {
    // An open login screen calls back into this window; it must not outlive it.
    delete login_screen;
}

void QuenorBrowserGUI::build_top_bar(QVBoxLayout* outer) {
    auto* bar = new QHBoxLayout();
    bar->setContentsMargins(0, 0, 0, 0);
    bar->setSpacing(8);

    back_button = new QPushButton(QStringLiteral("⬅️"), central);
    back_button->setToolTip(QStringLiteral("Back"));
    back_button->setEnabled(false);
    connect(back_button, &QPushButton::clicked, this, &QuenorBrowserGUI::go_back);

    forward_button = new QPushButton(QStringLiteral("➡️"), central);
    forward_button->setToolTip(QStringLiteral("Forward"));
    forward_button->setEnabled(false);
    connect(forward_button, &QPushButton::clicked, this, &QuenorBrowserGUI::go_forward);

    reload_button = new QPushButton(QStringLiteral("🔄"), central);
    reload_button->setToolTip(QStringLiteral("Reload"));
    connect(reload_button, &QPushButton::clicked, this, &QuenorBrowserGUI::reload_page);

    url_entry = new QLineEdit(central);
    url_entry->setPlaceholderText(QStringLiteral("Enter URL or file path…"));
    connect(url_entry, &QLineEdit::returnPressed, this, &QuenorBrowserGUI::load_url);

    open_button = new QPushButton(QStringLiteral("📂 Open File"), central);
    connect(open_button, &QPushButton::clicked, this, &QuenorBrowserGUI::open_file);

    bar->addWidget(back_button);
    bar->addWidget(forward_button);
    bar->addWidget(reload_button);
    bar->addWidget(url_entry, 1);
    bar->addWidget(open_button);
    outer->addLayout(bar);
}

void QuenorBrowserGUI::build_menu_column() {
    menu_widget = new QWidget();
    menu_widget->setObjectName(QStringLiteral("menu_widget"));
    menu_widget->setAttribute(Qt::WA_StyledBackground, true);
    menu_widget->setMinimumWidth(MENU_MIN_WIDTH);
    menu_widget->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    menu_layout = new QVBoxLayout(menu_widget);
    menu_layout->setContentsMargins(10, 10, 10, 10);
    menu_layout->setSpacing(8);

    logo_button = new QPushButton(menu_widget);
    logo_button->setObjectName(QStringLiteral("logo_button"));
    logo_button->setFlat(true);
    logo_button->setIcon(QIcon(quenor::app::resource_path(QStringLiteral("qnr1.ico"))));
    logo_button->setIconSize(QSize(LOGO_ICON_SIZE, LOGO_ICON_SIZE));
    logo_button->setCursor(QCursor(Qt::PointingHandCursor));
    logo_button->setToolTip(QStringLiteral("Open ") + PRODUCT_SITE_DOMAIN);
    connect(logo_button, &QPushButton::clicked, this,
            [] { QDesktopServices::openUrl(QUrl(QString::fromLatin1(PRODUCT_SITE_URL))); });
    menu_layout->addWidget(logo_button);

    spinner_label = new QLabel(menu_widget);
    spinner_label->setFixedSize(SPINNER_SIZE, SPINNER_SIZE);
    spinner_label->setAlignment(Qt::AlignCenter);
    spinner_movie = new QMovie(quenor::app::resource_path(QStringLiteral("Funnel.gif")), QByteArray(), this);
    spinner_movie->setScaledSize(QSize(SPINNER_SIZE, SPINNER_SIZE));
    spinner_label->setMovie(spinner_movie);
    spinner_label->hide();
    menu_layout->addWidget(spinner_label, 0, Qt::AlignHCenter);

    split_button = new QPushButton(QStringLiteral("🔀 Split View"), menu_widget);
    split_button->setCheckable(true);
    split_button->setChecked(false);
    connect(split_button, &QPushButton::clicked, this, [this] { toggle_split_view(); });
    menu_layout->addWidget(split_button);

    selections_caption = new QLabel(QStringLiteral("🧠 Selections"), menu_widget);
    menu_layout->addWidget(selections_caption);

    selection_list = new QListWidget(menu_widget);
    selection_list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(selection_list, &QListWidget::itemClicked, this, &QuenorBrowserGUI::scroll_to_selection);
    connect(selection_list, &QListWidget::customContextMenuRequested, this,
            &QuenorBrowserGUI::show_selection_list_context_menu);
    menu_layout->addWidget(selection_list, 1);

    segmentation_mode_label = new QLabel(QStringLiteral("Segmentation Mode:"), menu_widget);
    menu_layout->addWidget(segmentation_mode_label);

    segmentation_mode_dropdown = new QComboBox(menu_widget);
    segmentation_mode_dropdown->addItems(SEGMENTATION_MODES);
    segmentation_mode_dropdown->setMaxVisibleItems(DROPDOWN_MAX_VISIBLE);
    segmentation_mode_dropdown->setToolTip(segmentation_tooltip());
    segmentation_mode_dropdown->setCurrentIndex(0);
    menu_layout->addWidget(segmentation_mode_dropdown);

    process_button = new QPushButton(QStringLiteral("✅ Process"), menu_widget);
    connect(process_button, &QPushButton::clicked, this, [this] { process_selections(); });
    menu_layout->addWidget(process_button);
    build_job_progress(menu_layout);

    _connect_job_runner();
    tile_fetcher = new quenor::tiles::TileFetcher(this);

    wallet = new quenor::wallet::WalletController(this);
    connect(wallet, &quenor::wallet::WalletController::failed, this, &QuenorBrowserGUI::show_error);
    wallet_panel_ = new quenor::app::WalletPanel(*wallet, session_dir, menu_widget);
    connect(wallet_panel_, &quenor::app::WalletPanel::top_up_requested, this, [this] { top_up(); });
    connect(wallet_panel_, &quenor::app::WalletPanel::error, this, &QuenorBrowserGUI::show_error);
    menu_layout->addWidget(wallet_panel_);
    try {
        refresh_balance(true);
    } catch (const std::exception& e) {
        quenor::console("[Wallet] refresh skipped: ", e.what());
    }

    chain_button = new QPushButton(QStringLiteral("🧩 Chain Last Result"), menu_widget);
    chain_button->setToolTip(
        QStringLiteral("Join the most recent clause-level QNR tiles into one chain image"));
    connect(chain_button, &QPushButton::clicked, this, [this] { _chain_last_result(); });
    menu_layout->addWidget(chain_button);

    logout_button = new QPushButton(QStringLiteral("Logout"), menu_widget);
    logout_button->setObjectName(QStringLiteral("logout_button"));
    connect(logout_button, &QPushButton::clicked, this, [this] { logout_user(); });
    menu_layout->addWidget(logout_button);
    menu_layout->addStretch();
}

void QuenorBrowserGUI::build_results_column() {
    results_widget = new QWidget();
    results_widget->setObjectName(QStringLiteral("results_widget"));
    results_widget->setAttribute(Qt::WA_StyledBackground, true);
    results_widget->setMinimumWidth(RESULTS_MIN_WIDTH);
    results_widget->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    auto* layout = new QVBoxLayout(results_widget);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(8);

    memory_label = new QLabel(QStringLiteral("🧠 Memory: 0.00 MB / 50.00 MB"), results_widget);
    memory_label->setObjectName(QStringLiteral("memory_label"));
    layout->addWidget(memory_label);

    auto* header = new QHBoxLayout();
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(8);
    qnr_only_toggle = new QCheckBox(QStringLiteral("🕘 History"), results_widget);
    qnr_only_toggle->setObjectName(QStringLiteral("qnr_only_toggle"));
    qnr_only_toggle->setTristate(false);
    qnr_only_toggle->setChecked(false);
    qnr_only_toggle->setToolTip(
        QStringLiteral("Show processed results history; untick to return to selections view"));
    connect(qnr_only_toggle, &QCheckBox::stateChanged, this, &QuenorBrowserGUI::toggle_history_mode);
    results_caption = new QLabel(QStringLiteral("🧾 Processed Results"), results_widget);
    results_caption->setObjectName(QStringLiteral("results_caption"));
    header->addWidget(qnr_only_toggle);
    header->addWidget(results_caption);
    header->addStretch();
    layout->addLayout(header);

    join_button = new QPushButton(QStringLiteral("🧩 Join Selected"), results_widget);
    join_button->setToolTip(QStringLiteral("Combine selected tiles (top→bottom) into one PNG"));
    join_button->setVisible(history_mode);
    join_button->setEnabled(history_mode);
    connect(join_button, &QPushButton::clicked, this,
            [this] { join_selected_tiles("vertical", JOIN_GUTTER, true); });
    layout->addWidget(join_button);

    results_list = new quenor::app::HistoryList(results_widget);
    results_list->setMinimumWidth(RESULTS_LIST_MIN_WIDTH);
    results_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    connect(results_list, &QListView::clicked, this, &QuenorBrowserGUI::display_selected_result);
    layout->addWidget(results_list, 1);
    build_history_search(layout);

    export_result_button = new QPushButton(QStringLiteral("⬇️ Export Selected"), results_widget);
    connect(export_result_button, &QPushButton::clicked, this, [this] { export_selected_result(); });
    layout->addWidget(export_result_button);

    delete_result_button = new QPushButton(QStringLiteral("🗑️ Delete Selected"), results_widget);
    connect(delete_result_button, &QPushButton::clicked, this, [this] { delete_selected_result(); });
    layout->addWidget(delete_result_button);
}

void QuenorBrowserGUI::build_views_and_splitters(QVBoxLayout* outer) {
    left_view = create_browser_view(true);
    right_view = create_browser_view(false);
    left_view->setContextMenuPolicy(Qt::CustomContextMenu);
    right_view->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(left_view, &QWidget::customContextMenuRequested, this, &QuenorBrowserGUI::show_left_context_menu);
    connect(right_view, &QWidget::customContextMenuRequested, this, &QuenorBrowserGUI::show_right_copy_menu);
    connect(left_view, &QWebEngineView::urlChanged, this, &QuenorBrowserGUI::on_left_url_changed);

    splitter = new QSplitter(Qt::Horizontal);
    splitter->addWidget(left_view);
    splitter->addWidget(build_right_pane(right_view));
    splitter->setSizes({1, 0});

    outer_splitter = new QSplitter(Qt::Horizontal);
    outer_splitter->setHandleWidth(SPLITTER_HANDLE_WIDTH);
    outer_splitter->setChildrenCollapsible(false);
    outer_splitter->addWidget(menu_widget);
    outer_splitter->addWidget(splitter);
    outer_splitter->addWidget(results_widget);
    outer_splitter->setStretchFactor(0, 0);
    outer_splitter->setStretchFactor(1, 1);
    outer_splitter->setStretchFactor(2, 0);
    outer_splitter->setSizes({INITIAL_MENU_WIDTH, INITIAL_CENTER_WIDTH, INITIAL_RESULTS_WIDTH});
    // setChildrenCollapsible(false) also applies to the inner splitter's children; the right view
    // must start collapsed, so only the outer one forbids collapsing.
    splitter->setChildrenCollapsible(true);

    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(outer_splitter);
    outer->addLayout(row, 1);
}

void QuenorBrowserGUI::_ui_exec(std::function<void()> fn) {
    if (!fn)
        return;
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
    const QString escaped = QString::fromStdString(quenor::html_escape(msg.toStdString()));
    show_right_html(QStringLiteral("<html><head><meta charset=\"utf-8\"></head>"
                                   "<body style=\"padding:2em;color:#b00;font-family:sans-serif\">"
                                   "<h2>⚠️ Error</h2><p>") +
                    escaped + QStringLiteral("</p></body></html>"));
}
