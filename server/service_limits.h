#pragma once
// The router's fixed limits and the names of what it keeps in its data folder, apart from the service
// that owns them: the job checks and the workers the service is built on read them too.
#include <cstddef>

namespace quenor::server {

// Largest request body accepted. A job holds at most 25 selections of 20,000 characters; even in
// four-byte UTF-8 with escapes that stays below this figure.
inline constexpr std::size_t MAX_BODY_BYTES = 4 * 1024 * 1024;
inline constexpr std::size_t MAX_SELECTIONS = 25;
inline constexpr std::size_t MAX_SELECTION_CHARS = 20'000;
inline constexpr long long MAX_TOKENS_PER_SELECTION = 100'000;
inline constexpr long long MAX_TOPUP_CENTS = 1'000'000;
inline constexpr std::size_t MAX_REF_CHARS = 200;
inline constexpr const char* DB_FILE_NAME = "router.db";
inline constexpr const char* TILES_DIR_NAME = "qnr_tiles";
inline constexpr const char* LOGS_DIR_NAME = "router_logs";

} // namespace quenor::server
