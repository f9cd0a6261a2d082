#include "core/atomic_file.h"
#include "core/path_rules.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>

using namespace quenor;
namespace fs = std::filesystem;

// The tile resolver asks for any contained place (its callers look at the file themselves), the
// reintegration copy for an existing file only; both refuse the same escapes.
TEST(ContainedPath, bothKindsRefuseEscapesButOnlyExistingFileNeedsAFile) {
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString() + "/data";
    write_file_atomic(root + "/a.qnr", "tile");
    fs::create_directories(root + "/sub");
    write_file_atomic(dir.path().toStdString() + "/outside/secret.qnr", "secret");
    fs::create_directory_symlink(dir.path().toStdString() + "/outside", root + "/linked");

    struct Case {
        std::string ref;
        const char* any_path;      // relative to root, "." for root itself, nullptr for refused
        const char* existing_file; // likewise
    };
    const Case cases[] = {
        {" a.qnr ", "a.qnr", "a.qnr"},
        {"sub\\..\\a.qnr", "a.qnr", "a.qnr"},
        {"missing.qnr", "missing.qnr", nullptr},
        {"sub", "sub", nullptr},
        {"a.qnr/", "a.qnr", nullptr},
        {"   ", ".", nullptr},
        {"", nullptr, nullptr},
        {"../outside/secret.qnr", nullptr, nullptr},
        {"linked/secret.qnr", nullptr, nullptr},
        {"linked/none.qnr", nullptr, nullptr},
        {"/etc/passwd", nullptr, nullptr},
        {"C:\\x.qnr", nullptr, nullptr},
    };
    auto expected = [&root](const char* rel) -> std::optional<fs::path> {
        if (!rel)
            return std::nullopt;
        return std::string(rel) == "." ? fs::path(root) : fs::path(root) / rel;
    };
    for (const Case& c : cases) {
        EXPECT_EQ(contained_path(root, c.ref, ContainedKind::AnyPath), expected(c.any_path)) << c.ref;
        EXPECT_EQ(contained_path(root, c.ref, ContainedKind::ExistingFile), expected(c.existing_file))
            << c.ref;
    }
}
