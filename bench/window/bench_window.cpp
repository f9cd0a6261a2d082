// Adding one selection when the list already holds N, as the window does it: its activity-log
// write (LogManager::create_entry) and the card and totals put into the pane already shown through
// pane_append.js. The pane shows one page of cards at a time (ours) against the pane that shows
// every card on one page (the peer, what the window did before pages). Both sides run alternately
// in one process, on their own folder and their own view; a side's addition ends when the page
// answers after laying itself out again.
#include "activity_log/log_manager.h"
#include "annotations/pane_text.h"
#include "app/quenor_browser_gui.h"
#include "app/selections_panel.h"
#include "core/atomic_file.h"
#include "core/billing.h"
#include "core/json_forms.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEngineScript>
#include <QWebEngineView>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>

#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace qa = quenor::annotations;
using quenor::Json;

namespace {

constexpr quint32 BRIDGE_WORLD = QWebEngineScript::ApplicationWorld;
constexpr int SIZES[] = {10, 100, 1000};
constexpr int ROUNDS = 15;
constexpr long long RATE = 150;
constexpr long long BALANCE = 123456;
constexpr int WAIT_MS = 60000;
constexpr qint64 SETTLE_LIMIT_MS = 5000;
constexpr qint64 QUICK_ROUND_TRIP_MS = 5;
constexpr int SETTLE_STEP_MS = 20;
const char* const LAYOUT_SCRIPT = "document.body.offsetHeight";

std::string resource(const char* rel) {
    QFile f(QStringLiteral(QUENOR_SOURCE_RESOURCES "/") + QString::fromUtf8(rel));
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error(std::string("missing resource ") + rel);
    return f.readAll().toStdString();
}

// Selections of 200 to 600 code points, with text to escape and non-ASCII, as pages give them.
std::string selection(int i) {
    static const char* const words[] = {"annotation", "the",   "caf\xC3\xA9",  "<b>bold</b>", "\"quoted\"",
                                        "tokens",     "&amp;", "\xE2\x80\x94", "selection",   "window"};
    std::string s = "Selection " + std::to_string(i) + ":";
    const std::size_t length = 200 + static_cast<std::size_t>((i * 7919) % 401);
    for (unsigned k = static_cast<unsigned>(i); s.size() < length; k = k * 1103515245u + 12345u)
        s += std::string(" ") + words[(k >> 16) % 10];
    return s;
}
long long tokens_of(int i) {
    return 40 + (i * 31) % 90;
}

QVariant run_js(QWebEngineView& view, const QString& script) {
    QVariant out;
    QEventLoop loop;
    bool done = false;
    view.page()->runJavaScript(script, BRIDGE_WORLD, [&](const QVariant& v) {
        out = v;
        done = true;
        loop.quit();
    });
    QTimer::singleShot(WAIT_MS, &loop, &QEventLoop::quit);
    if (!done)
        loop.exec();
    if (!done)
        throw std::runtime_error("script timed out");
    return out;
}

void set_html_and_wait(QWebEngineView& view, const std::string& html) {
    QEventLoop loop;
    bool ok = false;
    const auto c = QObject::connect(view.page(), &QWebEnginePage::loadFinished, &loop, [&](bool result) {
        ok = result;
        loop.quit();
    });
    QTimer::singleShot(WAIT_MS, &loop, &QEventLoop::quit);
    view.setHtml(QString::fromStdString(html));
    loop.exec();
    QObject::disconnect(c);
    if (!ok)
        throw std::runtime_error("page did not load");
}

QString js_literal(const std::string& text) {
    return QString::fromStdString(Json(text).dump(-1, ' ', true, Json::error_handler_t::replace));
}

double round_trip(QWebEngineView& view) {
    QElapsedTimer clock;
    clock.start();
    run_js(view, QStringLiteral("1"));
    return clock.nsecsElapsed() / 1e6;
}

struct Timing {
    double log_ms = 0;
    double pane_ms = 0;
    double gui_ms = 0;   // the part the window's own thread waits for: the rest runs in the engine
    double floor_ms = 0; // one empty script's round trip to the same page, just after

    double total() const { return log_ms + pane_ms; }
};

// Lets the engine finish what the last addition set off (painting a reloaded page takes the
// renderer's time well after loadFinished) and the disk write back what the last rewrite left,
// so that neither side is charged for the other's aftermath.
void settle(QWebEngineView& view) {
    ::sync();
    QElapsedTimer clock;
    clock.start();
    int quick = 0;
    while (quick < 3 && clock.elapsed() < SETTLE_LIMIT_MS) {
        QElapsedTimer trip;
        trip.start();
        run_js(view, QStringLiteral("1"));
        quick = trip.elapsed() < QUICK_ROUND_TRIP_MS ? quick + 1 : 0;
        QEventLoop loop;
        QTimer::singleShot(SETTLE_STEP_MS, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

// The window's way: the log appends and the card goes into the pane already shown. The pane
// holds either one page of at most PANE_PAGE_CARDS cards, started afresh in place past each full
// page (paged), or every card of the list on one page (what the window did before pages).
class Side {
  public:
    Side(const std::string& folder, const std::string& page_template, bool paged)
        : page_template_(page_template),
          append_script_(QString::fromStdString(resource("annotations/pane_append.js"))),
          log_("anon", folder + "/session_log.json"), paged_(paged) {
        view_.resize(900, 700);
        view_.show();
    }
    void fill(int n) {
        log_.clear();
        cards_.clear();
        for (int i = 0; i < n; ++i) {
            log_.create_entry("selection", "https://example.com/page", selection(i), "", tokens_of(i));
            cards_.push_back({selection(i), tokens_of(i)});
        }
        const qa::PaneSpan span = shown_span(cards_.size() - 1);
        const std::vector<qa::PaneCard> shown(cards_.begin() + static_cast<std::ptrdiff_t>(span.first),
                                              cards_.begin() + static_cast<std::ptrdiff_t>(span.end));
        set_html_and_wait(view_, qa::build_pane_page(page_template_, "", shown, figures_of(span)));
        // The window's pane has the bridge by now; the script waits for it.
        run_js(view_, QStringLiteral("window.pyBridge = {}; 1"));
    }
    Timing add(int i) {
        Timing t;
        QElapsedTimer clock;
        clock.start();
        log_.create_entry("selection", "https://example.com/page", selection(i), "", tokens_of(i));
        t.log_ms = clock.nsecsElapsed() / 1e6;
        clock.restart();
        cards_.push_back({selection(i), tokens_of(i)});
        const std::size_t index = cards_.size() - 1;
        const qa::PaneSpan span = shown_span(index);
        const QString script = append_script_ + u'(' + js_literal(qa::pane_card_html(index, cards_.back())) +
                               QStringLiteral(", ") +
                               js_literal(qa::pane_totals_html(page_template_, figures_of(span))) +
                               QStringLiteral(", ") + QString::number(index) + QStringLiteral(", ") +
                               QString::number(span.first) + QStringLiteral(");");
        QVariant shown;
        bool answered = false;
        view_.page()->runJavaScript(script, BRIDGE_WORLD, [&](const QVariant& v) {
            shown = v;
            answered = true;
        });
        t.gui_ms = t.log_ms + clock.nsecsElapsed() / 1e6;
        QElapsedTimer limit;
        limit.start();
        while (!answered && limit.elapsed() < WAIT_MS)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        if (shown.toLongLong() != static_cast<long long>(cards_.size()))
            throw std::runtime_error("the pane did not take the card");
        run_js(view_, QString::fromUtf8(LAYOUT_SCRIPT));
        t.pane_ms = clock.nsecsElapsed() / 1e6;
        t.floor_ms = round_trip(view_);
        return t;
    }
    double fold_ms() {
        QElapsedTimer clock;
        clock.start();
        log_.compact();
        return clock.nsecsElapsed() / 1e6;
    }
    void settle() { ::settle(view_); }
    std::size_t list_file_bytes() const { return quenor::read_file(log_.log_path).size(); }

  private:
    // The cards the pane shows once the card at index is in.
    qa::PaneSpan shown_span(std::size_t index) const {
        return paged_ ? qa::pane_page_span(qa::pane_page_of(index), cards_.size())
                      : qa::PaneSpan{0, cards_.size(), cards_.size()};
    }
    qa::PaneFigures figures_of(const qa::PaneSpan& span) const {
        long long total = 0;
        for (const auto& c : cards_)
            total += c.tokens;
        return {total, quenor::cost_cents(total, RATE), RATE, BALANCE, 0, paged_ ? span : qa::PaneSpan{}};
    }

    std::string page_template_;
    QString append_script_;
    quenor::LogManager log_;
    bool paged_;
    std::vector<qa::PaneCard> cards_;
    QWebEngineView view_;
};

// The window itself: what add_to_right_pane keeps the window's thread busy for at N (the counts,
// the list and its marks, the log, the card and totals handed to the engine); the engine's own
// part is what the sides above measure.
class WindowSide {
  public:
    WindowSide() {
        window_.resize(1500, 900);
        window_.show();
        window_.selections_panel()->split_button()->click();
    }
    void fill(int n) {
        Json& state = window_.current_state();
        for (const char* part : {"annotations", "token_counts", "preview_map"})
            state.erase(part);
        window_.selections_panel()->selection_list()->clear();
        window_.logger()->clear();
        for (int i = 0; i < n; ++i)
            window_.add_to_right_pane(QString::fromStdString(selection(i)));
        window_.render_right_pane();
    }
    // With what the addition leaves queued for the window's thread (the list laying out its rows).
    double add(int i) {
        QElapsedTimer clock;
        clock.start();
        window_.add_to_right_pane(QString::fromStdString(selection(i)));
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        return clock.nsecsElapsed() / 1e6;
    }
    void settle() { ::settle(*window_.right_view()); }

  private:
    QuenorBrowserGUI window_;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --disable-gpu", 0);
    QApplication app(argc, argv);
    try {
        QTemporaryDir dir;
        const std::string page_template = resource("annotations/pane.html");
        Side ours(dir.path().toStdString() + "/paged", page_template, true);
        Side peer(dir.path().toStdString() + "/one_page", page_template, false);
        qputenv("HOME", dir.path().toLocal8Bit() + "/home");
        qputenv("LOCALAPPDATA", dir.path().toLocal8Bit() + "/home");
        WindowSide window;
        std::printf("Adding the Nth selection (selections of 200-600 code points), median of %d additions "
                    "each, the paged pane against the pane on one page, alternating:\n",
                    ROUNDS);
        std::printf("ms per addition: activity log | right pane until laid out (median, slowest) | both | "
                    "window thread alone | empty script round trip to the same page afterwards\n");
        std::printf("%6s | %8s %8s | %9s %9s %9s %9s %8s | %8s %8s %8s | %8s %8s | %8s %8s\n", "N",
                    "log paged", "log one", "pane paged", "pane one", "max paged", "max one", "ratio",
                    "paged", "one", "ratio", "gui paged", "gui one", "rt paged", "rt one");
        for (const int n : SIZES) {
            ours.fill(n - 1);
            peer.fill(n - 1);
            std::vector<double> ol, op, pl, pp, ot, pt, og, pg, orr, prr;
            for (int r = 0; r < ROUNDS; ++r) {
                const int i = n - 1 + r;
                // Alternate which side goes first so neither always meets a warmer machine.
                Timing a, b;
                if (r % 2) {
                    b = peer.add(i);
                    peer.settle();
                    a = ours.add(i);
                    ours.settle();
                } else {
                    a = ours.add(i);
                    ours.settle();
                    b = peer.add(i);
                    peer.settle();
                }
                ol.push_back(a.log_ms);
                op.push_back(a.pane_ms);
                ot.push_back(a.total());
                pl.push_back(b.log_ms);
                pp.push_back(b.pane_ms);
                pt.push_back(b.total());
                og.push_back(a.gui_ms);
                pg.push_back(b.gui_ms);
                orr.push_back(a.floor_ms);
                prr.push_back(b.floor_ms);
            }
            window.fill(n - 1);
            window.settle();
            std::vector<double> wt;
            for (int r = 0; r < ROUNDS; ++r) {
                wt.push_back(window.add(n - 1 + r));
                window.settle();
            }
            const double ours_ms = median(ot), peer_ms = median(pt);
            std::printf("%6d | %8.2f %8.2f | %10.2f %9.2f %9.2f %9.2f %7.2fx | %8.2f %8.2f %7.2fx | %9.2f "
                        "%8.2f | %8.2f %8.2f\n",
                        n, median(ol), median(pl), median(op), median(pp),
                        *std::max_element(op.begin(), op.end()), *std::max_element(pp.begin(), pp.end()),
                        median(pp) / median(op), ours_ms, peer_ms, peer_ms / ours_ms, median(og), median(pg),
                        median(orr), median(prr));
            std::printf(
                "%6s   the window's own add_to_right_pane, window thread: median %.2f ms, slowest %.2f ms\n",
                "", median(wt), *std::max_element(wt.begin(), wt.end()));
            // The journal is folded into the list file when it has grown as large as that file:
            // about one fold per as many additions as the list holds, so its share per addition
            // stays at about one selection's worth of writing.
            const std::size_t bytes = ours.list_file_bytes();
            const double fold = ours.fold_ms();
            std::printf("%6s   fold of the journal at this size: %.2f ms for a %zu-byte list file "
                        "(next after ~%d additions: +%.3f ms each)\n",
                        "", fold, bytes, n, fold / n);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_window: %s\n", e.what());
        return 1;
    }
    return 0;
}
