#include "core/atomic_file.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>

using namespace quenor;

TEST(AtomicFile, writeCreatesFoldersAndReplacesContent) {
    QTemporaryDir dir;
    const std::string path = dir.path().toStdString() + "/a/b/log.json";
    write_file_atomic(path, "first");
    EXPECT_EQ(read_file(path), "first");
    write_file_atomic(path, std::string("se\0cond", 7));
    EXPECT_EQ(read_file(path), std::string("se\0cond", 7));
    // No temporary file is left beside the target.
    EXPECT_EQ(QDir(dir.path() + "/a/b").entryList(QDir::Files), QStringList{"log.json"});
}

TEST(AtomicFile, failedWriteLeavesOldFileUntouched) {
    QTemporaryDir dir;
    const std::string path = dir.path().toStdString() + "/target";
    // A folder where the file should be makes the final rename fail.
    std::filesystem::create_directory(path);
    EXPECT_THROW(write_file_atomic(path, "data"), std::runtime_error);
    EXPECT_TRUE(std::filesystem::is_directory(path));

    const std::string blocked = dir.path().toStdString() + "/file";
    write_file_atomic(blocked, "old");
    EXPECT_THROW(write_file_atomic(blocked + "/child", "x"), std::runtime_error);
    EXPECT_EQ(read_file(blocked), "old");
}

TEST(AtomicFile, readFileFailsOnMissingFile) {
    QTemporaryDir dir;
    EXPECT_THROW(read_file(dir.path().toStdString() + "/missing"), std::runtime_error);
}
