#pragma once
// Page policy of every view of the main window and of the windows that pages open:
// only http and https navigations pass, new windows share the profile, nothing else is allowed.
#include <QPointer>
#include <QUrl>
#include <QWebEnginePage>

class QWebEngineProfile;
class QWebEngineView;
class QuenorBrowserGUI;

class CustomWebEnginePage : public QWebEnginePage {
    Q_OBJECT

  public:
    explicit CustomWebEnginePage(QuenorBrowserGUI* browser, QObject* parent = nullptr,
                                 QWebEngineProfile* profile = nullptr);

    QPointer<QuenorBrowserGUI> browser; // not owned

    // Removes view from the window's _child_webviews; a view that is not there is ignored.
    void _cleanup_child(QWebEngineView* view);

    // The application's own next load of url (typed, reload or history step) passes the filter
    // once. A "data:" url stands for any content the application hands over with setHtml.
    void allow_once(const QUrl& url);

    // The scheme decision alone; empty when allowed, else the console line that refuses it.
    static QString refusal_line(const QUrl& url);

  protected:
    QWebEnginePage* createWindow(QWebEnginePage::WebWindowType type) override;
    bool acceptNavigationRequest(const QUrl& url, QWebEnginePage::NavigationType type,
                                 bool isMainFrame) override;

  private:
    QList<QUrl> allowed_once;
};
