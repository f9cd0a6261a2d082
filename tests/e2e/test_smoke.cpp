// Smoke test: the application, started as main() starts it, registers and signs in against the
// local router and shows the router's starting credit.
#include "app/app_paths.h"
#include "app/login_screen.h"
#include "app/quenor_browser_gui.h"
#include "app/wallet_panel.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/web_wait.h"

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QPointer>

#include <gtest/gtest.h>

using namespace quenor::e2e;

TEST(RouterSmoke, registerAndSignInShowsTheStartingCredit) {
    QApplication::setWindowIcon(QIcon(quenor::app::resource_path(QStringLiteral("QnIco.ico"))));
    QuenorBrowserGUI window;
    window.show_login();
    ASSERT_FALSE(window.isVisible());
    QPointer<LoginScreen> screen = window.login_screen();
    ASSERT_TRUE(screen);
    ASSERT_TRUE(screen->isVisible());
    // Before anyone signs in, the window has nobody's wallet: the label shows the defaults.
    EXPECT_EQ(window.wallet_panel()->balance_label()->text(), balance_text(0));

    EXPECT_EQ(register_through(screen, QStringLiteral("smoke_user")),
              QStringLiteral("Account created. You can now log in."));
    // Registration alone signs nobody in.
    EXPECT_FALSE(window.isVisible());

    QString status;
    ASSERT_TRUE(sign_in_through(window, QStringLiteral("smoke_user"), &status)) << status.toStdString();
    EXPECT_FALSE(screen && screen->isVisible());
    EXPECT_EQ(window.user_id(), "smoke_user");
    // The window shows at once; the balance follows when the wallet answers.
    EXPECT_TRUE(quenor::testing::wait_until(
        [&] { return window.wallet_panel()->balance_label()->text() == balance_text(STARTING_CREDIT_CENTS); },
        UI_WAIT_MS))
        << window.wallet_panel()->balance_label()->text().toStdString();
}
