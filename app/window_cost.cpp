// The question asked before a job is sent: its estimate against the balance the window shows
// and against the amount above which the user wants to be asked. The rules and the setting's
// file live in wallet/cost_check; this file asks and sends.
#include "app/quenor_browser_gui.h"

#include "app/accessible_names.h"

#include "app/selections_panel.h"

#include "app/wallet_panel.h"
#include "core/billing.h"
#include "core/console.h"
#include "core/text_util.h"
#include "router/job.h"
#include "router/job_runner.h"
#include "wallet/cost_check.h"
#include "wallet/money.h"
#include "wallet/wallet_controller.h"

#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>

namespace pl = quenor::pipeline;
namespace wl = quenor::wallet;

namespace {

const QString OVER_BALANCE_TITLE = QStringLiteral("Not enough funds");
const QString OVER_THRESHOLD_TITLE = QStringLiteral("Confirm the cost");
const QString TOP_UP_TEXT = QStringLiteral("💸 Top up…");
const QString SEND_TEXT = QStringLiteral("✅ Send");

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

std::string join(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (const std::string& part : parts)
        out += (out.empty() ? "" : separator) + part;
    return out;
}

} // namespace

long long QuenorBrowserGUI::confirm_above_cents() const {
    return selections_->wallet_panel()->confirm_above_cents();
}

bool QuenorBrowserGUI::set_confirm_above_cents(long long cents) {
    return selections_->wallet_panel()->set_confirm_above_cents(cents);
}

void QuenorBrowserGUI::edit_confirm_above() {
    selections_->wallet_panel()->edit_confirm_above();
}

void QuenorBrowserGUI::_send_after_cost_check(const pl::JobOrder& order) {
    // A press while a job is under way, or without selections to send, goes to the runner as
    // before: it says why nothing happens.
    if (job_runner_->_process_inflight()) {
        job_runner_->process(order);
        return;
    }
    if (cost_dialog_) {
        quenor::console("[Cost] a question about the cost is open; press ignored");
        return;
    }
    pl::GatheredSelections gathered = pl::gather_selection_items(order.log_entries);
    // What the job leaves out is said where the user looks at this moment: in the question when
    // one is asked, else on the status line.
    const QString left_out = qs(join(pl::not_sent_sentences(gathered.left_out()), "\n"));
    const auto say_left_out = [this, &left_out] {
        if (left_out.isEmpty())
            return;
        quenor::console("[Cost] ", left_out.toStdString());
        statusBar()->showMessage(QString(left_out).replace(u'\n', QStringLiteral("; ")));
    };
    if (gathered.items.empty()) {
        say_left_out();
        job_runner_->process(order);
        return;
    }
    const pl::TokenTotals totals = pl::recount_tokens(gathered.items, order.count_tokens);
    const long long cost = quenor::cost_cents(totals.total_tokens, order.rate_cents_per_1k);
    const long long balance = balance_cents();
    const std::optional<long long> known_balance =
        selections_->wallet_panel()->balance_reported() ? std::optional<long long>(balance) : std::nullopt;
    const wl::CostCheck check = wl::check_job_cost(cost, known_balance, confirm_above_cents());
    if (check == wl::CostCheck::Send) {
        say_left_out();
        job_runner_->process(order);
        return;
    }

    auto* box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setTextFormat(Qt::PlainText);
    QPushButton* go = nullptr;
    if (check == wl::CostCheck::OverBalance) {
        box->setObjectName(QStringLiteral("over_balance_dialog"));
        box->setWindowTitle(OVER_BALANCE_TITLE);
        box->setText(qs(wl::over_balance_text(cost, balance)));
        go = box->addButton(TOP_UP_TEXT, QMessageBox::AcceptRole);
    } else {
        box->setObjectName(QStringLiteral("over_threshold_dialog"));
        box->setWindowTitle(OVER_THRESHOLD_TITLE);
        box->setText(qs(wl::over_threshold_text(totals.total_tokens, cost, balance, confirm_above_cents())));
        go = box->addButton(SEND_TEXT, QMessageBox::AcceptRole);
    }
    if (!left_out.isEmpty())
        box->setText(box->text() + QStringLiteral("\n\n") + left_out);
    QPushButton* cancel = box->addButton(QMessageBox::Cancel);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    quenor::app::name_controls_for_readers(box);
    cost_dialog_ = box;
    quenor::console("[Cost] asking before sending: cost_cents=", cost, " balance_cents=", balance,
                    " confirm_above_cents=", confirm_above_cents());
    // The order is a copy: the selections sent are those the user was asked about.
    connect(box, &QMessageBox::finished, this, [this, box, go, check, order] {
        // Answered: the box is deleted only later, and a press until then is a new press.
        cost_dialog_.clear();
        if (box->clickedButton() != go) {
            quenor::console("[Cost] cancelled; nothing sent");
            return;
        }
        if (check == wl::CostCheck::OverBalance)
            top_up();
        else
            job_runner_->process(order);
    });
    box->open();
}

QMessageBox* QuenorBrowserGUI::cost_dialog() const {
    return cost_dialog_;
}
