#pragma once
// Shared by the results store's own files and by nothing else: the index, the records and the
// save all reach the bytes of unchanged records through Source, and the index and the save must
// agree on the file's indent, so both live here once instead of in the public header.
#include "results/results_store.h"

#include "core/atomic_file.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quenor {

// The file's indent: the index accepts only what the save writes.
inline constexpr std::size_t STORE_INDENT = 2;

// Where the bytes of unchanged records are read from: the file the store was indexed from,
// held open so that a later save (a new file renamed over the name) cannot pull it away, or a
// text in memory when the store was not read from a file in our form.
struct ResultsStore::Source {
    int fd = -1;
    std::string memory;
    // The file as it was indexed. Another program that writes into it in place (instead of
    // replacing it) moves the records away from where the index says they are: copying from it
    // then would write a broken store over the user's results, so every read checks this first.
    struct stat indexed {};

    ~Source() {
        if (fd >= 0)
            ::close(fd);
    }

    // A descriptor that cannot be examined keeps an empty stamp, which no later check matches.
    void adopt(int descriptor) noexcept {
        fd = descriptor;
        if (::fstat(fd, &indexed) != 0)
            indexed = {};
    }

    void check_unchanged() const {
        struct stat now {};
        if (::fstat(fd, &now) != 0 || now.st_size != indexed.st_size ||
            now.st_mtim.tv_sec != indexed.st_mtim.tv_sec || now.st_mtim.tv_nsec != indexed.st_mtim.tv_nsec)
            throw std::runtime_error("the results store file was changed by another program");
    }

    std::string read(std::uint64_t begin, std::uint64_t end) const {
        if (fd < 0)
            return memory.substr(begin, end - begin);
        check_unchanged();
        try {
            return read_range(fd, begin, end);
        } catch (const std::runtime_error&) {
            throw std::runtime_error("the results store file was changed by another program");
        }
    }
};

// The text a record has in the file, one level deep.
std::string nested_text(const Json& record);

// Records inserted unparsed wait here for the next save: a file without a name, so that nothing is
// left behind, and nobody else can open it.
struct ResultsStore::Spool {
    int fd = -1;
    std::uint64_t size = 0;

    Spool();
    ~Spool() {
        if (fd >= 0)
            ::close(fd);
    }
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // Appends text; returns where it begins.
    std::uint64_t append(std::string_view text);
    std::string read(std::uint64_t begin, std::uint64_t end) const;
};

} // namespace quenor
