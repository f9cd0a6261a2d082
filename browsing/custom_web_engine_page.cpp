/*
 * Filters what a page can navigate to, load from disk and open. Navigations reach
 * acceptNavigationRequest, which first looks for an allowance left by allow_once and otherwise
 * applies the scheme test of refusal_line. Requests for local files go through the LocalFileGuard
 * that the constructor installs on its page. Windows made by createWindow hold the same class of
 * page, so both filters apply there too, each page with its own list of allowances.
 */
#include "browsing/custom_web_engine_page.h"

#include "core/console.h"

#include <QFileInfo>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

namespace {
constexpr int CHILD_WINDOW_W = 1100;
constexpr int CHILD_WINDOW_H = 800;

bool is_shown_resource(QWebEngineUrlRequestInfo::ResourceType type) {
    switch (type) {
    case QWebEngineUrlRequestInfo::ResourceTypeImage:
    case QWebEngineUrlRequestInfo::ResourceTypeStylesheet:
    case QWebEngineUrlRequestInfo::ResourceTypeFontResource:
    case QWebEngineUrlRequestInfo::ResourceTypeScript:
    case QWebEngineUrlRequestInfo::ResourceTypeMedia:
    case QWebEngineUrlRequestInfo::ResourceTypeFavicon:
        return true;
    default:
        return false;
    }
}

// A link click or a form submission is not among these types, so it cannot use up an allowance.
bool is_own_load_type(QWebEnginePage::NavigationType type) {
    return type == QWebEnginePage::NavigationTypeTyped || type == QWebEnginePage::NavigationTypeReload ||
           type == QWebEnginePage::NavigationTypeBackForward;
}
} // namespace

bool LocalFileGuard::allows(const QUrl& request, const QUrl& page,
                            QWebEngineUrlRequestInfo::ResourceType type) {
    // Only file requests are judged here. A main frame is left to acceptNavigationRequest, which
    // refuses file addresses unless they were allowed once.
    if (request.scheme() != QLatin1String("file") || type == QWebEngineUrlRequestInfo::ResourceTypeMainFrame)
        return true;
    // A remote page gets no file at all, and a local page gets none through fetch or in a
    // subframe, since those types are not listed.
    if (page.scheme() != QLatin1String("file") || !is_shown_resource(type))
        return false;
    // Canonical paths, so that neither "..", nor a link beside the page, leads out of its folder.
    QString folder = QFileInfo(page.toLocalFile()).canonicalPath();
    const QString target = QFileInfo(request.toLocalFile()).canonicalFilePath();
    // A canonical path is empty when the file does not exist. Without this test an empty folder
    // would become "/" below and match every absolute path.
    if (folder.isEmpty() || target.isEmpty())
        return false;
    // The closing slash makes the prefix end at a folder name: for a page in /home/doc,
    // /home/doc/img/a.png passes but /home/doc2/a.png does not.
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    return target.startsWith(folder);
}

void LocalFileGuard::interceptRequest(QWebEngineUrlRequestInfo& info) {
    if (allows(info.requestUrl(), info.firstPartyUrl(), info.resourceType()))
        return;
    quenor::console("[SECURITY] Blocked local file request: ", info.requestUrl().toString().toStdString());
    info.block(true);
}

CustomWebEnginePage::CustomWebEnginePage(QObject* parent, QWebEngineProfile* profile)
    : QWebEnginePage(profile ? profile : QWebEngineProfile::defaultProfile(), parent) {
    // Local pages may load local files at all only with LocalContentCanAccessFileUrls, which also
    // lets them read every one; the guard keeps them to what they show from their own folder.
    // Remote content stays behind the usual cross-origin rules.
    settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, true);
    settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    setUrlRequestInterceptor(new LocalFileGuard(this));
}

void CustomWebEnginePage::allow_once(const QUrl& url) {
    allowed_once.append(url);
}

QString CustomWebEnginePage::refusal_line(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    const QString text = url.toString();
    if (scheme == QLatin1String("blob") || scheme == QLatin1String("data") ||
        scheme == QLatin1String("file") || scheme == QLatin1String("filesystem"))
        return QStringLiteral("[SECURITY] Blocked navigation to: ") + text;
    // An address without a scheme ends here too, as does the application's own "quenor:", which
    // therefore needs an allowance to load.
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return QStringLiteral("[SECURITY] Blocked non-http scheme: ") + text;
    return {};
}

bool CustomWebEnginePage::acceptNavigationRequest(const QUrl& url, QWebEnginePage::NavigationType type,
                                                  bool isMainFrame) {
    // The application's own loads are announced just before they start; pages cannot produce
    // these navigation types, so a page-initiated request never consumes an allowance.
    if (isMainFrame && is_own_load_type(type)) {
        // One match uses up one entry, so announcing the same address twice lets it pass twice.
        // Entries that do not match stay for a later load.
        for (qsizetype i = 0; i < allowed_once.size(); ++i) {
            const QUrl& allowed = allowed_once.at(i);
            // A bare "data:" has an empty path and matches any data address; a data address with
            // content must be equal to the requested one.
            const bool any_data = allowed.scheme() == QLatin1String("data") && allowed.path().isEmpty();
            if ((any_data && url.scheme() == QLatin1String("data")) || allowed == url) {
                allowed_once.removeAt(i);
                return true;
            }
        }
    }
    const QString refusal = refusal_line(url);
    if (!refusal.isEmpty()) {
        quenor::console(refusal.toStdString());
        return false;
    }
    return true;
}

QWebEnginePage* CustomWebEnginePage::createWindow(QWebEnginePage::WebWindowType) {
    auto* view = new QWebEngineView();
    // The view is the page's parent, so closing the window deletes both.
    auto* page = new CustomWebEnginePage(view, profile());
    view->setPage(page);
    view->setAttribute(Qt::WA_DeleteOnClose);
    view->resize(CHILD_WINDOW_W, CHILD_WINDOW_H);
    view->show();
    emit window_opened(view);
    return page;
}
