// The owner of the results store: reading on its worker, saving, and new
// results with their tiles.
#include "core/atomic_file.h"
#include "results/stored_results.h"
#include "tests/support/event_loop.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using quenor::Json;
using quenor::results::StoredResults;

// Gives each test a new temporary folder that is deleted with the fixture, so no test finds the
// processed_results.json of another.
class StoredResultsTest : public ::testing::Test {
  protected:
    void SetUp() override { quenor::testing::core_application(); }
    std::string folder() const { return dir.path().toStdString(); }
    std::string file() const { return folder() + "/processed_results.json"; }

    QTemporaryDir dir;
};

TEST_F(StoredResultsTest, readsOnItsWorkerAndSetsAnUnreadableFileAside) {
    quenor::write_file_atomic(file(), R"({"k":{"selections":[{"text":"kept"}]}})");
    {
        StoredResults results(folder());
        QSignalSpy loaded(&results, &StoredResults::loaded);
        results.load();
        // The first use of the store waits for the worker: nobody sees a store half
        // read.
        EXPECT_EQ(results.store().size(), 1u);
        ASSERT_EQ(loaded.count(), 1);
        EXPECT_TRUE(loaded.front().front().toBool());
        results.take_loaded(); // a second take changes nothing
        EXPECT_EQ(loaded.count(), 1);
    }
    // Replaces the good file with text that does not parse. The first store is already destroyed
    // here, so only the second one reads it.
    quenor::write_file_atomic(file(), "{not json");
    StoredResults broken(folder());
    QSignalSpy loaded(&broken, &StoredResults::loaded);
    broken.load();
    // Turns the event loop once between load() and take_loaded(), where the first half goes
    // straight from load() to store().
    quenor::testing::core_application().processEvents(); // the worker starts
    broken.take_loaded();
    ASSERT_EQ(loaded.count(), 1);
    EXPECT_FALSE(loaded.front().front().toBool());
    EXPECT_TRUE(broken.store().empty());
    EXPECT_FALSE(fs::exists(file())) << "set aside, not read again nor overwritten";
    // The folder held one file before the load. As processed_results.json is gone, a count of 1
    // means its content lives on under another name.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 1) << "the unreadable file is kept aside";
}

TEST_F(StoredResultsTest, aNewResultIsNotedBeforeItsFileIsWrittenAndItsTileIsCopiedUnderItsKey) {
    fs::create_directories(folder() + "/qnr_tiles");
    quenor::write_file_atomic(folder() + "/qnr_tiles/drawn.qnr", "tile bytes");
    StoredResults results(folder());
    std::string noted_key;
    // Starts as true so that the check below also fails when the callback never runs.
    bool file_had_it = true;
    const auto added = results.add_result(
        {Json{{"text", "one"}, {"qnr_path", "qnr_tiles/drawn.qnr"}}, Json{{"text", "two"}}},
        [&](const std::string& key) {
            noted_key = key;
            // Looks at the disk from inside the callback, the moment at which the key must not be
            // in the file yet. The exists() test goes first because on a new store there is no
            // file to read.
            file_had_it = fs::exists(file()) && quenor::read_file(file()).find(key) != std::string::npos;
        });
    ASSERT_TRUE(added.saved);
    EXPECT_EQ(noted_key, added.key);
    EXPECT_FALSE(file_had_it);
    EXPECT_NE(quenor::read_file(file()).find(added.key), std::string::npos);
    const std::string copied = added.entries.at(0).at("qnr_path").get<std::string>();
    EXPECT_NE(copied, "qnr_tiles/drawn.qnr");
    EXPECT_EQ(quenor::read_file(folder() + "/" + copied), "tile bytes");
    // Both entries go under the one key that add_result() returned, in a single record.
    EXPECT_EQ(results.store().find(added.key)->at("selections").size(), 2u);
}

TEST_F(StoredResultsTest, aSaveTheFileSystemRefusesIsAnnouncedAndTheRecordsStay) {
    // A plain file in the folder's place makes the save fail for every user, while permission bits
    // would not stop root.
    quenor::write_file_atomic(folder() + "/plain", "a file where the folder should be");
    StoredResults results(folder() + "/plain");
    QSignalSpy failed(&results, &StoredResults::save_failed);
    results.store()["k"] = Json{{"selections", Json::array()}};
    EXPECT_FALSE(results.save());
    EXPECT_EQ(failed.count(), 1);
    EXPECT_EQ(results.store().size(), 1u);
}

} // namespace
