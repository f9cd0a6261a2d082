#pragma once
// The object that page scripts reach as window.pyBridge over the web channel of both views.
// One per main window; its slots arrive as queued calls on the GUI thread.
#include <QObject>
#include <QString>
#include <QVariant>

class QuenorBrowserGUI;

class JSBridge : public QObject {
    Q_OBJECT

public:
    explicit JSBridge(QuenorBrowserGUI* browser, QObject* parent = nullptr);

    QuenorBrowserGUI* browser; // not owned

public slots:
    // payload: the JSON text of an object whose member "text" holds the highlight.
    void receiveSelection(const QString& payload);
    void removeAnnotationByIndex(const QVariant& index);
    void removeAnnotationByText(const QVariant& text);
};
