/*
 * Reads and writes whole files and byte ranges, and moves unreadable files out of the way. The two
 * atomic writers fill a temporary file and rename it over the target, so readers see the old
 * content or the new, not a mixture; on Linux they then flush the folder. write_file_atomic takes
 * one block of bytes, while write_file_atomic_pieces can also take ranges of open files.
 * read_range and write_range work directly on a descriptor and leave its file offset alone. Most
 * failures are reported as std::runtime_error.
 */
#include "core/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "core/console.h"
#include "core/times.h"

#include <stdexcept>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quenor {

#ifdef Q_OS_LINUX
namespace {
void sync_folder(const std::string& folder, const std::string& path);
}
#endif

// Until commit succeeds the target is untouched, so an exception from the steps before it leaves
// the old file in place.
void write_file_atomic(const std::string& path, std::string_view data) {
    const QString qpath = QString::fromStdString(path);
    const QString folder = QFileInfo(qpath).absolutePath();
    if (!QDir().mkpath(folder))
        throw std::runtime_error("cannot create folder " + folder.toStdString());

    QSaveFile file(qpath);
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot open " + path + " for writing: " + file.errorString().toStdString());
    const auto size = static_cast<qint64>(data.size());
    if (file.write(data.data(), size) != size) {
        // The reason is taken before cancelWriting, which changes the state of the file object.
        const std::string reason = file.errorString().toStdString();
        file.cancelWriting();
        throw std::runtime_error("cannot write " + path + ": " + reason);
    }
    if (!file.commit())
        throw std::runtime_error("cannot replace " + path + ": " + file.errorString().toStdString());
#ifdef Q_OS_LINUX
    // Comes after the rename it makes durable. If it throws, the new content is already in place
    // under the final name.
    sync_folder(folder.toStdString(), path);
#endif
}

#ifdef Q_OS_LINUX
namespace {

// Reads errno, so call it before another system call can change the value.
[[noreturn]] void fail_write(const std::string& path, const char* what) {
    throw std::runtime_error(std::string("cannot ") + what + " " + path + ": " + std::strerror(errno));
}

// One write may take only part of the data: if 4 of 10 bytes are taken, the loop goes on with the
// remaining 6. A result of zero counts as failure, which prevents an endless loop.
void write_all(int fd, const char* data, std::size_t size, const std::string& path) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail_write(path, "write");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// copy_file_range where the file systems allow it; read and write otherwise (another file system,
// an old kernel), which is what the kernel would have done for us.
void copy_range(int from, std::uint64_t offset, std::uint64_t length, int to, const std::string& path) {
    loff_t at = static_cast<loff_t>(offset);
    while (length > 0) {
        // The kernel advances the source position through the pointer, and null makes it use and
        // advance the target's own offset. Successive pieces therefore land one after another, and
        // the descriptor of the source keeps its offset.
        const ssize_t n = ::copy_file_range(from, &at, to, nullptr, length, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0) {
            length -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) {
            errno = EIO; // the source is shorter than the caller said
            fail_write(path, "copy into");
        }
        // These errors mean that this kind of copy is not available here; other errors end the
        // save. The fallback starts from the current position and remaining length, so bytes
        // already copied are not written twice.
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
            fail_write(path, "copy into");
        // At most 1 MiB (1 << 20 bytes) is held in memory, however long the range is.
        std::string buffer(std::min<std::uint64_t>(length, 1 << 20), '\0');
        while (length > 0) {
            const ssize_t got =
                ::pread(from, buffer.data(), std::min<std::uint64_t>(length, buffer.size()), at);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                if (got == 0)
                    errno = EIO;
                fail_write(path, "copy into");
            }
            write_all(to, buffer.data(), static_cast<std::size_t>(got), path);
            at += got;
            length -= static_cast<std::uint64_t>(got);
        }
    }
}

// The umask, read without setting it: umask(2) can only be read by changing it, and a file another
// thread created in that moment would get the mode it asked for unmasked.
mode_t current_umask() {
    if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status) != nullptr)
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(status);
        if (found)
            return static_cast<mode_t>(mask);
    }
    return 022; // kernels before 4.7 do not say; the usual mask
}

// A rename is durable once its folder is: without this, a power cut after a save can bring back the
// file as it was before.
void sync_folder(const std::string& folder, const std::string& path) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return; // a folder we may write in but not read: the file is in place, as durable as it gets
    const int rc = ::fsync(fd);
    // close may overwrite errno, and the message must give the reason why fsync failed.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    if (rc != 0)
        fail_write(path, "flush the folder of");
}

} // namespace
#endif

// Joins the pieces in the order given. A range may come from the very file being replaced, because
// that file stays untouched until the rename.
void write_file_atomic_pieces(const std::string& path, const std::vector<FilePiece>& pieces) {
#ifdef Q_OS_LINUX
    const QString folder = QFileInfo(QString::fromStdString(path)).absolutePath();
    if (!QDir().mkpath(folder))
        throw std::runtime_error("cannot create folder " + folder.toStdString());
    // The temporary file lies beside the target because rename cannot cross file systems. mkostemp
    // replaces the six X's in this string, which afterwards holds the real name.
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        fail_write(path, "open for writing");
    try {
        // The replacement keeps the permissions of the file it replaces, as a rewrite would.
        struct stat old {};
        const mode_t mode =
            ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : (0666 & ~current_umask());
        // mkostemp creates the file for its owner alone, and fchmod does not apply the umask,
        // which is why the mode of a new file is masked by hand above.
        if (::fchmod(fd, mode) != 0)
            fail_write(path, "set the permissions of");
        for (const FilePiece& piece : pieces) {
            if (piece.fd >= 0)
                copy_range(piece.fd, piece.offset, piece.length, fd, path);
            else
                write_all(fd, piece.bytes.data(), piece.bytes.size(), path);
        }
        // The data must reach the disk before the rename, or a power cut could leave the final
        // name on an incomplete file.
        if (::fdatasync(fd) != 0)
            fail_write(path, "flush");
        if (::close(fd) != 0) {
            ::unlink(temp.c_str());
            fail_write(path, "close");
        }
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        // Saved because unlink may change errno before the message is built.
        const int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        fail_write(path, "replace");
    }
    sync_folder(folder.toStdString(), path);
#else
    std::string text;
    for (const FilePiece& piece : pieces) {
        if (piece.fd < 0) {
            text.append(piece.bytes);
            continue;
        }
        // A piece with a descriptor is refused before anything is written, so the existing file
        // stays as it was.
        throw std::runtime_error("cannot copy file ranges on this platform: " + path);
    }
    write_file_atomic(path, text);
#endif
}

// Returns the new path. The first name tried ends in the time stamp, the next ones in "-2", "-3"
// and so on up to "-999".
std::string move_aside_unreadable(const std::string& path) {
    const QString base = QString::fromStdString(path) + QStringLiteral(".unreadable-") +
                         QString::fromStdString(times::local_second_stamp(times::now()));
    // QFile::rename refuses an existing target, so a file set aside earlier is never replaced.
    for (int n = 1; n < 1000; ++n) {
        const QString target = n == 1 ? base : base + QLatin1Char('-') + QString::number(n);
        if (QFileInfo::exists(target))
            continue;
        QFile file(QString::fromStdString(path));
        if (file.rename(target))
            return target.toStdString();
        // If the target is still absent, the name was not the problem and another would not help.
        // If it has appeared since the check, something else took it and the next number is tried.
        if (!QFileInfo::exists(target))
            throw std::runtime_error("cannot move " + path + " aside: " + file.errorString().toStdString());
    }
    throw std::runtime_error("cannot move " + path + " aside: too many files set aside already");
}

// For callers that carry on either way: a failed move is only reported, and the caller is not told
// of it.
void set_aside_unreadable(const std::string& path) {
    try {
        console("[Files] Unreadable file kept as: ", move_aside_unreadable(path));
    } catch (const std::exception& e) {
        console("[Files] ", e.what());
    }
}

void make_private_folder(const std::string& folder) {
    const QString path = QString::fromStdString(folder);
    // The isDir test covers a path that exists but is not a folder.
    if (!QDir().mkpath(path) || !QFileInfo(path).isDir())
        throw std::runtime_error("cannot create folder " + folder);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

std::string read_file(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path + ": " + file.errorString().toStdString());
    const QByteArray bytes = file.readAll();
    // readAll returns what it has on an error, so only this check tells a failed read from a short
    // or empty file.
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error("cannot read " + path + ": " + file.errorString().toStdString());
    return bytes.toStdString();
}

// The end is exclusive: 10 to 14 reads 4 bytes, and equal bounds give an empty string. The order
// is checked first because the unsigned subtraction would otherwise wrap to a huge size.
std::string read_range(int fd, std::uint64_t begin, std::uint64_t end) {
    if (end < begin)
        throw std::runtime_error("a range that ends before it begins");
    std::string out(end - begin, '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(begin + done));
        if (n < 0 && errno == EINTR)
            continue;
        // Reaching the end of the file early is an error, so the result has the full length asked
        // for.
        if (n <= 0)
            throw std::runtime_error(n < 0 ? std::strerror(errno) : "the file is shorter");
        done += static_cast<std::size_t>(n);
    }
    return out;
}

// Writes in place, without a temporary file, so a failure can leave part of the data written. The
// path serves only for the error message.
void write_range(int fd, std::string_view data, std::uint64_t at, const std::string& path) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail_write(path, "write");
        done += static_cast<std::size_t>(n);
    }
}

} // namespace quenor
