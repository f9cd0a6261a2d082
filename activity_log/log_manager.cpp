/*
 * Holds a list of JSON entries in memory and mirrors changes to a list file, either by rewriting
 * that file whole or by adding one line to a journal beside it. A change is made to entries first
 * and then passed on as a record line: note_change picks between the two ways of writing, and
 * write_whole folds the journal in when it rewrites. At construction, load reads the list file,
 * replays a journal that names it by digest and folds the result. The snapshot and journal
 * counters steer these choices, so they must match what is on disk.
 */
#include "activity_log/log_manager.h"

#include "core/atomic_file.h"
#include "core/console.h"
#include "core/text_util.h"
#include "core/times.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace quenor {
namespace {

constexpr std::size_t MAX_SELECTION_CHARS = 20'000;
constexpr const char* TRUNCATION_MARK = "\u2026[truncated]";
constexpr const char* MASKED_FILE_URL = "file://local";
constexpr const char* USER_AGENT = "QuenorBrowser/1.0";
constexpr const char* SELECTION_ACTION = "selection";
constexpr const char* JOURNAL_SUFFIX = ".journal";
constexpr const char* JOURNAL_KIND = "session_log journal";
// A selection is at most 20,000 code points; this leaves room for millions of them and still
// refuses a file that cannot be ours before it is read into memory.
constexpr qint64 MAX_JOURNAL_BYTES = 512LL * 1024 * 1024;

// For the user "anon" this gives AppData/Local/Quenor/anon/logs/session_log.json under the home
// folder.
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
    // The mark comes on top of the limit, so a cut text has 20,012 code points. Cutting it again
    // gives the same text, since its first 20,000 code points are unchanged and the mark is added
    // anew.
    return utf8_prefix(text, MAX_SELECTION_CHARS) + TRUNCATION_MARK;
}

std::string digest_of(std::string_view bytes) {
    return QCryptographicHash::hash(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                    QCryptographicHash::Sha1)
        .toHex()
        .toStdString();
}

// Trims only the stored text; wanted must arrive already trimmed. Entries with another action, or
// without a string text, do not match, so the list may hold other kinds of entry.
bool is_selection_of(const Json& entry, const std::string& wanted) {
    if (!entry.is_object())
        return false;
    const auto action = entry.find("action");
    const auto text = entry.find("text");
    return action != entry.end() && *action == SELECTION_ACTION && text != entry.end() && text->is_string() &&
           trim(text->get_ref<const std::string&>()) == wanted;
}

// Both the live change and its replay from the journal go through here, so they cannot differ.
std::size_t remove_selection(std::vector<Json>& entries, const std::string& selection_text) {
    const std::string wanted = trim(selection_text);
    const auto matches = [&](const Json& entry) { return is_selection_of(entry, wanted); };
    const auto before = entries.size();
    entries.erase(std::remove_if(entries.begin(), entries.end(), matches), entries.end());
    return before - entries.size();
}

std::string line_of(const Json& record) {
    // The newline is what makes a record count: load ignores a last line that lacks it.
    return json::plain_line(record) + '\n';
}

// Applies one journal record; false when the line is not one we write (the replay stops there).
bool apply_record(std::vector<Json>& entries, const Json& record) {
    if (!record.is_object())
        return false;
    const auto op = record.find("op");
    if (op == record.end() || !op->is_string())
        return false;
    const std::string& name = op->get_ref<const std::string&>();
    if (name == "add") {
        const auto entry = record.find("entry");
        if (entry == record.end())
            return false;
        entries.push_back(*entry);
        return true;
    }
    if (name == "delete") {
        const auto text = record.find("text");
        if (text == record.end() || !text->is_string())
            return false;
        // The record holds the text and not positions, so a replay drops the same entries only
        // when the list before it is the same. Records must therefore be replayed in order, with
        // none skipped.
        remove_selection(entries, text->get_ref<const std::string&>());
        return true;
    }
    if (name == "restore") {
        const auto placed = record.find("entries");
        if (placed == record.end() || !placed->is_array())
            return false;
        for (const Json& item : *placed) {
            // restore writes "at" from a std::size_t, so its records pass the test below; a
            // negative or fractional number does not.
            const auto at = item.is_object() ? item.find("at") : item.end();
            if (at == item.end() || !at->is_number_unsigned() || !item.contains("entry"))
                return false;
            // Each position counts the items already put back before it, hence the ascending
            // order. If X at 1 and Y at 2 were dropped from A X Y B, then A B becomes A X B and
            // then A X Y B; putting Y back first would end in A X B Y. A position past the end is
            // clamped, so it appends.
            const std::size_t position = std::min<std::size_t>(at->get<std::size_t>(), entries.size());
            entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(position), item["entry"]);
        }
        return true;
    }
    if (name == "clear") {
        entries.clear();
        return true;
    }
    return false;
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // One call may take only part of the data, so the loop drops what was written and goes on
        // with the rest. A call interrupted by a signal before it wrote anything is simply
        // repeated.
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(std::strerror(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace

std::string journal_path_of(const std::string& log_path) {
    return log_path + JOURNAL_SUFFIX;
}

// user_id must be set before log_path, because default_log_path reads the member after the
// argument was moved from. A folder that cannot be made is only reported, and load still runs.
LogManager::LogManager(std::string user_id_, std::optional<std::string> log_path_)
    : user_id(std::move(user_id_)), log_path(log_path_ ? *log_path_ : default_log_path(user_id)) {
    const QString path = QString::fromStdString(log_path);
    try {
        make_private_folder(QFileInfo(path).absolutePath().toStdString());
    } catch (const std::exception& e) {
        console("Error creating log folder: ", e.what());
    }
    // Has to be set before the first change: note_change takes a difference from log_path as a
    // move to other files, and would discard the counters that load fills in.
    journal_for_ = log_path;
    load();
}

LogManager::~LogManager() {
    // With a journal on disk the list file alone is behind the list; folding leaves a single file
    // for the next load.
    if (journal_bytes_ > 0)
        compact();
}

void LogManager::load() {
    const std::string journal = journal_path_of(log_path);
    const bool has_list = QFileInfo::exists(QString::fromStdString(log_path));
    const bool has_journal = QFileInfo::exists(QString::fromStdString(journal));
    std::string list_bytes;
    if (has_list) {
        try {
            list_bytes = read_file(log_path);
            Json loaded = json::parse(list_bytes);
            // Anything but a list cannot be the log; taking it would break every later change.
            if (!loaded.is_array())
                throw std::runtime_error("log file does not hold a list");
            entries.assign(loaded.begin(), loaded.end());
            // These two describe the list file as it was read: the size decides between append and
            // rewrite, and the digest becomes the base of the next journal.
            snapshot_bytes_ = list_bytes.size();
            snapshot_digest_ = digest_of(list_bytes);
        } catch (const std::exception& e) {
            // Reading and parsing fail before snapshot_bytes_ is set, so it stays 0 and the next
            // change writes a new list file whole.
            entries.clear();
            console("Error loading existing log: ", e.what());
            set_aside_unreadable(log_path);
            // Its changes were made to the list just set aside; they stay beside it, unapplied.
            if (has_journal)
                set_aside_unreadable(journal);
            return;
        }
    }
    if (!has_journal)
        return;
    try {
        QFile file(QString::fromStdString(journal));
        if (file.size() > MAX_JOURNAL_BYTES)
            throw std::runtime_error("journal larger than " + std::to_string(MAX_JOURNAL_BYTES) + " bytes");
        const std::string text = read_file(journal);
        // Only whole lines count: a crash during an append leaves at most a torn last line.
        std::size_t at = 0;
        bool header_read = false;
        while (true) {
            const std::size_t end = text.find('\n', at);
            if (end == std::string::npos)
                break;
            Json record;
            try {
                record = json::parse(std::string_view(text).substr(at, end - at));
            } catch (const std::exception&) {
                // Later records build on the one that cannot be read, so the replay ends here and
                // keeps what was applied so far.
                break;
            }
            at = end + 1;
            if (!header_read) {
                header_read = true;
                const auto base = record.is_object() ? record.find("base") : record.end();
                // The journal is replayed only on the very bytes it was started from. After a
                // crash between the rewrite of the list file and the removal of the journal, the
                // list already holds the journal's additions, and a replay would add them a second
                // time.
                if (base == record.end() || !base->is_string() ||
                    base->get_ref<const std::string&>() != (has_list ? digest_of(list_bytes) : std::string()))
                    break; // left over from a fold that completed: the list file holds it all
                continue;
            }
            if (!apply_record(entries, record))
                break;
        }
    } catch (const std::exception& e) {
        console("Error loading existing log: ", e.what());
    }
    // The journal goes at the next change, folded into a whole write; until then it stays as the
    // crash left it, so nothing is lost if that write fails.
    snapshot_bytes_ = 0;
    // Any non-zero value stands for a journal on disk; 1 is not its size. If the compact below
    // fails, the pair 0 and 1 stays: note_change then picks a whole write, and write_whole skips
    // its append, so no record is put behind a torn line. A write that succeeds sets both to true
    // figures.
    journal_bytes_ = 1;
    compact();
}

Json LogManager::new_entry(const std::string& user_id, const std::string& action_type, const std::string& url,
                           const std::string& selection_text, const std::string& dom_path,
                           std::optional<long long> token_count) {
    Json entry = Json::object();
    entry["user_id"] = user_id;
    entry["action"] = action_type;
    entry["timestamp"] = times::iso_aest(times::now());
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
    return entry;
}

Json LogManager::create_entry(const std::string& action_type, const std::string& url,
                              const std::string& selection_text, const std::string& dom_path,
                              std::optional<long long> token_count) {
    Json entry = new_entry(user_id, action_type, url, selection_text, dom_path, token_count);
    // entries must hold the change before note_change runs, since a whole write is made from
    // entries and not from the record.
    entries.push_back(entry);
    Json record = Json::object();
    record["op"] = "add";
    record["entry"] = entry;
    note_change(line_of(record));
    return entry;
}

std::string LogManager::logged_text(const std::string& selection_text) {
    return cut_selection(selection_text);
}

void LogManager::delete_selection(const std::string& selection_text) {
    // When nothing was removed the list is unchanged, so no record is written.
    if (remove_selection(entries, selection_text) == 0) {
        console("[LogManager] Warning: text not found in log for deletion:\n", selection_text);
        return;
    }
    Json record = Json::object();
    record["op"] = "delete";
    record["text"] = selection_text;
    note_change(line_of(record));
}

// Uses the same test as remove_selection, so an undo has to call it before the deletion. The
// result holds copies, which outlive the removed entries.
std::vector<LogManager::PlacedEntry> LogManager::selection_entries(const std::string& selection_text) const {
    const std::string wanted = trim(selection_text);
    std::vector<PlacedEntry> out;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (is_selection_of(entries[i], wanted))
            out.push_back({i, entries[i]});
    return out;
}

void LogManager::restore(const std::vector<PlacedEntry>& placed) {
    if (placed.empty())
        return;
    Json record = Json::object();
    record["op"] = "restore";
    record["entries"] = Json::array();
    for (const PlacedEntry& p : placed)
        record["entries"].push_back(Json{{"at", p.at}, {"entry", p.entry}});
    // The same code puts them back live and at a replay of the journal.
    apply_record(entries, record);
    note_change(line_of(record));
}

void LogManager::clear() {
    entries.clear();
    Json record = Json::object();
    record["op"] = "clear";
    // Goes straight to a whole write, whatever the sizes. If a journal extends the current list
    // file, the clear record is appended to it first, so a crash before the list file is replaced
    // also replays to an empty list.
    write_whole(line_of(record));
}

void LogManager::compact() {
    // The empty line tells write_whole that there is no new change to append first.
    write_whole(std::string());
}

void LogManager::note_change(const std::string& line) {
    if (log_path != journal_for_) {
        // The log was pointed elsewhere: what is known about the old files does not hold there.
        journal_for_ = log_path;
        snapshot_bytes_ = 0;
        journal_bytes_ = 0;
    }
    // A size of 0 means that no list file is known, and it counts as small, so a journal is not
    // started without a list file to extend.
    const bool small = snapshot_bytes_ < WHOLE_WRITE_LIMIT_BYTES;
    // With a list file of 100,000 bytes and a journal of 99,900, a line of 200 would make 100,100,
    // so the list is rewritten instead. This keeps the journal no larger than the list file.
    const bool journal_full = journal_bytes_ + line.size() > snapshot_bytes_;
    // The append is tried only when both tests are false; if it fails, the whole write still
    // brings the change to disk.
    if (small || journal_full || !append_to_journal(line))
        write_whole(line);
}

bool LogManager::append_to_journal(const std::string& line) {
    const std::string journal = journal_path_of(log_path);
    std::string data;
    // The first append starts the journal: the header ties it to the current list file, and
    // O_TRUNC below throws away anything left under that name. Header and record go out in one
    // buffer.
    if (journal_bytes_ == 0) {
        Json header = Json::object();
        header["journal"] = JOURNAL_KIND;
        header["base"] = snapshot_digest_;
        data = line_of(header);
    }
    data += line;
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (journal_bytes_ == 0 ? O_TRUNC : 0);
    const int fd = ::open(journal.c_str(), flags, 0600);
    if (fd < 0) {
        console("Failed to write live JSON log: cannot open ", journal, ": ", std::strerror(errno));
        return false;
    }
    try {
        write_all(fd, data);
        // As durable as the whole-file write it stands in for (which syncs before its rename).
        if (::fdatasync(fd) != 0)
            throw std::runtime_error(std::strerror(errno));
    } catch (const std::exception& e) {
        // A part-written line would swallow the next one; the journal goes back to its last
        // whole line.
        if (::ftruncate(fd, static_cast<off_t>(journal_bytes_)) != 0 || journal_bytes_ == 0)
            QFile::remove(QString::fromStdString(journal));
        ::close(fd);
        console("Failed to write live JSON log: cannot append to ", journal, ": ", e.what());
        return false;
    }
    ::close(fd);
    // Counted only after the sync, and with the header included, so it equals the length of the
    // journal's whole lines. The ftruncate above relies on that to cut off a failed append.
    journal_bytes_ += data.size();
    return true;
}

void LogManager::write_whole(const std::string& pending_line) {
    // The list written must be exactly the journal replayed on the list it names: then a crash
    // before the journal is removed below replays to the same list, or finds the journal stale.
    if (journal_bytes_ > 0 && !pending_line.empty() && snapshot_bytes_ > 0)
        append_to_journal(pending_line);
    try {
        Json list = Json::array();
        for (const Json& entry : entries)
            list.push_back(entry);
        const std::string text = json::indented(list);
        write_file_atomic(log_path, text);
        // Updated only once the new file is in place. After a failure the old size, digest and
        // journal still belong together, and later changes can go on extending the old list file.
        snapshot_bytes_ = text.size();
        snapshot_digest_ = digest_of(text);
    } catch (const std::exception& e) {
        console("Failed to write live JSON log: ", e.what());
        return;
    }
    if (journal_bytes_ > 0) {
        QFile::remove(QString::fromStdString(journal_path_of(log_path)));
        journal_bytes_ = 0;
    }
}

} // namespace quenor
