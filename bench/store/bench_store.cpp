// The results store at 10,000 records of 5 entries (about 20 MB): load with the history list
// built, one save after a change, and the memory figure, against python3's json module doing
// the same on the same file. The memory figures of both sides must agree.
#include "core/json_forms.h"
#include "router/results_store.h"

#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

using quenor::Json;
namespace pl = quenor::pipeline;

namespace {

constexpr int RECORDS = 10'000;
constexpr int ENTRIES = 5;
constexpr int ROUNDS = 3;
constexpr double AIM = 3.0;

Json make_store() {
    Json store = Json::object();
    auto& records = store.get_ref<Json::object_t&>();
    for (int r = 0; r < RECORDS; ++r) {
        char key[32];
        std::snprintf(key, sizeof key, "2026-03-%02d %02d:%02d:%02d.%06d", 1 + r / 3600 % 28, r / 60 % 24,
                      r % 60, r % 60, r);
        Json selections = Json::array();
        for (int e = 0; e < ENTRIES; ++e) {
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
        records.Container::emplace_back(key, Json{{"selections", std::move(selections)}});
    }
    return store;
}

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

int main() {
    QTemporaryDir dir;
    const std::string file = dir.filePath("processed_results.json").toStdString();
    const std::string out = dir.filePath("saved.json").toStdString();
    pl::save_store_file(file, make_store());
    std::FILE* f = std::fopen(file.c_str(), "rb");
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fclose(f);

    Json store;
    std::vector<std::tuple<const std::string*, int, std::string>> history;
    const double load_s = best_of(ROUNDS, [&] {
        store = pl::load_store_file(file).store;
        std::vector<std::pair<const std::string*, const Json*>> sorted;
        sorted.reserve(store.size());
        for (const auto& [key, record] : store.get_ref<const Json::object_t&>())
            sorted.emplace_back(&key, &record);
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto& a, const auto& b) { return *a.first < *b.first; });
        history.clear();
        for (const auto& [key, record] : sorted) {
            const Json& selections = (*record)["selections"];
            for (std::size_t i = 0; i < selections.size(); ++i) {
                const Json& entry = selections[i];
                auto text = entry.is_object() ? entry.find("text") : entry.end();
                history.emplace_back(key, static_cast<int>(i),
                                     entry.is_object() && text != entry.end() && text->is_string()
                                         ? text->get<std::string>()
                                         : std::string());
            }
        }
    });
    store["2099-01-01 00:00:00.000000"] = {{"selections", Json::array({{{"text", "changed"}}})}};
    const double save_s = best_of(ROUNDS, [&] { pl::save_store_file(out, store); });
    std::size_t figure = 0;
    const double memory_s = best_of(ROUNDS, [&] { figure = pl::memory_figure(store); });

    const std::string command = std::string("python3 '") + PYTHON_PEER_SCRIPT + "' '" + file + "' '" + out +
                                "' " + std::to_string(ROUNDS);
    std::FILE* pipe = popen(command.c_str(), "r");
    std::string line;
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe))
        line += buffer;
    const int status = pipe ? pclose(pipe) : -1;
    if (status != 0 || line.empty()) {
        std::printf("python3 peer failed (status %d)\n", status);
        return 1;
    }
    const Json peer = quenor::json::parse(line);

    std::printf("results store: %d records x %d entries, %.1f MB, %zu history items\n", RECORDS, ENTRIES,
                size / 1048576.0, history.size());
    std::printf("%-34s %10s %10s %8s\n", "", "quenor", "python3", "speed-up");
    const double p_load = peer["load"].get<double>(), p_save = peer["save"].get<double>(),
                 p_mem = peer["memory"].get<double>();
    std::printf("%-34s %8.1fms %8.1fms %7.1fx\n", "load + history list", load_s * 1e3, p_load * 1e3,
                p_load / load_s);
    std::printf("%-34s %8.1fms %8.1fms %7.1fx\n", "save after one change", save_s * 1e3, p_save * 1e3,
                p_save / save_s);
    std::printf("%-34s %8.1fms %8.1fms %7.1fx\n", "memory figure", memory_s * 1e3, p_mem * 1e3,
                p_mem / memory_s);
    const bool same_figure = peer["figure"].get<std::size_t>() == figure;
    std::printf("memory figure: %zu bytes (python3: %zu) %s\n", figure, peer["figure"].get<std::size_t>(),
                same_figure ? "same" : "DIFFERENT");
    const bool aim = p_load / load_s >= AIM && p_save / save_s >= AIM;
    std::printf("aim %.0fx on load and save: %s\n", AIM, aim ? "met" : "missed");
    return same_figure ? 0 : 1;
}
