// A container written from the image's file is byte for byte the one written from its bytes.
#include "core/atomic_file.h"
#include "tiles/qnr_container.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

using quenor::Json;
using namespace quenor::tiles;
namespace fs = std::filesystem;

namespace {

// A fixed seed gives the same bytes on each run; the cast keeps the low byte of each 32-bit draw.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (char& c : out)
        c = static_cast<char>(rng());
    return out;
}

void write_plain(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

TEST(QnrFromFile, sameBytesAsFromMemoryAndReadsBack) {
    QTemporaryDir tmp;
    const fs::path dir = tmp.path().toStdString();
    const Json meta = {{"qnr_version", "1.2"}, {"text", "caf\u00e9 \u2014 tile"}, {"n", 3}};
    // write_plain does not create folders, so sub must exist before the long old file is put
    // there.
    fs::create_directories(dir / "sub");
    // Sizes around the copy's 1 MiB buffer and an empty image (which the writer has always written).
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096},
                                   (std::size_t{1} << 20) + 3, std::size_t{3} << 20}) {
        SCOPED_TRACE(size);
        const std::string image = random_bytes(size, static_cast<unsigned>(size));
        write_plain(dir / "image.png", image);
        // The container made from memory is the reference. Both writers get the same metadata,
        // whose accented letter and dash put the text encoding to the test as well.
        _write_qnr_container((dir / "memory.qnr").string(), image, meta);
        // A longer file at the target is replaced, not overwritten in part.
        write_plain(dir / "sub" / "file.qnr", std::string(5u << 20, 'x'));
        _write_qnr_container_from_file((dir / "sub" / "file.qnr").string(), (dir / "image.png").string(),
                                       meta);
        EXPECT_EQ(quenor::read_file((dir / "sub" / "file.qnr").string()),
                  quenor::read_file((dir / "memory.qnr").string()));
        // An empty image can be written but not read back, as the reader rejects an image length
        // of 0, so only the byte comparison covers that size.
        if (size > 0) {
            const QnrTile tile = read_qnr_file((dir / "sub" / "file.qnr").string());
            EXPECT_EQ(tile.image, image);
            EXPECT_EQ(tile.metadata, meta);
        }
    }
}

TEST(QnrFromFile, missingImageWritesNothing) {
    QTemporaryDir tmp;
    const fs::path dir = tmp.path().toStdString();
    EXPECT_THROW(_write_qnr_container_from_file((dir / "out" / "t.qnr").string(), (dir / "none.png").string(),
                                                Json::object()),
                 std::runtime_error);
    // The folder itself must be absent, so the image has to be found unreadable before the parent
    // folder is created.
    EXPECT_FALSE(fs::exists(dir / "out"));
    // A folder given as the image must fail as well. On Linux a file stream can open a folder and
    // fails only when reading, so checking the open alone would not be enough.
    EXPECT_THROW(_write_qnr_container_from_file((dir / "t.qnr").string(), dir.string(), Json::object()),
                 std::runtime_error);
    EXPECT_FALSE(fs::exists(dir / "t.qnr"));
}
