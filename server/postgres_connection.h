#pragma once
// The PostgreSQL plumbing of the shared store: prepared statements on libpq connections, a bounded
// pool of them, and transactions retried when the database asks for it. Included by the store only.
#include "server/storage.h"

#include <libpq-fe.h>

#include <algorithm>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace quenor::server {

constexpr int CONNECT_TIMEOUT_SECONDS = 10;
// Serialization failures and deadlocks are the database asking for the transaction again.
constexpr int TRANSACTION_ATTEMPTS = 4;
constexpr const char* SQLSTATE_SERIALIZATION = "40001";
constexpr const char* SQLSTATE_DEADLOCK = "40P01";

struct PgError : std::runtime_error {
    PgError(const std::string& what, std::string state)
        : std::runtime_error(what), sqlstate(std::move(state)) {}
    std::string sqlstate;
};

using Param = std::optional<std::string>;

inline Param num(long long v) {
    return std::to_string(v);
}

class Rows {
  public:
    explicit Rows(PGresult* r) : r_(r) {}
    ~Rows() { PQclear(r_); }
    Rows(Rows&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;
    Rows& operator=(Rows&&) = delete;

    int size() const { return PQntuples(r_); }
    bool empty() const { return size() == 0; }
    std::string text(int row, int col) const {
        return std::string(PQgetvalue(r_, row, col), static_cast<std::size_t>(PQgetlength(r_, row, col)));
    }
    long long integer(int row, int col) const { return std::stoll(text(row, col)); }
    bool boolean(int row, int col) const { return text(row, col) == "t"; }
    bool null(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }

  private:
    PGresult* r_;
};

// One libpq connection, used by one thread at a time (the pool hands it out).
struct PgConnection {
    PGconn* pg = nullptr;
    std::unordered_map<std::string, std::string> prepared; // SQL -> statement name
    // Set when the pool hands out a connection that waited idle, cleared by its first statement. A
    // connection the server dropped while it waited (a restart) fails that statement without the server
    // ever seeing it, so it is safe to connect again and send it once more.
    bool first_use = false;

    explicit PgConnection(const std::string& conninfo) {
        const std::string timeout = std::to_string(CONNECT_TIMEOUT_SECONDS);
        // Defaults first: the address (dbname, expanded as a full connection string) comes last, so
        // whatever it says wins. The schema steps' "already exists, skipping" notices are no news.
        const char* keys[] = {"connect_timeout", "application_name", "options", "dbname", nullptr};
        const char* values[] = {timeout.c_str(), "quenor-router", "-c client_min_messages=warning",
                                conninfo.c_str(), nullptr};
        pg = PQconnectdbParams(keys, values, 1);
        if (pg == nullptr)
            throw std::runtime_error("cannot reach PostgreSQL: out of memory");
        if (PQstatus(pg) != CONNECTION_OK) {
            std::string why = PQerrorMessage(pg);
            PQfinish(pg);
            pg = nullptr;
            while (!why.empty() && (why.back() == '\n' || why.back() == ' '))
                why.pop_back();
            throw std::runtime_error("cannot reach PostgreSQL: " + why);
        }
    }
    ~PgConnection() { PQfinish(pg); }
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    bool healthy() const { return PQstatus(pg) == CONNECTION_OK; }

    // Runs text without parameters (schema steps, transaction control); several statements allowed.
    void run(const char* sql) {
        try {
            check(PQexec(pg, sql), sql);
        } catch (const PgError&) {
            if (!reconnected_after_drop())
                throw;
            check(PQexec(pg, sql), sql);
        }
        first_use = false;
    }

    // Parameters travel as text, except those whose bit is set in binary_params (bit i: parameter
    // $i+1), which travel as raw bytes: a bytea then costs its own size, not twice that in hex.
    // binary_result asks for every column in binary form.
    Rows exec(const std::string& sql, std::initializer_list<Param> params = {}, unsigned binary_params = 0,
              bool binary_result = false) {
        try {
            Rows out = exec_once(sql, params, binary_params, binary_result);
            first_use = false;
            return out;
        } catch (const PgError&) {
            if (!reconnected_after_drop())
                throw;
            return exec_once(sql, params, binary_params, binary_result);
        }
    }

    // True when the statement that just failed was the first on a connection the server had dropped,
    // and a new connection is now in its place.
    bool reconnected_after_drop() {
        const bool dropped = first_use && PQstatus(pg) == CONNECTION_BAD;
        first_use = false;
        if (!dropped)
            return false;
        PQreset(pg);
        prepared.clear();
        return PQstatus(pg) == CONNECTION_OK;
    }

    Rows exec_once(const std::string& sql, std::initializer_list<Param> params, unsigned binary_params,
                   bool binary_result) {
        auto found = prepared.find(sql);
        if (found == prepared.end()) {
            const std::string name = "q" + std::to_string(prepared.size());
            check(PQprepare(pg, name.c_str(), sql.c_str(), static_cast<int>(params.size()), nullptr), sql);
            found = prepared.emplace(sql, name).first;
        }
        std::vector<const char*> values;
        std::vector<int> lengths;
        std::vector<int> formats;
        for (const Param& p : params) {
            values.push_back(p ? p->data() : nullptr);
            lengths.push_back(p ? static_cast<int>(p->size()) : 0);
            formats.push_back((binary_params >> formats.size()) & 1U);
        }
        return check(PQexecPrepared(pg, found->second.c_str(), static_cast<int>(values.size()), values.data(),
                                    lengths.data(), formats.data(), binary_result ? 1 : 0),
                     sql);
    }

    Rows check(PGresult* r, const std::string& sql) {
        const ExecStatusType s = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
        if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK)
            return Rows(r);
        std::string state;
        std::string why = PQerrorMessage(pg);
        if (r) {
            if (const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE))
                state = code;
            if (const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY))
                why = msg;
            PQclear(r);
        }
        throw PgError("PostgreSQL: " + why + " (in: " + sql.substr(0, sql.find('\n', 1)) + ")", state);
    }
};

// A bounded set of connections. A connection that broke is replaced when it is next handed out.
class PgPool {
  public:
    PgPool(std::string conninfo, int max) : conninfo_(std::move(conninfo)), max_(std::max(1, max)) {}

    class Lease {
      public:
        Lease(PgPool& pool, std::unique_ptr<PgConnection> c) : pool_(pool), c_(std::move(c)) {}
        ~Lease() { pool_.give_back(std::move(c_)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        PgConnection* operator->() { return c_.get(); }
        PgConnection& operator*() { return *c_; }

      private:
        PgPool& pool_;
        std::unique_ptr<PgConnection> c_;
    };

    Lease take() {
        std::unique_lock lock(mutex_);
        if (idle_.empty() && open_ >= max_)
            ++waits_;
        cv_.wait(lock, [&] { return !idle_.empty() || open_ < max_; });
        if (!idle_.empty()) {
            auto c = std::move(idle_.back());
            idle_.pop_back();
            // A server that restarted or ended the session has closed its end of an idle connection:
            // reading what is pending finds that without a round trip, so no request is sent on it.
            if (c->healthy() && PQconsumeInput(c->pg) == 1 && c->healthy()) {
                c->first_use = true;
                return Lease(*this, std::move(c));
            }
            --open_;
        }
        ++open_;
        lock.unlock();
        try {
            return Lease(*this, std::make_unique<PgConnection>(conninfo_));
        } catch (...) {
            lock.lock();
            --open_;
            cv_.notify_one();
            throw;
        }
    }

    Storage::PoolFigures figures() const {
        std::lock_guard lock(mutex_);
        return {open_ - static_cast<long long>(idle_.size()), waits_};
    }

  private:
    void give_back(std::unique_ptr<PgConnection> c) {
        {
            std::lock_guard lock(mutex_);
            // A connection left inside a transaction (a throw between BEGIN and the end) is closed.
            if (c && c->healthy() && PQtransactionStatus(c->pg) == PQTRANS_IDLE)
                idle_.push_back(std::move(c));
            else
                --open_;
        }
        cv_.notify_one();
    }

    std::string conninfo_;
    int max_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<PgConnection>> idle_;
    int open_ = 0;
    long long waits_ = 0;
};

using Conn = PgConnection;

// Runs body in one transaction on c, again when the database reports a serialization failure or a
// deadlock; any other throw rolls back and passes on.
template <typename F> auto transact(Conn& c, F&& body) -> decltype(body()) {
    for (int attempt = 1;; ++attempt) {
        c.run("BEGIN");
        try {
            if constexpr (std::is_void_v<decltype(body())>) {
                body();
                c.run("COMMIT");
                return;
            } else {
                auto out = body();
                c.run("COMMIT");
                return out;
            }
        } catch (const PgError& e) {
            PQclear(PQexec(c.pg, "ROLLBACK"));
            const bool again = e.sqlstate == SQLSTATE_SERIALIZATION || e.sqlstate == SQLSTATE_DEADLOCK;
            if (!again || attempt == TRANSACTION_ATTEMPTS)
                throw;
        } catch (...) {
            PQclear(PQexec(c.pg, "ROLLBACK"));
            throw;
        }
    }
}

} // namespace quenor::server
