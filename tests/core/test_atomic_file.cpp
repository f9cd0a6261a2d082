#include "core/atomic_file.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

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

// A stored file that cannot be read is set aside, never replaced, so the user can still recover it.
TEST(AtomicFile, unreadableFilesAreMovedAsideUnderNewNames) {
    QTemporaryDir dir;
    const std::string path = dir.path().toStdString() + "/processed_results.json";
    std::vector<std::string> moved;
    for (const char* content : {"{\"a\": trunc", "[1, 2]", "third"}) {
        write_file_atomic(path, content);
        moved.push_back(move_aside_unreadable(path));
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(read_file(moved.back()), content);
    }
    EXPECT_EQ(moved[0].rfind(path + ".unreadable-", 0), 0u) << moved[0];
    EXPECT_EQ(moved[0].size(), path.size() + std::string(".unreadable-20261215_171502").size()) << moved[0];
    EXPECT_NE(moved[0], moved[1]);
    EXPECT_NE(moved[1], moved[2]);
    EXPECT_THROW(move_aside_unreadable(path), std::runtime_error) << "nothing left to move";
}

TEST(AtomicFile, privateFoldersAreOwnerOnly) {
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString() + "/Quenor/alice/sessions";
    make_private_folder(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    make_private_folder(folder); // an existing, looser folder is tightened
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    write_file_atomic(dir.path().toStdString() + "/file", "x");
    EXPECT_THROW(make_private_folder(dir.path().toStdString() + "/file"), std::runtime_error);
}

TEST(AtomicFile, piecesJoinOwnBytesAndRangesOfAnotherFile) {
    QTemporaryDir dir;
    const std::string source = dir.path().toStdString() + "/source";
    const std::string target = dir.path().toStdString() + "/target";
    write_file_atomic(source, "0123456789");
    write_file_atomic(target, "old");
    std::filesystem::permissions(target,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    write_file_atomic_pieces(target, {{"<"}, {{}, fd, 2, 5}, {">"}, {{}, fd, 0, 1}});
    EXPECT_EQ(read_file(target), "<23456>0");
    EXPECT_EQ(std::filesystem::status(target).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // A range past the end of its file fails the write and leaves the old content and no leftovers.
    EXPECT_THROW(write_file_atomic_pieces(target, {{"new"}, {{}, fd, 8, 100}}), std::runtime_error);
    EXPECT_EQ(read_file(target), "<23456>0");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), (QStringList{"source", "target"}));
    ::close(fd);
}
