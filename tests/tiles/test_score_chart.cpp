// The score pictures on the sample, join and chain pages: drawn above an unchanged metadata
// block, labels escaped, and every SVG well-formed with its bars inside the picture whatever
// numbers (or non-numbers) the metadata carries.
#include "core/text_util.h"
#include "tiles/chain.h"
#include "tiles/compose.h"
#include "tiles/sample_page.h"
#include "tiles/score_chart.h"

#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using quenor::Json;
using namespace quenor::tiles;

namespace {

// The rest of a page from this marker on is the metadata block, so tests look for it to separate
// the pictures from the raw metadata, which may contain the same words.
const std::string METADATA_OPEN = "<div style='margin-top:1rem'><b>🧩 Metadata</b>";

// Cuts out each picture as text, from its opening tag through its closing tag, whose length is the
// 6 below. Because the first closing tag ends a slice, an unescaped one inside a label would cut
// the picture short, and the parse in expect_sound_svg would then fail.
std::vector<std::string> svgs(const std::string& html) {
    std::vector<std::string> out;
    for (auto at = html.find("<svg"); at != std::string::npos; at = html.find("<svg", at + 1)) {
        const auto end = html.find("</svg>", at);
        if (end == std::string::npos) {
            out.push_back(html.substr(at)); // fails the well-formedness check below
            break;
        }
        out.push_back(html.substr(at, end + 6 - at));
    }
    return out;
}

// Parses one picture as XML; every rect lies inside the picture and every number is finite.
void expect_sound_svg(const std::string& svg, const std::string& context) {
    QXmlStreamReader xml(QByteArray::fromStdString(svg));
    double width = 0, height = 0;
    int rects = 0;
    // atEnd also becomes true after a parse error, so broken XML ends the loop and is reported by
    // hasError below.
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const auto attrs = xml.attributes();
        // An absent or non-numeric attribute clears ok, and an infinite or NaN value fails the
        // finite test, so one check covers both.
        auto number = [&](const char* name) {
            bool ok = false;
            const double v = attrs.value(QLatin1String(name)).toDouble(&ok);
            EXPECT_TRUE(ok && std::isfinite(v)) << context << ": " << name << " of " << svg;
            return v;
        };
        EXPECT_NE(xml.name(), QLatin1String("script")) << context;
        EXPECT_NE(xml.name(), QLatin1String("foreignObject")) << context;
        if (xml.name() == QLatin1String("svg")) {
            // The root element starts before any rect is read, so both sizes are set by the time a
            // rect is compared with them.
            width = number("width");
            height = number("height");
        } else if (xml.name() == QLatin1String("rect")) {
            ++rects;
            const double x = number("x"), y = number("y"), w = number("width"), h = number("height");
            EXPECT_GE(w, 0) << context;
            EXPECT_GE(h, 0) << context;
            EXPECT_GE(x, 0) << context;
            EXPECT_GE(y, 0) << context;
            EXPECT_LE(x + w, width) << context;
            EXPECT_LE(y + h, height) << context;
        }
    }
    EXPECT_FALSE(xml.hasError()) << context << ": " << xml.errorString().toStdString() << " in " << svg;
    // Without a rect the bounds checks above would pass with nothing compared.
    EXPECT_GT(rects, 0) << context;
}

// Builds the smallest metadata that can carry both kinds of chart data. Either argument may be of
// the wrong shape, which the garbage cases use: dominant_states as plain text, or a tensor of six
// values.
Json assessment(Json states, Json tensor) {
    Json block = Json::object();
    block["dominant_states"] = std::move(states);
    block["clause_tensor"] = std::move(tensor);
    return Json{{"source_paragraph", "p"}, {"Emo-cog assessment", block}};
}

const TileSource NO_TILES{"/nonexistent-data", ""};

} // namespace

TEST(ScoreCharts, samplePageDrawsStatesAndTensorAboveTheUnchangedMetadataBlock) {
    const Json metadata = assessment(
        Json::array({Json{{"state", "calm"}, {"percent", 60.0}}, Json{{"state", "joy"}, {"percent", 40}}}),
        Json::array({-0.5, 0.2, 0.3, 0.0, 1.0, 0.9, 0.1}));
    const std::string page = render_single_sample_html(Json{{"text", "t"}, {"metadata", metadata}}, NO_TILES);

    const auto scores = page.find("📊 Scores");
    const auto block = page.find(METADATA_OPEN);
    ASSERT_NE(scores, std::string::npos);
    ASSERT_NE(block, std::string::npos);
    EXPECT_LT(scores, block);
    EXPECT_EQ(page.find("<svg", block), std::string::npos);
    // Comparing the whole tail of the page, down to the closing html tag, shows that the pictures
    // changed neither the block's markup nor its escaped JSON, and that nothing else follows it.
    EXPECT_EQ(page.substr(block),
              METADATA_OPEN +
                  "<div style='border:1px solid #ccc; border-radius:6px; background:#f9f9f9; padding:0.6rem; "
                  "max-height:250px; overflow:auto; font-family:monospace; white-space:pre-wrap; "
                  "font-size:0.85em;'>" +
                  quenor::html_escape(quenor::json::indented(metadata)) + "</div></div></div></body></html>");

    const auto pictures = svgs(page);
    ASSERT_EQ(pictures.size(), 2u); // states, tensor
    EXPECT_NE(pictures[0].find(">calm</text>"), std::string::npos);
    // States print one decimal and a percent sign, tensor values two decimals and their sign: 60
    // reads 60.0% and -0.5 reads -0.50.
    EXPECT_NE(pictures[0].find(">60.0%</text>"), std::string::npos);
    EXPECT_NE(pictures[1].find(">valence</text>"), std::string::npos);
    EXPECT_NE(pictures[1].find(">-0.50</text>"), std::string::npos);
    for (const std::string& svg : pictures)
        expect_sound_svg(svg, "router metadata");

    // Nothing to draw: no picture, and the page is the one it was.
    const std::string plain = render_single_sample_html(Json{{"metadata", {{"k", 1}}}}, NO_TILES);
    EXPECT_EQ(plain.find("<svg"), std::string::npos);
    EXPECT_EQ(plain.find("📊"), std::string::npos);
}

TEST(ScoreCharts, labelsAreEscapedEverywhere) {
    const std::string hostile = "<&\"'></svg><script>alert(1)</script>";
    Json metadata = assessment(Json::array({Json{{"state", hostile}, {"percent", 50}}}),
                               Json::array({0, 0, 0, 0, 0, 0, 0}));
    metadata["Emo-cog assessment"]["tensors"] = {{"emotion", Json::array({1, 2, 3, 4, 5, 6, 7})}};
    const std::string page = render_single_sample_html(Json{{"metadata", metadata}}, NO_TILES);
    // The raw metadata repeats the label, so this search covers both the pictures and the block
    // below them.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_NE(page.find("&lt;&amp;&quot;&#x27;&gt;"), std::string::npos);
    for (const std::string& svg : svgs(page))
        expect_sound_svg(svg, "hostile label");
    // The attribute is delimited by single quotes, so the single quote in the label has to be
    // written as a character reference or it would end the attribute early.
    EXPECT_NE(tensor_row_svg(hostile, {{hostile, 0.5}}).find("aria-label='&lt;&amp;&quot;&#x27;&gt;"),
              std::string::npos);
    EXPECT_EQ(tensor_row_svg(hostile, {{hostile, 0.5}}).find("<script"), std::string::npos);
}

TEST(ScoreCharts, garbageValuesNeverBreakThePicture) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each entry spoils one thing: percentages that are text, negative, too large, missing or of
    // another kind, and states that are a number, blank or not in a map at all. The same list
    // feeds the first case and the row checks at the end.
    const Json garbage_states = Json::array({
        Json{{"state", "nan text"}, {"percent", "nan"}},
        Json{{"state", "inf text"}, {"percent", "inf"}},
        Json{{"state", "negative"}, {"percent", -5}},
        Json{{"state", "over"}, {"percent", 250.5}},
        Json{{"state", "huge"}, {"percent", 1e308}},
        Json{{"state", "missing"}},
        Json{{"state", "word"}, {"percent", "abc"}},
        Json{{"state", "null"}, {"percent", nullptr}},
        Json{{"state", "object"}, {"percent", Json::object()}},
        Json{{"state", 12}, {"percent", 3}},
        "not a map",
        Json{{"state", "   "}, {"percent", 3}},
    });
    struct Case {
        const char* name;
        Json metadata;
    };
    const std::vector<Case> cases = {
        {"garbage states, garbage tensor",
         assessment(garbage_states, Json::array({"nan", "-inf", 1e308, -7, "x", nullptr, Json::object()}))},
        {"states not a list, tensor of six", assessment("calm", Json::array({1, 2, 3, 4, 5, 6}))},
        {"NaN numbers in the tree", assessment(Json::array({Json{{"state", "s"}, {"percent", nan}}}),
                                               Json::array({nan, nan, nan, nan, nan, nan, nan}))},
        {"emo_cog with vectors of text",
         Json{{"emo_cog",
               {{"tensor",
                 {{"emotion", Json::array({"1", "-1", "2", "-2", "0.5", "", "1e999"})},
                  {"cognition", Json::array({true, false, 1, 2, 3, 4, 5})}}}}}}},
        {"aggregated tensors with missing axes and bad lists", Json{{"aggregated_tensors",
                                                                     {{"emotion", Json::array({1, 2})},
                                                                      {"cognition", "x"},
                                                                      {"quenor_depth", "deep"},
                                                                      {"quenor_flow", -3}}}}},
        {"block of the wrong kinds", Json{{"Emo-cog assessment", Json::array()}, {"emo_cog", 5}}},
    };
    for (const Case& c : cases) {
        std::string page;
        // The assertion macro runs the assignment itself, so page is filled here, and an exception
        // stops the test with the case's name.
        ASSERT_NO_THROW(page = render_single_sample_html(Json{{"metadata", c.metadata}}, NO_TILES)) << c.name;
        EXPECT_NE(page.find(METADATA_OPEN), std::string::npos) << c.name;
        // The word directly followed by a tag is what a number printed as NaN would look like; a
        // plain search for nan would also hit the label "nan text" and the raw metadata.
        EXPECT_EQ(page.find("nan<"), std::string::npos) << c.name;
        EXPECT_EQ(page.find("inf<"), std::string::npos) << c.name;
        for (const std::string& svg : svgs(page))
            expect_sound_svg(svg, c.name);
    }

    // Clamped and shown as drawn; at most CHART_MAX_STATES rows however long the list.
    const std::string states = svgs(render_single_sample_html(
        Json{{"metadata", assessment(garbage_states, Json::array())}}, NO_TILES))[0];
    // Percentages are held within 0 to 100 and the label prints the held value, so 250.5 reads
    // 100.0% and not its own number.
    EXPECT_NE(states.find(">100.0%</text>"), std::string::npos);
    EXPECT_NE(states.find(">0.0%</text>"), std::string::npos);
    // A state of blanks only gets no row; drawn, it would leave this run of three spaces between
    // tags.
    EXPECT_EQ(states.find(">   <"), std::string::npos);
    // A megabyte of label stays out of the picture (the metadata block shows it in full).
    EXPECT_LT(states_chart_svg({{std::string(1 << 20, 'x'), 5}}).size(), 2048u);
    // The label is a mebibyte long and the whole picture must stay under 2 KiB, so the label has
    // to be shortened wherever it is written, the reader's text included.
    EXPECT_LT(tensor_row_svg("Tensor", {{std::string(1 << 20, 'x'), 0.5}}).size(), 2048u);
    std::vector<ChartBar> many(1000, ChartBar{"s", 1});
    EXPECT_EQ(svgs(states_chart_svg(many)).size(), 1u);
    // Row n, counted from 0, is taken to start at n * 18 + 3, so this looks for the first row
    // beyond the maximum. A change to the row layout has to be carried over to these numbers.
    EXPECT_EQ(std::string::npos,
              states_chart_svg(many).find("y='" + std::to_string(CHART_MAX_STATES * 18 + 3)));
}

TEST(ScoreCharts, chainAndJoinPagesDrawTheirAggregatedTensors) {
    ChainOutcome chain;
    chain.count = 2;
    chain.manifest_rel = "joined/chain_x.manifest.json";
    chain.png_rel = "joined/chain_x.png";
    chain.description = Json{{"full_text", "a"},
                             {"aggregated_tensors",
                              {{"emotion", Json::array({0.1, -0.2, 0.3, 0.4, 0.5, 0.6, 0.7})},
                               {"cognition", Json::array({1, 1, 1, 1, 1, 1, 1})}}}};
    const std::string chain_page = chain_page_html(chain);
    const auto chain_pictures = svgs(chain_page);
    ASSERT_EQ(chain_pictures.size(), 2u);
    // The search includes the opening quote and the comma after the title, so it matches the start
    // of the label and not the word elsewhere; emotion has to be drawn before cognition.
    EXPECT_NE(chain_pictures[0].find("aria-label='Emotion, "), std::string::npos);
    EXPECT_NE(chain_pictures[1].find("aria-label='Cognition, "), std::string::npos);
    EXPECT_LT(chain_page.find("Manifest: "), chain_page.find("<svg"));
    for (const std::string& svg : chain_pictures)
        expect_sound_svg(svg, "chain");

    // A chain that had no vectors at all has nothing to draw.
    chain.description["aggregated_tensors"] = Json::object();
    EXPECT_EQ(chain_page_html(chain).find("<svg"), std::string::npos);

    JoinOutcome join;
    join.manifest_rel = "joined/joined_x.manifest.json";
    // Seven values in axis order, valence first and flow last. With 1 as the second argument they
    // come out unchanged, which the -0.25 label and the 0.5 in the text line below rely on.
    join.entry =
        Json{{"metadata", {{"aggregated_tensors", aggregate_tensors({0.5, 0, 0, 0, 0, 0, -0.25}, 1)}}}};
    const std::string join_page = join_page_html(join, "<div class='image'></div>");
    const auto join_pictures = svgs(join_page);
    ASSERT_EQ(join_pictures.size(), 1u);
    // Gravity is 0 in this aggregate; its label must be there all the same, so an axis is not left
    // out for having a zero value.
    EXPECT_NE(join_pictures[0].find(">gravity</text>"), std::string::npos);
    EXPECT_NE(join_pictures[0].find(">-0.25</text>"), std::string::npos);
    // The one-line text of the aggregate stays as it was.
    EXPECT_NE(join_page.find("Aggregated tensors: {&quot;quenor_valence&quot;: 0.5"), std::string::npos);
    expect_sound_svg(join_pictures[0], "join");
}

namespace {

struct ReaderText {
    std::string role;
    std::string label; // as a reader gets it: the attribute with its escapes undone
};

// The text alternative of every picture in a page, read the way a parser reads the attribute.
std::vector<ReaderText> reader_texts(const std::string& html) {
    std::vector<ReaderText> out;
    for (const std::string& svg : svgs(html)) {
        QXmlStreamReader xml(QByteArray::fromStdString(svg));
        while (!xml.atEnd()) {
            if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("svg")) {
                const auto attrs = xml.attributes();
                out.push_back({attrs.value(QLatin1String("role")).toString().toStdString(),
                               attrs.value(QLatin1String("aria-label")).toString().toStdString()});
                // Only the root element is read, so a fault later in the picture goes unseen here
                // and is left to expect_sound_svg.
                break;
            }
        }
    }
    return out;
}

} // namespace

// A screen reader cannot see bars: each picture's label has to say every value it draws, the way
// it draws it (clamped), and survive labels that are markup.
TEST(ScoreCharts, everyPictureTellsAReaderItsValues) {
    // The label already contains an escaped ampersand as ordinary text. It has to be escaped once
    // more on writing, so that undoing one level on reading gives back exactly this string;
    // leaving it alone would turn it into a bare ampersand.
    const std::string hostile = "tense \"x\" <b>&amp; 'y'";
    JoinOutcome join;
    join.manifest_rel = "joined/joined_x.manifest.json";
    join.entry =
        Json{{"metadata", {{"aggregated_tensors", aggregate_tensors({0.5, 0, 0, 0, 0, 0, -0.25}, 1)}}}};
    ChainOutcome chain;
    chain.manifest_rel = "joined/chain_x.manifest.json";
    chain.png_rel = "joined/chain_x.png";
    chain.description = Json{{"aggregated_tensors",
                              {{"emotion", Json::array({0.1, -0.2, 0.3, 0.4, 0.5, 0.6, 0.7})},
                               {"cognition", Json::array({1, 1, 1, 1, 1, 1, 1})}}}};
    Json with_vectors = assessment(Json::array({Json{{"state", "calm"}, {"percent", 62}}}), Json::array());
    // The empty clause tensor gives no picture, so this sample has two labels: the states and the
    // emotion vector, whose last value 3 is clamped to 1.00.
    with_vectors["Emo-cog assessment"]["tensors"] = {{"emotion", Json::array({0.1, -0.2, 0, 0, 0, 0, 3})}};

    struct Case {
        const char* name;
        std::string html;
        std::vector<std::string> expected;
    };
    // The pages are rendered while the table is built, and expected lists the labels in page
    // order, one for each picture. In the first case 21.04 is rounded to 21.0, 250 is clamped to
    // 100.0 and the text "x" counts as 0.00.
    const std::vector<Case> cases = {
        {"states and clause tensor of a sample",
         render_single_sample_html(
             Json{{"metadata", assessment(Json::array({Json{{"state", "calm"}, {"percent", 62}},
                                                       Json{{"state", "tense"}, {"percent", 21.04}},
                                                       Json{{"state", "over"}, {"percent", 250}}}),
                                          Json::array({-0.5, 0.2, 0.3, 0.0, 1.0, 0.9, "x"}))}},
             NO_TILES),
         {"Dominant states: calm 62.0 percent, tense 21.0 percent, over 100.0 percent",
          "Tensor, from -1 to 1: valence -0.50, charge 0.20, depth 0.30, tensionality 0.00, gravity 1.00, "
          "clarity 0.90, flow 0.00"}},
        {"numbered emotion axes are named as axes",
         render_single_sample_html(Json{{"metadata", with_vectors}}, NO_TILES),
         {"Dominant states: calm 62.0 percent",
          "Emotion, from -1 to 1: axis 1 0.10, axis 2 -0.20, axis 3 0.00, axis 4 0.00, axis 5 0.00, axis 6 "
          "0.00, axis 7 1.00"}},
        {"aggregated tensors of a chain",
         chain_page_html(chain),
         {"Emotion, from -1 to 1: axis 1 0.10, axis 2 -0.20, axis 3 0.30, axis 4 0.40, axis 5 0.50, axis 6 "
          "0.60, axis 7 0.70",
          "Cognition, from -1 to 1: axis 1 1.00, axis 2 1.00, axis 3 1.00, axis 4 1.00, axis 5 1.00, axis 6 "
          "1.00, axis 7 1.00"}},
        {"aggregated tensor of a join",
         join_page_html(join, "<div class='image'></div>"),
         {"Tensor, from -1 to 1: valence 0.50, charge 0.00, depth 0.00, tensionality 0.00, gravity 0.00, "
          "clarity 0.00, flow -0.25"}},
        {"a label that is markup is spoken as written",
         render_single_sample_html(
             Json{{"metadata",
                   assessment(Json::array({Json{{"state", hostile}, {"percent", 50}}}), Json::array())}},
             NO_TILES),
         {"Dominant states: " + hostile + " 50.0 percent"}},
        {"a title that is markup",
         tensor_row_svg(hostile, {{hostile, 0.5}}),
         {hostile + ", from -1 to 1: " + hostile + " 0.50"}},
    };
    for (const Case& c : cases) {
        const auto texts = reader_texts(c.html);
        // The count is asserted first because the loop indexes expected by the size of texts; an
        // extra picture would otherwise read past its end.
        ASSERT_EQ(texts.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            EXPECT_EQ(texts[i].role, "img") << c.name;
            EXPECT_EQ(texts[i].label, c.expected[i]) << c.name;
        }
        for (const std::string& svg : svgs(c.html))
            expect_sound_svg(svg, c.name);
    }
}
