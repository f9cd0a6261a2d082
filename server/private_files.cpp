/*
 * Restricts the router's files and folders to the user who runs it. Creation throws on failure,
 * while tightening what already exists passes over errors.
 */
#include "server/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace fs = std::filesystem;

namespace quenor::server {
namespace {

constexpr mode_t PRIVATE_FILE_MODE = 0600;

} // namespace

void make_private_dir(const fs::path& dir) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

void make_private_file(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, PRIVATE_FILE_MODE);
    if (fd < 0)
        throw std::runtime_error("cannot create " + file.string() + ": " + std::strerror(errno));
    // The mode given to open() counts only when the file is created and is cut by the umask, so an
    // existing file gets its mode here.
    const int changed = ::fchmod(fd, PRIVATE_FILE_MODE);
    ::close(fd);
    if (changed != 0)
        throw std::runtime_error("cannot restrict " + file.string() + ": " + std::strerror(errno));
}

void tighten_existing(const fs::path& file) {
    std::error_code ec;
    // A missing path or a folder is left as it is.
    if (fs::is_regular_file(file, ec))
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
}

} // namespace quenor::server
