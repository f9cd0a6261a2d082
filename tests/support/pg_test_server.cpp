/*
 * Runs a private PostgreSQL server in a temporary folder for the tests and hands out fresh
 * databases on it. The constructor makes the folder, runs initdb, settles port and options, and
 * starts the server through resume(); pause() and resume() can then imitate an outage.
 * PostgreSQL's own programs are run as children with their output in setup.log, and its tail goes
 * into the exception when a step fails. SQL goes through libpq with a new connection for each
 * call. The destructor stops a running server and deletes the folder.
 */
#include "tests/support/pg_test_server.h"

#include "core/atomic_file.h"
#include "tests/support/child_process.h"

#include <libpq-fe.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace quenor::server::test {
namespace {

constexpr const char* SUPERUSER = "quenor";
constexpr const char* UNPRIVILEGED_USER = "nobody";
constexpr int START_WAIT_SECONDS = 60;

// The newest installed server's programs (Debian keeps them out of PATH).
std::string server_bin_dir() {
    // With the error code a missing folder gives an empty list, and so the message below that says
    // what to install.
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& version : fs::directory_iterator("/usr/lib/postgresql", ec))
        if (fs::exists(version.path() / "bin" / "initdb"))
            found.push_back(version.path() / "bin");
    if (found.empty())
        throw std::runtime_error("no PostgreSQL server programs under /usr/lib/postgresql/*/bin "
                                 "(install the postgresql package: bash scripts/install-deps.sh)");
    // Compares the version folders as numbers: as text "9" would sort after "16" and the older
    // server would be picked.
    std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
        return std::atoi(a.parent_path().filename().c_str()) < std::atoi(b.parent_path().filename().c_str());
    });
    return found.back().string();
}

// Runs argv (as the unprivileged user when we are root), output appended to log; returns the exit code.
int run(std::vector<std::string> argv, const std::string& log) {
    // The words are put in front, so the original command follows "--" and its own options are not
    // taken by runuser.
    if (::geteuid() == 0)
        argv.insert(argv.begin(), {"runuser", "-u", UNPRIVILEGED_USER, "--"});
    const pid_t pid = quenor::testing::spawn_logged(argv, log, quenor::testing::LogFile::Append);
    if (pid < 0)
        throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(errno));
    return quenor::testing::wait_exit_code(pid);
}

// Used while building error messages, so an unreadable log becomes a placeholder instead of an
// exception that would hide the real failure.
std::string tail_of(const std::string& path) {
    try {
        const std::string text = read_file(path);
        return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
    } catch (const std::exception&) {
        return "(no log)";
    }
}

// Closes the connection on every way out of a function, including a throw. Copying is off because
// two owners would finish the same connection twice.
struct PgConn {
    explicit PgConn(const std::string& url) : c(PQconnectdb(url.c_str())) {
        if (PQstatus(c) != CONNECTION_OK)
            throw std::runtime_error("cannot connect to the test server: " + std::string(PQerrorMessage(c)));
    }
    ~PgConn() { PQfinish(c); }
    PgConn(const PgConn&) = delete;
    PgConn& operator=(const PgConn&) = delete;
    PGconn* c;
};

} // namespace

PgTestServer::PgTestServer(const PgServerSettings& settings) {
    const std::string bin = server_bin_dir();
    // A writable array, because mkdtemp replaces the X characters in place with the name it made.
    char pattern[] = "/tmp/quenor-pg-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        throw std::runtime_error("cannot make a temporary folder for PostgreSQL");
    dir_ = pattern;
    // The folder was made by root, but the server's programs will run as the unprivileged user and
    // must be able to write in it.
    if (::geteuid() == 0) {
        const passwd* user = ::getpwnam(UNPRIVILEGED_USER);
        if (user == nullptr || ::chown(dir_.c_str(), user->pw_uid, user->pw_gid) != 0)
            throw std::runtime_error(std::string("cannot give the PostgreSQL folder to the user ") +
                                     UNPRIVILEGED_USER + " (PostgreSQL refuses to run as root)");
    }
    const std::string data = dir_ + "/data";
    const std::string log = dir_ + "/server.log";
    const std::string setup_log = dir_ + "/setup.log";
    if (run({bin + "/initdb", "-D", data, "-U", SUPERUSER, "--auth=trust", "-E", "UTF8", "--locale=C",
             "--no-sync", "--no-instructions"},
            setup_log) != 0)
        throw std::runtime_error("initdb failed:\n" + tail_of(setup_log));
    port_ = quenor::testing::free_loopback_port();
    // No TCP address is listened on: clients connect through a socket file in dir_, and the port
    // only forms part of that file's name. The options are kept in a member so that every restart
    // uses the same ones.
    server_options_ =
        "-k " + dir_ + " -p " + std::to_string(port_) +
        " -c listen_addresses='' -c max_connections=" + std::to_string(settings.max_connections);
    // Gives up surviving a crash of the machine for speed, which suits data that is thrown away.
    if (!settings.durable)
        server_options_ += " -c fsync=off -c synchronous_commit=off -c full_page_writes=off";
    resume();
}

// Serves both the first start and the restart after pause(). Folder, port and options do not
// change, so addresses handed out before a pause work again afterwards. With -w pg_ctl returns
// once the server accepts connections, or fails after START_WAIT_SECONDS.
void PgTestServer::resume() {
    const std::string setup_log = dir_ + "/setup.log";
    const std::string log = dir_ + "/server.log";
    if (run({server_bin_dir() + "/pg_ctl", "-D", dir_ + "/data", "-l", log, "-w", "-t",
             std::to_string(START_WAIT_SECONDS), "-o", server_options_, "start"},
            setup_log) != 0)
        throw std::runtime_error("the PostgreSQL server did not start:\n" + tail_of(setup_log) + "\n" +
                                 tail_of(log));
    // Set only after a successful start, since the destructor uses it to decide whether there is a
    // server to stop.
    running_ = true;
}

void PgTestServer::pause() {
    // Fast, not immediate: clients see their connections end, as in an outage, and nothing is lost.
    if (run({server_bin_dir() + "/pg_ctl", "-D", dir_ + "/data", "-m", "fast", "-w", "stop"},
            dir_ + "/setup.log") != 0)
        throw std::runtime_error("the PostgreSQL server did not stop:\n" + tail_of(dir_ + "/setup.log"));
    running_ = false;
}

// Stops in immediate mode, as the data is deleted next and needs no orderly shutdown. Exceptions
// are swallowed because one leaving a destructor would end the test program.
PgTestServer::~PgTestServer() {
    try {
        if (running_)
            run({server_bin_dir() + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "stop"},
                dir_ + "/setup.log");
    } catch (const std::exception&) {
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

// The host part before the slash is empty; the host parameter names the socket folder instead,
// which libpq recognises by its leading slash.
std::string PgTestServer::url_of(const std::string& database) const {
    return "postgresql://" + std::string(SUPERUSER) + "@/" + database + "?host=" + dir_ +
           "&port=" + std::to_string(port_);
}

std::string PgTestServer::create_database() {
    // One lock for all callers keeps the counter from giving two threads the same name. The
    // process id is part of the name as well.
    static std::mutex m;
    std::lock_guard lock(m);
    const std::string name = "quenor_test_" + std::to_string(::getpid()) + "_" + std::to_string(++made_);
    PgConn c(url_of("postgres"));
    PGresult* r = PQexec(c.c, ("CREATE DATABASE " + name).c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!ok)
        throw std::runtime_error("cannot create a test database: " + std::string(PQerrorMessage(c.c)));
    return url_of(name);
}

// Returns the first column of the first row as text. No rows, a NULL or a command without a result
// all give an empty string, so a caller cannot tell them apart.
std::string PgTestServer::query(const std::string& url, const std::string& sql) {
    PgConn c(url);
    PGresult* r = PQexec(c.c, sql.c_str());
    const ExecStatusType s = PQresultStatus(r);
    if (s != PGRES_TUPLES_OK && s != PGRES_COMMAND_OK) {
        const std::string why = PQerrorMessage(c.c);
        PQclear(r);
        throw std::runtime_error(sql + ": " + why);
    }
    // Copied into a string before PQclear, which frees the memory the value lies in.
    std::string out = s == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return out;
}

PgTestServer& PgTestServer::shared() {
    // Made once; a failure to start is thrown to every test that asks, with its reason.
    static std::unique_ptr<PgTestServer> server;
    static std::string failure;
    static std::once_flag once;
    // The exception is caught inside because call_once would count a throwing call as not done,
    // and each later test would try the slow start again.
    std::call_once(once, [] {
        try {
            server = std::make_unique<PgTestServer>();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    if (!server)
        throw std::runtime_error("cannot start the test PostgreSQL server: " + failure);
    return *server;
}

} // namespace quenor::server::test
