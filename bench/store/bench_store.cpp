// The results store at 10,000 records of 5 entries (about 20 MB): load with the history list
// built, one save after a change, and the memory figure, against python3's json module doing
// the same on the same file. The memory figures of both sides must agree.
#include "core/json_forms.h"
#include "results/results_store.h"
#include "tiles/sample_page.h"

#include <QTemporaryDir>

#include "core/atomic_file.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

using quenor::Json;

namespace {

// At 5 entries each this makes 50,000 list items. The keys end in the record number padded to six
// digits, so a count up to 1,000,000 keeps them all one width.
constexpr int RECORDS = 10'000;
// The sample page timings below read the entry at index 2, so this must stay at 3 or more.
constexpr int ENTRIES = 5;
constexpr int ROUNDS = 3;
// The least ratio of python3's time to ours that counts as met; load and save must each reach it.
constexpr double AIM = 5.0;

// Builds the store in memory from the loop counters alone, so each run measures the same data.
Json make_store() {
    Json store = Json::object();
    auto& records = store.get_ref<Json::object_t&>();
    for (int r = 0; r < RECORDS; ++r) {
        // Only the number at the end makes a key unique, as hours and minutes wrap: r = 3661 gives
        // "2026-03-02 13:01:01.003661". At r = 1440 the hour is back at 00, so keys are not made
        // in sorted order and the list built from the tree has real sorting to do.
        char key[32];
        std::snprintf(key, sizeof key, "2026-03-%02d %02d:%02d:%02d.%06d", 1 + r / 3600 % 28, r / 60 % 24,
                      r % 60, r % 60, r);
        Json selections = Json::array();
        for (int e = 0; e < ENTRIES; ++e) {
            // The text holds UTF-8 beyond ASCII, quotes and a line break, so loading and saving
            // have to deal with escapes and multi-byte characters and not just plain runs of
            // letters.
            selections.push_back(
                {{"text", "Selection " + std::to_string(e) + " of record " + std::to_string(r) +
                              ": the quick brown fox jumps over the lazy dog, caf\xC3\xA9 \xE2\x80\x94 "
                              "\"quoted\" text with a line\nbreak and some more words to fill the entry."},
                 {"qnr_path",
                  "qnr_tiles/2026-03-14_19-15-02.123456_" + std::to_string(e) + "_0123456789abcdef.qnr"},
                 {"png_path", ""},
                 {"url", "https://example.com/articles/" + std::to_string(r)},
                 {"token_count", 20 + e},
                 {"metadata",
                  {{"segment_id", e},
                   {"scores", {0.25, 0.5, 0.75}},
                   {"manifest", {{"rows", 3}, {"cols", 4}}}}}});
        }
        // Appends straight to the vector beneath the ordered object. Its own emplace would first
        // search all earlier keys for a duplicate, some 50 million comparisons over 10,000
        // records. This is right only while the keys are unique.
        records.Container::emplace_back(key, Json{{"selections", std::move(selections)}});
    }
    return store;
}

// Reads the second number of statm, the resident pages, and turns it into bytes: 5,000 pages of
// 4,096 bytes give 20,480,000. The first number is read only to get past it. If the file can't be
// opened or parsed the result is 0.
long resident_bytes() {
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

// One side's resident growth from loading the store, in a process of its own so that neither
// side's freed memory is counted for the other: prints the bytes.
int resident_side(const char* side, const char* file) {
    // Taken before anything is loaded, so the program's own footprint drops out of the difference.
    const long before = resident_bytes();
    if (std::strcmp(side, "index") == 0) {
        quenor::results::StoreLoad loaded = quenor::results::load_results_store(file);
        // The second reading must come while the loaded store is still alive; after the return its
        // memory could already be given back.
        std::printf("%ld\n", resident_bytes() - before);
        return loaded.store.empty() ? 1 : 0;
    }
    // Any side other than "index" ends up here and loads the full tree.
    const Json store = quenor::results::load_store_file(file).store;
    std::printf("%ld\n", resident_bytes() - before);
    return store.empty() ? 1 : 0;
}

// Starts this same program again with --resident, which main hands to resident_side, and reads
// back the one number it prints. Gives -1 when the program's path can't be found, the child can't
// be started or no number comes.
long resident_of(const char* side, const std::string& file) {
    char self[4096];
    // readlink writes no terminating zero, so one byte is held back for the one set below.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return -1;
    self[n] = '\0';
    const std::string command = std::string("'") + self + "' --resident " + side + " '" + file + "'";
    std::FILE* pipe = popen(command.c_str(), "r");
    long bytes = -1;
    if (pipe && std::fscanf(pipe, "%ld", &bytes) != 1)
        bytes = -1;
    if (pipe)
        pclose(pipe);
    return bytes;
}

// Keeps the shortest of the rounds, in seconds, as the one least disturbed by other work on the
// machine. What fn produces has to leave through its captures. With no rounds the starting 1e9
// comes back.
double best_of(int rounds, const std::function<void()>& fn) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        fn();
        best =
            std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    // The child's way in, taken before any set-up, so that a child neither builds a store nor
    // starts children of its own.
    if (argc == 4 && std::strcmp(argv[1], "--resident") == 0)
        return resident_side(argv[2], argv[3]);
    QTemporaryDir dir;
    const std::string file = dir.filePath("processed_results.json").toStdString();
    const std::string out = dir.filePath("saved.json").toStdString();
    // The built tree is a temporary and is freed at the end of this statement; everything timed
    // below starts from the file.
    quenor::results::save_store_file(file, make_store());
    std::FILE* f = std::fopen(file.c_str(), "rb");
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fclose(f);

    // Today's way: the whole tree, then the list from it (as the window built it).
    Json store;
    // The first member points at a key inside store. Replacing store or adding a record to it can
    // leave these pointers stale, so tree_list must run again before they are followed; once the
    // changed record is added below, only the size of history is used.
    std::vector<std::tuple<const std::string*, int, std::string>> history;
    auto tree_list = [&] {
        // Sorts pairs of pointers, so no record is copied or moved and store keeps its file order.
        std::vector<std::pair<const std::string*, const Json*>> sorted;
        sorted.reserve(store.size());
        for (const auto& [key, record] : store.get_ref<const Json::object_t&>())
            sorted.emplace_back(&key, &record);
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto& a, const auto& b) { return *a.first < *b.first; });
        history.clear();
        for (const auto& [key, record] : sorted) {
            // store is reached as const here, so this lookup can't add a missing member: every
            // record must have "selections", as those from make_store do.
            const Json& selections = (*record)["selections"];
            for (std::size_t i = 0; i < selections.size(); ++i) {
                const Json& entry = selections[i];
                // An entry that is no object, or has no string as its text, still gets a row with
                // an empty text, so the row count matches the entry count.
                auto text = entry.is_object() ? entry.find("text") : entry.end();
                history.emplace_back(key, static_cast<int>(i),
                                     entry.is_object() && text != entry.end() && text->is_string()
                                         ? text->get<std::string>()
                                         : std::string());
            }
        }
    };
    // Ours: the index, and the list from its entry texts.
    quenor::ResultsStore indexed;
    std::vector<quenor::ResultsStore::Sample> rows;
    auto index_list = [&] { rows = indexed.samples(); };

    double tree_load_s = 1e9, index_load_s = 1e9, tree_list_s = 1e9, index_list_s = 1e9;
    // Each round times every variant once, so a slow spell of the machine is spread over both
    // sides instead of falling on one.
    for (int round = 0; round < ROUNDS; ++round) {
        tree_load_s = std::min(tree_load_s, best_of(1, [&] {
                                   // From the second round on, this assignment also frees the
                                   // previous store within the timed part; the index side below
                                   // does the same.
                                   store = quenor::results::load_store_file(file).store;
                                   tree_list();
                               }));
        index_load_s = std::min(index_load_s, best_of(1, [&] {
                                    indexed = quenor::results::load_results_store(file).store;
                                    index_list();
                                }));
        tree_list_s = std::min(tree_list_s, best_of(1, tree_list));
        index_list_s = std::min(index_list_s, best_of(1, index_list));
    }
    // Compares the counts only, not the texts. Both should be RECORDS times ENTRIES, 50,000.
    if (rows.size() != history.size()) {
        std::printf("the two lists differ: %zu and %zu items\n", rows.size(), history.size());
        return 1;
    }

    // One sample's page, as the window builds it, from a store just loaded each way.
    const std::string sample_key = store.begin().key(); // the file's first record; any would do
    const std::string session = dir.path().toStdString();
    std::vector<quenor::tiles::TileFetch> ignored;
    // source holds a pointer to ignored, which must therefore outlive it. Nothing here reads the
    // list afterwards.
    const quenor::tiles::TileSource source{session, "http://127.0.0.1:9", &ignored};
    std::string tree_page, index_page;
    double tree_render_s = 1e9, index_render_s = 1e9, tree_render_only_s = 1e9, index_render_only_s = 1e9;
    for (int round = 0; round < ROUNDS; ++round) {
        // The loaded store is local to the timed function, so this figure covers loading,
        // rendering and freeing it.
        tree_render_s = std::min(tree_render_s, best_of(1, [&] {
                                     const Json loaded = quenor::results::load_store_file(file).store;
                                     tree_page = quenor::tiles::render_single_sample_html(
                                         loaded[sample_key]["selections"][2], source);
                                 }));
        index_render_s = std::min(index_render_s, best_of(1, [&] {
                                      const quenor::results::StoreLoad loaded =
                                          quenor::results::load_results_store(file);
                                      index_page = quenor::tiles::render_single_sample_html(
                                          (*loaded.store.find(sample_key))["selections"][2], source);
                                  }));
        tree_render_only_s = std::min(tree_render_only_s, best_of(1, [&] {
                                          tree_page = quenor::tiles::render_single_sample_html(
                                              store[sample_key]["selections"][2], source);
                                      }));
        // Loaded anew each round and outside the timer, so that every timed find has to parse its
        // record. A store kept across rounds could answer from work already done.
        quenor::ResultsStore fresh = quenor::results::load_results_store(file).store; // nothing parsed yet
        index_render_only_s = std::min(index_render_only_s, best_of(1, [&] {
                                           index_page = quenor::tiles::render_single_sample_html(
                                               (*fresh.find(sample_key))["selections"][2], source);
                                       }));
    }
    // The times are only comparable if both ways give the same page.
    if (tree_page != index_page) {
        std::printf("the two sample pages differ\n");
        return 1;
    }

    // Both stores get the same extra record and keep it, since the texts and memory figures
    // compared further down come from these two.
    store["2099-01-01 00:00:00.000000"] = {{"selections", Json::array({{{"text", "changed"}}})}};
    indexed["2099-01-01 00:00:00.000000"] = {{"selections", Json::array({{{"text", "changed"}}})}};
    const std::string out_index = dir.filePath("saved_index.json").toStdString();
    double save_s = 1e9, index_save_s = 1e9;
    for (int round = 0; round < ROUNDS; ++round) {
        save_s = std::min(save_s, best_of(1, [&] { quenor::results::save_store_file(out, store); }));
        // Every round saves a store that has one changed record, as after one change.
        quenor::ResultsStore once = quenor::results::load_results_store(file).store;
        // Made before the timer starts, so neither the load nor the change counts towards the
        // save.
        once["2099-01-01 00:00:00.000000"] = {{"selections", Json::array({{{"text", "changed"}}})}};
        index_save_s = std::min(index_save_s, best_of(1, [&] { once.save(out_index); }));
    }
    // Byte for byte: an index save that differed from the full tree's in spacing or member order
    // would fail here.
    if (quenor::read_file(out) != quenor::read_file(out_index)) {
        std::printf("the two saved files differ\n");
        return 1;
    }
    // The text alone, without the atomic write (whose flush to disk both sides pay alike).
    std::string tree_text, index_text;
    double tree_text_s = 1e9, index_text_s = 1e9;
    for (int round = 0; round < ROUNDS; ++round) {
        tree_text_s = std::min(tree_text_s, best_of(1, [&] { tree_text = quenor::json::indented(store); }));
        index_text_s = std::min(index_text_s, best_of(1, [&] { index_text = indexed.indented(); }));
    }
    if (tree_text != index_text) {
        std::printf("the two saved texts differ\n");
        return 1;
    }
    std::size_t figure = 0, index_figure = 0;
    const double memory_s = best_of(ROUNDS, [&] { figure = quenor::results::memory_figure(store); });
    const double index_memory_s = best_of(ROUNDS, [&] { index_figure = indexed.memory_figure(); });
    // The children load the first file, which the saves above leave alone, so the changed record
    // is not part of these two readings.
    const long tree_rss = resident_of("tree", file), index_rss = resident_of("index", file);

    const std::string command = std::string("python3 '") + PYTHON_PEER_SCRIPT + "' '" + file + "' '" + out +
                                "' " + std::to_string(ROUNDS);
    std::FILE* pipe = popen(command.c_str(), "r");
    std::string line;
    char buffer[4096];
    // Reads to the end of the output before pclose waits for the child. A line longer than the
    // buffer comes in pieces and is joined again.
    while (pipe && std::fgets(buffer, sizeof buffer, pipe))
        line += buffer;
    // A pipe that never opened counts as status -1 and so takes the same failure path as a script
    // that exits with an error.
    const int status = pipe ? pclose(pipe) : -1;
    if (status != 0 || line.empty()) {
        std::printf("python3 peer failed (status %d)\n", status);
        return 1;
    }
    // The whole output is parsed as one JSON value, so the script must print nothing else to
    // standard output.
    const Json peer = quenor::json::parse(line);

    std::printf("results store: %d records x %d entries, %.1f MB, %zu history items\n", RECORDS, ENTRIES,
                size / 1048576.0, history.size());
    const double p_load = peer["load"].get<double>(), p_save = peer["save"].get<double>(),
                 p_mem = peer["memory"].get<double>();
    const double p_rss = peer["resident"].get<double>();
    // Takes seconds and prints milliseconds; the last figure is the peer's time over ours. For
    // example 0.02 against 0.13 prints 20.0ms, 130.0ms and 6.5x, and below 1 means the peer was
    // faster.
    auto row = [](const char* what, double ours, double peer_s, const char* peer_name) {
        std::printf("%-40s %9.1fms %9.1fms %7.1fx  (peer: %s)\n", what, ours * 1e3, peer_s * 1e3,
                    peer_s / ours, peer_name);
    };
    std::printf("%-40s %11s %11s %8s\n", "", "ours", "peer", "speed-up");
    row("load + history list", index_load_s, p_load, "python3 json");
    row("load + history list", index_load_s, tree_load_s, "full tree");
    row("save after one change", index_save_s, p_save, "python3 json");
    row("save after one change", index_save_s, save_s, "full tree");
    row("  its text, without the write", index_text_s, tree_text_s, "full tree");
    row("memory figure", index_memory_s, p_mem, "python3 json");
    row("memory figure", index_memory_s, memory_s, "full tree");
    row("history list of a loaded store", index_list_s, tree_list_s, "full tree");
    row("one sample page, store loaded first", index_render_s, tree_render_s, "full tree");
    row("one sample page, store already loaded", index_render_only_s, tree_render_only_s, "full tree");
    // A reading of -1 from resident_of shows up here as -0.0MB.
    std::printf("%-40s %9.1fMB %9.1fMB  (python3 json; full tree %.1f MB; file %.1f MB)\n",
                "resident growth of the loaded store", index_rss / 1048576.0, p_rss / 1048576.0,
                tree_rss / 1048576.0, size / 1048576.0);
    const std::size_t p_figure = peer["figure"].get<std::size_t>();
    const bool same_figure = p_figure == figure && index_figure == figure;
    std::printf("memory figure: %zu bytes (full tree: %zu, python3: %zu) %s\n", index_figure, figure,
                p_figure, same_figure ? "same" : "DIFFERENT");
    // Both ratios have to reach the aim: 6 on load with 4 on save is a miss.
    const bool aim = p_load / index_load_s >= AIM && p_save / index_save_s >= AIM;
    std::printf("aim %.0fx over python3 on load and save: %s\n", AIM, aim ? "met" : "missed");
    // The exit code follows the memory figures alone; a missed speed aim is printed but doesn't
    // fail the run.
    return same_figure ? 0 : 1;
}
