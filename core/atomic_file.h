#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenor {

// Replaces path's content with data through a temporary file in the same folder and a rename,
// so a crash or a full disk never leaves a half-written file. Creates missing parent folders.
// Throws std::runtime_error with a readable reason on failure; the old file is then untouched.
void write_file_atomic(const std::string& path, std::string_view data);

// One piece of a file written by write_file_atomic_pieces: bytes of our own (fd < 0), or length
// bytes of the open file fd from offset, which the kernel copies without bringing them into this
// process where it can.
struct FilePiece {
    std::string_view bytes;
    int fd = -1;
    std::uint64_t offset = 0, length = 0;
};

// write_file_atomic of the pieces joined in order, with the same guarantees. A large file that is
// mostly a copy of another (a store saved after one change) costs a kernel copy, not a rewrite.
void write_file_atomic_pieces(const std::string& path, const std::vector<FilePiece>& pieces);

// Moves a stored file that cannot be read out of the way, to "<name>.unreadable-<local time>"
// beside it ("-2", "-3", ... added when that name is taken), so that the next save starts afresh
// without replacing what the user may still recover. Never overwrites a file. Returns the new
// path; throws std::runtime_error with a readable reason when the file cannot be moved.
std::string move_aside_unreadable(const std::string& path);

// move_aside_unreadable for loaders, which go on with an empty state either way: says on the
// console where the file went ("[Files] ..."), or why it could not be moved.
void set_aside_unreadable(const std::string& path);

// Creates folder (and missing parents) and makes the folder itself readable by its owner only
// (0700), also when it already existed: it holds one user's results, selections and tiles.
// Throws std::runtime_error when it cannot be created or is not a folder.
void make_private_folder(const std::string& folder);

// Whole file as bytes; throws std::runtime_error when it cannot be read.
std::string read_file(const std::string& path);

// Bytes [begin, end) of the open file fd; throws std::runtime_error when they cannot all be read
// (the file is shorter, or unreadable).
std::string read_range(int fd, std::uint64_t begin, std::uint64_t end);
// Writes all of data into the open file fd at offset at (at its end when it was opened to append);
// throws std::runtime_error naming path when it cannot.
void write_range(int fd, std::string_view data, std::uint64_t at, const std::string& path);

} // namespace quenor
