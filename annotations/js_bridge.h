#pragma once
// The object that the application's scripts reach as window.pyBridge over the web channel of both
// views. One per main window; its slots arrive as queued calls on the GUI thread.
#include <QObject>
#include <QString>
#include <QVariant>
#include <QWebEngineScript>

class QuenorBrowserGUI;

class JSBridge : public QObject {
    Q_OBJECT

  public:
    // The script world of the bridge bootstrap, the web channel and every script the application
    // runs in its views. A page's own scripts (and those of its frames) run in the main world and
    // share only the DOM with this one, so they can reach neither the channel nor window.pyBridge.
    static constexpr quint32 SCRIPT_WORLD = QWebEngineScript::ApplicationWorld;

    explicit JSBridge(QuenorBrowserGUI* browser, QObject* parent = nullptr);

    QuenorBrowserGUI* browser; // not owned

  public slots:
    // payload: the JSON text of an object whose member "text" holds the highlight.
    void receiveSelection(const QString& payload);
    void removeAnnotationByIndex(const QVariant& index);
    void removeAnnotationByText(const QVariant& text);
};
