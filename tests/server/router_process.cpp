/*
 * Runs a router as a child process and reaps it exactly once. The constructor spawns it with its
 * output going to a log, ready() polls that log for the start-up line, and stop(), kill_hard() or
 * wait_exit() collect the child. They share pid_, which is positive only while a child is left to
 * reap, so no signal reaches a reused pid.
 */
#include "tests/server/router_process.h"

#include "core/atomic_file.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <thread>

namespace fs = std::filesystem;

namespace quenor::server::test {
namespace {
constexpr auto START_WAIT = std::chrono::seconds(60);
}

RouterProcess::RouterProcess(const std::string& program, const std::string& database, const fs::path& root,
                             const std::string& name, std::vector<std::string> extra_args) {
    data_dir = root / name;
    log_ = (root / (name + ".log")).string();
    std::vector<std::string> argv = {program, "--port", "0", "--data-dir", data_dir.string()};
    if (!database.empty())
        argv.insert(argv.end(),
                    {"--database", database, "--signing-key-file", (root / "signing.key").string()});
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    pid_ = spawn_logged(argv, log_);
}

RouterProcess::~RouterProcess() {
    stop();
}

void RouterProcess::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

int RouterProcess::wait_exit() {
    // Stays -1 when the child was already reaped.
    int status = -1;
    if (pid_ > 0) {
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    return status;
}

void RouterProcess::kill_hard() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

bool RouterProcess::ready(std::string& why) {
    // The closing line feed keeps a half-written line from matching; group 3 is empty when no
    // instance is printed.
    static const std::regex line("listening on (http://[0-9.:]+) \\(.*?(instance ([0-9a-f]+))?\\)\\n");
    const auto deadline = std::chrono::steady_clock::now() + START_WAIT;
    for (;;) {
        std::string text;
        // An unreadable log counts as empty and is read again.
        try {
            text = read_file(log_);
        } catch (const std::exception&) {
        }
        std::smatch m;
        if (std::regex_search(text, m, line)) {
            base = m[1];
            instance = m[3];
            return true;
        }
        // WNOHANG gives 0 while the child runs; its pid means this call reaped it, so pid_ must be
        // cleared. After a timeout pid_ stays set for the destructor.
        const bool ended = pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (ended || std::chrono::steady_clock::now() > deadline) {
            if (ended)
                pid_ = -1;
            why = "the router did not start: " + text;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace quenor::server::test
