// The indexed store against the tree store it replaces: for every kind of file, the same records,
// memory figure, history and saved bytes, before and after changes.
#include "core/atomic_file.h"
#include "results/results_store.h"
#include "tiles/chain.h"
#include "tiles/result_numbers.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <tuple>

using namespace quenor;
using namespace quenor::results;

namespace {

// The tree's own answer for the greatest key, to hold the index's against.
std::string greatest_key(const Json& tree) {
    // An empty tree leaves the empty string, so latest_key() of an empty store has to be "" as
    // well. Keys are compared byte by byte, whatever order the tree holds them in.
    std::string best;
    for (const auto& item : tree.items())
        best = std::max(best, item.key());
    return best;
}

// A save is expected to leave exactly this text in the file, so a case with this text is one the
// index can read where it lies.
std::string in_our_form(const Json& store) {
    return json::indented(store);
}

// With neither flag set, the store does not read from the file it was loaded from, but the file
// its next save writes can be indexed.
struct StoreCase {
    const char* name;
    std::string text;
    bool ours = false;       // in our form: indexed where it is, without a tree
    bool trees_only = false; // values our indexed form does not hold: kept as trees
};

std::vector<StoreCase> store_cases() {
    // The later timestamp stands first, so the order in the file differs from the sorted order
    // that latest_key() and the history rows go by.
    const Json plain = json::parse(R"({
        "2026-03-14 19:15:02.000002": {"selections": [{"text": "first", "qnr_path": "qnr_tiles/a.qnr",
            "token_count": 12, "metadata": {"segment_id": 0, "scores": [0.25, 1.5], "manifest": {}}}]},
        "2026-03-14 19:15:02.000001": {"selections": [{"text": "second"}, {"text": "third", "url": ""}]}})");
    const Json non_ascii = Json{{"k", {{"selections", {{{"text", "Grüße — 東京 😀"}, {"note", "é"}}}}}}};
    // A C++ hex escape takes in every hex digit that follows it. The letters after \x01, \x1f and
    // \x7f are i, j and k, which end it; a letter such as b would become part of the number.
    const Json escapes =
        Json{{"k \"q\" \\ \t", {{"selections", {{{"text", "a\"b\\c\nd\re\tf\bg\fh\x01i\x1fj\x7fk/"}}}}}}};
    // This is parsed and written again by in_our_form, so the file holds the writer's own spelling
    // of each number: 1e+16 and 1e16 come out alike. The two longest integers are the limits of
    // unsigned and signed 64 bits, and 5e-324 is the smallest double above zero.
    const Json floats = json::parse(R"({"k": {"selections": [{"text": "n", "v": [0.1, 1e-05, 0.0001, 1e+16,
        1e16, 123456789012345680.0, 100.0, -0.0, 1.5e300, -2, 0, 18446744073709551615,
        -9223372036854775808, 3.141592653589793, 5e-324]}]}})");
    // Entries that are not objects still count as history rows: b gives seven rows, numbered 0 to
    // 6, and three of them are objects. Record a gives none.
    const Json empties = json::parse(R"({"a": {"selections": []}, "b": {"selections": [{}, [], null, 5,
        "s", {"text": null}, {"x": {"y": [], "z": {}}}]}})");
    // Five is the smallest size that reaches the deletion from the middle in the first test: with
    // the last record gone, four are left.
    Json five = Json::object();
    for (int i = 1; i <= 5; ++i)
        five["r" + std::to_string(i)] = {{"selections", {{{"text", "t" + std::to_string(i)}}}}};
    return {
        {"plain", in_our_form(plain), true},
        {"five records", in_our_form(five), true},
        {"non-ASCII", in_our_form(non_ascii), true},
        {"escapes", in_our_form(escapes), true},
        {"floats", in_our_form(floats), true},
        {"empty records", in_our_form(empties), true},
        {"empty store", "{}", true},
        {"empty store, other form", "{ }\n"},
        {"non-object records and other members",
         R"({"a": {"selections": [{"text": "x", "any": 1}, 5], "extra": true},
             "b": {"selections": "nope"}, "c": [1], "d": "text", "e": {}})"},
        {"written by another program: compact, escaped non-ASCII, trailing line break",
         "{\"k\":{\"selections\":[{\"text\":\"caf\\u00e9 \\ud83d\\ude00\",\"n\":1.50,\"m\":1E2}]}}\n"},
        {"written by another program: indent 4", "{\n    \"k\": {\n        \"selections\": []\n    }\n}"},
        {"our form but a trailing line break", in_our_form(plain) + "\n"},
        {"our form with -0 and \\/",
         "{\n  \"k\": {\n    \"selections\": [\n      {\n        \"text\": \"a\\/b\",\n"
         "        \"n\": -0\n      }\n    ]\n  }\n}"},
        {"repeated record keys",
         R"({"k": {"selections": [1]}, "j": {"selections": []}, "k": {"selections": [2]}})"},
        {"repeated keys inside an entry",
         in_our_form(plain).replace(in_our_form(plain).find("\"text\": \"first\""), 15,
                                    "\"text\": \"first\", \"text\": \"again\"")},
        {"record repeated as a non-object", R"({"k": {"selections": [1]}, "k": 7})"},
        {"a text that is not a string", R"({"k": {"selections": [{"text": 5}, {"text": {"a": [1, 2]}}]}})",
         false, true},
        {"non-finite numbers", R"({"k": {"selections": [{"text": "n", "score": NaN, "hi": Infinity}]}})",
         false, true},
        {"big integer", R"({"k": {"selections": [{"text": "n", "v": 123456789012345678901234567890}]}})"},
    };
}

// The history rows as the tree gives them: (key, index, is object, text by text_member).
std::vector<std::tuple<std::string, int, bool, std::string>> tree_rows(const Json& store) {
    std::vector<std::tuple<std::string, int, bool, std::string>> out;
    std::vector<std::string> keys;
    for (const auto& item : store.items())
        keys.push_back(item.key());
    // The tree keeps its records in the order they were added, while the history goes by key.
    std::sort(keys.begin(), keys.end());
    for (const std::string& key : keys) {
        // A lookup in a const tree adds nothing for a missing key, so each record must have its
        // selections. Loading sees to that: a record without a selections array gets an empty one.
        const Json& selections = store[key]["selections"];
        for (std::size_t i = 0; i < selections.size(); ++i)
            out.emplace_back(key, static_cast<int>(i), selections[i].is_object(),
                             tiles::text_member(selections[i], "text"));
    }
    return out;
}

// The rows stay in the order samples() gives them, so a wrong order in the index shows as a
// difference. A sample with a parsed entry gives its text through that; one without carries the
// text itself.
std::vector<std::tuple<std::string, int, bool, std::string>> index_rows(const ResultsStore& store) {
    std::vector<std::tuple<std::string, int, bool, std::string>> out;
    for (const ResultsStore::Sample& s : store.samples())
        out.emplace_back(*s.key, s.index, s.is_object,
                         s.entry ? tiles::text_member(*s.entry, "text") : s.text);
    return out;
}

// gtest makes a new fixture for each test, so each starts in an empty directory. Cases looped over
// within one test share the directory and overwrite the same file names.
class ResultsIndex : public ::testing::Test {
  protected:
    std::string file(const char* name) const { return dir.filePath(name).toStdString(); }
    QTemporaryDir dir;
};

} // namespace

// Each step is made to a tree and to an indexed store side by side: load, save, change, save
// again. The tree's answers are the expected ones, so a new case needs only its text and flags.
TEST_F(ResultsIndex, readsEveryKindOfFileAsTheTreeStoreDoesAndSavesTheSameBytes) {
    for (const StoreCase& c : store_cases()) {
        SCOPED_TRACE(c.name);
        write_file_atomic(file("processed_results.json"), c.text);
        const LoadOutcome tree = load_store_file(file("processed_results.json"));
        StoreLoad indexed = load_results_store(file("processed_results.json"));
        ASSERT_EQ(indexed.kind, tree.kind);
        ResultsStore& store = indexed.store;
        EXPECT_EQ(store.reads_file(), c.ours);
        EXPECT_EQ(store.size(), tree.store.size());
        // The figure, the rows and the latest key are asked for before to_json(), which needs
        // every record, so an indexed store has to answer them as it stands after loading.
        EXPECT_EQ(store.memory_figure(), memory_figure(tree.store));
        EXPECT_EQ(index_rows(store), tree_rows(tree.store));
        EXPECT_EQ(store.latest_key(), greatest_key(tree.store));
        // Texts are compared and not trees: the order of the keys counts, and the case with NaN
        // can pass, since NaN never equals itself.
        EXPECT_EQ(store.to_json().dump(), tree.store.dump());

        save_store_file(file("tree.json"), tree.store);
        store.save(file("indexed.json"));
        EXPECT_EQ(read_file(file("indexed.json")), read_file(file("tree.json")));

        // A change after the save, a deletion and a new record: saved again from the new file.
        Json changed = tree.store;
        if (!changed.empty()) {
            // The keys are copied out of the tree, because erase destroys the element that a
            // reference to its key would point into.
            const std::string first = changed.begin().key();
            changed[first]["selections"].push_back(Json{{"text", "added"}});
            store[first]["selections"].push_back(Json{{"text", "added"}});
            const std::string last = std::prev(changed.end()).key();
            // With a single record, first and last are the same. It is kept, so that the entry
            // just added to it reaches the save.
            if (last != first) {
                changed.erase(last);
                store.erase(last);
            }
            // One from the middle too: the records around it are no longer neighbours in the file.
            if (changed.size() >= 4) {
                // In "five records" r5 is gone by now, so two steps from the start is r3. In the
                // file it stood between r2 and r4, which both stay.
                const std::string middle = std::next(changed.begin(), 2).key();
                changed.erase(middle);
                store.erase(middle);
            }
        }
        // This goes in last in both stores, though in the history it sorts before a key such as
        // "k". An empty store, which skipped the changes above, gets its first record here.
        changed["2099-01-01 00:00:00.000000"] = {{"selections", Json::array({{{"text", "new"}}})}};
        store["2099-01-01 00:00:00.000000"] = {{"selections", Json::array({{{"text", "new"}}})}};
        save_store_file(file("tree.json"), changed);
        store.save(file("indexed.json"));
        EXPECT_EQ(read_file(file("indexed.json")), read_file(file("tree.json")));
        // The store stays in use after a save, so its figure and rows must take in the added
        // entry, the deletions and the new record.
        EXPECT_EQ(store.memory_figure(), memory_figure(changed));
        EXPECT_EQ(index_rows(store), tree_rows(changed));

        // And the file written by the index loads back to the same records.
        StoreLoad again = load_results_store(file("indexed.json"));
        // The save has put the text into our form, so cases that were not indexed at first are
        // now. Those with values the form does not hold stay trees even after a save.
        EXPECT_EQ(again.store.reads_file(), !c.trees_only);
        EXPECT_EQ(again.store.to_json().dump(), changed.dump());
        EXPECT_EQ(again.store.memory_figure(), memory_figure(changed));
        EXPECT_EQ(again.store.indented(), read_file(file("tree.json")));
    }
}

TEST_F(ResultsIndex, badFilesFailAsTheTreeStoreFails) {
    // The brackets are balanced, so this text is refused for its 600 levels of nesting and not for
    // its syntax.
    const std::string deep =
        R"({"k": {"selections": )" + std::string(600, '[') + std::string(600, ']') + "}}";
    // In turn: broken syntax, a missing last brace, a byte that cannot occur in UTF-8, too deep a
    // nesting, and an empty file.
    for (const std::string& text : {std::string("{not json"), std::string("{\"k\": {\"selections\": []}"),
                                    std::string("{\"k\": \"\xff\"}"), deep, std::string()}) {
        SCOPED_TRACE(text.substr(0, 40));
        write_file_atomic(file("processed_results.json"), text);
        EXPECT_THROW(load_store_file(file("processed_results.json")), std::exception);
        EXPECT_THROW(load_results_store(file("processed_results.json")), std::exception);
    }
    // Valid JSON that is not an object, and a file that is not there, are told through kind and do
    // not throw.
    write_file_atomic(file("processed_results.json"), "[1, 2]");
    EXPECT_EQ(load_results_store(file("processed_results.json")).kind, LoadOutcome::NotObject);
    EXPECT_EQ(load_results_store(file("missing.json")).kind, LoadOutcome::Missing);
}

TEST_F(ResultsIndex, unchangedRecordsAreReadFromTheFileTheStoreWasLoadedFrom) {
    const Json tree =
        Json{{"a", {{"selections", {{{"text", "one"}}}}}}, {"b", {{"selections", Json::array()}}}};
    save_store_file(file("processed_results.json"), tree);
    StoreLoad loaded = load_results_store(file("processed_results.json"));
    // Another save replaces the file by a rename; the store still reads the records it indexed.
    save_store_file(file("processed_results.json"), Json{{"x", {{"selections", Json::array()}}}});
    // Only a is looked up before the save below, so the save has to fetch b from the replaced file
    // by itself.
    ASSERT_NE(loaded.store.find("a"), nullptr);
    EXPECT_EQ(*loaded.store.find("a"), tree["a"]);
    // The save writes the loaded store whole and merges nothing: x, which the other save put
    // there, is gone afterwards.
    loaded.store.save(file("processed_results.json"));
    EXPECT_EQ(read_file(file("processed_results.json")), json::indented(tree));
}

TEST_F(ResultsIndex, fileWrittenIntoInPlaceByAnotherProgramIsNeverCopiedIntoASave) {
    const std::string path = file("processed_results.json");
    const Json tree =
        Json{{"a", {{"selections", {{{"text", "one"}}}}}}, {"b", {{"selections", {{{"text", "two"}}}}}}};
    save_store_file(path, tree);
    StoreLoad loaded = load_results_store(path);
    // Without this the test would prove nothing, as a store that does not read from its file would
    // not notice the change.
    ASSERT_TRUE(loaded.store.reads_file());

    // Same size, other bytes, written through the same file rather than by a rename: the records
    // no longer sit where the index says. Copying them would save a broken store.
    std::string other = read_file(path);
    other.replace(other.find("one"), 3, "ONE");
    {
        // Mode r+b opens the existing file without emptying it or making a new one.
        // write_file_atomic would not do here: after a rename the store still reads its old file,
        // as the test above shows.
        std::FILE* f = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // a later modification time
        ASSERT_EQ(std::fwrite(other.data(), 1, other.size(), f), other.size());
        // Closing flushes the buffered bytes, which have to be in the file before the store looks
        // at it again.
        std::fclose(f);
    }
    EXPECT_THROW(loaded.store.find("a"), std::runtime_error);
    // A new record needs nothing from the file, so adding it works. The save still needs a and b
    // from there, so it throws.
    loaded.store["c"] = {{"selections", Json::array()}};
    EXPECT_THROW(loaded.store.save(path), std::runtime_error);
    EXPECT_EQ(read_file(path), other) << "the other program's file is left as it is";
}

TEST_F(ResultsIndex, emptiedStoreIsWrittenButFreshEmptyStoreIsNot) {
    ResultsStore store;
    EXPECT_EQ(store.save(file("processed_results.json")), ResultsStore::Saved::SkippedEmpty);
    EXPECT_FALSE(std::filesystem::exists(file("processed_results.json")));
    store["k"] = {{"selections", Json::array()}};
    store.save(file("processed_results.json"));
    store.erase("k");
    // The file still holds k from the save before, so skipping this one would bring the deleted
    // record back at the next load.
    EXPECT_EQ(store.save(file("processed_results.json")), ResultsStore::Saved::Written);
    EXPECT_EQ(read_file(file("processed_results.json")), "{}");
    // 26 is the length of a key such as 2026-03-14 19:15:02.000001: ten for the date, a space,
    // eight for the time, a point and six digits.
    EXPECT_EQ(unique_ts_key(store).size(), 26u);
}

// A record taken out and put back at its place (undo of a deletion) saves the very bytes the file
// held, whichever record it was and whether the others are copied from the file or parsed.
TEST_F(ResultsIndex, recordPutBackWhereItStoodSavesTheSameBytes) {
    for (const StoreCase& c : store_cases()) {
        // Other forms are rewritten by a save and could not give their old bytes back, and "{}"
        // has no record to take out.
        if (!c.ours || c.text == "{}")
            continue;
        SCOPED_TRACE(c.name);
        const std::string path = file("processed_results.json");
        write_file_atomic(path, c.text);
        const std::vector<std::string> keys = load_results_store(path).store.keys();
        for (std::size_t at = 0; at < keys.size(); ++at) {
            for (const bool parse_first : {false, true}) {
                // The round before has saved over the file, so each round starts again from the
                // case's own text.
                write_file_atomic(path, c.text);
                StoreLoad loaded = load_results_store(path);
                ResultsStore& store = loaded.store;
                // Asking for the whole tree parses every record, so the saves below write them
                // from memory and not by copying from the file.
                if (parse_first)
                    (void)store.to_json();
                // This has to be a copy: find gives a pointer into the store, and the record is
                // erased next.
                const Json record = *store.find(keys[at]);
                EXPECT_EQ(store.position(keys[at]), at);
                ASSERT_TRUE(store.erase(keys[at]));
                EXPECT_EQ(store.position(keys[at]), static_cast<std::size_t>(-1));
                // Saving between the deletion and the return means that the other records now sit
                // at new places in a file without this one.
                store.save(path);
                if (keys.size() > 1) {
                    // The next key, going round to the first after the last, is still in the
                    // store: with two keys and at 1, it is key 0. With one key it would be the
                    // erased one.
                    EXPECT_FALSE(store.insert(0, keys[(at + 1) % keys.size()], Json()))
                        << "a key that is there is not added twice";
                }
                ASSERT_TRUE(store.insert(at, keys[at], record));
                EXPECT_EQ(store.position(keys[at]), at);
                store.save(path);
                EXPECT_EQ(read_file(path), c.text) << keys[at];
                EXPECT_EQ(load_results_store(path).store.keys(), keys);
            }
        }
    }
    // A place beyond the end is taken as the end, so 7 in an empty store makes this the first
    // record.
    ResultsStore store;
    EXPECT_TRUE(store.insert(7, "past the end", Json::object()));
    EXPECT_EQ(store.keys(), std::vector<std::string>{"past the end"});
}

// Records inserted unparsed (a history arriving from another machine) are, to everyone who reads
// the store, the records a tree insert would have made: the same history, figure and bytes, before
// the save, after it, and once changed.
TEST_F(ResultsIndex, recordsInsertedUnparsedAreTheRecordsATreeWouldMake) {
    for (const StoreCase& c : store_cases()) {
        SCOPED_TRACE(c.name);
        write_file_atomic(file("processed_results.json"), c.text);
        const Json tree = load_store_file(file("processed_results.json")).store;
        // Half the records are in the store's file already; the others arrive between them.
        Json first_half = Json::object();
        std::vector<std::pair<std::size_t, std::string>> arriving;
        std::size_t place = 0;
        for (const auto& [key, record] : tree.get_ref<const Json::object_t&>()) {
            // With five records, r1, r3 and r5 go into the file, while r2 arrives for place 1 and
            // r4 for place 3.
            if (place % 2 == 0)
                first_half[key] = record;
            else
                arriving.emplace_back(place, key);
            ++place;
        }
        // An empty tree gives an empty half. It is still written, because earlier cases have left
        // a file there to be replaced.
        save_store_file(file("indexed.json"), first_half);
        StoreLoad loaded = load_results_store(file("indexed.json"));
        ResultsStore& store = loaded.store;
        // Places are counted in the full store, so they must be filled in rising order. r2 at 1
        // gives r1, r2, r3, r5, and then r4 at 3 falls before r5. The other way round, r4 would
        // land after r5.
        for (const auto& [at, key] : arriving)
            ASSERT_TRUE(store.insert_unparsed(at, key, tree[key]));
        if (!tree.empty())
            EXPECT_FALSE(store.insert_unparsed(0, tree.begin().key(), Json::object())) << "already there";
        EXPECT_EQ(store.memory_figure(), memory_figure(tree));
        EXPECT_EQ(index_rows(store), tree_rows(tree));
        save_store_file(file("tree.json"), tree);
        EXPECT_EQ(store.indented(), read_file(file("tree.json")));
        store.save(file("indexed.json"));
        EXPECT_EQ(read_file(file("indexed.json")), read_file(file("tree.json")));
        EXPECT_EQ(index_rows(store), tree_rows(tree));
        EXPECT_EQ(store.to_json().dump(), tree.dump());

        // A store with fewer than two records has nothing at an odd place, so no inserted record
        // is there to change.
        if (arriving.empty())
            continue;
        Json changed = tree;
        const std::string key = arriving.front().second;
        changed[key]["selections"].push_back(Json{{"text", "added"}});
        // The change is made to a record that came in unparsed and has been saved since; the next
        // save must write its new content and not the text it arrived with.
        store[key]["selections"].push_back(Json{{"text", "added"}});
        save_store_file(file("tree.json"), changed);
        store.save(file("indexed.json"));
        EXPECT_EQ(read_file(file("indexed.json")), read_file(file("tree.json")));
        EXPECT_EQ(index_rows(store), tree_rows(changed));
    }
}
