// What a screen reader on this desktop reads: the accessibility tree that AT-SPI carries from the
// windows to readers such as Orca, walked from outside the process by atspi_walk.py. Runs under a
// headless X server with a session bus of its own (run_with_atspi.sh).
#include "app/login_screen.h"
#include "app/selections_panel.h"
#include "tests/app/window_dialogs.h"
#include "tests/support/router_window_test.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// The walker's report on this process; the event loop runs meanwhile, since every question the
// walker asks is answered by this process's main thread.
QJsonObject walk_this_process() {
    QProcess walker;
    walker.setProgram(QStringLiteral("/usr/bin/python3"));
    walker.setArguments({QStringLiteral(ATSPI_WALK), QString::number(QCoreApplication::applicationPid())});
    QEventLoop loop;
    QObject::connect(&walker, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&walker, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    walker.start();
    loop.exec();
    const QByteArray said = walker.readAllStandardOutput();
    EXPECT_EQ(walker.exitCode(), 0) << walker.readAllStandardError().toStdString() << said.toStdString();
    return QJsonDocument::fromJson(said).object();
}

// "window title: role" for each unnamed control, "role title" for each window shown, and every
// text a reader reaches in the windows shown.
struct Reading {
    QStringList unnamed;
    QStringList roles;
    QStringList texts;
};
Reading read_windows(const QJsonObject& report) {
    Reading out;
    for (const QJsonValue& window : report.value(QStringLiteral("windows")).toArray()) {
        const QJsonObject w = window.toObject();
        const QString title = w.value(QStringLiteral("name")).toString();
        // The web engine's own windows, never shown, hold nothing a reader visits.
        if (!w.value(QStringLiteral("showing")).toBool())
            continue;
        out.roles << w.value(QStringLiteral("role")).toString() + QStringLiteral(" ") + title;
        for (const QJsonValue& text : w.value(QStringLiteral("texts")).toArray())
            out.texts << text.toString();
        for (const QJsonValue& control : w.value(QStringLiteral("unnamed")).toArray())
            out.unnamed << title + QStringLiteral(": ") +
                               control.toObject().value(QStringLiteral("role")).toString();
    }
    return out;
}

class ScreenReader : public quenor::testing::DialogsWindowTest {};

TEST_F(ScreenReader, findsANameForEveryControlAndAWindowRoleForEveryWindow) {
    QuenorBrowserGUI& w = open_signed_in_window("secret", 1.0);
    w.show();
    const std::vector<QWidget*> dialogs = quenor::testing::open_every_dialog(w);
    ASSERT_EQ(dialogs.size(), 4u);
    for (QWidget* d : dialogs)
        d->show();
    QCoreApplication::processEvents();

    Reading read = read_windows(walk_this_process());
    EXPECT_TRUE(read.unnamed.isEmpty()) << read.unnamed.join(QLatin1Char('\n')).toStdString();
    const QString roles = read.roles.join(QLatin1Char('\n'));
    EXPECT_EQ(read.roles.size(), 5) << roles.toStdString();
    for (const QString& role : read.roles)
        EXPECT_TRUE(role.startsWith(QStringLiteral("frame ")) || role.startsWith(QStringLiteral("dialog ")) ||
                    role.startsWith(QStringLiteral("alert ")))
            << role.toStdString();

    for (QWidget* d : dialogs)
        d->close();
    w.show_login();
    ASSERT_TRUE(w.login_screen());
    w.login_screen()->show();
    QCoreApplication::processEvents();
    read = read_windows(walk_this_process());
    EXPECT_TRUE(read.unnamed.isEmpty()) << read.unnamed.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(read.roles.contains(QStringLiteral("frame ") + w.login_screen()->windowTitle()) ||
                read.roles.contains(QStringLiteral("dialog ") + w.login_screen()->windowTitle()))
        << read.roles.join(QLatin1Char('\n')).toStdString();
}

// The pages in the two views are read too: the start page in the left one, and the selections'
// pane in the right one. The engine builds a page's tree after the page has loaded, so the walk is
// repeated until both are heard or the time is up.
TEST_F(ScreenReader, readsThePagesInBothViews) {
    QuenorBrowserGUI& w = open_signed_in_window("secret", 1.0);
    w.show();
    w.selections_panel()->split_button()->click();
    const QString card = QStringLiteral("A passage a reader can hear");
    w.add_to_right_pane(card);
    const auto heard = [](const Reading& read, const QString& what) {
        return std::any_of(read.texts.begin(), read.texts.end(),
                           [&](const QString& text) { return text.contains(what); });
    };
    Reading read;
    QElapsedTimer clock;
    clock.start();
    do {
        QTest::qWait(500);
        read = read_windows(walk_this_process());
    } while (!(heard(read, QStringLiteral("Getting started")) && heard(read, card)) &&
             clock.elapsed() < 60000);
    EXPECT_TRUE(heard(read, QStringLiteral("Getting started")))
        << read.texts.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(heard(read, card)) << read.texts.join(QLatin1Char('\n')).toStdString();
}

} // namespace
