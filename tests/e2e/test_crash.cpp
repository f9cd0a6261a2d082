// A paid job survives the application being killed (SIGKILL) anywhere between writing the job
// down and clearing it after its result is stored. The application runs in a child process
// (quenor_crash_child) against this program's router; the child is killed at one point, started
// again on the same data folder and signed in, and must then deliver the job: one record in the
// results store, no pending job left, and the router's ledger showing one debit of the job's cost.
#include "results/results_store.h"
#include "router/pending_jobs.h"
#include "server/database.h"
#include "server/router_service.h"
#include "tests/e2e/e2e_support.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

using namespace quenor::e2e;
using quenor::Json;
namespace fs = std::filesystem;

namespace {

constexpr int CHILD_WAIT_MS = 120000;

struct KillPoint {
    const char* name;
    bool charged_at_kill; // the router had accepted the job when the process died
    bool stored_at_kill;  // the record was in the results store when the process died
};

// In the order the job passes them.
const KillPoint KILL_POINTS[] = {
    {"job-noted", false, false},    // written down, not sent yet
    {"post-answered", true, false}, // accepted and charged, the answer not read
    {"poll-answered", true, false}, // polling, the answer not read
    {"result-noted", true, false},  // about to write the store
    {"result-stored", true, true},  // store written, entry not yet cleared
};

struct ChildRun {
    QProcess::ExitStatus status = QProcess::NormalExit;
    int code = -1;
    std::string session_dir;
    std::string output;
};

ChildRun run_child(const QStringList& arguments, const char* crash_at) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (crash_at)
        env.insert(QStringLiteral("QNR_CRASH_AT"), QString::fromLatin1(crash_at));
    else
        env.remove(QStringLiteral("QNR_CRASH_AT"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.start(QStringLiteral(QUENOR_CRASH_CHILD), arguments);
    ChildRun run;
    if (!child.waitForStarted() || !child.waitForFinished(CHILD_WAIT_MS)) {
        child.kill();
        child.waitForFinished();
        run.output = "the child did not start or end in time\n" + child.readAllStandardError().toStdString();
        return run;
    }
    run.status = child.exitStatus();
    run.code = child.exitCode(); // the signal's number when it crashed
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    for (const QString& line : out.split(QLatin1Char('\n')))
        if (line.startsWith(QStringLiteral("session_dir=")))
            run.session_dir = line.mid(12).toStdString();
    run.output = out.right(3000).toStdString() + child.readAllStandardError().right(3000).toStdString();
    return run;
}

// Records of the store whose selections hold passage.
int records_with(const std::string& session_dir, const std::string& passage) {
    const Json store = read_json_file((fs::path(session_dir) / quenor::results::RESULTS_FILE_NAME).string());
    int found = 0;
    if (!store.is_object())
        return 0;
    for (const auto& [key, record] : store.items())
        if (record.is_object() && record.contains("selections") &&
            record["selections"].dump().find(passage) != std::string::npos)
            ++found;
    return found;
}

std::vector<quenor::pipeline::PendingJob> pending_in(const std::string& session_dir) {
    return quenor::pipeline::PendingJobs(
               (fs::path(session_dir) / quenor::pipeline::PENDING_JOBS_FILE_NAME).string())
        .jobs();
}

TEST(CrashSafety, killedAnywhereBetweenPostAndStoreTheJobIsDeliveredOnceAndChargedOnce) {
    int tried = 0, lost = 0, doubled = 0;
    int n = 0;
    for (const KillPoint& point : KILL_POINTS) {
        SCOPED_TRACE(point.name);
        ++tried;
        const std::string user = "crash_user_" + std::to_string(++n);
        const std::string passage =
            std::string("Kill point ") + point.name + ": every figure was checked twice.";
        auto& db = router().service().database();

        const ChildRun killed = run_child(
            {QStringLiteral("press"), QString::fromStdString(user), QString::fromStdString(passage)},
            point.name);
        ASSERT_EQ(killed.status, QProcess::CrashExit) << "exit " << killed.code << "\n" << killed.output;
        ASSERT_EQ(killed.code, SIGKILL) << killed.output;
        ASSERT_FALSE(killed.session_dir.empty()) << killed.output;

        // What the folder holds at the moment of the kill.
        const auto pending = pending_in(killed.session_dir);
        ASSERT_EQ(pending.size(), 1u);
        const long long cost = pending.front().cost_cents;
        ASSERT_GT(cost, 0);
        EXPECT_EQ(db.ledger_totals(user).debits, point.charged_at_kill ? cost : 0);
        EXPECT_EQ(records_with(killed.session_dir, passage), point.stored_at_kill ? 1 : 0);

        const ChildRun again = run_child({QStringLiteral("collect"), QString::fromStdString(user)}, nullptr);
        ASSERT_EQ(again.status, QProcess::NormalExit) << again.output;
        EXPECT_EQ(again.code, 0) << again.output;
        EXPECT_EQ(again.session_dir, killed.session_dir);

        const int records = records_with(killed.session_dir, passage);
        EXPECT_EQ(records, 1);
        EXPECT_TRUE(pending_in(killed.session_dir).empty());
        const auto ledger = db.ledger_totals(user);
        EXPECT_EQ(ledger.debits, cost) << "charged once";
        EXPECT_EQ(db.balance(user).value_or(-1), ledger.credits - ledger.debits);
        lost += records == 0 ? 1 : 0;
        doubled += (records > 1 ? 1 : 0) + (ledger.debits > cost ? 1 : 0);
    }
    std::printf("[crash] kill points tried: %d, jobs lost: %d, double charges or stores: %d\n", tried, lost,
                doubled);
}

} // namespace
