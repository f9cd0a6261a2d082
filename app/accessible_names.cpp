#include "app/accessible_names.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QLineEdit>
#include <QWidget>

namespace quenor::app {

namespace {

// The first sentence of a tooltip ("Back (Alt+Left)" -> "Back").
QString first_words(const QString& tip) {
    QString words = spoken_words(tip);
    for (const QChar stop : {QChar('('), QChar('.'), QChar(';'), QChar(':')}) {
        const qsizetype at = words.indexOf(stop);
        if (at > 0)
            words = words.left(at);
    }
    return words.trimmed();
}

QString name_of(QWidget* w) {
    if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        const QString words = spoken_words(button->text());
        // A label of words is read as it is, and stays right when the label changes.
        if (!words.isEmpty() && words == button->text().simplified())
            return {};
        return words.isEmpty() ? first_words(button->toolTip()) : words;
    }
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        const QString words = spoken_words(edit->placeholderText());
        return words.isEmpty() ? first_words(edit->toolTip()) : words;
    }
    return first_words(w->toolTip());
}

void name_one(QWidget* w) {
    if (w->focusPolicy() == Qt::NoFocus)
        return;
    if (w->accessibleName().isEmpty()) {
        const QString name = name_of(w);
        if (!name.isEmpty())
            w->setAccessibleName(name);
    }
    if (w->accessibleDescription().isEmpty() && !w->toolTip().isEmpty())
        w->setAccessibleDescription(spoken_words(w->toolTip()));
}

} // namespace

QString spoken_words(const QString& label) {
    QString out;
    out.reserve(label.size());
    for (const QChar c : label) {
        // Surrogates are the emoji and pictographs of these labels; marks and symbols (arrows,
        // variation selectors, "✕") are not words either.
        if (c.isSurrogate() || c.category() == QChar::Symbol_Other || c.category() == QChar::Symbol_Math ||
            c.category() == QChar::Mark_NonSpacing || c.category() == QChar::Mark_Enclosing ||
            c.unicode() == 0x2026) // an ellipsis says "more follows", not a word
            out += QLatin1Char(' ');
        else
            out += c;
    }
    return out.simplified();
}

void name_controls_for_readers(QWidget* root) {
    if (!root)
        return;
    name_one(root);
    for (QWidget* w : root->findChildren<QWidget*>())
        name_one(w);
}

namespace {

constexpr const char* READ_AS_WINDOW = "quenor_read_as_window";

// Qt describes a window made of a plain widget as a pane ("filler"), which readers do not
// announce; the widgets marked by read_as_window are described as the windows they are.
QAccessibleInterface* window_role(const QString&, QObject* object) {
    if (object && object->isWidgetType() && object->property(READ_AS_WINDOW).toBool())
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
    return nullptr;
}

} // namespace

void read_as_window(QWidget* window) {
    static const bool installed = (QAccessible::installFactory(window_role), true);
    (void)installed;
    window->setProperty(READ_AS_WINDOW, true);
}

} // namespace quenor::app
