/*
 * Checks the sample pages and the history behind them. A results store maps time keys to records
 * with a selections array; history_samples flattens it into a list, and remove_sample takes a key
 * and a position in that array to delete one entry. The rendering tests search the produced HTML
 * for fragments, which shows what is escaped, which parts are left out and where transpositions
 * come from.
 */
#include "tests/support/tile_fixtures.h"
#include "tiles/sample_page.h"

#include <gtest/gtest.h>

using quenor::Json;
using namespace quenor::tiles;

namespace {

// The search resumes one character after each hit, so overlapping matches count too.
std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

Json with_transpositions(Json list) {
    return Json{{"qnr_metadata", {{"transpositions", std::move(list)}}}};
}

} // namespace

TEST(SampleLabel, previewCutsAtSixtyCharacters) {
    const std::string k = "2026-03-14 19:15:02.123456";
    const std::string sixty(60, 'a');
    EXPECT_EQ(sample_label(k, 0, sixty), k + " • " + sixty);
    EXPECT_EQ(sample_label(k, 0, sixty + "b"), k + " • " + sixty + "…");
    EXPECT_EQ(sample_label(k, 2, ""), k + " • Sample 3");
    std::string accented;
    for (int i = 0; i < 61; ++i)
        accented += "é";
    // Each accented letter takes two bytes, so 61 of them are cut to 60 characters or 120 bytes;
    // counting bytes would cut after 30.
    EXPECT_EQ(sample_label(k, 0, accented), k + " • " + accented.substr(0, 120) + "…");
}

TEST(HistorySamples, sortedKeysAndPositionsOfObjectEntries) {
    const Json store = {
        {"2026-02-01 00:00:00.000000", {{"selections", {{{"text", "b0"}}, 5, {{"text", "b2"}}}}}},
        {"2026-01-01 00:00:00.000000", {{"selections", {{{"text", "a0"}}}}}},
        {"2026-03-01 00:00:00.000000", {{"selections", Json::array()}}}};
    // The store lists February first, but samples come out by key, so a0 leads. The number 5 is
    // skipped without renumbering: b2 keeps index 2, its place in the stored array. The March
    // record has no selections and adds nothing.
    const auto samples = history_samples(quenor::ResultsStore(store));
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[0].text, "a0");
    EXPECT_EQ(samples[1].index, 0);
    EXPECT_EQ(samples[2].index, 2);
    EXPECT_EQ(samples[2].text, "b2");
}

TEST(Transpositions, deduplicatedRowsWithSpans) {
    const Json list = {
        {{"original", "colour"}, {"transposition", "Color"}, {"span", {{"start", 3}, {"end", 9}}}},
        {{"original", "hue"},
         {"transposition", "color"},
         {"span", {{"start", 3.7}, {"end", "9"}}}}, // same key
        {{"original", "big"}, {"transposition", "large"}},
        {{"original", "big"}, {"transposition", "LARGE"}}, // same key
        {{"original", " "},
         {"evidence", "shown evidence"},
         {"canon", "canon <x>"},
         {"span", {{"start", 5}, {"end", 5}}}},
        {{"original", ""}, {"transposition", "lost"}},
        "not a map",
    };
    const std::string html = transpositions_html(with_transpositions(list));
    // Seven entries give three rows. Color and color agree once case is ignored and both spans
    // come to 3 and 9 (3.7 is cut, "9" is parsed), so they are one row although their originals
    // differ.
    EXPECT_EQ(count(html, "border-bottom:1px dashed #eee"), 3u);
    EXPECT_NE(html.find("<b style='color:#111'>Color</b><span style='color:#777'> [3,9)</span>"),
              std::string::npos);
    // A blank original is replaced by the evidence; with neither, the entry is dropped, which is
    // why "lost" must not appear.
    EXPECT_NE(html.find("shown evidence"), std::string::npos);
    // With no transposition the canon text is shown, and a span whose start equals its end prints
    // no range.
    EXPECT_NE(html.find("canon &lt;x&gt;</b><span style='color:#777'></span>"), std::string::npos);
    EXPECT_EQ(html.find("lost"), std::string::npos);
    EXPECT_EQ(transpositions_html(with_transpositions(Json::array())), "");
    EXPECT_EQ(transpositions_html(Json{{"qnr_metadata", "x"}}), "");
}

TEST(RenderSingleSample, imageChoiceWarningsAndMetadataFallback) {
    fixtures::DataDir data;
    const TileSource source{data.root(), ""};
    const QImage img = fixtures::solid(3, 3, Qt::red);
    data.png("joined/j.png", img);
    data.container("qnr_tiles/t.qnr", img,
                   with_transpositions({{{"original", "a"}, {"transposition", "b"}}}));

    const std::string both =
        render_single_sample_html(Json{{"text", " <i>hi</i> "},
                                       {"png_path", "joined/j.png"},
                                       {"qnr_path", "qnr_tiles/t.qnr"},
                                       {"metadata", {{"manifest", "joined/j.manifest.json"}, {"k", "é"}}}},
                                  source);
    EXPECT_NE(both.find("<b>📝 Text:</b><br>&lt;i&gt;hi&lt;/i&gt;</div>"), std::string::npos);
    EXPECT_NE(both.find("data:image/png;base64,"), std::string::npos);
    EXPECT_NE(both.find("📄 Manifest: <code>joined/j.manifest.json</code>"), std::string::npos);
    EXPECT_NE(both.find("&quot;k&quot;: &quot;é&quot;"), std::string::npos);
    // The container at qnr_path holds a transposition, yet none may appear here, where the sample
    // brings metadata of its own.
    EXPECT_EQ(both.find("🔁 Transpositions"), std::string::npos);

    const std::string none = render_single_sample_html(
        Json{{"text", "plain"}, {"url", "http://x?a=1&b=2"}, {"metadata", {{"k", 1}}}}, source);
    EXPECT_NE(none.find("<div class='warn'>⚠ No image path for this sample.</div>"), std::string::npos);
    EXPECT_NE(none.find("<b>🔗 URL:</b> http://x?a=1&amp;b=2"), std::string::npos);
    EXPECT_NE(none.find("🧩 Metadata"), std::string::npos);

    const std::string fallback = render_single_sample_html(
        Json{{"qnr_path", "qnr_tiles/t.qnr"}, {"metadata", Json::object()}}, source);
    // With an empty metadata object the container's own metadata is used, which is where the
    // transposition comes from.
    EXPECT_NE(fallback.find("🔁 Transpositions"), std::string::npos);
    EXPECT_NE(fallback.find("🧩 Metadata"), std::string::npos);
    EXPECT_EQ(fallback.find("🔗 URL"), std::string::npos);
}

TEST(RemoveSample, removesEntryAndEmptiedRecord) {
    Json store = {{"k1", {{"selections", {{{"text", "a"}}, {{"text", "b"}}, {{"text", "c"}}}}}},
                  {"k2", {{"selections", {{{"text", "only"}}}}}}};
    EXPECT_TRUE(remove_sample(store, "k1", 1));
    EXPECT_EQ(store["k1"]["selections"], (Json{{{"text", "a"}}, {{"text", "c"}}}));
    // After b is gone, c moves from position 2 to 1, so index 2 is now out of range and nothing is
    // removed.
    EXPECT_FALSE(remove_sample(store, "k1", 2));
    EXPECT_FALSE(remove_sample(store, "nope", 0));
    EXPECT_TRUE(remove_sample(store, "k2", 0));
    EXPECT_FALSE(store.contains("k2"));
}
