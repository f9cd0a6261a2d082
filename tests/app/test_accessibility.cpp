// What a screen reader finds in the windows: every control the keyboard can reach has a name of
// words (labels that are or start with emoji are not read out as such), and the controls that
// have shortcuts describe them.
#include "app/accessible_names.h"
#include "app/browsing_panel.h"
#include "app/history_panel.h"
#include "app/login_screen.h"
#include "app/quenor_browser_gui.h"
#include "tests/app/window_dialogs.h"
#include "tests/support/router_window_test.h"

#include <QAccessible>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

// Letters or digits first, and no symbols such as emoji anywhere: a sentence passes, an icon does not.
const QRegularExpression WORDS(QStringLiteral("^[\\p{L}\\p{N}][^\\p{So}]*$"));

// Qt's own dialogs name a folder field by the path it holds, which a reader says as it stands.
const QRegularExpression SAID(QStringLiteral("^(?=.*[\\p{L}\\p{N}])[^\\p{So}]*$"));

// The focusable, shown controls under root whose accessible name a reader cannot say.
QStringList unnamed(QWidget* root, const QRegularExpression& rule = WORDS) {
    QStringList out;
    QList<QWidget*> all = root->findChildren<QWidget*>();
    all.prepend(root);
    for (QWidget* w : all) {
        if (w->focusPolicy() == Qt::NoFocus || !w->isVisibleTo(root->window()))
            continue;
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(w);
        const QString name = face ? face->text(QAccessible::Name) : QString();
        if (!rule.match(name).hasMatch())
            out << QStringLiteral("%1 %2: \"%3\"").arg(w->metaObject()->className(), w->objectName(), name);
    }
    return out;
}

TEST(SpokenWords, labelsLoseTheirSymbolsAndKeepTheirWords) {
    const std::vector<std::pair<QString, QString>> cases{
        {QStringLiteral("📂 Open File"), QStringLiteral("Open File")},
        {QStringLiteral("⬅️"), QString()},
        {QStringLiteral("🔎 Search history…"), QStringLiteral("Search history")},
        {QStringLiteral("✕"), QString()},
        {QStringLiteral("Logout"), QStringLiteral("Logout")},
        {QStringLiteral("💸 Top up…"), QStringLiteral("Top up")},
    };
    for (const auto& [label, words] : cases)
        EXPECT_EQ(quenor::app::spoken_words(label), words) << label.toStdString();
}

class Accessibility : public quenor::testing::DialogsWindowTest {};

bool read_as_a_window(QWidget* w) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(w);
    const QAccessible::Role role = face ? face->role() : QAccessible::NoRole;
    return role == QAccessible::Window || role == QAccessible::Dialog || role == QAccessible::AlertMessage;
}

TEST_F(Accessibility, everyControlOfTheWindowsHasANameOfWords) {
    QuenorBrowserGUI& w = open_signed_in_window("secret", 1.0);
    w.show();
    w.history_panel()->show_sync_state(QStringLiteral("Synced 10:00")); // its row shows when signed in
    EXPECT_TRUE(unnamed(&w).isEmpty()) << unnamed(&w).join(QLatin1Char('\n')).toStdString();
    // The icon buttons say what their tooltips say, and name their shortcut.
    EXPECT_EQ(w.browsing_panel()->back_button()->accessibleName(), QStringLiteral("Back"));
    EXPECT_TRUE(w.browsing_panel()->back_button()->accessibleDescription().contains(QStringLiteral("Alt")));
    EXPECT_TRUE(read_as_a_window(&w));

    const std::vector<QWidget*> dialogs = quenor::testing::open_every_dialog(w);
    ASSERT_EQ(dialogs.size(), 4u);
    for (QWidget* d : dialogs) {
        d->show();
        EXPECT_TRUE(unnamed(d).isEmpty()) << unnamed(d).join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(read_as_a_window(d)) << d->metaObject()->className();
        d->close();
    }

    // The open and export dialogs are Qt's own file dialog, in the form it takes on this desktop.
    for (const QFileDialog::AcceptMode mode : {QFileDialog::AcceptOpen, QFileDialog::AcceptSave}) {
        QFileDialog files(&w, QStringLiteral("Export Result"));
        files.setOption(QFileDialog::DontUseNativeDialog);
        files.setAcceptMode(mode);
        files.show();
        EXPECT_TRUE(unnamed(&files, SAID).isEmpty())
            << unnamed(&files, SAID).join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(read_as_a_window(&files));
    }

    w.show_login();
    ASSERT_TRUE(w.login_screen());
    EXPECT_TRUE(unnamed(w.login_screen()).isEmpty())
        << unnamed(w.login_screen()).join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(w.login_screen()->password_input->accessibleName(), QStringLiteral("Password"));
    EXPECT_FALSE(w.login_screen()->accessibleName().isEmpty());
    EXPECT_TRUE(read_as_a_window(w.login_screen()));
}

} // namespace
