/*
 * Opens the router's SQLite file on a connection of its own, so a test can run statements and read
 * single numbers beside the router.
 */
#pragma once
// A second connection to a router's SQLite file, as another process (or an older router) would have.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace quenor::server::test {

class RawDb {
  public:
    explicit RawDb(const std::string& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        // Waits up to five seconds for a lock held by the router before giving up.
        sqlite3_busy_timeout(db_, 5000);
    }
    ~RawDb() { sqlite3_close(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
            ADD_FAILURE() << sql << ": " << (err ? err : "?");
        sqlite3_free(err);
    }
    // Returns the first column of the first row, or -1 for an error or no row.
    long long integer(const std::string& sql) {
        sqlite3_stmt* q = nullptr;
        long long out = -1;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &q, nullptr) == SQLITE_OK &&
            sqlite3_step(q) == SQLITE_ROW)
            out = sqlite3_column_int64(q, 0);
        sqlite3_finalize(q);
        return out;
    }

  private:
    sqlite3* db_ = nullptr;
};

} // namespace quenor::server::test
