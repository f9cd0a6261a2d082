#pragma once
// The object that the application's scripts reach as window.pyBridge over the web channel of both
// views. One per main window; its slots arrive as queued calls on the GUI thread and it reports
// what the scripts asked for by signals, so it knows nothing of the window.
#include <QObject>
#include <QString>
#include <QVariant>
#include <QWebEngineScript>

class JSBridge : public QObject {
    Q_OBJECT

  public:
    // The script world of the bridge bootstrap, the web channel and every script the application
    // runs in its views. A page's own scripts (and those of its frames) run in the main world and
    // share only the DOM with this one, so they can reach neither the channel nor window.pyBridge.
    static constexpr quint32 SCRIPT_WORLD = QWebEngineScript::ApplicationWorld;

    using QObject::QObject;

  signals:
    // A highlight within the capture limits; whether it is new is the receiver's rule.
    void selection_received(const QString& text);
    void remove_by_index_requested(long long index);
    void remove_by_text_requested(const QString& text);
    void selections_page_requested(long long page);

  public slots:
    // payload: the JSON text of an object whose member "text" holds the highlight.
    void receiveSelection(const QString& payload);
    void removeAnnotationByIndex(const QVariant& index);
    void removeAnnotationByText(const QVariant& text);
    // page: the number of a page of the selection pane's cards, counted from 0.
    void showSelectionsPage(const QVariant& page);
};
