#include "core/path_rules.h"

#include "core/console.h"
#include "core/text_util.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace fs = std::filesystem;

namespace quenor {
namespace {

// "a/b/" normalises with an empty last component; dropping it lets paths compare by component.
fs::path without_trailing_separator(fs::path p) {
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path())
        p = p.parent_path();
    return p;
}

bool has_drive_prefix(const std::string& ref) {
    return ref.size() >= 3 && std::isalpha(static_cast<unsigned char>(ref[0])) && ref[1] == ':' &&
           ref[2] == '/';
}

} // namespace

bool path_within(const fs::path& path, const fs::path& root) {
    if (path.root_name() != root.root_name())
        return false;
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty() && std::next(r) == root.end())
            break;
        if (p == path.end() || *p != *r)
            return false;
    }
    return true;
}

fs::path lexical_abs(const fs::path& p) {
    return without_trailing_separator(fs::absolute(p).lexically_normal());
}

fs::path canonical_abs(const fs::path& p) {
    return without_trailing_separator(fs::weakly_canonical(fs::absolute(p)));
}

std::optional<fs::path> contained_path(const std::string& root_dir, const std::string& ref_in,
                                       ContainedKind kind) {
    if (ref_in.empty())
        return std::nullopt;
    std::string ref = ref_in;
    std::replace(ref.begin(), ref.end(), '\\', '/');
    ref = trim(ref);
    if (kind == ContainedKind::ExistingFile && ref.empty())
        return std::nullopt;
    if (!ref.empty() && (ref[0] == '/' || has_drive_prefix(ref))) {
        console("[Path] blocked absolute path: ", ref);
        return std::nullopt;
    }
    try {
        const fs::path root = lexical_abs(root_dir);
        // Normalised but with its trailing separator: "a.qnr/" names a folder, never the file.
        const fs::path named = (root / ref).lexically_normal();
        const fs::path candidate = without_trailing_separator(named);
        if (candidate.root_name() != root.root_name())
            return std::nullopt;
        if (!path_within(candidate, root)) {
            console("[Path] blocked traversal: ", ref);
            return std::nullopt;
        }
        std::error_code ec;
        if (kind == ContainedKind::ExistingFile && !fs::is_regular_file(named, ec))
            return std::nullopt;
        // The lexical check alone would follow a link inside the folder to anywhere; the
        // canonical form must stay inside the folder's own canonical form as well.
        if (!path_within(canonical_abs(candidate), canonical_abs(root))) {
            console("[Path] blocked traversal: ", ref);
            return std::nullopt;
        }
        return candidate;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace quenor
