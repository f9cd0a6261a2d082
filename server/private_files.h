#pragma once
// Only the user who runs the router may read its password hashes, tiles and notes.
#include <filesystem>

namespace quenor::server {

void make_private_dir(const std::filesystem::path& dir);
// Creates file empty with mode 0600 when missing, and tightens it when it exists. Writers that
// truncate in place (the tile writer) or copy the mode of the file they replace (QSaveFile, SQLite
// for its -wal and -shm files) keep that mode.
void make_private_file(const std::filesystem::path& file);
// Files an earlier version left readable to others.
void tighten_existing(const std::filesystem::path& file);

} // namespace quenor::server
