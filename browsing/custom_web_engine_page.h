#pragma once
// Page policy of every view of the main window and of the windows that pages open:
// only http and https navigations pass, new windows share the profile, nothing else is allowed,
// and a local page reaches no local file but the images, styles and scripts beside it.
#include <QPointer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>

class QWebEngineProfile;
class QWebEngineView;

// The engine's own setting lets a local page either read every local file (fetch, XMLHttpRequest,
// canvas pixels) or load none at all, its own images and style sheets included. This guard takes
// the middle: file requests of a local page pass only for what a page shows (images, styles,
// fonts, scripts, media) from its own folder or below, links followed; anything else is refused.
// Holds no state, so it is safe on whichever thread the engine calls it.
class LocalFileGuard : public QWebEngineUrlRequestInterceptor {
  public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;

    // page: the top document's address; a request for a page's own main frame always passes
    // here (the navigation filter decides on those).
    static bool allows(const QUrl& request, const QUrl& page, QWebEngineUrlRequestInfo::ResourceType type);

    void interceptRequest(QWebEngineUrlRequestInfo& info) override;
};

class CustomWebEnginePage : public QWebEnginePage {
    Q_OBJECT

  public:
    explicit CustomWebEnginePage(QObject* parent = nullptr, QWebEngineProfile* profile = nullptr);

    // The application's own next load of url (typed, reload or history step) passes the filter
    // once. A "data:" url stands for any content the application hands over with setHtml.
    void allow_once(const QUrl& url);

    // The scheme decision alone; empty when allowed, else the console line that refuses it.
    static QString refusal_line(const QUrl& url);

  signals:
    // A window this page opened (shown, deleted on close, its page a CustomWebEnginePage too);
    // whoever keeps track of such windows listens here.
    void window_opened(QWebEngineView* view);

  protected:
    QWebEnginePage* createWindow(QWebEnginePage::WebWindowType type) override;
    bool acceptNavigationRequest(const QUrl& url, QWebEnginePage::NavigationType type,
                                 bool isMainFrame) override;

  private:
    QList<QUrl> allowed_once;
};
