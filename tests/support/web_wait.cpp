/*
 * Turns the web engine's asynchronous answers into blocking calls by running a nested event loop
 * until a callback or a timer quits it. The run_js overloads all end in the one that takes a page
 * and a world, and the mouse helpers build on that: they poll until the page can take input, send
 * Qt events to the view's focus proxy and confirm the release through a counter in the page. Other
 * events are delivered during these waits too, so unrelated timers and slots may run before a call
 * returns.
 */
#include "tests/support/web_wait.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMouseEvent>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>

#include <memory>

namespace quenor::testing {

bool wait_for_load(QWebEngineView* view, const std::function<void()>& start, int timeout_ms) {
    QEventLoop loop;
    bool finished = false;
    bool ok = false;
    auto connection = QObject::connect(view, &QWebEngineView::loadFinished, &loop, [&](bool result) {
        finished = true;
        ok = result;
        loop.quit();
    });
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    start();
    // start may already have delivered the signal. A quit before exec has no effect, so entering
    // the loop then would sit out the whole time-out.
    if (!finished)
        loop.exec();
    QObject::disconnect(connection);
    return finished && ok;
}

bool load_and_wait(QWebEngineView* view, const QUrl& url, int timeout_ms) {
    return wait_for_load(
        view, [&] { view->load(url); }, timeout_ms);
}

QVariant run_js(QWebEnginePage* page, const QString& script, int timeout_ms) {
    return run_js(page, QWebEngineScript::MainWorld, script, timeout_ms);
}

QVariant run_js(QWebEnginePage* page, quint32 world_id, const QString& script, int timeout_ms) {
    QEventLoop loop;
    // The answer can come after the time-out, when this call's locals are gone. The callback
    // therefore shares ownership of result and done, and reaches the loop through a QPointer that
    // turns null once the loop is destroyed.
    auto result = std::make_shared<QVariant>();
    auto done = std::make_shared<bool>(false);
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    QPointer<QEventLoop> guard(&loop);
    page->runJavaScript(script, world_id, [result, done, guard](const QVariant& value) {
        *result = value;
        *done = true;
        if (guard)
            guard->quit();
    });
    if (!*done)
        loop.exec();
    return *done ? *result : QVariant();
}

QVariant run_js(QWebEngineView* view, const QString& script, int timeout_ms) {
    return run_js(view->page(), script, timeout_ms);
}

QVariant run_js(QWebEngineView* view, quint32 world_id, const QString& script, int timeout_ms) {
    return run_js(view->page(), world_id, script, timeout_ms);
}

namespace {

// A world of the test's own, so that neither the page nor the application sees its counter.
constexpr quint32 INPUT_WORLD = QWebEngineScript::UserWorld;

// Shows the view's window and waits until the page has a size that holds at: before that, the
// engine has nothing under the point to send input to.
bool ready_for_input(QWebEngineView* view, const QPoint& at) {
    if (!view->window()->isVisible()) {
        view->window()->show();
        if (!QTest::qWaitForWindowExposed(view->window()))
            return false;
    }
    // Strictly greater, since pixels count from 0: a point at x = 800 needs an inner width of at
    // least 801.
    const QString fits =
        QStringLiteral("window.innerWidth > %1 && window.innerHeight > %2").arg(at.x()).arg(at.y());
    return view->focusProxy() && wait_until([&] { return run_js(view, INPUT_WORLD, fits).toBool(); });
}

} // namespace

bool release_mouse(QWebEngineView* view, const QPoint& at) {
    if (!ready_for_input(view, at))
        return false;
    // The first call in a document installs the listener and later calls just read the count. It
    // listens in the capture phase, so a handler on an element further down cannot hide the
    // release by stopping the event. The count is taken before the release: if it is 2 here, the
    // wait below ends at 3.
    const int before =
        run_js(view, INPUT_WORLD,
               QStringLiteral(
                   "if (window.releasesSeen === undefined) { window.releasesSeen = 0;"
                   "document.addEventListener('mouseup', function () { window.releasesSeen++; }, true); }"
                   "window.releasesSeen"))
            .toInt();
    QTest::mouseRelease(view->focusProxy(), Qt::LeftButton, Qt::NoModifier, at);
    return wait_until(
        [&] { return run_js(view, INPUT_WORLD, QStringLiteral("window.releasesSeen")).toInt() > before; });
}

bool drag_mouse(QWebEngineView* view, const QPoint& from, const QPoint& to) {
    // Both ends are checked before the press, so a point that never fits leaves no button held
    // down.
    if (!ready_for_input(view, from) || !ready_for_input(view, to))
        return false;
    QWidget* input = view->focusProxy();
    QTest::mousePress(input, Qt::LeftButton, Qt::NoModifier, from);
    // QTest's own move carries no pressed button, and a move without one selects nothing.
    QMouseEvent move(QEvent::MouseMove, QPointF(to), QPointF(input->mapToGlobal(to)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(input, &move);
    return release_mouse(view, to);
}

bool wait_until(const std::function<bool()>& predicate, int timeout_ms) {
    QDeadlineTimer deadline(timeout_ms);
    // The predicate is tested before the deadline, so it runs at least once even with a time-out
    // of 0, and once more after the last 20 ms pause.
    while (!predicate()) {
        if (deadline.hasExpired())
            return false;
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

} // namespace quenor::testing
