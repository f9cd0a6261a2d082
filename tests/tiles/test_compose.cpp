/*
 * Checks the steps from tile entries to a stacked picture: placing the tiles, drawing them,
 * summarising their metadata and writing the result. Composing returns PNG bytes and a manifest,
 * with tiles at the left edge and no gap, and fails with an exception. Joining centres the tiles
 * with a gutter, writes its files into the data folder, skips what it can't open and reports how
 * many tiles were placed. Most expected positions follow from the tile sizes, so changing a size
 * in a test means working out its pixel checks again.
 */
#include "core/atomic_file.h"
#include "core/times.h"
#include "tests/support/tile_fixtures.h"
#include "tiles/chain.h"
#include "tiles/compose.h"

#include <gtest/gtest.h>

#include <clocale>

using quenor::Json;
using namespace quenor::tiles;
namespace fs = std::filesystem;

namespace {

QColor pixel(const QImage& img, int x, int y) {
    return img.pixelColor(x, y);
}

// Exact colour checks work because the sheets are read back from PNG, which is lossless. No pixel
// of the WebP or JPEG inputs is compared.
const QColor RED(200, 10, 10), GREEN(10, 200, 10), BLUE(10, 10, 200), WHITE(255, 255, 255);

// The three tiles of the examples: 100x50 red, 80x40 green, 100x10 blue.
std::vector<Json> three_tiles(fixtures::DataDir& data) {
    // The second tile is a plain PNG given through qnr_path, so both kinds of file take the same
    // route. The third has no text.
    return {
        Json{{"qnr_path", data.container("qnr_tiles/a.qnr", fixtures::solid(100, 50, RED))}, {"text", "A"}},
        Json{{"qnr_path", data.png("qnr_tiles/b.png", fixtures::solid(80, 40, GREEN))}, {"text", "B"}},
        Json{{"qnr_path", data.container("qnr_tiles/c.qnr", fixtures::solid(100, 10, BLUE))}}};
}

} // namespace

TEST(VerticalLayout, centresWithSparePixelOnTheRight) {
    QSize canvas;
    const auto places = vertical_layout({QSize(100, 50), QSize(99, 7), QSize(97, 1)}, 2, true, &canvas);
    // The height is 50 + 2 + 7 + 2 + 1 = 62. The left offset is half the spare width rounded down:
    // (100 - 99) / 2 gives 0 and (100 - 97) / 2 gives 1, so an odd pixel ends up on the right.
    EXPECT_EQ(canvas, QSize(100, 62));
    EXPECT_EQ(places[1].x, 0);
    EXPECT_EQ(places[2].x, 1);
    EXPECT_EQ(places[2].y, 61);

    // The gutter goes only between tiles, so a single tile gets a canvas of its own size.
    const auto single = vertical_layout({QSize(30, 20)}, 2, true, &canvas);
    EXPECT_EQ(canvas, QSize(30, 20));
    EXPECT_EQ(single[0].y, 0);
}

TEST(Compose, stacksRgbaAtLeftEdgeWithTransparentWhite) {
    fixtures::DataDir data;
    auto entries = three_tiles(data);
    // A translucent pixel must arrive as stored, not blended with the canvas.
    QImage translucent = fixtures::solid(10, 10, QColor(10, 20, 30, 128), QImage::Format_RGBA8888);
    entries.push_back(Json{{"qnr_path", data.container("qnr_tiles/t.qnr", translucent)}});
    // Neither this path, which leaves the data folder, nor the next entry, which has only
    // png_path, adds a tile. The count below therefore stays at 4.
    entries.push_back(Json{{"qnr_path", "../outside.qnr"}});
    entries.push_back(Json{{"png_path", "qnr_tiles/b.png"}});

    const CompositeResult out = _compose_tiles_to_png(entries, data.root());
    const QImage sheet = decode_image(out.png);
    // Without a gutter the height is 50 + 40 + 10 + 10 = 110.
    ASSERT_EQ(sheet.size(), QSize(100, 110));
    EXPECT_TRUE(sheet.hasAlphaChannel());
    EXPECT_EQ(pixel(sheet, 0, 0), RED);
    EXPECT_EQ(pixel(sheet, 0, 50), GREEN);
    EXPECT_EQ(pixel(sheet, 79, 89), GREEN);
    // This point lies right of the 80 pixel wide green tile, where the canvas shows through as
    // white with alpha 0.
    EXPECT_EQ(pixel(sheet, 80, 60), QColor(255, 255, 255, 0));
    EXPECT_EQ(pixel(sheet, 99, 99), BLUE);
    EXPECT_EQ(pixel(sheet, 5, 105), QColor(10, 20, 30, 128));

    const Json& c = out.manifest["composite"];
    EXPECT_EQ(out.manifest["qnr_version"], "1.2");
    EXPECT_EQ(c["type"], "vertical_stack");
    EXPECT_EQ(c["count"], 4);
    EXPECT_EQ(c["canvas_width"], 100);
    EXPECT_EQ(c["canvas_height"], 110);
    std::vector<int> offsets;
    for (const Json& s : c["sources"])
        offsets.push_back(s["offset_y"].get<int>());
    // Each offset is the sum of the heights above it: 0, 50, 50 + 40 and 50 + 40 + 10.
    EXPECT_EQ(offsets, (std::vector<int>{0, 50, 90, 100}));
    EXPECT_EQ(c["sources"][1], (Json{{"qnr_path", "qnr_tiles/b.png"},
                                     {"width", 80},
                                     {"height", 40},
                                     {"text", "B"},
                                     {"offset_y", 50}}));
}

TEST(Compose, failsWithoutImagesAndOnBrokenContainers) {
    fixtures::DataDir data;
    // The image is there and readable, but composing takes tiles from qnr_path alone, so this
    // entry leaves nothing to draw.
    data.png("joined/j.png", fixtures::solid(4, 4, RED));
    try {
        _compose_tiles_to_png({Json{{"png_path", "joined/j.png"}}}, data.root());
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No valid images to compose.");
    }
    // The explicit length keeps exactly four bytes, the start of a container with nothing after
    // it. Composing throws on such a file, whereas chaining leaves a broken container out.
    fixtures::write_bytes(data.at("qnr_tiles/short.qnr"), std::string("QNR\x01", 4));
    EXPECT_THROW(_compose_tiles_to_png({Json{{"qnr_path", "qnr_tiles/short.qnr"}}}, data.root()),
                 std::runtime_error);
}

TEST(ClauseSummary, tensorsStatesAndTextByMetadataShape) {
    struct Case {
        const char* meta;
        const char* tensor;
        const char* states;
        const char* text;
    };
    const char* zeros = "[0.0,0.0,0.0,0.0,0.0,0.0,0.0]";
    // The tensor comes from clause_tensor, or from "tensor" inside an object in clause_tensors; a
    // bare list there is not accepted. A wrong length gives zeros, and values are rounded to three
    // decimals, so 0.12345 becomes 0.123. A state without a usable percent is kept at 0.0%, while
    // an item that is not an object is dropped. The text "7.25" prints as 7.2 because an exact
    // half rounds to the even digit.
    const Case cases[] = {
        {R"j({"Emo-cog assessment":{"clause_tensor":[1,1,1,1,1,1,1]},"source_paragraph":"P"})j",
         "[1.0,1.0,1.0,1.0,1.0,1.0,1.0]", "[]", "P"},
        {R"j({"Emo-cog assessment":{"clause_tensor":[1,2,3,4,5,6]}})j", zeros, "[]", ""},
        {R"j({"Emo-cog assessment":{"clause_tensors":[{"tensor":[0.12345,"0.5","x",0,0,0,1]}]}})j",
         "[0.123,0.5,0.0,0.0,0.0,0.0,1.0]", "[]", ""},
        {R"j({"Emo-cog assessment":{"clause_tensors":[[1,1,1,1,1,1,1]]}})j", zeros, "[]", ""},
        {R"j({"Emo-cog assessment":{"dominant_states":[{"state":"calm","percent":12.345},{"state":"joy"},"skip",
             {"state":"awe","percent":"7.25"},{"state":"odd","percent":"n/a"}]}})j",
         zeros, R"j(["calm (12.3%)","joy (0.0%)","awe (7.2%)","odd (0.0%)"])j", ""},
        {R"j({"source":"png"})j", zeros, "[]", ""},
        {R"j([1,2])j", zeros, "[]", ""},
    };
    for (const Case& c : cases) {
        const ClauseSummary s = clause_summary("ref", quenor::json::parse(c.meta));
        EXPECT_EQ(s.clause["tensor"], quenor::json::parse(c.tensor)) << c.meta;
        EXPECT_EQ(s.clause["dominant_states"], quenor::json::parse(c.states)) << c.meta;
        EXPECT_EQ(s.clause["text"], c.text);
        EXPECT_EQ(s.clause["tile"], "ref");
    }
}

// Manifests and chain figures must not change with the user's locale (the application object
// adopts it); de_DE writes and reads decimals with a comma.
TEST(ClauseSummary, percentsAndTensorTextsIgnoreACommaLocale) {
    // The name is copied into a string because a later setlocale call may overwrite the buffer the
    // pointer refers to.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    // The machine running the tests must have this locale installed. Stopping here avoids a pass
    // that never tried a decimal comma.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    const ClauseSummary s = clause_summary(
        "ref",
        quenor::json::parse(R"j({"Emo-cog assessment":{"dominant_states":[{"state":"calm","percent":12.345},
            {"state":"awe","percent":"7.25"}],"clause_tensor":["0.5",1,1,1,1,1,1]}})j"));
    const ChainClauseData d =
        chain_clause_data(quenor::json::parse(R"j({"emo_cog":{"emotion":["1.5","0.25",0,0,0,0,2]}})j"));
    // The locale is shared by the whole process, so it is restored before the checks and later
    // tests don't inherit it. Both results were computed while it was active.
    std::setlocale(LC_ALL, before.c_str());
    EXPECT_EQ(s.clause["dominant_states"], quenor::json::parse(R"j(["calm (12.3%)","awe (7.2%)"])j"));
    EXPECT_EQ(s.clause["tensor"][0], 0.5);
    EXPECT_EQ(*d.emotion, (std::array<double, 7>{1.5, 0.25, 0, 0, 0, 0, 2}));
}

TEST(Join, placesCentredWithGutterAndWritesManifest) {
    fixtures::DataDir data;
    auto entries = three_tiles(data);
    // Writes the first tile again under the same path, now with a tensor of ones and a paragraph,
    // so that one tile of three contributes to the averages.
    entries[0]["qnr_path"] =
        data.container("qnr_tiles/a.qnr", fixtures::solid(100, 50, RED),
                       Json{{"Emo-cog assessment", {{"clause_tensor", {1, 1, 1, 1, 1, 1, 1}}}},
                            {"source_paragraph", "First"}});
    // The missing tile takes no space and no gutter, so three tiles are placed, but its path still
    // appears in joined_from below.
    entries.insert(entries.begin() + 1, Json{{"qnr_path", "qnr_tiles/missing.qnr"}});

    const JoinOutcome out = join_entries(entries, data.root(), quenor::times::now());
    ASSERT_EQ(out.placed, 3);
    const QImage sheet = decode_image(quenor::read_file(data.at(out.png_rel).string()));
    // The height is 50 + 2 + 40 + 2 + 10 = 104. The 80 pixel wide tile is centred at x 10 and
    // covers columns 10 to 89.
    ASSERT_EQ(sheet.size(), QSize(100, 104));
    EXPECT_FALSE(sheet.hasAlphaChannel());
    EXPECT_EQ(pixel(sheet, 50, 50), WHITE); // gutter
    EXPECT_EQ(pixel(sheet, 9, 60), WHITE);  // left of the centred tile
    EXPECT_EQ(pixel(sheet, 10, 52), GREEN);
    EXPECT_EQ(pixel(sheet, 89, 91), GREEN);
    EXPECT_EQ(pixel(sheet, 90, 60), WHITE);
    EXPECT_EQ(pixel(sheet, 0, 94), BLUE);

    const Json manifest = quenor::json::parse(quenor::read_file(data.at(out.manifest_rel).string()));
    EXPECT_EQ(manifest, out.manifest);
    EXPECT_EQ(manifest["canvas"], (Json{{"width", 100}, {"height", 104}}));
    EXPECT_EQ(manifest["layout"],
              (Json{{"mode", "vertical"}, {"cols", 1}, {"gutter", 2}, {"bg", {255, 255, 255}}}));
    std::vector<std::tuple<int, int, int, int>> placed;
    for (const Json& t : manifest["tiles"])
        placed.emplace_back(t["x"], t["y"], t["w"], t["h"]);
    EXPECT_EQ(placed, (std::vector<std::tuple<int, int, int, int>>{
                          {0, 0, 100, 50}, {10, 52, 80, 40}, {0, 94, 100, 10}}));
    EXPECT_EQ(manifest["tiles"][1]["tile"], "qnr_tiles/b.png");
    // The PNG tile reads as {"source": "png"}: zero tensor that still counts in the average.
    EXPECT_EQ(manifest["aggregated_tensors"]["quenor_valence"], 0.333);
    // There is one average for each axis. Valence above is (1 + 0 + 0) / 3, rounded to 0.333.
    EXPECT_EQ(manifest["aggregated_tensors"].size(), 7u);

    EXPECT_EQ(out.entry["text"], "Joined tiles (3)");
    EXPECT_EQ(out.entry["png_path"], out.png_rel);
    // A joined entry points only to its PNG. Chaining needs qnr_path, so it stops when such an
    // entry is all the latest result holds.
    EXPECT_FALSE(out.entry.contains("qnr_path"));
    EXPECT_EQ(out.entry["metadata"]["joined_from"],
              (Json{"qnr_tiles/a.qnr", "qnr_tiles/missing.qnr", "qnr_tiles/b.png", "qnr_tiles/c.qnr"}));
    EXPECT_EQ(out.entry["metadata"]["manifest"], out.manifest_rel);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check.
    EXPECT_EQ(out.png_rel.rfind("joined/joined_", 0), 0u);
}

TEST(Join, averagesIncludeZeroTensorsAndJoinedImagesJoinAgain) {
    fixtures::DataDir data;
    const std::vector<Json> entries = {
        Json{{"qnr_path",
              data.container("qnr_tiles/a.qnr", fixtures::solid(8, 8, RED),
                             Json{{"Emo-cog assessment", {{"clause_tensor", {1, 1, 1, 1, 1, 1, 1}}}}})}},
        Json{{"qnr_path",
              data.container("qnr_tiles/b.qnr", fixtures::solid(8, 8, GREEN), Json::object(), "webp")}}};
    const JoinOutcome first = join_entries(entries, data.root(), quenor::times::now());
    // The WebP tile has no tensor and counts as zeros, so each axis averages (1 + 0) / 2 = 0.5.
    for (const char* axis : AXIS_NAMES) {
        EXPECT_EQ(first.manifest["aggregated_tensors"][axis], 0.5) << axis;
    }
    // A JPEG file and the first sheet (only png_path) join with a fresh entry.
    data.png("joined/x.jpg", fixtures::solid(6, 4, BLUE));
    // Replaces the content just written with JPEG bytes, so that a real JPEG gets decoded.
    fixtures::write_bytes(data.at("joined/x.jpg"), fixtures::encode(fixtures::solid(6, 4, BLUE), "jpeg"));
    const JoinOutcome again = join_entries({first.entry, Json{{"png_path", "joined/x.jpg"}}}, data.root(),
                                           quenor::times::now() + std::chrono::seconds(1));
    ASSERT_EQ(again.placed, 2);
    // The first sheet is 8 + 2 + 8 = 18 high; another gutter of 2 and the JPEG's 4 make 24.
    EXPECT_EQ(again.manifest["canvas"], (Json{{"width", 8}, {"height", 8 + 8 + 2 + 4 + 2}}));
    // The first sheet's entry does have a text, but the clause stays empty: a join summarises the
    // tile's metadata, not the entry's label. Its earlier averages are not carried over either, so
    // the new ones are zero.
    EXPECT_EQ(again.manifest["joined_clauses"][0]["text"], "");
    EXPECT_EQ(again.manifest["joined_clauses"][0]["tensor"], Json(std::vector<double>(7, 0.0)));
    EXPECT_EQ(again.manifest["aggregated_tensors"]["quenor_flow"], 0.0);
}

TEST(Join, nothingOpenedWritesNothing) {
    fixtures::DataDir data;
    fixtures::write_bytes(data.at("qnr_tiles/bad.png"), "not an image");
    // One file exists but can't be decoded, and the other path is absolute and outside the data
    // folder. Neither raises an error; the caller learns of it from a placed count of 0.
    const JoinOutcome out =
        join_entries({Json{{"png_path", "qnr_tiles/bad.png"}}, Json{{"qnr_path", "/etc/passwd"}}},
                     data.root(), quenor::times::now());
    EXPECT_EQ(out.placed, 0);
    // The output folder itself must be absent, so it may be created only once there is something
    // to write.
    EXPECT_FALSE(fs::exists(data.at("joined")));
}

TEST(StackImages, largeCanvasesKeepPlacementsAndBackground) {
    const std::vector<QImage> images = {fixtures::solid(2000, 700, RED), fixtures::solid(1000, 800, GREEN)};
    QSize canvas;
    const auto places = vertical_layout({images[0].size(), images[1].size()}, JOIN_GUTTER, true, &canvas);
    const QImage sheet = stack_images(images, places, canvas, QImage::Format_RGB888, {255, 255, 255});
    // The height is 700 + 2 + 800 = 1502. The 1000 pixel wide tile starts at x (2000 - 1000) / 2 =
    // 500, so the checks below sit on either side of its edges at 499 and 500 and on its last
    // pixel at 1499, 1501.
    ASSERT_EQ(sheet.size(), QSize(2000, 1502));
    EXPECT_EQ(pixel(sheet, 1999, 699), RED);
    EXPECT_EQ(pixel(sheet, 1000, 701), WHITE);
    EXPECT_EQ(pixel(sheet, 499, 1501), WHITE);
    EXPECT_EQ(pixel(sheet, 500, 702), GREEN);
    EXPECT_EQ(pixel(sheet, 1499, 1501), GREEN);
    const QImage copy = sheet.copy(); // the canvas memory stays valid for copies and after release
    EXPECT_EQ(copy.pixelColor(500, 702), GREEN);
}
