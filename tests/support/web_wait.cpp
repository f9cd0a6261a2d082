#include "tests/support/web_wait.h"

#include <QDeadlineTimer>
#include <QEventLoop>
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

bool release_mouse(QWebEngineView* view, const QPoint& at) {
    // A world of the test's own, so that neither the page nor the application sees the counter.
    constexpr quint32 world = QWebEngineScript::UserWorld;
    if (!view->window()->isVisible()) {
        view->window()->show();
        if (!QTest::qWaitForWindowExposed(view->window()))
            return false;
    }
    // Until the page has its size, the engine has nothing under the point to send the release to.
    const QString fits =
        QStringLiteral("window.innerWidth > %1 && window.innerHeight > %2").arg(at.x()).arg(at.y());
    if (!wait_until([&] { return run_js(view, world, fits).toBool(); }))
        return false;
    const int before =
        run_js(view, world,
               QStringLiteral(
                   "if (window.releasesSeen === undefined) { window.releasesSeen = 0;"
                   "document.addEventListener('mouseup', function () { window.releasesSeen++; }, true); }"
                   "window.releasesSeen"))
            .toInt();
    QWidget* input = view->focusProxy() ? view->focusProxy() : view;
    QTest::mouseRelease(input, Qt::LeftButton, Qt::NoModifier, at);
    return wait_until(
        [&] { return run_js(view, world, QStringLiteral("window.releasesSeen")).toInt() > before; });
}

bool wait_until(const std::function<bool()>& predicate, int timeout_ms) {
    QDeadlineTimer deadline(timeout_ms);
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
