#pragma once
// Which references may name a file inside the data folder. A reference comes from a router
// answer or a stored record, so it is never trusted to stay inside by itself.
#include <filesystem>
#include <optional>
#include <string>

namespace quenor {

// True when `path` is `root` or lies below it, compared component by component (no file system
// access; a trailing separator on root does not count).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

// p made absolute and normalised without touching the file system; no trailing separator.
std::filesystem::path lexical_abs(const std::filesystem::path& p);
// p made absolute with links resolved as far as they exist; no trailing separator. Throws
// std::filesystem::filesystem_error when the file system refuses to say.
std::filesystem::path canonical_abs(const std::filesystem::path& p);

enum class ContainedKind {
    AnyPath,      // the place may not exist yet, or be a folder
    ExistingFile, // only a regular file that is there now
};

// The absolute path that `ref` names inside root_dir, or nullopt when ref is empty, absolute
// ("/..." or a drive such as "C:/"), climbs out of the folder, or leads out through a link.
// Backslashes count as separators and surrounding blanks are dropped. The refusals of absolute
// and climbing references are printed ("[Path] blocked ..."). With ExistingFile, a reference
// that names no regular file is refused without a line, before links are looked at.
std::optional<std::filesystem::path> contained_path(const std::string& root_dir, const std::string& ref,
                                                    ContainedKind kind);

} // namespace quenor
