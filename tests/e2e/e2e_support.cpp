/*
 * Runs the local router inside the test process and drives the login window and web views as a
 * user would. The harness keeps its data folder and port apart from the service object, so a stop
 * and start gives a new service on the same folder and address. The window helpers send clicks,
 * then poll for a visible outcome within a time limit.
 */
#include "tests/e2e/e2e_support.h"

#include "app/login_screen.h"
#include "app/quenor_browser_gui.h"
#include "core/atomic_file.h"
#include "server/options.h"
#include "server/router_service.h"
#include "tests/support/web_wait.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEngineView>

#include <stdexcept>

namespace quenor::e2e {

// The service is declared last, so it is destroyed before the folder it works in.
struct RouterHarness::Impl {
    QTemporaryDir data;
    int port = 0;
    std::unique_ptr<server::RouterService> service;
};

RouterHarness::RouterHarness() : impl_(std::make_unique<Impl>()) {
    if (!impl_->data.isValid())
        throw std::runtime_error("cannot create the router's data folder");
}

RouterHarness::~RouterHarness() {
    stop();
}

void RouterHarness::start() {
    if (impl_->service)
        return;
    server::ServiceOptions options;
    options.port = impl_->port;
    options.data_dir = impl_->data.path().toStdString();
    options.starting_credit_cents = STARTING_CREDIT_CENTS;
    options.rate_cents_per_1k = RATE_CENTS_PER_1K;
    options.pbkdf2_iterations = TEST_PBKDF2_ITERATIONS;
    auto service = std::make_unique<server::RouterService>(options);
    service->start();
    // The port is read back after start because the first run asks for port 0, which lets the
    // system choose. Storing the service only after this means a start that throws leaves
    // running() false.
    impl_->port = service->port();
    impl_->service = std::move(service);
}

void RouterHarness::stop() {
    // This destroys the service, so a reference obtained from service() must not be used after a
    // stop or restart.
    impl_->service.reset();
}

void RouterHarness::restart() {
    stop();
    start();
}

bool RouterHarness::running() const {
    return impl_->service != nullptr;
}
int RouterHarness::port() const {
    return impl_->port;
}
std::string RouterHarness::base_url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}
std::string RouterHarness::data_dir() const {
    return impl_->data.path().toStdString();
}

server::RouterService& RouterHarness::service() {
    if (!impl_->service)
        throw std::runtime_error("the router is not running");
    return *impl_->service;
}

QString register_through(LoginScreen* screen, const QString& name) {
    screen->username_input->setText(name);
    screen->password_input->setText(QString::fromLatin1(PASSWORD));
    QTest::mouseClick(screen->register_btn, Qt::LeftButton);
    testing::wait_until([screen] { return !screen->request_inflight(); }, UI_WAIT_MS);
    return screen->status_label->text();
}

bool sign_in_through(QuenorBrowserGUI& window, const QString& name, QString* status) {
    // The QPointer turns null if the screen is deleted during the wait, so the status label is
    // read only while its screen still exists.
    QPointer<LoginScreen> screen = window.login_screen();
    if (!screen)
        return false;
    screen->username_input->setText(name);
    screen->password_input->setText(QString::fromLatin1(PASSWORD));
    QTest::mouseClick(screen->login_btn, Qt::LeftButton);
    const bool shown = testing::wait_until([&] { return window.isVisible(); }, UI_WAIT_MS);
    if (!shown && status && screen)
        *status = screen->status_label->text();
    return shown;
}

bool register_and_sign_in(QuenorBrowserGUI& window, const QString& name) {
    if (!window.login_screen())
        return false;
    // Success is recognised by the exact status text, so a change of wording in the login window
    // has to be made here too.
    if (register_through(window.login_screen(), name) !=
        QStringLiteral("Account created. You can now log in."))
        return false;
    return sign_in_through(window, name);
}

QString page_text(QWebEngineView* view) {
    return testing::run_js(view, QStringLiteral("document.body ? document.body.innerText : ''")).toString();
}

bool wait_for_text(QWebEngineView* view, const QString& needle, int timeout_ms) {
    return testing::wait_until([&] { return page_text(view).contains(needle); }, timeout_ms);
}

// The cents are padded to two digits: 1205 gives $12.05. The rate is fixed text and has to be kept
// in step with RATE_CENTS_PER_1K.
QString balance_text(long long cents) {
    return QStringLiteral("💳 Balance: $%1.%2 (50¢ / 1K tok)")
        .arg(cents / 100)
        .arg(cents % 100, 2, 10, QLatin1Char('0'));
}

Json read_json_file(const std::string& path) {
    try {
        return json::parse(read_file(path));
    } catch (const std::exception&) {
        return Json();
    }
}

} // namespace quenor::e2e
