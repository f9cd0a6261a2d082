#pragma once
// The quenor-router program in a child process of its own, for tests and benchmarks of several
// routers on one store. Its output goes to ROOT/NAME.log; its data folder is ROOT/NAME.
#include "tests/support/child_process.h"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quenor::server::test {

// HAProxy in front of the routers is started the same way, on a free port.
using quenor::testing::free_loopback_port;
using quenor::testing::spawn_logged;

class RouterProcess {
  public:
    // database: "" for the SQLite file in the data folder, else a postgresql:// address, with
    // ROOT/signing.key as the signing key file.
    RouterProcess(const std::string& program, const std::string& database, const std::filesystem::path& root,
                  const std::string& name, std::vector<std::string> extra_args = {});
    // Stops the router with SIGTERM (unless it was killed) and waits for it.
    ~RouterProcess();
    RouterProcess(const RouterProcess&) = delete;
    RouterProcess& operator=(const RouterProcess&) = delete;

    // Waits for the start-up line and fills base and instance; false, with the log in why, when the
    // router ended or did not start in time.
    bool ready(std::string& why);
    void kill_hard(); // SIGKILL: no clean-up of any kind
    void stop();      // SIGTERM, as an operator stops it, and waits
    // Waits for the router to end by itself; its status as waitpid reports it.
    int wait_exit();

    std::string base;     // http://127.0.0.1:PORT
    std::string instance; // the name it claims jobs under (empty over SQLite)
    std::filesystem::path data_dir;

  private:
    pid_t pid_ = -1;
    std::string log_;
};

} // namespace quenor::server::test
