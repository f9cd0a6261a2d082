/*
 * Closes a synced record file's descriptor with its object and reads byte spans from it, rewording
 * a failed read as a synced record's error.
 */
#include "sync/record_text.h"

#include "core/atomic_file.h"

#include <stdexcept>
#include <unistd.h>

namespace quenor::sync {

TextFile::~TextFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::string TextFile::read(std::uint64_t begin, std::uint64_t end) const {
    try {
        return read_range(fd_, begin, end);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("a synced record cannot be read: ") + e.what());
    }
}

} // namespace quenor::sync
