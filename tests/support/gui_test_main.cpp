// main() of the test programs that need a QApplication and the web engine. Each program runs
// with a private, empty home folder so nothing touches the real user's files.
#include "browsing/data_scheme_handler.h"
#include "browsing/reader_access.h"

#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    qunsetenv("LOCALAPPDATA");
    // Nothing listens here: the window's first wallet refresh fails at once.
    qputenv("QNR_ROUTER_BASE", "http://127.0.0.1:9");
    qputenv("QNR_ROUTER_BASE_URL", "http://127.0.0.1:9");
    quenor::register_data_scheme();
    quenor::open_pages_to_readers();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
