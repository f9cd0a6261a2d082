#pragma once
// For test programs without a window: one application object on the test's thread, and a loop
// that turns its events until a condition holds. Never a fixed sleep.
#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

namespace quenor::testing {

inline QCoreApplication& core_application() {
    if (QCoreApplication* existing = QCoreApplication::instance())
        return *existing;
    static int argc = 1;
    static char name[] = "quenor_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

// Turns the event loop until done() holds; false when it did not within limit_ms.
inline bool turn_until(const std::function<bool()>& done, int limit_ms = 30000) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < limit_ms)
        core_application().processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    return done();
}

} // namespace quenor::testing
