// The main window's web views: construction, page policy wiring, navigation controls and the
// way the application hands its own pages to a view.
#include "app/app_paths.h"
#include "app/quenor_browser_gui.h"

#include "app/browsing_panel.h"
#include "browsing/custom_web_engine_page.h"
#include "browsing/data_scheme_handler.h"
#include "browsing/js_bridge.h"
#include "core/console.h"

#include <QChildEvent>
#include <QFile>
#include <QKeySequence>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QWebChannel>
#include <QWebEngineDownloadRequest>
#include <QWebEngineHistory>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

namespace {

const QString USER_AGENT = QStringLiteral("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
                                          "(KHTML, like Gecko) Chrome/114.0.0.0 Safari/537.36");
const QString BRIDGE_SCRIPT_NAME = QStringLiteral("InjectBridge");
const QString BRIDGE_OBJECT_NAME = QStringLiteral("pyBridge");
const QString BOOTSTRAP_FILE = QStringLiteral("inject_bridge.js");
// The views' handlers, provided by the selections subsystem: the left view captures highlights,
// the right view's annotation pane removes a selection on a double-click.
const QString CAPTURE_HANDLER_FILE = QStringLiteral("annotations/selection_capture.js");
const QString PANE_HANDLER_FILE = QStringLiteral("annotations/pane_dblclick.js");
const QString HANDLER_PLACEHOLDER = QStringLiteral("/*__VIEW_HANDLER__*/");
const QString CHANNEL_LIB_PLACEHOLDER = QStringLiteral("/*__QWEBCHANNEL_LIB__*/");
const QString CHANNEL_LIB_RESOURCE = QStringLiteral(":/qtwebchannel/qwebchannel.js");
// The left view's page until the user opens something; its base address stands for it in the
// view's history and is never fetched.
const QString START_PAGE_FILE = QStringLiteral("start_page.html");
const QString START_PAGE_ADDRESS = QStringLiteral("start");
// The page names the keys the window has, so it cannot drift from them.
const QString ADD_SELECTION_KEYS_PLACEHOLDER = QStringLiteral("__ADD_SELECTION_KEYS__");
// setHtml hands content to the engine as a data: URL, which the engine caps at 2 MB.
constexpr qsizetype SET_HTML_LIMIT_BYTES = 2 * 1024 * 1024 - 4096;

// Process-wide: the default profile outlives every window, so its blocker is connected once.
bool g_download_blocker_connected = false;

QString read_text(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        quenor::console("[Resources] missing file: ", path.toStdString());
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

QString bootstrap_source(bool capture_selections) {
    QString source = read_text(quenor::app::resource_path(BOOTSTRAP_FILE));
    source.replace(HANDLER_PLACEHOLDER, read_text(quenor::app::resource_path(
                                            capture_selections ? CAPTURE_HANDLER_FILE : PANE_HANDLER_FILE)));
    source.replace(CHANNEL_LIB_PLACEHOLDER, read_text(CHANNEL_LIB_RESOURCE));
    return source;
}

void block_download(QWebEngineDownloadRequest* download) {
    quenor::console("[SECURITY] Blocked download: ", download->url().toString().toStdString());
    try {
        download->cancel();
    } catch (const std::exception& e) {
        quenor::console("[SECURITY] Download cancel error: ", e.what());
    }
}

// The engine draws a page into a widget of its own, which it adds to the view once the page has
// content and makes the view's focus proxy: Tab lands there, so a reader must find the view's
// name on it too.
class RenderWidgetNamer : public QObject {
  public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ChildAdded || event->type() == QEvent::ChildPolished) {
            auto* view = qobject_cast<QWidget*>(watched);
            auto* child = qobject_cast<QWidget*>(static_cast<QChildEvent*>(event)->child());
            if (view && child && child->accessibleName().isEmpty())
                child->setAccessibleName(view->accessibleName());
        }
        return false;
    }
};

// One handler per profile and process, owned by the profile: the profile keeps one handler per
// scheme, and a window destroyed before another (tests build several) must not take it along.
// Each window points it at its own data folder before use.
quenor::DataSchemeHandler* install_scheme_handler(QWebEngineProfile* profile,
                                                  const std::string& data_folder) {
    static QPointer<quenor::DataSchemeHandler> shared;
    if (!shared) {
        shared = new quenor::DataSchemeHandler(QString::fromStdString(data_folder), profile);
        profile->installUrlSchemeHandler(quenor::DATA_SCHEME, shared);
    }
    shared->set_root(QString::fromStdString(data_folder));
    return shared;
}

} // namespace

QWebEngineView* QuenorBrowserGUI::create_browser_view(bool capture_selections) {
    auto* view = new QWebEngineView();

    QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
    profile->setHttpUserAgent(USER_AGENT);

    if (!download_blocker_connected_) {
        download_blocker_connected_ = true;
        if (!g_download_blocker_connected) {
            auto connection =
                QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile, &block_download);
            if (connection)
                g_download_blocker_connected = true;
            else
                quenor::console("[SECURITY] Could not hook downloadRequested: connection refused");
        }
    }

    scheme_handler_ = install_scheme_handler(profile, session_dir_);

    view->installEventFilter(new RenderWidgetNamer(view));

    auto* page = new CustomWebEnginePage(view, profile);
    view->setPage(page);
    connect(page, &CustomWebEnginePage::window_opened, this, &QuenorBrowserGUI::_track_child_window);
    connect(view, &QWebEngineView::loadFinished, this, [this] { update_nav_buttons(); });

    QWebEngineSettings* settings = page->settings();
    settings->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
    settings->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);
    settings->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
    settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);

    auto* channel = new QWebChannel(page);
    if (!js_bridge_) {
        js_bridge_ = new JSBridge(this);
        connect(js_bridge_, &JSBridge::selection_received, this, [this](const QString& text) {
            const std::string wanted = text.toStdString();
            for (const auto& existing : current_state_.value("annotations", quenor::Json::array()))
                if (existing.is_string() && existing.get<std::string>() == wanted)
                    return;
            add_to_right_pane(text);
        });
        connect(js_bridge_, &JSBridge::remove_by_index_requested, this,
                &QuenorBrowserGUI::remove_annotation_by_index);
        connect(js_bridge_, &JSBridge::remove_by_text_requested, this,
                &QuenorBrowserGUI::remove_annotation_by_text);
        connect(js_bridge_, &JSBridge::selections_page_requested, this, &QuenorBrowserGUI::show_pane_page);
    }
    channel->registerObject(BRIDGE_OBJECT_NAME, js_bridge_);
    page->setWebChannel(channel, JSBridge::SCRIPT_WORLD);

    QWebEngineScript script;
    script.setName(BRIDGE_SCRIPT_NAME);
    script.setInjectionPoint(QWebEngineScript::DocumentReady);
    script.setWorldId(JSBridge::SCRIPT_WORLD);
    script.setRunsOnSubFrames(true);
    script.setSourceCode(bootstrap_source(capture_selections));
    page->scripts().insert(script);

    return view;
}

void QuenorBrowserGUI::_track_child_window(QWebEngineView* view) {
    child_webviews_.append(view);
    // The window is the context: the opener page may be gone before the child closes.
    connect(view, &QObject::destroyed, this, [this, view] { child_webviews_.removeOne(view); });
    if (auto* page = qobject_cast<CustomWebEnginePage*>(view->page()))
        connect(page, &CustomWebEnginePage::window_opened, this, &QuenorBrowserGUI::_track_child_window);
}

void QuenorBrowserGUI::allow_own_load(QWebEngineView* view, const QUrl& url) {
    if (auto* page = qobject_cast<CustomWebEnginePage*>(view ? view->page() : nullptr))
        page->allow_once(url);
}

QUrl QuenorBrowserGUI::data_url(const QString& rel) const {
    return scheme_handler_ ? scheme_handler_->url_for(rel) : QUrl();
}

void QuenorBrowserGUI::show_html(QWebEngineView* view, const QString& html) {
    if (!view)
        return;
    const QByteArray bytes = html.toUtf8();
    if (bytes.size() <= SET_HTML_LIMIT_BYTES || !scheme_handler_) {
        allow_own_load(view, QUrl(QStringLiteral("data:")));
        view->setHtml(html, data_url(QString()));
        return;
    }
    scheme_handler_ = install_scheme_handler(view->page()->profile(), session_dir_);
    const QUrl url = scheme_handler_->put_page(bytes);
    allow_own_load(view, url);
    view->load(url);
}

void QuenorBrowserGUI::show_start_page() {
    QString html = read_text(quenor::app::resource_path(START_PAGE_FILE));
    if (html.isEmpty() || !left_view_)
        return;
    html.replace(ADD_SELECTION_KEYS_PLACEHOLDER, add_selection_keys().toString(QKeySequence::NativeText));
    allow_own_load(left_view_, QUrl(QStringLiteral("data:")));
    left_view_->setHtml(html, data_url(START_PAGE_ADDRESS));
}

void QuenorBrowserGUI::show_right_html(const QString& html) {
    ++right_page_serial_;
    show_html(right_view_, html);
}

void QuenorBrowserGUI::go_back() {
    QWebEngineHistory* history = left_view_->history();
    if (!history->canGoBack())
        return;
    allow_own_load(left_view_, history->backItem().url());
    left_view_->back();
    update_nav_buttons();
}

void QuenorBrowserGUI::go_forward() {
    QWebEngineHistory* history = left_view_->history();
    if (!history->canGoForward())
        return;
    allow_own_load(left_view_, history->forwardItem().url());
    left_view_->forward();
    update_nav_buttons();
}

void QuenorBrowserGUI::reload_page() {
    allow_own_load(left_view_, left_view_->url());
    left_view_->reload();
    update_nav_buttons();
}

void QuenorBrowserGUI::update_nav_buttons() {
    if (!left_view_)
        return;
    browsing_->set_history_state(left_view_->history()->canGoBack(), left_view_->history()->canGoForward());
}

void QuenorBrowserGUI::on_left_url_changed(const QUrl& url) {
    // The start page is not somewhere the user went: the field stays free for an address.
    if (url == data_url(START_PAGE_ADDRESS)) {
        browsing_->show_address(QString());
        update_nav_buttons();
        return;
    }
    // A generated document page shows, and has its selections logged with, the document's own
    // address, as a local page opened directly does.
    const QUrl document = quenor::document_of(url);
    const QString shown = (document.isEmpty() ? url : document).toString();
    browsing_->show_address(shown);
    log_action("navigate", quenor::Json{{"url", shown.toStdString()}});
    update_nav_buttons();
}

void QuenorBrowserGUI::log_action(const std::string& action, const quenor::Json& data) {
    if (action != "selection" || !logger_)
        return;
    const auto text_of = [&data](const char* key) {
        return data.contains(key) && data[key].is_string() ? data[key].get<std::string>() : std::string();
    };
    logger_->create_entry("selection", text_of("url"), text_of("text"), text_of("dom_path"));
}
