/*
 * Checks how emotion and cognition data are read from tile metadata, and how the tiles of the
 * latest stored result are chained into one sheet. The metadata tests pass JSON straight to
 * chain_clause_data. The chain tests fill a data folder with tiles, put the selections in a store,
 * call chain_last_result and read the written files back from disk. Sheet, manifest and container
 * are compared with one another as well as with fixed values, so the three have to agree. The
 * returned entry then goes into a fresh store and is chained again, so the output must also work
 * as input.
 */
#include "core/atomic_file.h"
#include "core/times.h"
#include "tests/support/tile_fixtures.h"
#include "tiles/chain.h"
#include "tiles/compose.h"

#include <gtest/gtest.h>

using quenor::Json;
using namespace quenor::tiles;
namespace fs = std::filesystem;

namespace {

const QColor RED(200, 10, 10), GREEN(10, 200, 10), BLUE(10, 10, 200), WHITE(255, 255, 255);

// Seven is the length a tensor must have to be accepted; the cases below show a list of six being
// rejected.
Json seven(double v) {
    return Json(std::vector<double>(7, v));
}

// The extra 2020 record makes the choice of record matter: callers pass a later key, and its
// selections must be used instead of the old ones.
quenor::ResultsStore store_with(const std::string& key, Json selections) {
    return quenor::ResultsStore(Json{{"2020-01-01 00:00:00.000000", {{"selections", {{{"text", "old"}}}}}},
                                     {key, {{"selections", std::move(selections)}}}});
}

} // namespace

TEST(ChainClauseData, emotionBlockAndTensorPlaces) {
    struct Case {
        const char* meta;
        bool emotion;
        bool cognition;
    };
    // A list of six is dropped without affecting its neighbour. Once "tensors" is present, an
    // emotion list beside it is not read. "tensor" works as a container too, and when the "Emo-cog
    // assessment" value is plain text the lookup goes on to "emo_cog". Metadata that is an array
    // yields neither tensor.
    const Case cases[] = {
        {R"j({"Emo-cog assessment":{"tensors":{"emotion":[1,2,3,4,5,6,7],"cognition":[1,2,3,4,5,6]}}})j",
         true, false},
        {R"j({"Emo-cog assessment":{"tensors":{"other":1},"emotion":[1,2,3,4,5,6,7]}})j", false, false},
        {R"j({"Emo-cog assessment":{"tensor":{"cognition":[1,2,3,4,5,6,7]}}})j", false, true},
        {R"j({"emo_cog":{"emotion":[1,2,3,4,5,6,7],"cognition":[1,2,3,4,5,6,7]}})j", true, true},
        {R"j({"Emo-cog assessment":"text","emo_cog":{"emotion":[1,2,3,4,5,6,7]}})j", true, false},
        {R"j([1])j", false, false},
    };
    for (const Case& c : cases) {
        const ChainClauseData d = chain_clause_data(quenor::json::parse(c.meta));
        EXPECT_EQ(d.emotion.has_value(), c.emotion) << c.meta;
        EXPECT_EQ(d.cognition.has_value(), c.cognition) << c.meta;
    }
    const ChainClauseData texts =
        chain_clause_data(quenor::json::parse(R"j({"emo_cog":{"emotion":["1.5","x",true,0,0,0,2]}})j"));
    // Numeric text is converted, while other text and booleans become 0 in place, so the later
    // values keep their positions.
    EXPECT_EQ(*texts.emotion, (std::array<double, 7>{1.5, 0, 0, 0, 0, 0, 2}));
}

TEST(ChainClauseData, dominantStatesTrimmedAndRounded) {
    const ChainClauseData d = chain_clause_data(Json{{"Emo-cog assessment",
                                                      {{"dominant_states",
                                                        {{{"state", " calm "}, {"percent", "12.5"}},
                                                         {{"state", "  "}, {"percent", 50}},
                                                         {{"percent", 50}},
                                                         {{"state", "awe"}, {"percent", 1.23456}},
                                                         {{"state", "odd"}, {"percent", "n/a"}}}}}}});
    // States that are blank after trimming, or absent, drop the item; an unreadable percent keeps
    // it with 0.0. Percents are rounded to three decimals, so 1.23456 becomes 1.235.
    EXPECT_EQ(d.dominant_states, (Json{{{"state", "calm"}, {"percent", 12.5}},
                                       {{"state", "awe"}, {"percent", 1.235}},
                                       {{"state", "odd"}, {"percent", 0.0}}}));
}

TEST(Chain, stacksTilesWithGapFourAndWritesThreeFiles) {
    fixtures::DataDir data;
    // A broken container among good ones is left out; the others keep the record's order.
    fixtures::write_bytes(data.at("qnr_tiles/broken.qnr"), "QNR1 but not a container");
    // Of these six selections only a, b and c can be chained: one file is missing, one is broken,
    // and one entry has no qnr_path.
    const Json sel = {
        {{"text", "Entry <b>one</b>"},
         {"qnr_path", data.container("qnr_tiles/a.qnr", fixtures::solid(120, 30, RED),
                                     Json{{"Emo-cog assessment", {{"tensors", {{"emotion", seven(1.0)}}}}},
                                          {"source_paragraph", "ignored"},
                                          {"url", "http://meta"}})},
         {"url", " http://entry "}},
        {{"qnr_path", "qnr_tiles/missing.qnr"}},
        {{"png_path", "joined/x.png"}},
        {{"qnr_path",
          data.container("qnr_tiles/b.qnr", fixtures::solid(100, 30, GREEN),
                         Json{{"emo_cog", {{"emotion", seven(0.0)}, {"cognition", seven(1.0 / 3.0)}}},
                              {"source_paragraph", "Second"},
                              {"source", "src"}})}},
        {{"qnr_path", "qnr_tiles/broken.qnr"}},
        {{"qnr_path",
          data.container("qnr_tiles/c.qnr", fixtures::solid(120, 20, BLUE), Json{{"text", "Third"}})}},
    };
    const std::string key = "2026-03-14 19:15:02.123456";
    const auto out = chain_last_result(store_with(key, sel), data.root(), quenor::times::now());
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->count, 3);

    const QImage sheet = decode_image(quenor::read_file(data.at(out->png_rel).string()));
    // The height is 30 + 4 + 30 + 4 + 20 = 88, and the width is that of the widest tile.
    ASSERT_EQ(sheet.size(), QSize(120, 88));
    EXPECT_EQ(sheet.pixelColor(0, 0), RED);
    EXPECT_EQ(sheet.pixelColor(60, 32), WHITE);
    // The 100 pixel wide tile is centred in 120, so it covers x 10 to 109 and leaves white on both
    // sides. It starts at y 34, after the first tile and its gap.
    EXPECT_EQ(sheet.pixelColor(9, 40), WHITE);
    EXPECT_EQ(sheet.pixelColor(10, 34), GREEN);
    EXPECT_EQ(sheet.pixelColor(109, 63), GREEN);
    EXPECT_EQ(sheet.pixelColor(0, 68), BLUE);

    const Json manifest = quenor::json::parse(quenor::read_file(data.at(out->manifest_rel).string()));
    // The manifest file does not name itself; only the container's metadata carries the extra
    // "manifest" key. Removing that key below must give exactly the file's content.
    EXPECT_FALSE(manifest.contains("manifest"));
    const QnrTile container = read_qnr_file(data.at(out->qnr_rel).string());
    EXPECT_EQ(container.metadata["manifest"], out->manifest_rel);
    EXPECT_EQ(container.image, quenor::read_file(data.at(out->png_rel).string()));
    EXPECT_EQ(out->entry["metadata"], container.metadata);
    Json without = container.metadata;
    without.erase("manifest");
    EXPECT_EQ(without, manifest);

    EXPECT_EQ(manifest["type"], "qnr_chain");
    EXPECT_EQ(manifest["joined_from"], (Json{"qnr_tiles/a.qnr", "qnr_tiles/b.qnr", "qnr_tiles/c.qnr"}));
    const Json& clauses = manifest["joined_clauses"];
    // The entry's own text and trimmed url win over the tile's metadata. The second clause has
    // neither, so it falls back to source_paragraph and source, and the third to the metadata's
    // text.
    EXPECT_EQ(clauses[0]["text"], "Entry <b>one</b>");
    EXPECT_EQ(clauses[0]["url"], "http://entry");
    // A missing tensor is written as zeros in its clause, yet it is left out of the averages
    // checked below.
    EXPECT_EQ(clauses[0]["cognition"], seven(0.0));
    EXPECT_EQ(clauses[1]["text"], "Second");
    EXPECT_EQ(clauses[1]["url"], "src");
    EXPECT_EQ(clauses[1]["cognition"], seven(0.333333));
    EXPECT_EQ(clauses[2]["text"], "Third");
    EXPECT_EQ(manifest["full_text"], "Entry <b>one</b>\n\nSecond\n\nThird");
    // Emotion averages the two tiles that have it, (1.0 + 0.0) / 2 = 0.5. Cognition comes from the
    // second tile alone, rounded to six decimals; counting absent tensors as zeros would lower
    // both figures.
    EXPECT_EQ(manifest["aggregated_tensors"],
              (Json{{"emotion", seven(0.5)}, {"cognition", seven(0.333333)}}));

    EXPECT_EQ(out->entry["text"], "Chained 3 clause tiles");
    EXPECT_EQ(out->entry["url"], "");
    EXPECT_EQ(out->entry["qnr_path"], out->qnr_rel);
    EXPECT_EQ(out->entry["png_path"], out->png_rel);
    EXPECT_FALSE(out->entry.contains("token_count"));

    const std::string page = chain_page_html(*out);
    EXPECT_NE(page.find("<h3>🧩 Chained 3 Clauses</h3>"), std::string::npos);
    EXPECT_NE(page.find("Entry &lt;b&gt;one&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(page.find("<b>one</b>"), std::string::npos);
    EXPECT_NE(page.find("<img src='" + out->png_rel + "'"), std::string::npos);

    // Chaining the chain: one tile, whose clause text is the earlier chain's entry text.
    const auto again = chain_last_result(
        quenor::ResultsStore(Json{{"2030-01-01 00:00:00.000000", {{"selections", {out->entry}}}}}),
        data.root(), quenor::times::now() + std::chrono::seconds(1));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->description["joined_clauses"][0]["text"], "Chained 3 clause tiles");
    // The earlier chain's averages are not taken as a clause tensor, so there is nothing to
    // average and the object stays empty.
    EXPECT_EQ(again->description["aggregated_tensors"], Json::object());
}

TEST(Chain, silentStops) {
    fixtures::DataDir data;
    const auto now = quenor::times::now();
    EXPECT_FALSE(chain_last_result(quenor::ResultsStore(), data.root(), now));
    EXPECT_FALSE(
        chain_last_result(store_with("2026-01-01 00:00:00.000000", Json::array()), data.root(), now));
    // The image does exist, so the refusal comes from the missing qnr_path and not from a missing
    // file.
    data.png("joined/j.png", fixtures::solid(4, 4, RED));
    // Right after a join the latest result has only png_path.
    EXPECT_FALSE(chain_last_result(store_with("2026-01-01 00:00:00.000000", {{{"png_path", "joined/j.png"}}}),
                                   data.root(), now));
    fixtures::write_bytes(data.at("qnr_tiles/bad.qnr"), "QNR");
    EXPECT_FALSE(chain_last_result(
        store_with("2026-01-01 00:00:00.000000", {{{"qnr_path", "qnr_tiles/bad.qnr"}}}), data.root(), now));
    // The fixture created "joined" itself when it wrote the image, so only the chain subfolder can
    // show that no output was started.
    EXPECT_FALSE(fs::exists(data.at("joined/chain")));
}
