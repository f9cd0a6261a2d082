// A 300-page text PDF opened as a document: MuPDF text extraction, the preformatted page and the
// page file the left view loads, next to `mutool draw -F txt` on the same file in the same run.
// Extraction runs on every core; a one-thread extraction beside it checks the text is the same.
#include "documents/document_pages.h"
#include "documents/pdf_text.h"

#include <QGuiApplication>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <vector>

// Generates a 300-page PDF and times turning it into a page file: extract the text, wrap it as a
// page, write it to disk. Each round then extracts again on one thread and runs mutool as a child
// process on the same PDF. The one-thread text is compared with the first extraction, and a
// difference in any round is remembered through to the exit status. Medians are printed at the
// end, while the temporary folder still holds the PDF and mutool's output, whose sizes are shown.
extern char** environ;

using Clock = std::chrono::steady_clock;

namespace {

constexpr int PAGES = 300;
constexpr int LINES_PER_PAGE = 45;
constexpr int ROUNDS = 5;
constexpr const char* MUTOOL = "/usr/bin/mutool";

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy, since the same vector is passed in more than once below. It needs at least
// one value; five rounds give index 2.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Prose-like lines in a text font, so extraction has real glyph runs, words and lines to build.
void write_text_pdf(const QString& path) {
    static const char* const words[] = {"quenor", "selection", "router", "tile",   "ledger", "page",
                                        "window", "history",   "result", "credit", "engine", "token"};
    QPdfWriter writer(path);
    writer.setPageSize(QPageSize(QPageSize::A4));
    // At 72 dots per inch one painter unit is one point. The last line of a page is drawn at 50 +
    // 44 x 16 = 754, within A4's height of about 842 points.
    writer.setResolution(72);
    QPainter painter(&writer);
    painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    unsigned seed = 1;
    for (int page = 0; page < PAGES; ++page) {
        // The painter starts on an open first page, so a new one is asked for only from the second
        // on; otherwise the file would begin with a blank page.
        if (page > 0)
            writer.newPage();
        for (int line = 0; line < LINES_PER_PAGE; ++line) {
            QString text = QStringLiteral("%1.%2 ").arg(page + 1).arg(line + 1);
            for (int w = 0; w < 11; ++w) {
                // Unsigned arithmetic wraps without undefined behaviour, and the fixed start value
                // repeats the same words on every run. The word is picked from the upper bits
                // because the low bits of such a generator repeat after short cycles.
                seed = seed * 1103515245u + 12345u;
                text += QLatin1String(words[(seed >> 16) % 12]) + QLatin1Char(' ');
            }
            painter.drawText(40, 50 + line * 16, text);
        }
    }
}

// Runs mutool directly (no shell) and returns its exit status.
int run_mutool(const std::string& pdf, const std::string& out) {
    const char* argv[] = {MUTOOL, "draw", "-q", "-F", "txt", "-o", out.c_str(), pdf.c_str(), nullptr};
    // Its ICC notices on stderr would only clutter the table.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn returns its error number directly, with 0 for success, and pid is only
    // meaningful then. The cast is needed because the parameter type is not const, although the
    // strings are not modified.
    const int spawned = posix_spawn(&pid, MUTOOL, &quiet, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    // Only a normal exit has an exit code; a child ended by a signal is reported as -1, like a
    // failed start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

int main(int argc, char** argv) {
    // The platform plugin is chosen when QGuiApplication is constructed, so the variable has to be
    // set first. Offscreen lets the program run without a display, and a value already set by the
    // user wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QTemporaryDir dir;
    const std::string pdf = dir.filePath(QStringLiteral("text300.pdf")).toStdString();
    const std::string txt = dir.filePath(QStringLiteral("mutool.txt")).toStdString();
    write_text_pdf(QString::fromStdString(pdf));

    std::vector<double> extract_ms, page_ms, write_ms, total_ms, one_thread_ms, mutool_ms;
    std::size_t text_bytes = 0, page_bytes = 0;
    bool same_text = true;
    for (int r = 0; r < ROUNDS; ++r) {
        auto t = Clock::now();
        // A second clock reading kept for the total, because t is restarted for every stage. The
        // total is taken before the page file is removed, so clean-up is not counted.
        const auto start = t;
        const std::string text = quenor::documents::pdf_text(pdf);
        extract_ms.push_back(ms_since(t));
        t = Clock::now();
        const std::string page = quenor::documents::preformatted_page(text);
        page_ms.push_back(ms_since(t));
        t = Clock::now();
        const std::string written = quenor::documents::write_temp_page(page);
        write_ms.push_back(ms_since(t));
        total_ms.push_back(ms_since(start));
        std::filesystem::remove(written);
        text_bytes = text.size();
        page_bytes = page.size();

        // The same extraction on one thread, as it ran before pages were shared out.
        t = Clock::now();
        const auto pages = quenor::documents::pdf_page_texts(pdf, 1);
        std::string joined;
        // The blank line goes between pages only, 299 times for 300 pages. It has to match how
        // pdf_text() joins its pages, or the comparison fails although the page texts agree.
        for (std::size_t i = 0; i < pages.size(); ++i)
            joined += (i > 0 ? "\n\n" : "") + pages[i];
        one_thread_ms.push_back(ms_since(t));
        // Once false it stays false, so a later matching round cannot hide a mismatch.
        same_text = same_text && joined == text;

        t = Clock::now();
        // Any nonzero status stops the whole benchmark, whether mutool is absent or fails on the
        // file, since there would be no peer time to compare with.
        if (run_mutool(pdf, txt) != 0) {
            std::printf("mutool did not run (install mupdf-tools)\n");
            return 1;
        }
        mutool_ms.push_back(ms_since(t));
    }

    std::printf("%d-page text PDF (%ju bytes) to the left view's page, median of %d rounds, ms\n", PAGES,
                static_cast<std::uintmax_t>(std::filesystem::file_size(pdf)), ROUNDS);
    std::printf("%-8s %9s %9s %9s %9s %12s\n", "", "extract", "page", "write", "total", "text bytes");
    const double ours = median(total_ms);
    std::printf("%-8s %9.1f %9.1f %9.1f %9.1f %12zu  (page %zu bytes)\n", "quenor", median(extract_ms),
                median(page_ms), median(write_ms), ours, text_bytes, page_bytes);
    const double peer = median(mutool_ms);
    std::printf("%-8s %9.1f %9s %9s %9s %12s  (extraction on one thread)\n", "1 thread",
                median(one_thread_ms), "", "", "", same_text ? "same text" : "TEXT DIFFERS");
    std::printf("%-8s %9s %9s %9s %9.1f %12ju  (whole process)\n", "mutool", "", "", "", peer,
                static_cast<std::uintmax_t>(std::filesystem::file_size(txt)));
    // Both ratios divide by mutool's whole run, process start included, so below 1 means faster
    // than mutool: 120 ms against 240 ms prints 0.50.
    std::printf("quenor / mutool total: %.2f (aim: <= 0.60); one thread / mutool: %.2f\n", ours / peer,
                median(one_thread_ms) / peer);
    return same_text ? 0 : 1;
}
