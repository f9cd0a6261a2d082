/*
 * Builds a one-row banner that starts hidden, appears when announce gives it a sample count and
 * hides again on dismissal. The Show button only passes its click on as a signal, so the banner
 * stays up until it is dismissed or its owner hides it.
 */
#include "app/arrival_notice.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace quenor::app {

namespace {
// Selecting by object name keeps the border off the child widgets; the constructor sets the same
// name.
const char* const ARRIVAL_STYLE =
    "QFrame#arrival_notice { background: #eaf5ea; border: 1px solid #9c9; border-radius: 6px; }";
} // namespace

ArrivalNotice::ArrivalNotice(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("arrival_notice"));
    setStyleSheet(QString::fromLatin1(ARRIVAL_STYLE));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 4, 8, 4);
    label_ = new QLabel(this);
    label_->setTextFormat(Qt::PlainText);
    show_ = new QPushButton(QStringLiteral("Show"), this);
    show_->setToolTip(QStringLiteral("Turn History on and select the new samples"));
    dismiss_ = new QPushButton(QStringLiteral("✕"), this);
    dismiss_->setObjectName(QStringLiteral("arrival_dismiss"));
    dismiss_->setToolTip(QStringLiteral("Dismiss"));
    dismiss_->setFlat(true);
    row->addWidget(label_, 1);
    row->addWidget(show_);
    row->addWidget(dismiss_);
    hide();

    connect(show_, &QPushButton::clicked, this, &ArrivalNotice::show_requested);
    connect(dismiss_, &QPushButton::clicked, this, [this] {
        // Hidden first, so a slot on dismissed already finds the banner gone.
        hide();
        emit dismissed();
    });
}

void ArrivalNotice::announce(std::size_t samples) {
    label_->setText(QStringLiteral("Result ready: %1 %2")
                        .arg(samples)
                        .arg(samples == 1 ? QStringLiteral("sample") : QStringLiteral("samples")));
    show();
}

} // namespace quenor::app
