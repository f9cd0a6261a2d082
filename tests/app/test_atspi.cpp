// What a screen reader on this desktop reads: the accessibility tree that AT-SPI carries from the
// windows to readers such as Orca, walked from outside the process by atspi_walk.py. Runs under a
// headless X server with a session bus of its own (run_with_atspi.sh).
#include "app/login_screen.h"
#include "tests/app/window_dialogs.h"
#include "tests/support/router_window_test.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTimer>

#include <gtest/gtest.h>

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

// "window title: role" for each unnamed control, and "role title" for each window shown.
struct Reading {
    QStringList unnamed;
    QStringList roles;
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
    ASSERT_EQ(dialogs.size(), 2u);
    for (QWidget* d : dialogs)
        d->show();
    QCoreApplication::processEvents();

    Reading read = read_windows(walk_this_process());
    EXPECT_TRUE(read.unnamed.isEmpty()) << read.unnamed.join(QLatin1Char('\n')).toStdString();
    const QString roles = read.roles.join(QLatin1Char('\n'));
    EXPECT_EQ(read.roles.size(), 3) << roles.toStdString();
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

} // namespace
