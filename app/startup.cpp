#include "app/startup.h"

#include "app/app_paths.h"
#include "app/login_screen.h"
#include "app/quenor_browser_gui.h"
#include "app/single_instance.h"
#include "browsing/data_scheme_handler.h"
#include "browsing/reader_access.h"
#include "core/console.h"

#include <QApplication>
#include <QIcon>
#include <QTimer>

#include <clocale>
#include <cstdlib>
#include <memory>
#include <optional>

#ifdef Q_OS_WIN
#include <shobjidl.h>
#include <windows.h>
#endif

namespace quenor::app {
namespace {

const char* const APP_USER_MODEL_ID = "quenor.browser";
// Set (to anything) by install checks and scripted starts: once the login window is up the
// process says so, with the resource folder it found, and ends with status 0.
const char* const EXIT_AT_LOGIN_ENV = "QNR_EXIT_AT_LOGIN";

void set_app_user_model_id() {
#ifdef Q_OS_WIN
    const HRESULT hr = SetCurrentProcessExplicitAppUserModelID(L"quenor.browser");
    if (FAILED(hr))
        console("[Icon] AppUserModelID set failed: HRESULT ", static_cast<long>(hr));
#else
    console("[Icon] AppUserModelID set failed: not available on this platform (", APP_USER_MODEL_ID, ")");
#endif
}

// The main window when it is shown, else the login window; a window still hidden behind the
// login (or not yet built) has nothing to show.
void bring_forward(QuenorBrowserGUI& window) {
    QWidget* target = nullptr;
    if (window.isVisible())
        target = &window;
    else if (window.login_screen() && window.login_screen()->isVisible())
        target = window.login_screen();
    if (!target)
        return;
    target->setWindowState(target->windowState() & ~Qt::WindowMinimized);
    target->show();
    target->raise();
    target->activateWindow();
}

} // namespace

std::optional<int> guard_data_folder(SingleInstance& guard) {
    const std::string folder = guard.data_folder().toStdString();
    switch (guard.claim()) {
    case SingleInstance::Claim::Writer:
        if (!guard.listen())
            console("[Startup] later starts cannot bring this window forward: ", guard.error().toStdString());
        return std::nullopt;
    case SingleInstance::Claim::Unguarded:
        console("[Startup] starting without the one-copy guard: ", guard.error().toStdString());
        return std::nullopt;
    case SingleInstance::Claim::AlreadyRunning:
        break;
    }
    if (!guard.hand_over(QCoreApplication::arguments().mid(1))) {
        console("[Startup] Quenor Browser is already running on ", folder,
                " but did not answer: ", guard.error().toStdString());
        return EXIT_FAILURE;
    }
    console("[Startup] Quenor Browser is already running on ", folder, "; asked its window to come forward.");
    return EXIT_SUCCESS;
}

void prepare_process() {
    qputenv("SSL_CERT_FILE", ca_bundle_path().toLocal8Bit());
    LoginSettings::process();
    set_app_user_model_id();
    register_data_scheme();
    open_pages_to_readers();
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
    // Before the window: it reads and clears files of the data folder that the running copy owns.
    SingleInstance guard(application_folder());
    if (const std::optional<int> exit_code = guard_data_folder(guard))
        return *exit_code;
    std::unique_ptr<QuenorBrowserGUI> window;
    try {
        window = std::make_unique<QuenorBrowserGUI>();
    } catch (const std::exception& e) {
        console("[Startup] cannot build the main window: ", e.what());
        return EXIT_FAILURE;
    }
    QObject::connect(&guard, &SingleInstance::activation_requested, window.get(), [&window] {
        console("[Startup] another start asked for this window; bringing it forward.");
        bring_forward(*window);
    });
    window->show_login();
    if (qEnvironmentVariableIsSet(EXIT_AT_LOGIN_ENV)) {
        QTimer::singleShot(0, &app, [&app, &window] {
            const bool shown = window->login_screen() && window->login_screen()->isVisible();
            console("[Startup] login window ", shown ? "shown" : "missing", "; resources in ",
                    resource_dir().toStdString());
            app.exit(shown ? EXIT_SUCCESS : EXIT_FAILURE);
        });
    }
    return app.exec();
}

} // namespace quenor::app
