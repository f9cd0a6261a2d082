// Machines that keep a replica of one user's history, a router that logs their pushes, and the
// store each machine shows: whatever order the machines push and pull in, online or not, answers
// lost or not, every machine ends with the router's history and a store that shows exactly that.
#include "core/atomic_file.h"
#include "sync/history_replica.h"
#include "sync/store_mirror.h"

#include "change_builders.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>

#include <filesystem>

namespace {

using namespace quenor::sync;
using namespace quenor::sync::test;
using quenor::Json;
using quenor::ResultsStore;

// The router's side in memory: numbers what it is pushed, folds it by the same rules, logs it once.
struct FakeRouter {
    SyncedHistory history;
    std::vector<Change> log;

    std::vector<PushAnswer> push(std::vector<Change> changes) {
        std::vector<PushAnswer> answers;
        for (std::size_t i = 0; i < changes.size(); ++i) {
            Change c = changes[i];
            const auto logged =
                std::find_if(log.begin(), log.end(), [&c](const Change& l) { return l.id == c.id; });
            if (logged != log.end()) {
                c.seq = logged->seq;
                c.key = logged->key;
            } else {
                history.apply(c);
                c.seq = static_cast<long long>(log.size()) + 1;
                log.push_back(c);
            }
            answers.push_back({c.id, c.seq, c.key});
            if (c.kind == ChangeKind::Add)
                follow_move(changes, i, changes[i].key, c.key);
        }
        return answers;
    }
    std::vector<Change> pull(long long after) const {
        return {log.begin() + std::min<long long>(after, static_cast<long long>(log.size())), log.end()};
    }
};

struct Machine {
    explicit Machine(const std::string& folder) : replica(folder + "/" + REPLICA_FILE_NAME) {}
    HistoryReplica replica;
    ResultsStore store;

    // What the window does with a change of its own: hands it over and shows what it did at once.
    void change(Change c) {
        const Effect effect = replica.record_local(std::move(c));
        ASSERT_TRUE(mirror_effect(replica.shown(), effect, store));
        replica.save();
    }
    void push(FakeRouter& router, bool answer_lost = false) {
        const auto answers = router.push(replica.to_push(100));
        if (answer_lost)
            return;
        for (const auto& [from, to] : replica.acknowledge(answers)) {
            // The router kept this machine's record under the next free key: the store follows
            // (a record whose samples were all deleted meanwhile is not in the store).
            const Json* kept = store.find(from);
            if (!kept)
                continue;
            Json record = *kept;
            store.erase(from);
            store.insert(key_position(store, to), to, std::move(record));
        }
        replica.save();
    }
    void pull(const FakeRouter& router) {
        const PullOutcome outcome = replica.take_pulled(router.pull(replica.cursor()));
        apply(outcome);
        replica.save();
    }
    void apply(const PullOutcome& outcome) { mirror_outcome(replica.shown(), outcome, store); }
};

class HistoryReplicaTest : public ::testing::Test {
  protected:
    void expect_converged(Machine& a, Machine& b) {
        a.push(router);
        b.push(router);
        a.pull(router);
        b.pull(router);
        const Json expected = router.history.to_store();
        for (Machine* m : {&a, &b}) {
            EXPECT_TRUE(m->replica.outbox().empty());
            EXPECT_EQ(m->replica.shown().to_store(), expected);
            EXPECT_EQ(m->store.to_json(), expected);
        }
    }
    QTemporaryDir dir_a, dir_b;
    FakeRouter router;
};

TEST_F(HistoryReplicaTest, changesMadeOfflineOnBothMachinesConvergeWithNothingResurrectedOrDoubled) {
    Machine a(dir_a.path().toStdString()), b(dir_b.path().toStdString());
    a.change(add(1, K, record({"s0", "s1", "s2", "s3"})));
    expect_converged(a, b);
    EXPECT_EQ(b.store.find(K)->at("selections").size(), 4u);

    // Router away: both delete sample 1, B also deletes sample 2 and undoes it, A deletes sample 3.
    a.change(del(2, K, 1));
    b.change(del(3, K, 1));
    b.change(del(4, K, 2));
    b.change(undo(5, K, 2, 4));
    a.change(del(6, K, 3));
    expect_converged(a, b);
    EXPECT_EQ(a.store.to_json(), (Json{{K, record({"s0", "s2"})}}));

    // B undoes its deletion of sample 1, which A's deletion of it had joined: it comes back on A.
    b.change(undo(7, K, 1, 3));
    expect_converged(a, b);
    EXPECT_EQ(a.store.to_json(), (Json{{K, record({"s0", "s1", "s2"})}}));
}

TEST_F(HistoryReplicaTest, aLostAnswerAndATakenKeyLeaveOneCopyOfEachRecord) {
    Machine a(dir_a.path().toStdString()), b(dir_b.path().toStdString());
    a.change(add(1, K, record({"from a"})));
    b.change(add(2, K, record({"from b", "b2"})));
    b.change(del(3, K, 0));
    a.push(router, /*answer_lost=*/true);
    a.push(router); // the retry logs nothing twice
    EXPECT_EQ(router.log.size(), 1u);
    // B's record takes the next free key, and its deletion follows it there.
    b.push(router);
    EXPECT_EQ(b.store.keys(), (std::vector<std::string>{K_NEXT}));
    EXPECT_EQ(router.log.back().key, K_NEXT);
    expect_converged(a, b);
    EXPECT_EQ(a.store.to_json(), (Json{{K, record({"from a"})}, {K_NEXT, record({"b2"})}}));

    // A machine whose push answer was lost and that pulls first still ends with one copy.
    a.change(add(4, K2, record({"late"})));
    a.push(router, /*answer_lost=*/true);
    a.pull(router);
    EXPECT_TRUE(a.replica.outbox().empty());
    EXPECT_EQ(a.store.to_json(), router.history.to_store());
    expect_converged(a, b);
}

TEST_F(HistoryReplicaTest, theReplicaSurvivesARestartAndAnUnreadableFileStartsAfresh) {
    const std::string folder = dir_a.path().toStdString();
    {
        Machine a(folder);
        a.change(add(1, K, record({"x", "y"})));
        a.push(router);
        a.pull(router);
        a.change(del(2, K, 0)); // waiting in the outbox when the program ends
    }
    HistoryReplica again(folder + "/" + REPLICA_FILE_NAME);
    again.load();
    EXPECT_EQ(again.cursor(), 1);
    ASSERT_EQ(again.outbox().size(), 1u);
    EXPECT_EQ(again.outbox()[0].id, id(2));
    EXPECT_EQ(again.shown().to_store(), (Json{{K, record({"y"})}}));
    // A fold seen before the restart is not taken twice.
    EXPECT_TRUE(again.confirmed().knows(id(1)));

    // The pulled changes are in a journal beside the snapshot; a last line that a crash cut short
    // was never saved, and is not taken.
    const std::string path = folder + "/" + REPLICA_FILE_NAME;
    {
        std::ofstream journal(path + ".journal", std::ios::app);
        journal << "{\"id\": \"" << id(9) << "\", \"kind\": \"delete\", \"ke";
    }
    again.load();
    EXPECT_EQ(again.cursor(), 1);
    EXPECT_EQ(again.shown().to_store(), (Json{{K, record({"y"})}}));

    quenor::write_file_atomic(path, "{\"format\": 1, \"cursor\": ");
    again.load();
    EXPECT_EQ(again.cursor(), 0);
    EXPECT_EQ(again.confirmed().record_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(path)); // set aside for the user, not overwritten
    // This machine's own changes are in a file of their own and are still sent.
    ASSERT_EQ(again.outbox().size(), 1u);
    EXPECT_EQ(again.outbox()[0].id, id(2));
}

TEST_F(HistoryReplicaTest, aNewMachineTakesTheWholeHistoryFromRecordPagesAndFollowsTheLogFromThere) {
    Machine a(dir_a.path().toStdString()), fresh(dir_b.path().toStdString());
    a.change(add(1, K, record({"p", "q", "r"})));
    a.change(del(2, K, 1));
    a.change(add(3, K2, record({"z"})));
    a.push(router);
    std::vector<std::pair<std::string, Json>> pages;
    for (const std::string& key : router.history.keys())
        pages.emplace_back(key, router.history.record_state(key));
    fresh.apply(fresh.replica.take_records(pages, static_cast<long long>(router.log.size())));
    EXPECT_EQ(fresh.store.to_json(), router.history.to_store());
    // The deletion folded into the pages is not taken again if the log is read from further back.
    a.change(undo(4, K, 1, 2));
    expect_converged(a, fresh);
    EXPECT_EQ(fresh.store.find(K)->at("selections").size(), 3u);
}

// The history is kept on disk and read record by record: a new machine takes it a page at a time,
// a restart reads it back, a snapshot rewritten after many pulled changes copies the records it
// already had, and a reading or a snapshot cut short changes nothing.
TEST_F(HistoryReplicaTest, theHistoryOnDiskSurvivesPagesRestartsRewritesAndCutsShort) {
    Machine a(dir_a.path().toStdString());
    a.change(add(1, K, record({"p", "q \t\n \u00e9"})));
    a.change(del(2, K, 0));
    a.change(add(3, K2, record({"z"})));
    a.push(router);
    const std::string folder = dir_b.path().toStdString();
    const std::string path = folder + "/" + REPLICA_FILE_NAME;
    {
        Machine fresh(folder);
        fresh.replica.begin_records();
        fresh.replica.take_records_page(
            Json::array({{{"key", K}, {"state", router.history.record_state(K)}}}));
        fresh.replica.take_records_page(
            Json::array({{{"key", K2}, {"state", router.history.record_state(K2)}}}));
        fresh.apply(fresh.replica.end_records(static_cast<long long>(router.log.size())));
        EXPECT_EQ(fresh.store.to_json(), router.history.to_store());
        EXPECT_FALSE(std::filesystem::exists(path + ".next"));

        // A second reading left unfinished (the router went away) leaves the history as it was.
        fresh.replica.begin_records();
        fresh.replica.take_records_page(
            Json::array({{{"key", K_EARLY}, {"state", router.history.record_state(K)}}}));
    }
    HistoryReplica again(path);
    again.load();
    EXPECT_EQ(again.shown().to_store(), router.history.to_store());
    EXPECT_EQ(again.cursor(), static_cast<long long>(router.log.size()));
    EXPECT_TRUE(again.confirmed().knows(id(2)));
    EXPECT_FALSE(std::filesystem::exists(path + ".next"));

    // More pulled changes than the journal keeps: the snapshot is written anew, partly copied from
    // the old one, and reads back the same.
    for (int n = 0; n < 2100; ++n)
        router.push({add(100 + n, "2027-01-01 00:00:00." + std::to_string(100000 + n), record({"n"}))});
    again.take_pulled(router.pull(again.cursor()));
    again.save();
    EXPECT_FALSE(std::filesystem::exists(path + ".journal"));
    EXPECT_EQ(again.shown().to_store(), router.history.to_store());
    HistoryReplica reread(path);
    reread.load();
    EXPECT_EQ(reread.shown().to_store(), router.history.to_store());
    EXPECT_EQ(reread.cursor(), static_cast<long long>(router.log.size()));

    // A snapshot without its last line was cut short: it is set aside, not half taken.
    std::string text = quenor::read_file(path);
    text.erase(text.rfind('\n', text.size() - 2) + 1);
    quenor::write_file_atomic(path, text);
    reread.load();
    EXPECT_EQ(reread.confirmed().record_count(), 0u);
    EXPECT_EQ(reread.cursor(), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace
