/*
 * Supplies the main window's style sheet and the arithmetic for judging how readable colours are
 * on top of each other. A colour as written in a style sheet goes through parse_style_color into a
 * StyleColor; drawn_contrast then folds the background layers together with paint_over, lays the
 * text on the result and compares the two relative luminances. The functions keep no changing
 * state between calls, so their order does not matter. The calculations never look at the style
 * sheet themselves: the caller passes in the colours.
 */
#include "app/main_style.h"

#include <QColor>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace quenor::app {

// The panels are translucent mid-tones over the window's gradient, where neither light text nor
// translucent dark text reaches 4.5:1 (and a Logout button's hover face lets the panel show
// through); so every text colour here is a near-black of its shade's hue, opaque, at the lightness
// tests/app/test_contrast.cpp finds readable over the whole gradient. Backgrounds are the look and
// stay as they are.
QString main_window_style() {
    // A rule with a #name selector is more specific than a plain class rule, so
    // QLabel#balance_label takes its own colour and weight but keeps the 15px size from QLabel.
    // Such a rule applies only while the widget's object name matches it exactly.
    return QStringLiteral(R"QSS(
QMainWindow {
    background: qlineargradient(x1:0, y1:0, x2:1, y2:1,
        stop:0 rgba(247, 125, 255, 1), stop:1 rgba(105, 240, 245, 234));
}
QWidget {
    color: rgb(9, 7, 13);
    font-family: "Segoe UI", "Inter", "Arial";
    font-size: 12px;
}
QLabel {
    color: rgb(11, 9, 16);
    font-size: 15px;
    font-weight: 550;
}
QLineEdit {
    background: rgba(255, 255, 255, 0.55);
    border: 1px solid rgba(120, 100, 200, 0.22);
    border-radius: 12px;
    padding: 7px 10px;
}
QLineEdit:focus {
    border: 1px solid rgba(105, 240, 234, 0.60);
    background: rgba(255, 255, 255, 0.70);
}
QPushButton {
    background: rgba(255, 255, 255, 0.52);
    border: 1px solid rgba(120, 100, 200, 0.20);
    border-radius: 12px;
    padding: 7px 10px;
}
QPushButton:hover { background: rgba(105, 240, 234, 0.22); }
QPushButton:pressed { background: rgba(120, 100, 200, 0.18); }
QPushButton:disabled { color: rgba(38, 32, 58, 0.35); background: rgba(255, 255, 255, 0.28); }
QPushButton:checked { background: rgba(105, 240, 234, 0.26); }
QComboBox {
    background: rgba(255, 255, 255, 0.55);
    border-radius: 12px;
    padding: 6px 10px;
    min-height: 30px;
}
QComboBox::drop-down { width: 26px; border: none; }
QComboBox QAbstractItemView {
    background: #1A1F4F;
    color: #EAF0FF;
}
QComboBox QAbstractItemView::item { padding: 8px 10px; border-radius: 8px; }
QComboBox QAbstractItemView::item:hover { background: rgba(90, 220, 255, 0.10); }
QComboBox QAbstractItemView::item:selected { background: rgba(90, 220, 255, 0.18); }
QListWidget {
    background: rgba(255, 255, 255, 0.58);
    border: 1px solid rgba(120, 100, 200, 0.18);
    border-radius: 14px;
    padding: 6px;
}
QListWidget::item {
    padding: 8px 10px;
    border-radius: 12px;
    background: rgba(255, 255, 255, 0.18);
}
QListWidget::item:hover { background: rgba(105, 240, 234, 0.18); }
QListWidget::item:selected {
    background: rgba(105, 240, 234, 0.28);
    border: 1px solid rgba(105, 240, 234, 0.45);
}
QCheckBox { spacing: 8px; }
QCheckBox::indicator { width: 16px; height: 16px; border-radius: 5px; }
QCheckBox::indicator:checked { background: rgba(105, 240, 234, 0.35); }
QSplitter { background: rgba(255, 255, 255, 0.18); }
QSplitter::handle { background: rgba(120, 100, 200, 0.10); border-radius: 3px; }
QWidget#menu_widget {
    background: rgba(0, 85, 130, 0.55);
    border: 1px solid rgba(120, 190, 255, 0.10);
    border-radius: 14px;
}
QWidget#results_widget {
    background: rgba(18, 24, 58, 0.30);
    border: 1px solid rgba(120, 190, 255, 0.10);
    border-radius: 14px;
}
QLabel#balance_label, QLabel#memory_label {
    font-weight: 700;
    color: rgb(0, 11, 26);
}
QLabel#results_caption {
    font-weight: 700;
    color: rgb(21, 32, 61);
}
QCheckBox#qnr_only_toggle { color: rgb(33, 33, 33); }
QPushButton#logout_button {
    color: rgb(26, 0, 0);
    font-weight: 700;
    border: 1px solid rgba(255, 160, 160, 0.20);
}
QPushButton#logout_button:hover {
    background: rgba(255, 160, 160, 0.08);
    border: 1px solid rgba(255, 160, 160, 0.30);
}
QPushButton#logo_button {
    border: none;
    padding: 4px;
    background: transparent;
}
QPushButton#logo_button:hover {
    background: rgba(255, 255, 255, 0.06);
    border-radius: 6px;
}
)QSS");
}

namespace {

// Undoes the sRGB curve for one channel, giving linear light from 0 to 1. The curve is a straight
// line near black: 10 (10/255 = 0.039) is divided by 12.92, while 11 (0.043) already takes the
// power branch.
double channel_luminance(double channel) {
    const double c = channel / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// Turns the alpha text into 0..1: "50%" and "0.5" both give 0.5, "128" gives 128/255, about 0.502.
// Text that is no number, such as "1.2.3", gives nullopt.
std::optional<double> alpha_of(QString text) {
    text = text.trimmed();
    bool ok = false;
    if (text.endsWith(QLatin1Char('%'))) {
        const double percent = text.chopped(1).toDouble(&ok);
        return ok ? std::optional<double>(std::clamp(percent / 100.0, 0.0, 1.0)) : std::nullopt;
    }
    const double v = text.toDouble(&ok);
    if (!ok || v < 0)
        return std::nullopt;
    // Exactly 1 counts as a fraction and is opaque, but 1.4 is read out of 255 and rounds to
    // 1/255, almost invisible. Values above 255 are capped at opaque.
    return v <= 1.0 ? v : std::min(std::round(v), 255.0) / 255.0;
}

} // namespace

std::optional<StyleColor> parse_style_color(const QString& text) {
    // Group 1 is the function name, 2 to 4 are the channels and 5 is the optional alpha. No sign
    // is accepted, so a negative channel or alpha never matches.
    static const QRegularExpression FUNCTION(
        QStringLiteral(R"(^\s*(rgba?)\s*\(\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*(?:,\s*([0-9.]+%?)\s*)?\)\s*$)"),
        QRegularExpression::CaseInsensitiveOption);
    const auto m = FUNCTION.match(text);
    if (m.hasMatch()) {
        const bool with_alpha = m.capturedView(1).size() == 4;
        // The name is four characters long only for rgba, and alpha must be present exactly then:
        // "rgb(1,2,3,0.5)" and "rgba(1,2,3)" are both refused.
        if (with_alpha != m.hasCaptured(5))
            return std::nullopt;
        StyleColor c{m.captured(2).toDouble(), m.captured(3).toDouble(), m.captured(4).toDouble(), 1.0};
        // The pattern takes digits of any length, so the upper limit is checked here; 256 is
        // refused rather than clamped.
        if (c.r > 255 || c.g > 255 || c.b > 255)
            return std::nullopt;
        if (with_alpha) {
            const auto a = alpha_of(m.captured(5));
            if (!a)
                return std::nullopt;
            c.a = *a;
        }
        return c;
    }
    const QString name = text.trimmed();
    // A parenthesis at this point means a function the pattern did not accept, such as a gradient,
    // so it is refused before Qt is asked about names.
    if (name.contains(QLatin1Char('(')) || !QColor::isValidColorName(name))
        return std::nullopt;
    const QColor named = QColor::fromString(name);
    return StyleColor{double(named.red()), double(named.green()), double(named.blue()), named.alphaF()};
}

StyleColor paint_over(const StyleColor& top, const StyleColor& below) {
    const double a = top.a + below.a * (1 - top.a);
    // Two fully transparent layers have no colour, and the division by a in mix would be by zero.
    if (a <= 0)
        return {0, 0, 0, 0};
    auto mix = [&](double t, double b) { return (t * top.a + b * below.a * (1 - top.a)) / a; };
    return {mix(top.r, below.r), mix(top.g, below.g), mix(top.b, below.b), a};
}

// The three weights add up to 1, so white gives 1 and black 0. Alpha is ignored; blend a
// translucent colour with paint_over first.
double relative_luminance(const StyleColor& c) {
    return 0.2126 * channel_luminance(c.r) + 0.7152 * channel_luminance(c.g) +
           0.0722 * channel_luminance(c.b);
}

// The ratio runs from 1 for equal colours to 1.05 / 0.05 = 21 for black on white, so a result of 0
// can only mean that the backgrounds were not opaque.
double drawn_contrast(const StyleColor& text, const std::vector<StyleColor>& backgrounds) {
    // With alpha 0 this start value has no weight in paint_over, so its white never tints the
    // first layer.
    StyleColor behind{255, 255, 255, 0};
    for (const StyleColor& layer : backgrounds)
        behind = paint_over(layer, behind);
    // A background that is not opaque at the bottom has no defined colour to read against.
    if (behind.a < 0.999)
        return 0;
    // Translucent text is blended first, because the reader sees the mixture and not the colour
    // written in the style sheet.
    const double text_l = relative_luminance(paint_over(text, behind));
    const double back_l = relative_luminance(behind);
    return (std::max(text_l, back_l) + 0.05) / (std::min(text_l, back_l) + 0.05);
}

} // namespace quenor::app
