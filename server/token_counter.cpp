/*
 * Counts the tokens in UTF-8 text and finds the rules folder a tokenizer can be loaded from. A
 * TokenCounter loads its rules once, in the constructor, and each count then uses that same
 * tokenizer. The folder search goes by the presence of one marker file and reads no rules, so a
 * folder with unreadable rules is noticed only at construction.
 */
#include "server/token_counter.h"

#include "annotations/tokenizer.h"

#include <QString>

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace quenor::server {
namespace {

// A file every rules folder holds.
constexpr const char* RULES_MARKER = "special_cases.json";
constexpr int SEARCH_LEVELS = 4; // the executable's folder and three above it

fs::path executable_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // Without a readable link the search starts from the working directory instead.
    return ec ? fs::current_path(ec) : exe.parent_path();
}

bool holds_rules(const fs::path& dir) {
    std::error_code ec;
    return fs::is_regular_file(dir / RULES_MARKER, ec);
}

} // namespace

TokenCounter::TokenCounter(const std::string& rules_dir)
    : tokenizer_(annotations::EnglishTokenizer::load(QString::fromStdString(rules_dir))) {}

TokenCounter::~TokenCounter() = default;

long long TokenCounter::count(const std::string& utf8) {
    const QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    // Taken after the conversion to UTF-16, so callers wait only for the tokenizer itself.
    std::lock_guard lock(mutex_);
    return static_cast<long long>(tokenizer_->count(text));
}

std::string find_tokenizer_dir(const std::string& explicit_dir) {
    if (!explicit_dir.empty())
        return explicit_dir;
    const fs::path exe_dir = executable_dir();
    fs::path dir = exe_dir;
    for (int level = 0; level < SEARCH_LEVELS; ++level) {
        const fs::path candidate = dir / "resources" / annotations::TOKENIZER_FOLDER;
        if (holds_rules(candidate))
            return candidate.string();
        // The root is its own parent, so a shallow install ends the walk here instead of testing
        // the root again.
        if (!dir.has_parent_path() || dir.parent_path() == dir)
            break;
        dir = dir.parent_path();
    }
    // The browser's installed resources, then the router package's own copy of the rules.
    for (const char* data : {"quenor", "quenor-router"}) {
        // An executable in /opt/app/bin looks under /opt/app/share.
        const fs::path installed = exe_dir.parent_path() / "share" / data / annotations::TOKENIZER_FOLDER;
        if (holds_rules(installed))
            return installed.string();
    }
    return annotations::installed_tokenizer_dir().toStdString();
}

} // namespace quenor::server
