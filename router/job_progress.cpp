/*
 * Builds the line in steps: whole seconds, then the answer count once it is above zero, then the
 * filtered status.
 */
#include "router/job_progress.h"

#include <cctype>

namespace quenor::pipeline {

namespace {
constexpr std::size_t STATUS_MAX_CHARS = 32;
}

std::string job_progress_text(long long elapsed_ms, int checks, const std::string& status) {
    std::string text = "Processing… " + std::to_string(elapsed_ms < 0 ? 0 : elapsed_ms / 1000) + " s";
    if (checks > 0)
        text += " · " + std::to_string(checks) + (checks == 1 ? " check" : " checks");
    std::string shown;
    for (const char c : status) {
        // The limit counts kept characters, so dropped ones do not use it up.
        if (shown.size() == STATUS_MAX_CHARS)
            break;
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80 && (std::isalnum(u) || c == ' ' || c == '-' || c == '_'))
            shown.push_back(c);
    }
    // Trimmed before the comparison below, so "pending " is recognised as well.
    while (!shown.empty() && shown.back() == ' ')
        shown.pop_back();
    if (!shown.empty() && shown != "pending")
        text += " · " + shown;
    return text;
}

} // namespace quenor::pipeline
