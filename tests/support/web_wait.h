#pragma once
// Waiting on the web engine in tests: on signals with generous time-outs, never fixed sleeps.
#include <QPoint>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <functional>

class QWebEnginePage;
class QWebEngineView;

namespace quenor::testing {

inline constexpr int LOAD_TIMEOUT_MS = 30000;
inline constexpr int SCRIPT_TIMEOUT_MS = 15000;

// Runs start (which begins a load) and waits for the view's next loadFinished.
// Returns the load's ok flag; false also on time-out.
bool wait_for_load(QWebEngineView* view, const std::function<void()>& start,
                   int timeout_ms = LOAD_TIMEOUT_MS);
// view->load(url) and wait.
bool load_and_wait(QWebEngineView* view, const QUrl& url, int timeout_ms = LOAD_TIMEOUT_MS);

// Runs script in the page's main world and returns its result (invalid QVariant on time-out).
QVariant run_js(QWebEnginePage* page, const QString& script, int timeout_ms = SCRIPT_TIMEOUT_MS);
QVariant run_js(QWebEngineView* view, const QString& script, int timeout_ms = SCRIPT_TIMEOUT_MS);
// The same in the script world world_id (the world of the application's own scripts, say).
QVariant run_js(QWebEnginePage* page, quint32 world_id, const QString& script,
                int timeout_ms = SCRIPT_TIMEOUT_MS);
QVariant run_js(QWebEngineView* view, quint32 world_id, const QString& script,
                int timeout_ms = SCRIPT_TIMEOUT_MS);

// Releases the left mouse button over the point at (in the view's coordinates) as the user's
// input does, so that the page sees a trusted mouseup, and waits until the top document has
// handled it (input and scripts reach the page on separate paths, so a script run afterwards
// could otherwise overtake the release). Shows the view's window first: a hidden view takes no
// input. False on time-out.
bool release_mouse(QWebEngineView* view, const QPoint& at);
// Presses the left button at from, moves to to with it held and lets go there, as the user
// highlights text; waits for the release as release_mouse does. False on time-out.
bool drag_mouse(QWebEngineView* view, const QPoint& from, const QPoint& to);

// Processes events until predicate holds; false on time-out.
bool wait_until(const std::function<bool()>& predicate, int timeout_ms = LOAD_TIMEOUT_MS);

} // namespace quenor::testing
