/*
 * Picks the storage backend from the location string and supplies the base behaviour for store
 * operations that a backend may leave out. Those defaults fall into two groups: operations whose
 * result a caller relies on throw, while lease, notice and settings calls return a neutral answer.
 */
#include "server/database.h"

#include <openssl/sha.h>

#include "server/postgres_storage.h"
#include "server/sqlite_storage.h"

#include <stdexcept>
#include <thread>

namespace quenor::server {

bool is_postgres_location(const std::string& location) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test,
    // and it is case-sensitive.
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

// Both branches are converted to the base pointer because the two derived unique_ptr types have no
// common type for the conditional.
Database::Database(const std::string& location)
    : storage_(is_postgres_location(location)
                   ? std::unique_ptr<Storage>(std::make_unique<PostgresStorage>(location))
                   : std::unique_ptr<Storage>(std::make_unique<SqliteStorage>(location))) {}

// A null store is refused here because the forwarding calls dereference storage_ without a check.
Database::Database(std::unique_ptr<Storage> storage) : storage_(std::move(storage)) {
    if (!storage_)
        throw std::invalid_argument("Database needs a store");
}

Database::~Database() = default;

// Returns the 32 raw bytes, not hex text, and they may include zero bytes.
std::string tile_digest(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

void Storage::add_login(const std::string&, const std::string&, std::size_t) {
    throw std::logic_error("this store keeps no sign-ins");
}
std::vector<std::string> Storage::logins(const std::string&, std::size_t) {
    throw std::logic_error("this store keeps no sign-ins");
}
bool Storage::spend_nonce(const std::string&, long long, long long) {
    throw std::logic_error("this store keeps no nonces");
}
std::optional<std::string> Storage::claim_job(const std::string&, int) {
    throw std::logic_error("this store does not share jobs");
}
std::vector<std::string>
Storage::settings_differences(const std::vector<std::pair<std::string, std::string>>&) {
    return {};
}

bool Storage::renew_lease(const std::string&, const std::string&, int) {
    return false;
}
void Storage::release_job(const std::string&, const std::string&) {}
// Sleeps for the full timeout so that a caller polling in a loop does not spin.
bool Storage::await_job_notice(std::chrono::milliseconds timeout) {
    std::this_thread::sleep_for(timeout);
    return false;
}
HistoryNotices Storage::await_history_notices(std::chrono::milliseconds timeout) {
    std::this_thread::sleep_for(timeout);
    return {};
}

} // namespace quenor::server
