/*
 * Ties a balance label, a top-up button and a cost-limit button to the wallet controller and to an
 * amount stored in the data folder. The constructor loads that amount and connects the
 * controller's signals, which from then on refresh the label and enable or disable the top-up
 * button. A click on the limit button opens a dialog whose parsed answer goes through
 * set_confirm_above_cents, the one path that saves a new amount; failures leave through the error
 * signal.
 */
#include "app/wallet_panel.h"

#include "core/console.h"
#include "core/text_util.h"
#include "wallet/cost_check.h"
#include "wallet/money.h"
#include "wallet/wallet_controller.h"
#include "wallet/wallet_rules.h"

#include <QInputDialog>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quenor::app {

namespace wl = quenor::wallet;

namespace {

const QString SETTING_TITLE = QStringLiteral("Confirm expensive jobs");
const QString SETTING_PROMPT =
    QStringLiteral("Ask before sending a job whose estimated cost is above (in dollars; 0 never asks):");

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

} // namespace

WalletPanel::WalletPanel(wl::WalletController& wallet, std::string data_folder, QWidget* parent)
    : QWidget(parent), wallet_(wallet), data_folder_(std::move(data_folder)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    balance_label_ = new QLabel(this);
    balance_label_->setObjectName(QStringLiteral("balance_label"));
    balance_label_->setWordWrap(true);
    layout->addWidget(balance_label_);

    topup_button_ = new QPushButton(QStringLiteral("💸 Top up…"), this);
    connect(topup_button_, &QPushButton::clicked, this, &WalletPanel::top_up_requested);
    layout->addWidget(topup_button_);

    // Reads through the member, since the parameter was moved from above, and comes before the
    // button text that is built from it.
    confirm_above_cents_ = wl::load_confirm_above(data_folder_);
    cost_confirm_button_ = new QPushButton(this);
    cost_confirm_button_->setObjectName(QStringLiteral("cost_confirm_button"));
    cost_confirm_button_->setFlat(true);
    cost_confirm_button_->setText(qs(wl::confirm_above_label(confirm_above_cents_)));
    cost_confirm_button_->setToolTip(
        QStringLiteral("Process asks before sending a job that costs more than this; click to change it"));
    connect(cost_confirm_button_, &QPushButton::clicked, this, &WalletPanel::edit_confirm_above);
    layout->addWidget(cost_confirm_button_);

    connect(&wallet_, &wl::WalletController::figures_changed, this, &WalletPanel::show_figures);
    connect(&wallet_, &wl::WalletController::top_up_busy, this,
            [this](bool busy) { topup_button_->setEnabled(!busy); });
    // A failed refresh leaves the flag alone, so once a balance has been reported it stays
    // reported.
    connect(&wallet_, &wl::WalletController::refreshed, this, [this](bool ok) {
        if (ok)
            balance_reported_ = true;
    });
    // The signals only tell of later changes; without this call the label would stay blank until
    // the first one.
    show_figures();
}

void WalletPanel::show_figures() {
    balance_label_->setText(qs(wl::balance_label_text(wallet_.balance_cents(), wallet_.rate_cents_per_1k())));
}

bool WalletPanel::set_confirm_above_cents(long long cents) {
    try {
        // Saving comes first: if it throws, the member and the button still hold the old amount.
        wl::save_confirm_above(data_folder_, cents);
    } catch (const std::exception& e) {
        console("[Cost] cannot save the amount to confirm: ", e.what());
        emit error(QStringLiteral("Could not save the amount to confirm: ") + qs(e.what()));
        return false;
    }
    confirm_above_cents_ = cents;
    cost_confirm_button_->setText(qs(wl::confirm_above_label(cents)));
    return true;
}

void WalletPanel::edit_confirm_above() {
    // The window is the dialog's parent, so it is window-modal like every other question.
    auto* dialog = new QInputDialog(window());
    // open() returns at once and the dialog is on the heap, so without this each click would leave
    // another one owned by the window.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(QStringLiteral("confirm_above_dialog"));
    dialog->setWindowTitle(SETTING_TITLE);
    dialog->setLabelText(SETTING_PROMPT);
    dialog->setTextValue(qs(cents_text(confirm_above_cents_, false)));
    connect(dialog, &QInputDialog::textValueSelected, this, [this](const QString& text) {
        const auto cents = wl::parse_dollars(text.toStdString());
        // Tests whether there is a value, not the value itself, so 0 cents is accepted.
        if (!cents) {
            emit error(QStringLiteral("Not an amount in dollars: ") + text);
            return;
        }
        set_confirm_above_cents(*cents);
    });
    dialog->open();
}

} // namespace quenor::app
