#include "tests/server/router_process.h"

#include "core/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace quenor::server::test {
namespace {
constexpr auto START_WAIT = std::chrono::seconds(60);
}

pid_t spawn_logged(std::vector<std::string> argv, const std::string& log) {
    std::vector<char*> args;
    for (std::string& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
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
    static const std::regex line("listening on (http://[0-9.:]+) \\(.*?(instance ([0-9a-f]+))?\\)\\n");
    const auto deadline = std::chrono::steady_clock::now() + START_WAIT;
    for (;;) {
        std::string text;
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
