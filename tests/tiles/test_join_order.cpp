// Tiles are read and decoded in parallel; what the user sees must still follow the selection.
#include "core/times.h"
#include "tests/support/tile_fixtures.h"
#include "tiles/compose.h"
#include "tiles/qnr_container.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using quenor::Json;
using namespace quenor::tiles;

// Entries rotate through four kinds by i % 4, so of the twelve, three are placed (0, 4 and 8) and
// the other nine add one line each to expected_lines. Both expectations are built in the same loop
// as the entries, which ties them to selection order.
TEST(JoinOrder, linesAndPlacesFollowTheEntriesWhateverFinishesFirst) {
    fixtures::DataDir data;
    std::vector<Json> entries;
    std::vector<std::string> expected_tiles;
    std::string expected_lines;
    // Large and tiny tiles mixed with missing, undecodable and corrupt ones, so that workers
    // finish out of order.
    for (int i = 0; i < 12; ++i) {
        const std::string name = "qnr_tiles/t" + std::to_string(i) + ".qnr";
        switch (i % 4) {
        case 0:
            data.container(name,
                           fixtures::solid(i == 0 ? 900 : 10, i == 0 ? 700 : 5, QColor(i, 2 * i, 3 * i)),
                           Json{{"source_paragraph", "p" + std::to_string(i)}});
            expected_tiles.push_back(name);
            break;
        case 1:
            // No file is written for this kind, and its message carries the relative name, while
            // the two read failures carry the full normalised path.
            expected_lines += "[Join] missing: " + name + "\n";
            break;
        case 2:
            // The container itself is well formed here; only its image bytes cannot be decoded, so
            // the failure comes from the decoding step.
            _write_qnr_container(data.at(name).string(), "not an image", Json::object());
            expected_lines += "[Join] failed to read " + data.at(name).lexically_normal().string() +
                              ": cannot identify image data\n";
            break;
        case 3:
            fixtures::write_bytes(data.at(name), "QNR\x01");
            expected_lines += "[Join] failed to read " + data.at(name).lexically_normal().string() +
                              ": Corrupt .qnr (meta length truncated).\n";
            break;
        }
        entries.push_back(Json{{"qnr_path", name}});
    }

    testing::internal::CaptureStdout();
    const JoinOutcome out = join_entries(entries, data.root(), quenor::times::TimePoint{});
    const std::string lines = testing::internal::GetCapturedStdout();

    EXPECT_EQ(lines, expected_lines);
    ASSERT_EQ(out.placed, static_cast<int>(expected_tiles.size()));
    for (std::size_t i = 0; i < expected_tiles.size(); ++i) {
        EXPECT_EQ(out.manifest["tiles"][i]["tile"], expected_tiles[i]);
        // Placed tile i came from entry 4 * i, the good entries being every fourth one: the second
        // tile (i = 1) must carry the text "p4".
        EXPECT_EQ(out.manifest["joined_clauses"][i]["text"], "p" + std::to_string(4 * i));
    }
}
