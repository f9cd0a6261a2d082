/*
 * Turns failed prepares, binds, steps, BEGINs and COMMITs into std::runtime_error with SQLite's
 * message, and ties clean-up to scope. A Stmt is prepared, bound by chained calls and stepped; its
 * column readers then read the current row. Statements run on the same connection between a
 * Transaction's construction and its commit() belong to that transaction. Both classes borrow the
 * connection, which must outlive them.
 */
#pragma once
// The SQLite file's statements and transactions, for the store's files.
#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace quenor::server::sqlite {

// One prepared statement; binds by position, starting at 1.
class Stmt {
  public:
    Stmt(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("SQL prepare failed: ") + sqlite3_errmsg(db));
    }
    ~Stmt() { sqlite3_finalize(stmt_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary such as now_text() may die
    // before the step.
    Stmt& bind(int i, const std::string& text) {
        check(sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Stmt& bind_blob(int i, const std::string& bytes) {
        check(sqlite3_bind_blob(stmt_, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
        return *this;
    }
    // Empty text becomes NULL, which the partial index on job_ref skips, so one user may have many
    // jobs without a ref.
    Stmt& bind_or_null(int i, const std::string& text) {
        return text.empty() ? (check(sqlite3_bind_null(stmt_, i)), *this) : bind(i, text);
    }
    Stmt& bind(int i, long long value) {
        check(sqlite3_bind_int64(stmt_, i, value));
        return *this;
    }
    // True while a row is available.
    bool step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw std::runtime_error(std::string("SQL step failed: ") + sqlite3_errmsg(db_));
    }
    void run() { step(); }
    // Columns count from 0, unlike binds. NULL reads as an empty string.
    std::string text(int col) const {
        const auto* p = sqlite3_column_text(stmt_, col);
        return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt_, col))
                 : std::string();
    }
    std::string blob(int col) const {
        const void* p = sqlite3_column_blob(stmt_, col);
        return p ? std::string(static_cast<const char*>(p), sqlite3_column_bytes(stmt_, col)) : std::string();
    }
    long long integer(int col) const { return sqlite3_column_int64(stmt_, col); }

  private:
    void check(int rc) {
        if (rc != SQLITE_OK)
            throw std::runtime_error(std::string("SQL bind failed: ") + sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// Rolls back unless committed, so an exception never leaves a half-applied money change.
class Transaction {
  public:
    // Takes the write lock at once, so a balance read inside cannot be changed by another process
    // before the update. SQLite transactions do not nest: a second one on this connection throws.
    explicit Transaction(sqlite3* db) : db_(db) { exec("BEGIN IMMEDIATE"); }
    ~Transaction() {
        if (!done_)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        exec("COMMIT");
        // Set only after COMMIT succeeded; a failed one is still rolled back.
        done_ = true;
    }

  private:
    void exec(const char* sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            std::string why = err ? err : "unknown";
            sqlite3_free(err);
            throw std::runtime_error("SQL " + std::string(sql) + " failed: " + why);
        }
    }
    sqlite3* db_;
    bool done_ = false;
};

} // namespace quenor::server::sqlite
