#pragma once
// The activity log: the run's selections, mirrored on disk after every change.
// It is also the set of selections that a job sends. GUI thread only.
//
// On disk the list is session_log.json (the whole list, indented) plus, once that file has grown,
// session_log.json.journal beside it: one line per change made since the list file was last
// written, so that adding a selection costs about the selection's own size rather than the whole
// list. The journal's first line names the list file it extends (by its digest); it is folded into
// the list file when it grows as large as that file, on clear() and when the log is closed, and
// on the next load after a crash. A journal that does not name the current list file is left over
// from a fold that completed, and is dropped.
#include "core/json_forms.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quenor {

class LogManager {
  public:
    explicit LogManager(std::string user_id = "anon", std::optional<std::string> log_path = std::nullopt);
    ~LogManager();
    LogManager(const LogManager&) = delete;
    LogManager& operator=(const LogManager&) = delete;

    // An entry as create_entry makes it, without adding it anywhere.
    static Json new_entry(const std::string& user_id, const std::string& action_type, const std::string& url,
                          const std::string& selection_text, const std::string& dom_path,
                          std::optional<long long> token_count);
    Json create_entry(const std::string& action_type, const std::string& url = "",
                      const std::string& selection_text = "", const std::string& dom_path = "",
                      std::optional<long long> token_count = std::nullopt);
    // The text an entry keeps for selection_text: one over MAX_SELECTION_CHARS code points is
    // cut there and marked. The full text of such a selection finds its entry only in this form.
    static std::string logged_text(const std::string& selection_text);
    void delete_selection(const std::string& selection_text);
    // An entry with its position in entries.
    struct PlacedEntry {
        std::size_t at = 0;
        Json entry;
    };
    // The entries delete_selection(selection_text) would drop, with their positions, ascending.
    std::vector<PlacedEntry> selection_entries(const std::string& selection_text) const;
    // Puts entries back where they stood before they were dropped (undo): placed ascending, as
    // selection_entries gives them; a position past the end appends. Mirrored on disk like
    // every change.
    void restore(const std::vector<PlacedEntry>& placed);
    void clear();
    // Rewrites session_log.json from the list and drops the journal.
    void compact();

    std::string user_id;
    std::string log_path;
    std::vector<Json> entries;

    // Below this size the list file is rewritten whole on every change: that costs no more than
    // an append, and the file alone then mirrors the list.
    static constexpr std::size_t WHOLE_WRITE_LIMIT_BYTES = 64 * 1024;

  private:
    void load();
    // Records one change already applied to entries: appended to the journal, or folded into a
    // rewritten list file when the journal has grown as large as that file.
    void note_change(const std::string& line);
    bool append_to_journal(const std::string& line);
    void write_whole(const std::string& pending_line);

    std::string journal_for_; // log_path that snapshot_* and journal_bytes_ describe
    std::size_t snapshot_bytes_ = 0;
    std::string snapshot_digest_;
    std::size_t journal_bytes_ = 0; // 0: no journal on disk
};

// The journal's file name for a log file.
std::string journal_path_of(const std::string& log_path);

} // namespace quenor
