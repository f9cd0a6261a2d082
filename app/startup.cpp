#include "app/startup.h"

#include "app/app_paths.h"
#include "app/login_screen.h"
#include "app/quenor_browser_gui.h"
#include "browsing/data_scheme_handler.h"
#include "core/console.h"

#include <QApplication>
#include <QIcon>

#include <clocale>
#include <cstdlib>
#include <memory>

#ifdef Q_OS_WIN
#include <shobjidl.h>
#include <windows.h>
#endif

namespace quenor::app {
namespace {

const char* const APP_USER_MODEL_ID = "quenor.browser";

void set_app_user_model_id() {
#ifdef Q_OS_WIN
    const HRESULT hr = SetCurrentProcessExplicitAppUserModelID(L"quenor.browser");
    if (FAILED(hr))
        console("[Icon] AppUserModelID set failed: HRESULT ", static_cast<long>(hr));
#else
    console("[Icon] AppUserModelID set failed: not available on this platform (", APP_USER_MODEL_ID, ")");
#endif
}

} // namespace

void prepare_process() {
    qputenv("SSL_CERT_FILE", ca_bundle_path().toLocal8Bit());
    LoginSettings::process();
    set_app_user_model_id();
    register_data_scheme();
}

int run_application(int argc, char** argv) {
    prepare_process();
    // The web engine shares one GL context with the widgets; it must be said before the app exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // The application object adopts the user's locale for everything; numbers that the C
    // library writes or reads (files, requests, labels) must keep "." whatever that locale is.
    std::setlocale(LC_NUMERIC, "C");
    app.setWindowIcon(QIcon(resource_path(QStringLiteral("QnIco.ico"))));
    std::unique_ptr<QuenorBrowserGUI> window;
    try {
        window = std::make_unique<QuenorBrowserGUI>();
    } catch (const std::exception& e) {
        console("[Startup] cannot build the main window: ", e.what());
        return EXIT_FAILURE;
    }
    window->show_login();
    return app.exec();
}

} // namespace quenor::app
