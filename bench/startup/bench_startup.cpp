// Start-up to the login window, next to the floor of the web engine's own start-up, with the
// local router answering. Each side runs as a fresh process; the clock runs from just before the
// process is spawned to the moment its marker line arrives on the pipe.
//
//   bench_startup          the benchmark (parent)
//   bench_startup --app    one application start-up, as app/startup.cpp does it, marking the
//                          login screen's first Show event
#include "app/app_paths.h"
#include "app/login_screen.h"
#include "app/quenor_browser_gui.h"
#include "app/startup.h"
#include "results/results_store.h"
#include "server/router_service.h"

#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QTemporaryDir>
#include <QTimer>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program; posix_spawn below passes it on, so what setenv
// changed here reaches the children.
extern char** environ;

using Clock = std::chrono::steady_clock;

namespace {

constexpr int ROUNDS = 5;
// An application start that has not quit by then exits with code 3, which time_child() turns into
// an empty result and main() into a failed round.
constexpr int GIVE_UP_MS = 60'000;
constexpr double AIM_RATIO = 1.5;
// Leads each line meant for the parent; time_child() skips lines without it and strips it from the
// keys, so other output on stdout is ignored.
constexpr const char* MARK = "[bench] ";

// The second number in statm is the resident size in pages; with 4096-byte pages, 25000 of them
// give 25000 * 4 = 100000 kB. Returns 0 when the file cannot be opened or read.
long resident_kb() {
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Marks the login screen's first Show with the resident size then; after it, the results store
// is waited for (its first use) and marked with the resident size once it is in.
class LoginShowWatch : public QObject {
  public:
    // Not owned; stays null until run_app_side() has built the window, since the filter is
    // installed first, and a null window counts as zero records.
    QuenorBrowserGUI* window = nullptr;

    // Installed on the application, so it sees events sent to any object of the main thread; seen_
    // limits the marks to the first Show, and returning false lets each event go on to its
    // receiver.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!seen_ && event->type() == QEvent::Show && qobject_cast<LoginScreen*>(watched)) {
            seen_ = true;
            std::printf("%slogin shown\n%sresident at login %ld\n", MARK, MARK, resident_kb());
            // stdout is a pipe here and so fully buffered: without the flush the marker would
            // reach the parent only later, and its time would be wrong.
            std::fflush(stdout);
            // A zero timer fires once control is back in the event loop, so the login screen's
            // Show is handled before the store is asked for.
            QTimer::singleShot(0, qApp, [this] {
                const std::size_t records = window ? window->processed_results().size() : 0;
                std::printf("%sstore in\n%sresident with store %ld\n%srecords %zu\n", MARK, MARK,
                            resident_kb(), MARK, records);
                std::fflush(stdout);
                QCoreApplication::quit();
            });
        }
        return false;
    }

  private:
    bool seen_ = false;
};

int run_app_side(int argc, char** argv) {
    quenor::app::prepare_process();
    QApplication app(argc, argv);
    LoginShowWatch watch;
    app.installEventFilter(&watch);
    app.setWindowIcon(QIcon(quenor::app::resource_path(QStringLiteral("QnIco.ico"))));
    // Declared after app and so destroyed before it; widgets must not outlive the QApplication.
    auto window = std::make_unique<QuenorBrowserGUI>();
    watch.window = window.get();
    QTimer::singleShot(GIVE_UP_MS, &app, [&app] { app.exit(3); });
    window->show_login();
    return app.exec();
}

// Works on a copy, so the caller's samples keep their order. An even count gives the upper of the
// two middle values: index 2 of 4, as index 2 of 5. v must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void print_row(const char* label, const std::vector<double>& v) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    std::printf("%-36s %9.1f %9.1f %9.1f\n", label, median(v), *lo, *hi);
}

// Spawns program with args and HOME/LOCALAPPDATA set to home; returns the milliseconds from the
// spawn to each marker line, keyed by the marker's text. Empty when the child failed.
std::map<std::string, double> time_child(const std::vector<std::string>& args, const std::string& home) {
    setenv("HOME", home.c_str(), 1);
    setenv("LOCALAPPDATA", home.c_str(), 1);
    int out[2];
    if (pipe(out) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The order matters: the pipe's write end becomes stdout first, then both original descriptors
    // are closed, so the child holds the pipe open only through stdout.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::map<std::string, double> marks;
    pid_t pid = 0;
    const auto start = Clock::now();
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its own write end, or fgets would never see end of file after the
    // child has exited.
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return {};
    }
    FILE* in = fdopen(out[0], "r");
    char line[512];
    while (in && std::fgets(line, sizeof line, in)) {
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (std::strncmp(line, MARK, std::strlen(MARK)) == 0) {
            std::string text(line + std::strlen(MARK));
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            // emplace keeps the first time if a text comes twice. Numbers stay in the key, as in
            // "resident at login 100000", and number_after() reads them back from there.
            marks.emplace(text, ms);
        }
    }
    if (in)
        std::fclose(in);
    int status = 0;
    // Reaps the child after its output has ended. A signal or a non-zero code discards the marks
    // already read, so main() cannot count a start that failed halfway.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    return marks;
}

constexpr int STORE_RECORDS = 10'000;
constexpr int STORE_ENTRIES = 5;

// A results store in our form, as the application writes it; returns its size in bytes.
long write_store(const std::string& path) {
    quenor::Json store = quenor::Json::object();
    auto& records = store.get_ref<quenor::Json::object_t&>();
    for (int r = 0; r < STORE_RECORDS; ++r) {
        char key[32];
        // The time parts repeat as r grows, but the last six digits are r itself, which keeps the
        // keys distinct up to 1000000 records: r = 3661 ends in 13:01:01.003661.
        std::snprintf(key, sizeof key, "2026-03-%02d %02d:%02d:%02d.%06d", 1 + r / 3600 % 28, r / 60 % 24,
                      r % 60, r % 60, r);
        quenor::Json selections = quenor::Json::array();
        for (int e = 0; e < STORE_ENTRIES; ++e)
            selections.push_back(
                {{"text",
                  "Selection " + std::to_string(e) + " of record " + std::to_string(r) +
                      ": the quick brown fox jumps over the lazy dog, caf\xC3\xA9 \xE2\x80\x94 a longer "
                      "passage of selected text, as a paragraph of an article would give, with "
                      "\"quoted\" words, a line\nbreak and some more words to fill the entry."},
                 {"qnr_path",
                  "qnr_tiles/2026-03-14_19-15-02.123456_" + std::to_string(e) + "_0123456789abcdef.qnr"},
                 {"png_path", ""},
                 {"url", "https://example.com/articles/" + std::to_string(r)},
                 {"token_count", 40 + e},
                 {"metadata",
                  {{"segment_id", e},
                   {"scores", {0.25, 0.5, 0.75}},
                   {"qnr_metadata",
                    {{"transpositions", quenor::Json::array({{{"original", "fox"},
                                                              {"transposition", "dog"},
                                                              {"span", {{"start", 16}, {"end", 19}}}}})}}},
                   {"manifest", {{"rows", 3}, {"cols", 4}}}}}});
        // Calls the vector's own emplace_back beneath the insertion-ordered map, which skips the
        // search for an equal key; with that search 10000 inserts would take quadratic time. It
        // relies on the keys being unique.
        records.Container::emplace_back(key, quenor::Json{{"selections", std::move(selections)}});
    }
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    quenor::results::save_store_file(path, store);
    return static_cast<long>(std::filesystem::file_size(path));
}

std::string self_path() {
    char buf[4096];
    // readlink writes no terminating null, so the length it returns bounds the string; on failure
    // the path is empty.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

} // namespace

int main(int argc, char** argv) {
    // Must be decided first: the child is this same program and must not start a router or
    // children of its own.
    if (argc > 1 && std::strcmp(argv[1], "--app") == 0)
        return run_app_side(argc, argv);

    // The children's surroundings: headless, no sandbox (root), throw-away homes, the router.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --disable-gpu", 1);
    QTemporaryDir router_data, app_home, floor_home;
    quenor::server::ServiceOptions options;
    options.port = 0;
    options.data_dir = router_data.path().toStdString();
    quenor::server::RouterService router(options);
    router.start();
    // Set once the router runs and before the first child is spawned, since a child receives the
    // environment as it stands at that moment.
    setenv("QNR_ROUTER_BASE_URL", router.base_url().c_str(), 1);
    setenv("QNR_ROUTER_BASE", router.base_url().c_str(), 1);

    const std::vector<std::string> app_args = {self_path(), "--app"};
    // The same start-up with a results store of STORE_RECORDS x STORE_ENTRIES in the user's folder.
    QTemporaryDir store_home;
    const std::string store_dir = store_home.path().toStdString();
    const double store_mb =
        write_store(store_dir + "/Quenor/anon/sessions/processed_results.json") / 1048576.0;
    const std::vector<std::string> floor_args = {FLOOR_PROGRAM};
    const std::string app_dir = app_home.path().toStdString(), floor_dir = floor_home.path().toStdString();

    // One unmeasured start each fills the disk cache and creates both profiles.
    time_child(app_args, app_dir);
    time_child(floor_args, floor_dir);

    time_child(app_args, store_dir);
    std::vector<double> login, floor_shown, floor_loaded, login_store, store_in, rss_login, rss_login_store,
        rss_empty_in, rss_store_in;
    // Finds the mark that begins with prefix and reads the number behind it: "records 10000" with
    // the prefix "records " gives 10000. The -1 for a missing mark cannot equal a real count.
    auto number_after = [](const std::map<std::string, double>& marks, const std::string& prefix) {
        for (const auto& [text, ms] : marks)
            if (text.rfind(prefix, 0) == 0)
                return std::atof(text.c_str() + prefix.size());
        return -1.0;
    };
    // The three kinds of start take turns within a round, so a slow drift of the machine falls on
    // all of them alike.
    for (int r = 0; r < ROUNDS; ++r) {
        const auto a = time_child(app_args, app_dir);
        const auto f = time_child(floor_args, floor_dir);
        const auto s = time_child(app_args, store_dir);
        // A failed child gives an empty map, so these tests catch it before at() would throw. The
        // record count also shows that the application read the prepared store and not an empty
        // one.
        if (!a.count("login shown") || !f.count("floor shown") || !f.count("floor loaded") ||
            !s.count("login shown") || !s.count("store in") || number_after(s, "records ") != STORE_RECORDS) {
            std::printf("a start-up failed (round %d)\n", r + 1);
            router.stop();
            return 1;
        }
        login.push_back(a.at("login shown"));
        floor_shown.push_back(f.at("floor shown"));
        floor_loaded.push_back(f.at("floor loaded"));
        login_store.push_back(s.at("login shown"));
        store_in.push_back(s.at("store in"));
        rss_login.push_back(number_after(a, "resident at login ") / 1024.0);
        rss_login_store.push_back(number_after(s, "resident at login ") / 1024.0);
        rss_empty_in.push_back(number_after(a, "resident with store ") / 1024.0);
        rss_store_in.push_back(number_after(s, "resident with store ") / 1024.0);
    }
    router.stop();

    std::printf("process start to window shown, median of %d alternating runs, ms (router at %s)\n", ROUNDS,
                router.base_url().c_str());
    std::printf("%-36s %9s %9s %9s\n", "", "median", "min", "max");
    print_row("quenor-browser: login screen Show", login);
    print_row("floor: empty QWebEngineView Show", floor_shown);
    print_row("floor: about:blank loadFinished", floor_loaded);
    std::printf("login / floor loadFinished: %.2f (aim: <= %.2f)\n", median(login) / median(floor_loaded),
                AIM_RATIO);
    std::printf("login / floor Show:         %.2f\n", median(login) / median(floor_shown));
    std::printf("\nwith a results store of %d x %d (%.1f MB), same runs, alternating:\n", STORE_RECORDS,
                STORE_ENTRIES, store_mb);
    std::printf("%-36s %9s %9s %9s\n", "", "median", "min", "max");
    print_row("login screen Show, no store", login);
    print_row("login screen Show, with store", login_store);
    print_row("store in (first use after Show)", store_in);
    std::printf("login Show with store - without: %+.1f ms (aim: <= +100 ms)\n",
                median(login_store) - median(login));
    std::printf("%-36s %9s %9s %9s\n", "resident, MB", "median", "min", "max");
    print_row("at login Show, no store", rss_login);
    print_row("at login Show, with store", rss_login_store);
    print_row("store in, no store", rss_empty_in);
    print_row("store in, with store", rss_store_in);
    // Compares the two homes at the same point, after the store's first use, so what the
    // application holds without any records cancels out.
    std::printf("resident growth with the store in: %+.1f MB (file %.1f MB; aim: at most the file)\n",
                median(rss_store_in) - median(rss_empty_in), store_mb);
    return 0;
}
