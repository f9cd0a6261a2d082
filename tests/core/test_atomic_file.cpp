/*
 * Runs the file helpers on real files, each test in a temporary folder of its own that is removed
 * at the end. Writes are checked by reading the content back, and failures are expected as
 * std::runtime_error with the earlier content still in place. Permissions are compared exactly, so
 * the tests that depend on a mode set it, or the umask, themselves. The last test saves on one
 * thread while another creates files, to catch effects on the whole process.
 */
#include "core/atomic_file.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

using namespace quenor;

TEST(AtomicFile, writeCreatesFoldersAndReplacesContent) {
    QTemporaryDir dir;
    const std::string path = dir.path().toStdString() + "/a/b/log.json";
    // Neither a nor b exists yet; the write has to create both.
    write_file_atomic(path, "first");
    EXPECT_EQ(read_file(path), "first");
    // The length is given because a string built from the literal alone would end at the NUL,
    // after "se". All 7 bytes must survive the round trip.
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
    // The parent of this path is a regular file, so no folder can be made there, and the file in
    // the way must keep its content.
    EXPECT_THROW(write_file_atomic(blocked + "/child", "x"), std::runtime_error);
    EXPECT_EQ(read_file(blocked), "old");
}

TEST(AtomicFile, readFileFailsOnMissingFile) {
    QTemporaryDir dir;
    // A missing file throws instead of reading as empty, so a caller can tell the two apart.
    EXPECT_THROW(read_file(dir.path().toStdString() + "/missing"), std::runtime_error);
}

// A stored file that cannot be read is set aside, never replaced, so the user can still recover it.
TEST(AtomicFile, unreadableFilesAreMovedAsideUnderNewNames) {
    QTemporaryDir dir;
    const std::string path = dir.path().toStdString() + "/processed_results.json";
    std::vector<std::string> moved;
    // The same path is filled and moved three times in quick succession, possibly within one
    // second, so a time stamp in seconds would not be enough to keep the names apart.
    for (const char* content : {"{\"a\": trunc", "[1, 2]", "third"}) {
        write_file_atomic(path, content);
        moved.push_back(move_aside_unreadable(path));
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(read_file(moved.back()), content);
    }
    // rfind from position 0 that returns 0 means the name starts with this prefix.
    EXPECT_EQ(moved[0].rfind(path + ".unreadable-", 0), 0u) << moved[0];
    // Compares lengths only, as the time itself cannot be known: after the prefix come 15
    // characters, 8 for the date, an underscore and 6 for the time.
    EXPECT_EQ(moved[0].size(), path.size() + std::string(".unreadable-20261215_171502").size()) << moved[0];
    EXPECT_NE(moved[0], moved[1]);
    EXPECT_NE(moved[1], moved[2]);
    EXPECT_THROW(move_aside_unreadable(path), std::runtime_error) << "nothing left to move";
}

TEST(AtomicFile, privateFoldersAreOwnerOnly) {
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString() + "/Quenor/alice/sessions";
    make_private_folder(folder);
    // Opens the folder to everyone, so that the second call has something to tighten.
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
    // A mode of 0600 differs from the 0644 a new file gets under a common umask, so the check
    // below shows that the replaced file's mode is carried over.
    std::filesystem::permissions(target,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A piece is either its own bytes or a descriptor with offset and length. From offset 2, 5
    // bytes give 23456, and from offset 0 one byte gives 0, so ranges may go backwards in the
    // source.
    write_file_atomic_pieces(target, {{"<"}, {{}, fd, 2, 5}, {">"}, {{}, fd, 0, 1}});
    EXPECT_EQ(read_file(target), "<23456>0");
    EXPECT_EQ(std::filesystem::status(target).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // A range past the end of its file fails the write and leaves the old content and no leftovers.
    EXPECT_THROW(write_file_atomic_pieces(target, {{"new"}, {{}, fd, 8, 100}}), std::runtime_error);
    // The source has 10 bytes, so offset 8 leaves 2 of the 100 asked for. The failure comes after
    // the piece "new" was accepted, yet none of it shows in the target.
    EXPECT_EQ(read_file(target), "<23456>0");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), (QStringList{"source", "target"}));
    ::close(fd);
}

// A save must not change the process's umask, even for a moment: a file another thread creates then
// would be open to everyone. New files made by the save itself follow the umask.
TEST(AtomicFile, savesLeaveTheUmaskOfOtherThreadsAlone) {
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString();
    // With 022 a file asked for as 0666 comes out as 0644, the mode both threads check for. The
    // previous mask is put back at the end.
    const mode_t old_mask = ::umask(022);
    std::atomic<bool> done{false};
    std::atomic<int> open_files{0};
    std::thread creator([&] {
        for (int i = 0; !done; ++i) {
            // The names repeat after 64 files, and each is unlinked first because open applies the
            // mode only to a file it creates.
            const std::string path = root + "/other-" + std::to_string(i % 64);
            ::unlink(path.c_str());
            const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
            struct stat st {};
            // Any other mode means that the umask was changed at the moment of the open.
            if (fd >= 0 && ::fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0644)
                ++open_files;
            ::close(fd);
        }
    });
    for (int i = 0; i < 3000; ++i) {
        // Unlinked before each save, so the save makes a new file and cannot take over the mode of
        // an old one.
        const std::string saved = root + "/saved-" + std::to_string(i % 8);
        ::unlink(saved.c_str());
        write_file_atomic_pieces(saved, {{"x"}});
        // Not a fatal check: returning here would destroy a thread that is still joinable, which
        // ends the program.
        EXPECT_EQ(std::filesystem::status(saved).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                      std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    }
    // The creator loops until it sees this, so join would never return without it.
    done = true;
    creator.join();
    ::umask(old_mask);
    EXPECT_EQ(open_files, 0);
}
