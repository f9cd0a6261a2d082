// The history list of 10,000 records x 5 samples in the real window: built with its search index
// (what the window does: a list view over compact rows), against the same list built the usual
// Qt way, one QListWidgetItem with a property map per row, without the index, in a list of the
// same size beside it, and against that list built as the window first built it (one layout per
// row); the heap each list holds; then the filter's time from a keystroke until the list is laid
// out again. The window's console lines go to a file, as when its output is captured.
#include "app/history_list.h"
#include "app/history_panel.h"
#include "app/quenor_browser_gui.h"
#include "browsing/data_scheme_handler.h"
#include "core/console.h"
#include "results/results_store.h"
#include "tiles/sample_page.h"

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QTemporaryDir>
#include <QVariantMap>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

using quenor::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int RECORDS = 10'000;
constexpr int ENTRIES = 5;
constexpr int ROUNDS = 5;
constexpr double BUILD_AIM_MS = 300.0;
constexpr double FILTER_AIM_MS = 50.0;
constexpr double PLAIN_LIST_AIM_MS = 150.0;

const char* const WORDS[] = {"harbour", "lantern", "quiet",  "Café",  "river",   "élan",   "window",
                             "orchard", "mirror",  "Zürich", "stone", "morning", "garden", "letter"};
const char* const STATES[] = {"joy", "calm", "sadness", "anger", "surprise", "neutral"};

// A store in our form, as the application writes it: entries with text, address, tile and the
// router's metadata (dominant states, tags, transpositions).
Json make_store() {
    Json store = Json::object();
    auto& records = store.get_ref<Json::object_t&>();
    unsigned seed = 12345;
    const auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
    for (int r = 0; r < RECORDS; ++r) {
        char key[40];
        std::snprintf(key, sizeof key, "2026-%02d-%02d %02d:%02d:%02d.%06d", 1 + r / 900 % 12,
                      1 + r / 30 % 28, r / 60 % 24, r % 60, r % 60, r);
        Json selections = Json::array();
        for (int e = 0; e < ENTRIES; ++e) {
            std::string text = "Selection " + std::to_string(e) + " of record " + std::to_string(r) + ":";
            for (int w = 0; w < 14; ++w)
                text += std::string(" ") + WORDS[next() % std::size(WORDS)];
            const char* state = STATES[next() % std::size(STATES)];
            selections.push_back(
                {{"text", text},
                 {"qnr_path",
                  "qnr_tiles/2026-03-14_19-15-02.123456_" + std::to_string(e) + "_0123456789abcdef.qnr"},
                 {"png_path", ""},
                 {"url", "https://example.com/articles/" + std::to_string(r)},
                 {"token_count", 20 + e},
                 {"metadata",
                  {{"source_paragraph", text},
                   {"Emo-cog assessment",
                    {{"method", "word-list heuristic"},
                     {"dominant_states",
                      {{{"state", state}, {"percent", 70.0}}, {{"state", "neutral"}, {"percent", 30.0}}}},
                     {"clause_tensor", {0.1, 0.2, 0.3, 0.4}}}},
                   {"symbolic_tags", {WORDS[next() % std::size(WORDS)]}},
                   {"qnr_metadata",
                    {{"transpositions", Json::array()}, {"session_id", "s" + std::to_string(r)}}}}}});
        }
        records.Container::emplace_back(key, Json{{"selections", std::move(selections)}});
    }
    return store;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Until the list has laid itself out and painted: the events the change posted are handled.
void settle() {
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// The peer: one QListWidgetItem per sample with the same label, the {"timestamp", "index"} map as
// its data and the same console lines, no index; batched: the console lines written at once and
// one layout at the end, as the window writes them.
void build_as_items(QListWidget& list, const quenor::ResultsStore& store,
                    std::set<std::pair<std::string, int>>& seen, bool batched) {
    std::optional<quenor::ConsoleBatch> batch;
    if (batched)
        batch.emplace();
    seen.clear();
    list.clear();
    if (batched)
        list.setUpdatesEnabled(false);
    for (const quenor::tiles::SampleRef& s : quenor::tiles::history_samples(store)) {
        if (seen.count({s.timestamp, s.index}))
            continue;
        seen.insert({s.timestamp, s.index});
        auto* item = new QListWidgetItem(
            QString::fromStdString(quenor::tiles::sample_label(s.timestamp, s.index, s.text)));
        QVariantMap data;
        data.insert(QStringLiteral("timestamp"), QString::fromStdString(s.timestamp));
        data.insert(QStringLiteral("index"), s.index);
        item->setData(Qt::UserRole, data);
        const std::string key = "('" + s.timestamp + "', " + std::to_string(s.index) + ")";
        quenor::console("[UIADD] ADD key=", key, " count_before=", list.count());
        list.addItem(item);
        quenor::console("[UIADD] ADDED key=", key, " count_after=", list.count());
    }
    if (batched)
        list.setUpdatesEnabled(true);
}

// Heap bytes in use now, after handing freed pages back.
double heap_mb() {
    ::malloc_trim(0);
    return static_cast<double>(::mallinfo2().uordblks) / 1048576.0;
}

template <typename List> int visible_rows(List* list) {
    int n = 0;
    for (int row = 0; row < list->count(); ++row)
        n += list->isRowHidden(row) ? 0 : 1;
    return n;
}

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("LOCALAPPDATA", home.path().toLocal8Bit());
    qputenv("QNR_ROUTER_BASE", "http://127.0.0.1:9");
    qputenv("QNR_ROUTER_BASE_URL", "http://127.0.0.1:9");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    quenor::register_data_scheme();
    QApplication app(argc, argv);

    const std::string sessions = home.filePath("Quenor/anon/sessions").toStdString();
    std::filesystem::create_directories(sessions);
    const std::string store_path = sessions + "/" + quenor::results::RESULTS_FILE_NAME;
    quenor::results::save_store_file(store_path, make_store());
    const double store_mb = static_cast<double>(std::filesystem::file_size(store_path)) / 1048576.0;

    // Our figures go to stderr; the window's console lines to a file.
    std::fflush(stdout);
    const int log_fd =
        ::open(home.filePath("console.log").toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(log_fd, STDOUT_FILENO);
    ::close(log_fd);

    QuenorBrowserGUI window;
    window.resize(1500, 900);
    window.show();
    settle();

    auto start = Clock::now();
    const std::size_t records =
        window.processed_results().size(); // first use: takes the store, fills the list
    settle();
    const double first_fill = ms_since(start);
    const int samples = window.history_panel()->results_list()->count();

    // The peer's list: the same size and place on screen, in a window of its own.
    QWidget peer_window;
    peer_window.resize(window.history_panel()->results_list()->size());
    QListWidget peer(&peer_window);
    peer.resize(window.history_panel()->results_list()->size());
    peer.setSelectionMode(QAbstractItemView::ExtendedSelection);
    peer.setUniformItemSizes(true);
    peer_window.show();
    std::set<std::pair<std::string, int>> peer_seen;
    settle();

    std::vector<double> ours, plain;
    for (int round = 0; round < ROUNDS; ++round) {
        const bool ours_first = round % 2 == 0;
        for (int side = 0; side < 2; ++side) {
            const bool our_side = (side == 0) == ours_first;
            start = Clock::now();
            if (our_side)
                window._build_history_list();
            else
                build_as_items(peer, window.processed_results(), peer_seen, true);
            settle();
            (our_side ? ours : plain).push_back(ms_since(start));
            if (peer.count() != 0 && peer.count() != samples) {
                std::fprintf(stderr, "the lists differ: %d and %d items\n", peer.count(), samples);
                return 1;
            }
        }
    }

    // The heap each list holds: each measured with the other side empty.
    peer.clear();
    window.history_panel()->results_list()->clear();
    settle();
    double base = heap_mb();
    window._build_history_list();
    settle();
    const double ours_mb = heap_mb() - base;
    window.history_panel()->results_list()->clear();
    settle();
    base = heap_mb();
    build_as_items(peer, window.processed_results(), peer_seen, true);
    settle();
    const double peer_mb = heap_mb() - base;

    // The list as the window first built it: rows measured one by one, laid out as they come, a
    // write per line.
    peer.setUniformItemSizes(false);
    start = Clock::now();
    build_as_items(peer, window.processed_results(), peer_seen, false);
    settle();
    const double before = ms_since(start);
    peer.clear();
    peer_window.hide();
    window._build_history_list();
    settle();

    // Keystrokes: typing words letter by letter, a date, an address, a tag, then clearing.
    struct Step {
        std::string text;
        double ms = 0;
        int shown = 0;
    };
    std::vector<Step> steps;
    for (const std::string& query :
         {std::string("lantern orchard"), std::string("2026-03-1"), std::string("articles/77"),
          std::string("surprise"), std::string("ZURICH")}) {
        for (std::size_t n = 1; n <= query.size(); ++n)
            steps.push_back({query.substr(0, n)});
        steps.push_back({""});
    }
    std::vector<double> filter_ms;
    double worst = 0;
    std::string worst_query;
    for (Step& step : steps) {
        start = Clock::now();
        window.history_panel()->history_search()->setText(QString::fromStdString(step.text));
        settle();
        step.ms = ms_since(start);
        filter_ms.push_back(step.ms);
        if (step.ms > worst) {
            worst = step.ms;
            worst_query = step.text;
        }
    }
    const int shown_after_clear = visible_rows(window.history_panel()->results_list());
    window.history_panel()->history_search()->setText(QStringLiteral("zurich"));
    settle();
    const int zurich = visible_rows(window.history_panel()->results_list());

    std::fprintf(stderr, "history list: %zu records, %d samples, store file %.1f MB, %d rounds alternating\n",
                 records, samples, store_mb, ROUNDS);
    std::fprintf(stderr, "  list at the first use of the store (load + list + index): %.1f ms\n", first_fill);
    std::fprintf(stderr,
                 "  rebuild, list view over rows, with the search index (ours): median %.1f ms  (aim <= %.0f "
                 "ms; <= %.0f ms for the list)  %s\n",
                 median(ours), BUILD_AIM_MS, PLAIN_LIST_AIM_MS,
                 median(ours) <= PLAIN_LIST_AIM_MS ? "met" : "MISSED");
    std::fprintf(stderr, "  the same list as QListWidget items, no index (peer):       median %.1f ms\n",
                 median(plain));
    std::fprintf(stderr, "  ratio peer / ours: %.2fx\n", median(plain) / median(ours));
    std::fprintf(stderr,
                 "  heap held by the list's rows: ours %.1f MB, peer %.1f MB (the search index, kept across "
                 "rebuilds, not counted)\n",
                 ours_mb, peer_mb);
    std::fprintf(stderr, "  the items built as the window first built them (a layout per row): %.1f ms\n",
                 before);
    std::fprintf(stderr,
                 "filter, keystroke until laid out (%zu keystrokes): median %.1f ms, worst %.1f ms at \"%s\" "
                 " (aim <= %.0f ms)  %s\n",
                 filter_ms.size(), median(filter_ms), worst, worst_query.c_str(), FILTER_AIM_MS,
                 worst <= FILTER_AIM_MS ? "met" : "MISSED");
    std::fprintf(stderr, "  rows shown after clearing: %d of %d; \"zurich\" shows %d\n", shown_after_clear,
                 samples, zurich);
    return shown_after_clear == samples && zurich > 0 ? 0 : 1;
}
