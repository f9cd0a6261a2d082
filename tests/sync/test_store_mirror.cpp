// A results store kept in step with a synced history one change at a time: after every change its
// synced records are the history's, in key order, and a record never synced stays as it was.
#include "sync/store_mirror.h"

#include "change_builders.h"

#include <gtest/gtest.h>

namespace {

using namespace quenor::sync;
using namespace quenor::sync::test;
using quenor::Json;
using quenor::ResultsStore;

const std::string K1 = "2026-03-14 10:00:00.000000";
const std::string K2 = "2026-03-14 11:00:00.000000";
const std::string K3 = "2026-03-14 12:00:00.000000";
const std::string LOCAL = "2026-03-14 11:30:00.000000";

// The store's records without the one never synced.
Json synced_part(const ResultsStore& store) {
    Json out = store.to_json();
    out.erase(LOCAL);
    return out;
}

TEST(StoreMirror, everyChangeLeavesTheStoreWithTheHistorysRecordsInKeyOrder) {
    const std::vector<std::pair<const char*, std::vector<Change>>> logs{
        {"adds out of key order",
         {add(1, K3, record({"c"})), add(2, K1, record({"a"})), add(3, K2, record({"b1", "b2"}))}},
        {"deletions, joined deletions and undoes",
         {add(1, K2, record({"x", "y", "z", "w"})), del(2, K2, 1), del(3, K2, 2), del(4, K2, 1),
          undo(5, K2, 1, 4), del(6, K2, 0), undo(7, K2, 2, 3), del(8, K2, 3)}},
        {"a key taken by other content, then its deletion",
         {add(1, K1, record({"mine"})), add(2, K1, record({"theirs"})), del(3, K1, 0)}},
        {"a record emptied and refilled", {add(1, K1, record({"a"})), del(2, K1, 0), undo(3, K1, 0, 2)}},
    };
    for (const auto& [name, log] : logs) {
        SyncedHistory history;
        ResultsStore store(Json{{LOCAL, record({"never synced"})}});
        for (Change c : log) {
            const Effect effect = history.apply(c);
            ASSERT_TRUE(mirror_effect(history, effect, store)) << name << " at " << change_to_json(c).dump();
            EXPECT_EQ(synced_part(store), history.to_store())
                << name << " after " << change_to_json(c).dump();
        }
        EXPECT_EQ(*store.find(LOCAL), record({"never synced"})) << name;
        // Records stand in key order around the one never synced as well.
        const std::vector<std::string> keys = store.keys();
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << name;
    }
}

TEST(StoreMirror, aStoreThatDoesNotHoldWhatTheEffectExpectsIsLeftForReplacing) {
    SyncedHistory history;
    Change a = add(1, K1, record({"a", "b"}));
    ResultsStore store;
    ASSERT_TRUE(mirror_effect(history, history.apply(a), store));
    // Changed behind the mirror's back: one sample already gone.
    store[K1]["selections"].erase(0);
    Change d = del(2, K1, 1);
    const Effect removed = history.apply(d);
    EXPECT_FALSE(mirror_effect(history, removed, store));
    EXPECT_EQ(store.to_json(), (Json{{K1, record({"b"})}}));
    replace_record(history, K1, store);
    EXPECT_EQ(store.to_json(), history.to_store());
    // An add whose key the store holds already, unsynced, is not mirrored over it.
    ResultsStore taken(Json{{K2, record({"local"})}});
    Change b = add(3, K2, record({"remote"}));
    EXPECT_FALSE(mirror_effect(history, history.apply(b), taken));
    EXPECT_EQ(*taken.find(K2), record({"local"}));
}

// A store saved before a crash is behind the replica saved just before it: the records it holds
// otherwise are found, and replacing them puts it in step.
TEST(StoreMirror, aStoreBehindTheHistoryIsFoundAndPutInStep) {
    SyncedHistory history;
    ResultsStore store(Json{{LOCAL, record({"never synced"})}});
    for (Change c :
         {add(1, K1, record({"a", "b"})), add(2, K2, record({"c"})), add(3, K3, record({"d", "e"}))})
        ASSERT_TRUE(mirror_effect(history, history.apply(c), store));
    EXPECT_TRUE(out_of_step(history, store).empty());

    // Taken by the history, never by the store: an add, a deletion, and a record emptied.
    for (Change c : {add(4, K, record({"new"})), del(5, K1, 0), del(6, K2, 0)})
        history.apply(c);
    const std::set<std::string> behind = out_of_step(history, store);
    EXPECT_EQ(behind, (std::set<std::string>{K, K1, K2}));
    for (const std::string& key : behind)
        replace_record(history, key, store);
    EXPECT_EQ(synced_part(store), history.to_store());
    EXPECT_TRUE(out_of_step(history, store).empty());
}

} // namespace
