// The application as the crash test runs it, in a process of its own: started by
// test_e2e_crash with that program's home folder, LOCALAPPDATA and router, it takes the data
// folder's one-copy guard, builds the main window and signs in like the application does.
//   quenor_crash_child press <user> <passage>   registers, adds one selection and presses
//       Process; QNR_CRASH_AT names where the process is to die on the way.
//   quenor_crash_child collect <user>           signs in and waits until every pending job is
//       delivered, then closes the window.
// It prints "session_dir=<folder>" once signed in. Exit status: 0 done, 2 usage, 3 the job ended
// without reaching the crash point, 4 the sign-in failed, 5 jobs were still pending, 6 another
// copy held the data folder.
#include "activity_log/log_manager.h"
#include "app/app_paths.h"
#include "app/quenor_browser_gui.h"
#include "app/single_instance.h"
#include "app/startup.h"
#include "router/job_runner.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/web_wait.h"

#include <QApplication>

#include <clocale>
#include <cstdio>
#include <string>

namespace {

constexpr int WAIT_MS = 60000;

int run(const std::string& mode, const QString& user, const std::string& passage) {
    QuenorBrowserGUI window;
    window.set_timer_scale(0.2);
    window.show_login();
    const bool signed_in = mode == "press" ? quenor::e2e::register_and_sign_in(window, user)
                                           : quenor::e2e::sign_in_through(window, user);
    if (!signed_in)
        return 4;
    std::printf("session_dir=%s\n", window.session_dir().c_str());
    std::fflush(stdout);
    auto* runner = window.job_runner();
    if (mode == "press") {
        window.logger()->create_entry("selection", "file:///crash/notes.txt", passage, "", 0);
        window.process_selections();
        // The crash point ends the process on the way; coming back here means it was not reached.
        quenor::testing::wait_until(
            [runner] { return !runner->processing_active() && runner->pending()->jobs().empty(); }, WAIT_MS);
        return 3;
    }
    const bool delivered =
        quenor::testing::wait_until([runner] { return runner->pending()->jobs().empty(); }, WAIT_MS);
    window.close();
    return delivered ? 0 : 5;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (!((mode == "press" && argc == 4) || (mode == "collect" && argc == 3))) {
        std::fprintf(stderr, "usage: quenor_crash_child press <user> <passage> | collect <user>\n");
        return 2;
    }
    const QString user = QString::fromLocal8Bit(argv[2]);
    const std::string passage = mode == "press" ? argv[3] : "";
    quenor::app::prepare_process();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    // A copy killed before this start leaves its lock behind; the guard must see it as stale.
    quenor::app::SingleInstance guard(quenor::app::application_folder());
    if (quenor::app::guard_data_folder(guard))
        return 6;
    return run(mode, user, passage);
}
