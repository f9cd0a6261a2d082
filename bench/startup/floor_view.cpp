// The floor of start-up: a Qt application with one empty web view, shown. Prints a marker line
// at the view's Show event and another at its first loadFinished of about:blank, then leaves.
// Run alone it simply does that once.
#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QUrl>
#include <QWebEngineView>

#include <unistd.h>

#include <cstdio>

namespace {

constexpr int GIVE_UP_MS = 60'000;

void mark(const char* what) {
    std::printf("[bench] %s\n", what);
    std::fflush(stdout);
}

class ShowWatch : public QObject {
  public:
    explicit ShowWatch(QObject* target) : target_(target) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == target_ && event->type() == QEvent::Show && !seen_) {
            seen_ = true;
            mark("floor shown");
        }
        return false;
    }

  private:
    QObject* target_;
    bool seen_ = false;
};

} // namespace

int main(int argc, char** argv) {
    // Run alone (bench/run.sh runs every program it finds), it must still start headless; as
    // root the engine refuses to start with its sandbox on. It only ever loads about:blank.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QApplication app(argc, argv);
    QWebEngineView view;
    ShowWatch watch(&view);
    app.installEventFilter(&watch);
    bool loaded = false;
    QObject::connect(&view, &QWebEngineView::loadFinished, &app, [&](bool) {
        if (loaded)
            return;
        loaded = true;
        mark("floor loaded");
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
    });
    QTimer::singleShot(GIVE_UP_MS, &app, [&app] { app.exit(3); });
    view.load(QUrl(QStringLiteral("about:blank")));
    view.show();
    return app.exec();
}
