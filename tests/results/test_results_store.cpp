/*
 * Checks the functions that load and save a store as one JSON tree, along with its memory figure,
 * its label and the keys for new records. The file tests put a tree or raw text into a temporary
 * directory, load it back and compare the tree, the outcome or the exception. Whether a file is
 * already there matters to them, since it decides what saving an empty store does. The other tests
 * need no file, but one changes the locale of the whole process and has to put it back.
 */
#include "results/results_store.h"

#include "core/atomic_file.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <clocale>
#include <cmath>
#include <filesystem>
#include <unistd.h>

using namespace quenor;
using namespace quenor::results;

class ResultsStoreFile : public ::testing::Test {
  protected:
    std::string path() const { return dir.filePath("processed_results.json").toStdString(); }
    QTemporaryDir dir;
};

TEST_F(ResultsStoreFile, saveThenLoadRoundTripsInInsertionOrder) {
    Json store = Json::object();
    // The later timestamp is added first, so a store that sorted its keys would fail the
    // comparison of the dumps.
    store["2026-03-14 19:15:02.000002"] = {
        {"selections", Json::array({{{"text", "Grüße"}, {"qnr_path", "qnr_tiles/a.qnr"}}})}};
    store["2026-03-14 19:15:02.000001"] = {{"selections", Json::array()}};
    ASSERT_EQ(save_store_file(path(), store), SaveOutcome::Written);
    const std::string text = read_file(path());
    EXPECT_NE(text.find("\"text\": \"Grüße\""), std::string::npos);
    const LoadOutcome loaded = load_store_file(path());
    EXPECT_EQ(loaded.kind, LoadOutcome::Loaded);
    EXPECT_EQ(loaded.store.dump(), store.dump());
}

TEST_F(ResultsStoreFile, loadNormalisesAndRejectsBadFiles) {
    // Loading drops c and d, which are not objects, and the member extra. b and e get empty
    // selections, while the entries of a stay as they are, even the bare 5.
    write_file_atomic(path(), R"({"a": {"selections": [{"text": "x", "any": 1}, 5], "extra": true},
                                  "b": {"selections": "nope"}, "c": [1], "d": "text", "e": {}})");
    const LoadOutcome loaded = load_store_file(path());
    EXPECT_EQ(loaded.store, json::parse(R"({"a": {"selections": [{"text": "x", "any": 1}, 5]},
                                             "b": {"selections": []}, "e": {"selections": []}})"));

    write_file_atomic(path(), "[1, 2]");
    EXPECT_EQ(load_store_file(path()).kind, LoadOutcome::NotObject);
    write_file_atomic(path(), "{not json");
    EXPECT_THROW(load_store_file(path()), std::exception);
    // Nesting this deep has to end in an exception and not in a stack overflow.
    write_file_atomic(path(), R"({"k": {"selections": )" + std::string(100000, '[') +
                                  std::string(100000, ']') + "}}");
    EXPECT_THROW(load_store_file(path()), std::exception);
    EXPECT_EQ(load_store_file(dir.filePath("missing.json").toStdString()).kind, LoadOutcome::Missing);
}

TEST_F(ResultsStoreFile, emptiedStoreIsWrittenButFreshEmptyStoreIsNot) {
    EXPECT_EQ(save_store_file(path(), Json::object()), SaveOutcome::SkippedEmpty);
    EXPECT_FALSE(std::filesystem::exists(path()));
    save_store_file(path(), Json{{"k", {{"selections", Json::array()}}}});
    // The same empty object was skipped above, when there was no file; now it has to replace the
    // one that holds k.
    EXPECT_EQ(save_store_file(path(), Json::object()), SaveOutcome::Written);
    EXPECT_EQ(load_store_file(path()).store, Json::object());
}

TEST_F(ResultsStoreFile, failedSaveLeavesOldFileWhole) {
    const Json store = Json{{"k", {{"selections", Json::array({{{"text", "keep"}}})}}}};
    save_store_file(path(), store);
    // Without write permission on the directory, no file can be created in it or renamed into
    // place.
    std::filesystem::permissions(dir.path().toStdString(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    const bool can_still_write =
        ::access(dir.path().toLocal8Bit().constData(), W_OK) == 0; // root ignores modes
    if (!can_still_write) {
        EXPECT_THROW(save_store_file(path(), Json{{"other", {{"selections", Json::array()}}}}),
                     std::runtime_error);
    }
    // The permissions come back before the file is read, and the directory can then be removed.
    // The check above is an EXPECT, so a failure there still reaches this line.
    std::filesystem::permissions(dir.path().toStdString(), std::filesystem::perms::owner_all);
    if (!can_still_write) {
        EXPECT_EQ(load_store_file(path()).store, store);
    }
}

TEST(ResultsStore, memoryFigureAndLabel) {
    Json store = Json::object();
    store["k1"] = {{"selections", Json::array({{{"text", "é"}, {"n", 1}}})}};
    // {"selections": [{"text": "é", "n": 1}]} : 40 bytes in UTF-8, keys of the store not counted
    EXPECT_EQ(memory_figure(store), std::string(R"({"selections": [{"text": "é", "n": 1}]})").size());
    // One MB is 1024 times 1024 bytes here, so 1048576 gives 1.00.
    EXPECT_EQ(memory_label_text(1048576), "🧠 Memory: 1.00 MB / 50.00 MB");
    EXPECT_EQ(memory_label_text(0), "🧠 Memory: 0.00 MB / 50.00 MB");
    // A null argument only asks for the current locale. The name is copied, because a later call
    // may overwrite the string returned.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    if (std::setlocale(LC_ALL, "de_DE.UTF-8")) {
        // German writes a decimal comma, so formatting that followed the locale would give 1,00.
        EXPECT_EQ(memory_label_text(1048576), "🧠 Memory: 1.00 MB / 50.00 MB") << "under a comma locale";
        std::setlocale(LC_ALL, before.c_str());
    } else {
        ADD_FAILURE() << "the locales-all package provides de_DE.UTF-8";
    }
}

TEST(ResultsStore, uniqueKeyNeverReplacesAnExistingRecord) {
    quenor::ResultsStore store;
    for (int i = 0; i < 50; ++i) {
        const std::string key = unique_ts_key(store);
        ASSERT_FALSE(store.contains(key));
        ASSERT_EQ(key.size(), 26u);
        // Storing the record makes the key taken, so the next call has to find another even if the
        // clock has not moved on.
        store[key] = Json::object();
    }
}

TEST_F(ResultsStoreFile, repeatedKeysKeepFirstPlaceAndLastValueInSmallAndLargeStores) {
    for (int records : {3, 100}) {
        std::string text = "{";
        for (int i = 0; i < records; ++i)
            text += "\"k" + std::to_string(i) + "\": {\"selections\": [" + std::to_string(i) + "]}, ";
        // With three records the keys read k0, k1, k2, k1. The store must keep three, with k1
        // still second but holding "last".
        text += R"("k1": {"selections": ["last"]}})";
        write_file_atomic(path(), text);
        const Json store = load_store_file(path()).store;
        ASSERT_EQ(store.size(), static_cast<std::size_t>(records)) << records;
        EXPECT_EQ(std::next(store.begin()).key(), "k1");
        EXPECT_EQ(store["k1"]["selections"][0], "last");
        EXPECT_EQ(store["k" + std::to_string(records - 1)]["selections"][0], records - 1);
    }
    write_file_atomic(path(), R"({"k": {"selections": [{"score": NaN}]}})");
    // NaN is unequal even to itself, so only isnan can confirm that it was loaded.
    EXPECT_TRUE(std::isnan(load_store_file(path()).store["k"]["selections"][0]["score"].get<double>()));
}
