// The merge rules as one table. Every case is a log in the router's order, folded on both sides:
// by the router, one record at a time through the state it stores per record, and by a machine,
// which applies the whole log to its history; and by a machine whose cursor fell behind the log's
// horizon, which reads the record states whole and lays its outbox on top. All must give the
// history the case expects.
#include "sync/history_merge.h"

#include "change_builders.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

using namespace quenor::sync;
using namespace quenor::sync::test;
using quenor::Json;

// The router's way: each change is folded into a history holding only its record's stored state.
// The changes from `compacted` on come after the log was compacted: the router no longer knows the
// ids of those before, only what the record states say.
std::map<std::string, Json> router_states(const std::vector<Change>& log, std::size_t compacted) {
    std::map<std::string, Json> stored; // key -> record state
    std::set<std::string> seen;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (i == compacted)
            seen.clear();
        Change c = log[i];
        if (!seen.insert(c.id).second)
            continue;
        SyncedHistory one;
        // An add may move on to the next free key: every key it may try is loaded.
        for (std::string key = c.key; stored.count(key); key = next_key(key))
            one.put_record_state(key, stored[key]);
        one.apply(c);
        for (const std::string& key : one.keys())
            stored[key] = one.record_state(key);
    }
    return stored;
}

// A machine that read the record states whole, with the changes of its outbox on top.
Json from_states(const std::map<std::string, Json>& states, const std::vector<Change>& outbox) {
    SyncedHistory all;
    for (const auto& [key, state] : states)
        all.put_record_state(key, state);
    for (Change c : outbox)
        all.apply(c);
    return all.to_store();
}

Json fold_whole(const std::vector<Change>& log) {
    SyncedHistory h;
    for (Change c : log)
        h.apply(c);
    return h.to_store();
}

struct MergeCase {
    const char* name;
    std::vector<Change> log;
    Json expected;
    // Changes of a machine whose cursor fell behind the log's horizon: pushed (again) once the log
    // is compacted, and laid on the record states the machine reads whole.
    std::vector<Change> outbox = {};
};

TEST(HistoryMerge, tableOfCasesFoldsTheSameOnBothSides) {
    const Json abcd = record({"a", "b", "c", "d"});
    const std::vector<MergeCase> cases{
        {"delete/delete of one sample is one deletion",
         {add(1, K, abcd), del(2, K, 1), del(3, K, 1)},
         {{K, record({"a", "c", "d"})}}},
        {"deletions of two samples both hold",
         {add(1, K, abcd), del(2, K, 1), del(3, K, 2)},
         {{K, record({"a", "d"})}}},
        {"delete/undo brings the sample back to its first place",
         {add(1, K, abcd), del(2, K, 1), del(3, K, 2), undo(4, K, 1, 2)},
         {{K, record({"a", "b", "d"})}}},
        {"an undo of one of two joined deletions undoes the one deletion",
         {add(1, K, abcd), del(2, K, 1), del(3, K, 1), undo(4, K, 1, 3)},
         {{K, abcd}}},
        {"undo/undo of one deletion restores once",
         {add(1, K, abcd), del(2, K, 0), undo(3, K, 0, 2), undo(4, K, 0, 2)},
         {{K, abcd}}},
        {"a late undo never brings back a later, separate deletion",
         {add(1, K, abcd), del(2, K, 0), undo(3, K, 0, 2), del(4, K, 0), undo(5, K, 0, 2)},
         {{K, record({"b", "c", "d"})}}},
        {"an undo naming no deletion in force changes nothing",
         {add(1, K, abcd), undo(2, K, 0, 9), del(3, K, 0), undo(4, K, 0, 9)},
         {{K, record({"b", "c", "d"})}}},
        {"same key with other content is kept under the next free key",
         {add(1, K, record({"mine"})), add(2, K, record({"theirs"}))},
         {{K, record({"mine"})}, {K_NEXT, record({"theirs"})}}},
        {"same key with the same content is one record",
         {add(1, K, record({"same"})), add(2, K, record({"same"}))},
         {{K, record({"same"})}}},
        {"a lost answer retried adds and deletes once",
         {add(1, K, abcd), add(1, K, abcd), del(2, K, 0), del(2, K, 0), add(3, K, record({"x"})),
          add(3, K, record({"x"}))},
         {{K, record({"b", "c", "d"})}, {K_NEXT, record({"x"})}}},
        {"records stand in key order whatever order they arrive in",
         {add(1, K, record({"late"})), add(2, K_EARLY, record({"early"}))},
         {{K_EARLY, record({"early"})}, {K, record({"late"})}}},
        {"deletions of unknown records or places change nothing",
         {add(1, K, record({"a"})), del(2, K_EARLY, 0), del(3, K, 5)},
         {{K, record({"a"})}}},
        // Its add was logged but the answer lost; its other changes were never sent.
        {"a cursor older than the horizon: nothing deleted comes back, nothing doubles, undo holds",
         {add(1, K, abcd), del(2, K, 0), del(3, K, 1), add(4, K2, record({"x"}))},
         {{K, record({"b", "c"})}, {K2, record({"x"})}},
         {add(4, K2, record({"x"})), del(5, K, 0), undo(6, K, 1, 3), del(7, K, 3)}},
    };
    for (const MergeCase& c : cases) {
        std::vector<Change> all = c.log;
        all.insert(all.end(), c.outbox.begin(), c.outbox.end());
        const Json machine = fold_whole(all);
        const Json router = from_states(router_states(all, c.log.size()), {});
        const Json behind = from_states(router_states(c.log, c.log.size()), c.outbox);
        EXPECT_EQ(machine, c.expected) << c.name << " (machine): " << machine.dump();
        EXPECT_EQ(router, c.expected) << c.name << " (router): " << router.dump();
        EXPECT_EQ(behind, c.expected) << c.name << " (machine behind the horizon): " << behind.dump();
    }
}

TEST(HistoryMerge, placesMapBetweenTheListAndTheFirstRecordAndCountsFollow) {
    SyncedHistory h;
    Change a = add(1, K, record({"a", "b", "c", "d"}));
    Change d1 = del(2, K, 1);
    h.apply(a);
    h.apply(d1);
    EXPECT_EQ(h.sample_count(), 3u);
    EXPECT_EQ(h.first_place(K, 1), 2); // "c" is listed second now
    EXPECT_EQ(h.current_index(K, 3), 2);
    EXPECT_EQ(h.current_index(K, 1), -1);
    EXPECT_EQ(h.first_place(K, 3), -1);

    Change other = add(3, K, record({"x"}));
    const Effect moved = h.apply(other);
    EXPECT_EQ(moved.kind, Effect::Kind::Added);
    EXPECT_EQ(moved.moved_from, K);
    EXPECT_EQ(other.key, K_NEXT);
    EXPECT_EQ(h.sample_count(), 4u);

    // The stored state of a record carries its deletions: put back, it counts the same.
    SyncedHistory copy;
    for (const std::string& key : h.keys())
        copy.put_record_state(key, h.record_state(key));
    EXPECT_EQ(copy, h);
    EXPECT_EQ(copy.sample_count(), h.sample_count());
    copy.put_record_state(K, nullptr);
    EXPECT_EQ(copy.sample_count(), 1u);
}

TEST(HistoryMerge, aPullThatWouldDeleteMostOfTheHistoryIsAskedFirst) {
    const auto history_of = [](int records, int samples) {
        SyncedHistory h;
        for (int r = 0; r < records; ++r) {
            Json selections = Json::array();
            for (int s = 0; s < samples; ++s)
                selections.push_back(Json{{"text", std::to_string(s)}});
            Change c{new_change_id(),
                     ChangeKind::Add,
                     "r" + std::to_string(r),
                     Json{{"selections", selections}},
                     -1,
                     "",
                     0};
            h.apply(c);
        }
        return h;
    };
    const auto deletions = [](int records, int samples) {
        std::vector<Change> out;
        for (int r = 0; r < records; ++r)
            for (int s = 0; s < samples; ++s)
                out.push_back(
                    Change{new_change_id(), ChangeKind::Delete, "r" + std::to_string(r), nullptr, s, "", 0});
        return out;
    };
    struct Case {
        const char* name;
        int records, samples;     // the history
        int del_records, del_per; // what the pull deletes
        bool ask;
    };
    for (const Case& c :
         {Case{"101 of 1,000", 200, 5, 101, 1, true}, Case{"100 of 1,000", 200, 5, 100, 1, false},
          Case{"6 of 10", 2, 5, 2, 3, true}, Case{"5 of 10", 1, 10, 1, 5, false}}) {
        const SyncedHistory h = history_of(c.records, c.samples);
        const MassDeletion m = mass_deletion(h, deletions(c.del_records, c.del_per));
        EXPECT_EQ(m.ask_first, c.ask) << c.name;
        EXPECT_EQ(m.samples.size(), static_cast<std::size_t>(c.del_records * c.del_per)) << c.name;
    }

    // Deleting one sample twice, or a deletion undone later in the same pull, takes out nothing more.
    const SyncedHistory h = history_of(1, 4);
    const Change d = del(2, "r0", 0);
    const MassDeletion m = mass_deletion(h, {d, del(3, "r0", 0), del(4, "r0", 1), undo(5, "r0", 1, 4)});
    ASSERT_EQ(m.samples.size(), 1u);
    EXPECT_EQ(m.samples[0], (std::pair<std::string, int>{"r0", 0}));
    EXPECT_FALSE(m.ask_first);
}

} // namespace
