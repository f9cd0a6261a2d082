#pragma once
// A throw-away PostgreSQL server for tests and benchmarks: initdb and pg_ctl into a temporary folder,
// reachable only through a Unix socket in that folder (on a port that was free), stopped and removed
// at the end. As root, the server runs as "nobody", since PostgreSQL refuses to run as root.
#include <string>

namespace quenor::server::test {

struct PgServerSettings {
    // Off for tests (nothing here has to survive a power cut); benchmarks keep the durable default.
    bool durable = false;
    int max_connections = 200;
};

class PgTestServer {
  public:
    // Starts a server; throws std::runtime_error with the reason and the server's log when it cannot.
    explicit PgTestServer(const PgServerSettings& settings = {});
    ~PgTestServer();
    PgTestServer(const PgTestServer&) = delete;
    PgTestServer& operator=(const PgTestServer&) = delete;

    // Creates an empty database and returns its postgresql:// address.
    std::string create_database();
    // A statement on the database at url, for checks the router's calls do not offer; returns the
    // first column of the first row ("" when there is none). Throws on failure.
    static std::string query(const std::string& url, const std::string& sql);

    // The server of this test program, started at its first use and stopped at exit.
    static PgTestServer& shared();

    // Stops the server, as an outage would, and starts it again on the same folder and port.
    void pause();
    void resume();

  private:
    std::string url_of(const std::string& database) const;
    std::string dir_;
    std::string server_options_;
    int port_ = 0;
    int made_ = 0;
    bool running_ = false;
};

// A key for the shared sign-in secrets, used only by tests.
inline constexpr const char* TEST_SIGNING_KEY = "test-signing-key-0123456789abcdef0123456789";

} // namespace quenor::server::test
