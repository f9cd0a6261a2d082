// One writer per data folder: real quenor-browser processes started on one folder.
#include "app/single_instance.h"
#include "core/atomic_file.h"
#include "core/json_forms.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLocalServer>
#include <QLockFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "tests/support/event_loop.h"

using quenor::app::SingleInstance;
using quenor::testing::turn_until;

namespace {

// The web engine's start on two shared cores is the slow part of a full start.
constexpr int START_LIMIT_MS = 60000;
// A later start builds no window and no web engine.
constexpr int LATER_START_LIMIT_MS = 15000;
const QByteArray ACTIVATION_LINE = "[Startup] another start asked for this window";

struct App {
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    QByteArray output;

    const QByteArray& read() {
        output += process->readAllStandardOutput();
        return output;
    }
    bool wait_for(const QByteArray& needle, int times = 1) {
        return turn_until([&] { return read().count(needle) >= times; }, START_LIMIT_MS);
    }
    bool finish(int limit_ms) {
        const bool done = turn_until([&] { return process->state() == QProcess::NotRunning; }, limit_ms);
        read();
        return done;
    }
};

class SingleInstanceTest : public ::testing::Test {
  protected:
    QTemporaryDir root;
    QString local = root.filePath(QStringLiteral("local"));
    QString home = root.filePath(QStringLiteral("home"));
    QString data_folder = QDir(local).filePath(QStringLiteral("Quenor"));
    std::vector<std::unique_ptr<App>> apps;

    void TearDown() override {
        for (auto& app : apps) {
            if (app->process->state() != QProcess::NotRunning) {
                app->process->kill();
                app->process->waitForFinished(10000);
            }
        }
        // Killed copies leave their socket file in the temporary folder.
        QLocalServer::removeServer(SingleInstance::server_name_for(data_folder));
    }

    App& start(const QStringList& arguments = {}) {
        auto app = std::make_unique<App>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LOCALAPPDATA"), local);
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"),
                   QStringLiteral("--no-sandbox --disable-gpu"));
        env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
        // Nothing listens here, so no start reaches a router.
        env.insert(QStringLiteral("QNR_ROUTER_BASE_URL"), QStringLiteral("http://127.0.0.1:9"));
        env.insert(QStringLiteral("QNR_ROUTER_BASE"), QStringLiteral("http://127.0.0.1:9"));
        app->process->setProcessEnvironment(env);
        app->process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        app->process->start(QStringLiteral(QUENOR_BROWSER_BINARY), arguments);
        EXPECT_TRUE(app->process->waitForStarted(10000));
        apps.push_back(std::move(app));
        return *apps.back();
    }

    qint64 lock_holder() const {
        qint64 pid = 0;
        QString host, name;
        QLockFile(QDir(data_folder).filePath(QString::fromLatin1(SingleInstance::LOCK_FILE_NAME)))
            .getLockInfo(&pid, &host, &name);
        return pid;
    }
    bool holds_lock(App& app) {
        return turn_until([&] { return lock_holder() == app.process->processId(); }, START_LIMIT_MS);
    }

    // A second start must leave, quickly and with success, without a window of its own.
    void expect_handed_over(App& later) {
        ASSERT_TRUE(later.finish(LATER_START_LIMIT_MS))
            << "the later start stayed: " << later.read().constData();
        EXPECT_EQ(later.process->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(later.process->exitCode(), 0) << later.output.constData();
        EXPECT_EQ(later.output.count("[Startup] Quenor Browser is already running on "), 1)
            << later.output.constData();
    }

    // Every file of both data trees (the results store's and the login/activity log's).
    std::map<std::string, std::string> data_files() const {
        std::map<std::string, std::string> files;
        for (const QString& tree :
             {data_folder, QDir(home).filePath(QStringLiteral("AppData/Local/Quenor"))}) {
            QDirIterator it(tree, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                QFile file(it.next());
                if (file.fileName().endsWith(QLatin1String(SingleInstance::LOCK_FILE_NAME)))
                    continue;
                EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
                files[file.fileName().toStdString()] = file.readAll().toStdString();
            }
        }
        return files;
    }
};

// The test program itself is the writer here, so the exact arguments can be checked.
TEST_F(SingleInstanceTest, laterStartHandsItsArgumentsOverAndLeaves) {
    SingleInstance writer(data_folder);
    ASSERT_EQ(writer.claim(), SingleInstance::Claim::Writer);
    ASSERT_TRUE(writer.listen()) << writer.error().toStdString();
    QSignalSpy activations(&writer, &SingleInstance::activation_requested);

    const QStringList arguments = {QStringLiteral("--open"), QStringLiteral("a b"), QString(),
                                   QStringLiteral("d\u00e9j\u00e0 \u2603")};
    App& later = start(arguments);
    expect_handed_over(later);
    ASSERT_TRUE(turn_until([&] { return activations.count() == 1; }, LATER_START_LIMIT_MS));
    EXPECT_EQ(activations.front().front().toStringList(), arguments);

    // Another folder is another writer, however the same user's starts interleave.
    SingleInstance elsewhere(root.filePath(QStringLiteral("other/Quenor")));
    EXPECT_NE(elsewhere.server_name(), writer.server_name());
    EXPECT_EQ(elsewhere.claim(), SingleInstance::Claim::Writer);
    // Two spellings of one folder meet.
    EXPECT_EQ(SingleInstance::server_name_for(data_folder + QStringLiteral("/../Quenor/")),
              writer.server_name());
}

// Another local user can create names in the shared temporary folder but not in this user's data
// folder: a socket of the old name there takes nothing from the real copy.
TEST_F(SingleInstanceTest, aSocketSquattedInTheTemporaryFolderReceivesNothing) {
    const QByteArray hash = QCryptographicHash::hash(QFileInfo(data_folder).absoluteFilePath().toUtf8(),
                                                     QCryptographicHash::Sha256);
    QLocalServer squatter;
    QLocalServer::removeServer(QStringLiteral("quenor-browser-") +
                               QString::fromLatin1(hash.toHex().left(32)));
    ASSERT_TRUE(
        squatter.listen(QStringLiteral("quenor-browser-") + QString::fromLatin1(hash.toHex().left(32))));

    SingleInstance writer(data_folder);
    ASSERT_EQ(writer.claim(), SingleInstance::Claim::Writer);
    ASSERT_TRUE(writer.listen()) << writer.error().toStdString();
    EXPECT_TRUE(
        writer.server_name().startsWith(QFileInfo(data_folder).canonicalFilePath() + QLatin1Char('/')))
        << writer.server_name().toStdString();
    QSignalSpy activations(&writer, &SingleInstance::activation_requested);
    SingleInstance later(data_folder);
    ASSERT_EQ(later.claim(), SingleInstance::Claim::AlreadyRunning);
    EXPECT_TRUE(later.hand_over({QStringLiteral("--open"), QStringLiteral("secret.pdf")}));
    ASSERT_TRUE(turn_until([&] { return activations.count() == 1; }, LATER_START_LIMIT_MS));
    EXPECT_FALSE(squatter.hasPendingConnections());
    EXPECT_EQ(QFileInfo(writer.server_name()).permissions() &
                  (QFileDevice::ReadOther | QFileDevice::WriteOther),
              QFileDevice::Permissions());
}

TEST_F(SingleInstanceTest, messagesThatAreNotAStartAreIgnored) {
    SingleInstance writer(data_folder);
    ASSERT_EQ(writer.claim(), SingleInstance::Claim::Writer);
    ASSERT_TRUE(writer.listen());
    QSignalSpy activations(&writer, &SingleInstance::activation_requested);

    SingleInstance later(data_folder);
    EXPECT_TRUE(later.hand_over({QString(SingleInstance::MAX_MESSAGE_BYTES, QLatin1Char('x'))}));
    EXPECT_TRUE(later.hand_over({QStringLiteral("after")}));
    EXPECT_TRUE(later.hand_over({}));
    ASSERT_TRUE(turn_until([&] { return activations.count() == 2; }, LATER_START_LIMIT_MS));
    EXPECT_EQ(activations.at(0).front().toStringList(), QStringList{QStringLiteral("after")});
    EXPECT_EQ(activations.at(1).front().toStringList(), QStringList{});
}

// Without the guard the second copy builds a window on the same folder: it clears the activity
// log the running copy keeps, and each copy's next save drops the other's results.
TEST_F(SingleInstanceTest, secondStartBringsTheRunningWindowForwardAndWritesNothing) {
    const QString sessions = QDir(data_folder).filePath(QStringLiteral("anon/sessions"));
    QDir().mkpath(sessions);
    const std::string store = QDir(sessions).filePath(QStringLiteral("processed_results.json")).toStdString();
    quenor::write_file_atomic(store, R"({"2026-01-01 00:00:00.000001": {"selections": [{"text": "one"}]},)"
                                     R"( "2026-01-01 00:00:00.000002": {"selections": [{"text": "two"}]}})");

    App& first = start();
    ASSERT_TRUE(holds_lock(first)) << first.read().constData();
    // The first later start can come before the running copy has built its window: it waits.
    expect_handed_over(start());
    ASSERT_TRUE(first.wait_for(ACTIVATION_LINE)) << first.output.constData();

    // Stands for a selection the running copy has logged since it started.
    const std::string log =
        QDir(home).filePath(QStringLiteral("AppData/Local/Quenor/anon/logs/session_log.json")).toStdString();
    quenor::write_file_atomic(log, R"([{"action_type": "selection", "selection_text": "kept"}])");
    const auto before = data_files();
    ASSERT_EQ(quenor::json::parse(quenor::read_file(store)).size(), 2u);

    expect_handed_over(start({QStringLiteral("--again")}));
    EXPECT_EQ(data_files(), before);
    EXPECT_EQ(quenor::json::parse(quenor::read_file(store)).size(), 2u);
    EXPECT_EQ(quenor::json::parse(quenor::read_file(log)).size(), 1u) << "the running copy's log was cleared";
    ASSERT_TRUE(first.wait_for(ACTIVATION_LINE, 2)) << first.output.constData();
    EXPECT_EQ(first.process->state(), QProcess::Running);
    EXPECT_EQ(lock_holder(), first.process->processId());
}

TEST_F(SingleInstanceTest, killedCopyLeavesNoLockThatBlocksTheNextStart) {
    App& killed = start();
    ASSERT_TRUE(holds_lock(killed)) << killed.read().constData();
    // Once it has answered a later start its socket exists too, and is left behind with the lock.
    expect_handed_over(start());
    ASSERT_TRUE(killed.wait_for(ACTIVATION_LINE)) << killed.output.constData();
    const qint64 killed_pid = killed.process->processId();
    killed.process->kill();
    ASSERT_TRUE(killed.finish(10000));
    ASSERT_EQ(lock_holder(), killed_pid) << "SIGKILL leaves the lock file behind";

    App& next = start();
    ASSERT_TRUE(holds_lock(next)) << next.read().constData();
    // It also listens where the killed copy's socket was left.
    expect_handed_over(start());
    ASSERT_TRUE(next.wait_for(ACTIVATION_LINE)) << next.output.constData();
    EXPECT_EQ(next.process->state(), QProcess::Running);
}

} // namespace
