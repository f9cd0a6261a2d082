// The wallet panel on its own: a controller, a data folder and the panel, no
// window.
#include "app/wallet_panel.h"
#include "wallet/wallet_controller.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using quenor::app::WalletPanel;
using quenor::wallet::WalletController;

TEST(WalletPanel, followsTheControllersFiguresAndBusyTopUp) {
    QTemporaryDir dir;
    WalletController wallet;
    WalletPanel panel(wallet, dir.path().toStdString());
    wallet.take_figures(250, 50);
    EXPECT_EQ(panel.balance_label()->text(), QStringLiteral("💳 Balance: $2.50 (50¢ / 1K tok)"));

    emit wallet.top_up_busy(true);
    EXPECT_FALSE(panel.topup_button()->isEnabled());
    emit wallet.top_up_busy(false);
    QSignalSpy asked(&panel, &WalletPanel::top_up_requested);
    panel.topup_button()->click();
    EXPECT_EQ(asked.count(), 1);

    // A balance counts against a job only once the router has reported one.
    EXPECT_FALSE(panel.balance_reported());
    emit wallet.refreshed(false);
    EXPECT_FALSE(panel.balance_reported());
    emit wallet.refreshed(true);
    EXPECT_TRUE(panel.balance_reported());
}

TEST(WalletPanel, theAmountToConfirmIsKeptInTheDataFolderOrNotChangedAtAll) {
    QTemporaryDir dir;
    WalletController wallet;
    {
        WalletPanel panel(wallet, dir.path().toStdString());
        EXPECT_EQ(panel.confirm_above_cents(), 500); // the default
        ASSERT_TRUE(panel.set_confirm_above_cents(1250));
        EXPECT_EQ(panel.cost_confirm_button()->text(), QStringLiteral("Confirm jobs over $12.50"));
    }
    WalletPanel again(wallet, dir.path().toStdString());
    EXPECT_EQ(again.confirm_above_cents(), 1250);

    // Refused amounts and a folder that cannot take the file: said, and nothing
    // changes.
    QSignalSpy errors(&again, &WalletPanel::error);
    EXPECT_FALSE(again.set_confirm_above_cents(-1));
    QFile plain(dir.filePath(QStringLiteral("plain")));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    WalletPanel nowhere(wallet, dir.filePath(QStringLiteral("plain/inside")).toStdString());
    QSignalSpy nowhere_errors(&nowhere, &WalletPanel::error);
    EXPECT_FALSE(nowhere.set_confirm_above_cents(500));
    EXPECT_EQ(again.confirm_above_cents(), 1250);
    EXPECT_EQ(nowhere.confirm_above_cents(), 500);
    EXPECT_EQ(errors.count(), 1);
    EXPECT_EQ(nowhere_errors.count(), 1);
    EXPECT_TRUE(errors.front().front().toString().startsWith(QStringLiteral("Could not save the amount")));
}

} // namespace
