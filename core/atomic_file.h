#pragma once
#include <string>
#include <string_view>

namespace quenor {

// Replaces path's content with data through a temporary file in the same folder and a rename,
// so a crash or a full disk never leaves a half-written file. Creates missing parent folders.
// Throws std::runtime_error with a readable reason on failure; the old file is then untouched.
void write_file_atomic(const std::string& path, std::string_view data);

// Whole file as bytes; throws std::runtime_error when it cannot be read.
std::string read_file(const std::string& path);

} // namespace quenor
