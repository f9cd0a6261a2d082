/*
 * Draws a label's text shortened to the width at hand, and keeps the tooltip in step. Drawing,
 * tooltip and elided() go through shown_text, which measures against text_rect, so they agree on
 * whether the text fits.
 */
#include "app/elided_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>

namespace quenor::app {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Ignored, sizePolicy().verticalPolicy());
}

QRect ElidedLabel::text_rect() const {
    const int m = margin();
    return contentsRect().adjusted(m, m, -m, -m);
}

QString ElidedLabel::shown_text() const {
    return fontMetrics().elidedText(text(), Qt::ElideRight, text_rect().width());
}

QSize ElidedLabel::minimumSizeHint() const {
    const QMargins margins = contentsMargins();
    // With an ellipsis 10 wide, no contents margins, margin 2 and frame width 1, the width is 10 +
    // 4 + 2 = 16.
    return {fontMetrics().horizontalAdvance(QStringLiteral("…")) + margins.left() + margins.right() +
                2 * margin() + 2 * frameWidth(),
            QLabel::minimumSizeHint().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    // QLabel would clip the text at the edge; this draws the same text where it would, elided.
    sync_tooltip();
    QPainter painter(this);
    drawFrame(&painter);
    QStyleOption option;
    option.initFrom(this);
    style()->drawItemText(&painter, text_rect(), QStyle::visualAlignment(layoutDirection(), alignment()),
                          option.palette, isEnabled(), shown_text(), foregroundRole());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    sync_tooltip();
}

void ElidedLabel::sync_tooltip() {
    const QString wanted = elided() ? text() : QString();
    // Compared first because this runs on each paint, and setToolTip sends an event each time.
    if (toolTip() != wanted)
        setToolTip(wanted);
}

} // namespace quenor::app
