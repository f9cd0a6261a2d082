/*
 * Keeps the log as a list of JSON entries in memory and rewrites the whole file from it after each
 * change. The constructor loads what an earlier run left; create_entry, delete_selection and clear
 * then change the list and call write(). Trouble with the file goes to the console and does not
 * stop the caller. The list is public, so a change made to it directly reaches the file only with
 * the next write().
 */
#include "app/log_manager.h"

#include "core/atomic_file.h"
#include "core/console.h"
#include "core/text_util.h"
#include "core/times.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cctype>

namespace quenor {
namespace {

// The limit does not include the mark: a longer text keeps its first 20,000 characters and gains
// the 12 of the mark.
constexpr std::size_t MAX_SELECTION_CHARS = 20'000;
constexpr const char* TRUNCATION_MARK = "\u2026[truncated]";
constexpr const char* MASKED_FILE_URL = "file://local";
constexpr const char* USER_AGENT = "QuenorBrowser/1.0";
constexpr const char* SELECTION_ACTION = "selection";

std::string default_log_path(const std::string& user_id) {
    const QString path = QDir::homePath() % QStringLiteral("/AppData/Local/Quenor/") %
                         QString::fromStdString(user_id) % QStringLiteral("/logs/session_log.json");
    return QDir::cleanPath(path).toStdString();
}

bool has_file_scheme(const std::string& url) {
    static constexpr std::string_view scheme = "file:";
    if (url.size() < scheme.size())
        return false;
    return std::equal(scheme.begin(), scheme.end(), url.begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

std::string cut_selection(const std::string& text) {
    if (utf8_length(text) <= MAX_SELECTION_CHARS)
        return text;
    return utf8_prefix(text, MAX_SELECTION_CHARS) + TRUNCATION_MARK;
}

} // namespace

// The default path is built from the user_id member, which works because the class declares
// user_id before log_path; swapping the fields would read it before it is set.
LogManager::LogManager(std::string user_id_, std::optional<std::string> log_path_)
    : user_id(std::move(user_id_)), log_path(log_path_ ? *log_path_ : default_log_path(user_id)) {
    const QString path = QString::fromStdString(log_path);
    try {
        make_private_folder(QFileInfo(path).absolutePath().toStdString());
    } catch (const std::exception& e) {
        console("Error creating log folder: ", e.what());
    }
    if (!QFileInfo::exists(path))
        return;
    try {
        Json loaded = json::parse(read_file(log_path));
        // Anything but a list cannot be the log; taking it would break every later change.
        if (!loaded.is_array())
            throw std::runtime_error("log file does not hold a list");
        entries.assign(loaded.begin(), loaded.end());
    } catch (const std::exception& e) {
        // The list starts empty, and the file is handed to set_aside_unreadable before any write()
        // can replace it.
        entries.clear();
        console("Error loading existing log: ", e.what());
        set_aside_unreadable(log_path);
    }
}

Json LogManager::create_entry(const std::string& action_type, const std::string& url,
                              const std::string& selection_text, const std::string& dom_path,
                              std::optional<long long> token_count) {
    Json entry = Json::object();
    entry["user_id"] = user_id;
    entry["action"] = action_type;
    entry["timestamp"] = times::iso_aest(times::now());
    // A local address is replaced whole, so folder and file names from the user's disk do not
    // enter the log.
    entry["url"] = has_file_scheme(url) ? std::string(MASKED_FILE_URL) : url;
    entry["text"] = cut_selection(selection_text);
    entry["token_count"] = token_count.value_or(0);
    entry["dom_path"] = dom_path;
    Json metadata = Json::object();
    metadata["annotation"] = nullptr;
    metadata["symbolic_tags"] = Json::array();
    metadata["tensor"] = Json::object();
    metadata["resonance_id"] = nullptr;
    metadata["notes"] = "";
    entry["metadata"] = std::move(metadata);
    entry["user_agent"] = USER_AGENT;
    // The list keeps its own copy, so a caller may change the returned entry without altering the
    // log.
    entries.push_back(entry);
    write();
    return entry;
}

// Removes every selection entry whose text equals the given one once both are trimmed, so
// duplicates go together. Entries with another action stay, even with the same text.
void LogManager::delete_selection(const std::string& selection_text) {
    const std::string wanted = trim(selection_text);
    const auto matches = [&](const Json& entry) {
        // Loading checks only that the file holds a list, so an element may be any JSON value. The
        // type tests must precede get_ref, which throws on anything but a string.
        if (!entry.is_object())
            return false;
        const auto action = entry.find("action");
        const auto text = entry.find("text");
        return action != entry.end() && *action == SELECTION_ACTION && text != entry.end() &&
               text->is_string() && trim(text->get_ref<const std::string&>()) == wanted;
    };
    const auto before = entries.size();
    entries.erase(std::remove_if(entries.begin(), entries.end(), matches), entries.end());
    if (entries.size() != before)
        write();
    else
        console("[LogManager] Warning: text not found in log for deletion:\n", selection_text);
}

void LogManager::clear() {
    entries.clear();
    write();
}

// Because the whole list is written each time, a failed write is made good by the next one that
// succeeds.
void LogManager::write() {
    try {
        Json list = Json::array();
        for (const Json& entry : entries)
            list.push_back(entry);
        write_file_atomic(log_path, json::indented(list));
    } catch (const std::exception& e) {
        console("Failed to write live JSON log: ", e.what());
    }
}

} // namespace quenor
