#pragma once
// The activity log: the run's selections, mirrored into session_log.json after every change.
// It is also the set of selections that a job sends. GUI thread only.
#include "core/json_forms.h"

#include <optional>
#include <string>
#include <vector>

namespace quenor {

class LogManager {
public:
    explicit LogManager(std::string user_id = "anon", std::optional<std::string> log_path = std::nullopt);

    Json create_entry(const std::string& action_type, const std::string& url = "",
                      const std::string& selection_text = "", const std::string& dom_path = "",
                      std::optional<long long> token_count = std::nullopt);
    void delete_selection(const std::string& selection_text);
    void clear();

    std::string user_id;
    std::string log_path;
    std::vector<Json> entries;

private:
    void write();
};

} // namespace quenor
