// main() of the end-to-end programs. It starts the way the application does, with two
// differences a test needs: the home folder and LOCALAPPDATA are throw-away folders, and a local
// router runs in-process on a free port before the application reads where its router is.
#include "app/startup.h"
#include "tests/e2e/e2e_support.h"

#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>

namespace {
QTemporaryDir* g_home = nullptr;
QTemporaryDir* g_local = nullptr;
quenor::e2e::RouterHarness* g_router = nullptr;
} // namespace

namespace quenor::e2e {
RouterHarness& router() {
    return *g_router;
}
QString home_dir() {
    return g_home->path();
}
QString local_app_data() {
    return g_local->path();
}
} // namespace quenor::e2e

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    QTemporaryDir local;
    if (!home.isValid() || !local.isValid()) {
        std::fprintf(stderr, "cannot create temporary folders\n");
        return 2;
    }
    g_home = &home;
    g_local = &local;
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("LOCALAPPDATA", local.path().toLocal8Bit());

    quenor::e2e::RouterHarness router;
    g_router = &router;
    router.start();
    const QByteArray base = QByteArray::fromStdString(router.base_url());
    qputenv("QNR_ROUTER_BASE_URL", base);
    qputenv("QNR_ROUTER_BASE", base);

    quenor::app::prepare_process();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    router.stop();
    return status;
}
