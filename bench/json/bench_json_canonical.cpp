// Canonical JSON of a full job (25 selections of 20,000 characters) against python3's
// json.dumps(sort_keys=True, separators=(',', ':'), ensure_ascii=False) on the same job.
// The peer's bytes are compared with ours, so a fast but wrong writer cannot pass.
#include "core/json_forms.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using quenor::Json;
namespace json = quenor::json;

namespace {

// Measures how fast json::canonical() writes a large job and checks its bytes against those of a
// Python peer. The job is built once in memory and saved as the peer's input. Each turn then runs
// 15 timed dumps here, followed by one peer process that leaves its JSON in one file and its best
// and median times in another. After the last turn the times are reduced, the bytes compared and
// the temporary folder removed. Only differing bytes or a failed peer make the exit status
// nonzero; a missed speed aim does not.
constexpr int SELECTIONS = 25;
constexpr std::size_t SELECTION_CHARS = 20'000;
constexpr int ROUNDS = 15; // timed dumps per turn, on each side
constexpr int TURNS = 5;
constexpr double AIM = 5.0;

// Prose with the characters that need care: quotes, backslashes, line breaks, tabs and non-ASCII.
std::string selection_text(int seed) {
    static const char* const pieces[] = {"The quick brown fox jumps over the lazy dog. ",
                                         "\"Quoted\" words and a back\\slash. ",
                                         "Line one\nLine two\ttabbed. ",
                                         "Caf\xC3\xA9 na\xC3\xAFve r\xC3\xA9sum\xC3\xA9 \xE2\x80\x94 ",
                                         "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E ",
                                         "emoji \xF0\x9F\x98\x80 ",
                                         "Numbers 12345 and symbols <>&. "};
    std::string text;
    std::size_t chars = 0;
    // Starting at the seed shifts the order of the pieces, so neighbouring selections begin
    // differently; seed 7 would start like seed 0.
    for (int i = seed; chars < SELECTION_CHARS; ++i) {
        const char* piece = pieces[i % 7];
        // The limit is tested for each character too, so a text ends at exactly 20,000 characters
        // even in the middle of a piece.
        for (const char* p = piece; *p && chars < SELECTION_CHARS; ++p) {
            text += *p;
            // Bytes of the form 10xxxxxx continue a UTF-8 character, so they are copied along and
            // not counted. For C3 A9 the second byte gives A9 & C0 = 80 and joins the first,
            // making one character of two bytes. The terminating zero fails the test, so the loop
            // cannot run past the piece.
            while ((static_cast<unsigned char>(p[1]) & 0xC0) == 0x80)
                text += *++p;
            ++chars;
        }
    }
    return text;
}

Json make_job() {
    Json selections = Json::array();
    for (int i = 0; i < SELECTIONS; ++i) {
        const std::string text = selection_text(i);
        selections.push_back({{"id", nullptr},
                              {"selection_index", i},
                              {"selection_ref", "idx:" + std::to_string(i)},
                              {"text", text},
                              {"url", "https://example.com/article/" + std::to_string(i)},
                              {"position", Json::object()},
                              {"token_count", 4321 + i},
                              {"metadata",
                               {{"annotation", nullptr},
                                {"symbolic_tags", Json::array()},
                                {"tensor", Json::object()},
                                {"resonance_id", nullptr},
                                {"notes", ""}}}});
    }
    // The billing figures agree with the selections: 25 x 4321 plus 0 + 1 + ... + 24 = 300 gives
    // 108,325 tokens. At 50 cents per 1,000 that is 5416.25, rounded up to 5417. Changing the
    // count or the token formula means updating both.
    return {{"user_id", "bench-user"},
            {"timestamp", "2026-03-14T09:15:02.123456+00:00"},
            {"selections", selections},
            {"billing",
             {{"total_tokens", 108'325},
              {"cost_cents", 5417},
              {"rate_cents_per_1k", 50},
              {"rounding", "ceil"},
              {"advisory_only", true},
              {"ref", "job:0123456789abcdef0123456789abcdef"}}},
            {"params", {{"segmentation_mode", "sentence"}, {"force_single_segment", false}}},
            {"session_id", "89abcdef"}};
}

std::string slurp(const fs::path& path) {
    // Binary mode keeps the bytes as they are, which the comparison needs. A file that cannot be
    // opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace

int main() {
    const Json job = make_job();
    const fs::path dir = fs::temp_directory_path() / ("quenor_bench_json_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path input = dir / "job.json", peer_out = dir / "peer.json", timing = dir / "timing.txt";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // peer starts.
    std::ofstream(input, std::ios::binary) << json::indented(job);

    // The sides alternate, so both see the same share of whatever else runs on the machine.
    std::string ours = json::canonical(job);
    std::vector<double> times, peer_bests, peer_medians;
    // The peer receives the input path, the output path and the round count; the shell sends what
    // it prints to the timing file.
    const std::string command = "python3 '" PYTHON_PEER_SCRIPT "' '" + input.string() + "' '" +
                                peer_out.string() + "' " + std::to_string(ROUNDS) + " > '" + timing.string() +
                                "'";
    for (int turn = 0; turn < TURNS; ++turn) {
        for (int i = 0; i < ROUNDS; ++i) {
            const auto start = std::chrono::steady_clock::now();
            // Storing into ours keeps the last result for the byte comparison. Replacing the
            // previous string is part of the timed span.
            ours = json::canonical(job);
            times.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "python3 peer failed\n");
            fs::remove_all(dir);
            return 1;
        }
        double best = 0, median = 0;
        // Both numbers must parse, and a best time of zero or less is refused because it would
        // make the speed-up meaningless.
        if (std::sscanf(slurp(timing).c_str(), "%lf %lf", &best, &median) != 2 || best <= 0) {
            std::fprintf(stderr, "python3 peer gave no timing\n");
            fs::remove_all(dir);
            return 1;
        }
        peer_bests.push_back(best);
        peer_medians.push_back(median);
    }
    std::sort(times.begin(), times.end());
    std::sort(peer_bests.begin(), peer_bests.end());
    std::sort(peer_medians.begin(), peer_medians.end());
    // 5 turns of 15 dumps leave 75 sorted times, so the median is index 37. The peer's figure is
    // instead the median of its five per-turn medians.
    const double ours_best = times.front(), ours_median = times[times.size() / 2];
    const double peer_best = peer_bests.front(), peer_median = peer_medians[peer_medians.size() / 2];
    // Must come before remove_all, which deletes the peer's output. The file compared is the one
    // from the last turn.
    const bool same = slurp(peer_out) == ours;
    fs::remove_all(dir);

    // Best times are the least disturbed by other work on the machine; medians are shown beside them.
    const double ratio = peer_best / ours_best;
    std::printf(
        "canonical JSON of a job (%d x %zu chars, %zu bytes): best %.3f ms, median %.3f ms (%d turns x %d)\n",
        SELECTIONS, SELECTION_CHARS, ours.size(), ours_best, ours_median, TURNS, ROUNDS);
    std::printf(
        "python3 json.dumps(sort_keys, compact, ensure_ascii=False).encode(): best %.3f ms, median %.3f ms\n",
        peer_best, peer_median);
    std::printf("speed-up over python3 = %.1fx (aim >= %.0fx) %s; bytes %s\n", ratio, AIM,
                ratio >= AIM ? "OK" : "BELOW AIM", same ? "identical" : "DIFFER");
    return same ? 0 : 1;
}
