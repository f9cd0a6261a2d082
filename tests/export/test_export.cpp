/*
 * Runs the exporter's public calls against real files in a temporary folder and checks the result
 * page, the file names and the bytes written. Each fixture test gets a fresh session folder, an
 * in-memory store and an ExportEnv whose clock, random digits and composer are fixed, so names and
 * metadata can be compared exactly. List items go through gather_entries into export_selected,
 * while a single entry goes straight to export_sample. Both ask the recording dialog for a path
 * and filter, so the answer must be set before the call. DOCX and container output is read back
 * with the program's own readers.
 */
#include "docx/docx_reader.h"
#include "export/result_export.h"

#include "core/atomic_file.h"
#include "tiles/qnr_container.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

using namespace quenor;
using namespace quenor::exporter;
namespace fs = std::filesystem;

namespace {

// The keys sort by time, TS1 before TS2, and hold colons, which the suggested file name must
// replace.
const std::string TS1 = "2025-01-31 10:22:33.123456";
const std::string TS2 = "2025-02-01 08:00:00.000001";
const std::string NOW = "2025-01-31T00:22:33.123456+00:00";

// The fill is one flat colour, so equal sizes give equal bytes. The tests lean on this: they call
// it again with the same size and compare the result with an exported file.
std::string png_bytes(int w, int h) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Qt::darkGreen);
    QByteArray out;
    QBuffer buf(&out);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return std::string(out.constData(), static_cast<std::size_t>(out.size()));
}

bool contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

// The search moves on by one character after a hit, so overlapping matches count as well: "aa"
// occurs twice in "aaa".
std::size_t count_of(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

// Builds a history row as the list would hold it. Without an index the row stands for the whole
// result, and gathering then takes all its samples; with one it stands for that sample alone.
ListItem item(const std::string& ts, std::optional<Json> index) {
    Json data = {{"timestamp", ts}};
    if (index)
        data["index"] = *index;
    return {data, ts + " \xE2\x80\xA2 preview"};
}

// A data folder with two results: TS1 holds A (container a.qnr) and B (b.qnr); TS2 holds
// C (c.qnr, whose first container slot is a corrupt file) and D (no image at all).
class ExportTest : public ::testing::Test {
  protected:
    // Owns everything on disk and removes it with the fixture. The session and out folders are
    // kept apart inside it, so a test can check that out is empty without seeing the source tiles.
    QTemporaryDir tmp;
    std::string session;
    std::string out_dir;
    // Tests may edit this between exports. Every helper call wraps it in a new ResultsStore, so
    // the next export sees the edit, and the next test starts from SetUp's data again.
    Json store;
    ExportEnv env;
    // Title, suggested name and filter of each dialog opened, in order. Entries pile up through a
    // test, so at(0) is the first dialog unless the test clears the list.
    std::vector<std::tuple<std::string, std::string, std::string>> dialog_calls;
    // What the dialog returns next; nullopt plays a user who cancels.
    std::optional<SaveChoice> answer;

    void SetUp() override {
        session = tmp.filePath(QStringLiteral("session")).toStdString();
        out_dir = tmp.filePath(QStringLiteral("out")).toStdString();
        // Made here even for tests that write nothing, because fs::is_empty throws on a folder
        // that does not exist.
        fs::create_directories(out_dir);
        // The accented metadata key is there for the bundle test, which checks that the manifest
        // keeps it as plain UTF-8.
        tiles::_write_qnr_container(session + "/qnr_tiles/a.qnr", png_bytes(40, 20),
                                    Json{{"tile", "a"}, {"caf\xC3\xA9", 1}});
        tiles::_write_qnr_container(session + "/qnr_tiles/b.qnr", png_bytes(40, 40), Json{{"tile", "b"}});
        // Four bytes and no more: the file exists, so it can be copied, but reading it as a
        // container yields neither image nor metadata.
        write_file_atomic(session + "/qnr_tiles/c.qnr", std::string("QNR\x01", 4));
        write_file_atomic(session + "/joined/c.png", png_bytes(10, 10));
        store = Json::object();
        // The padding around the URL and the padded, backslashed path are deliberate. HTML and
        // DOCX must show the URL trimmed, the manifest must keep it raw, and the path must still
        // find a.qnr.
        store[TS1] = {{"selections",
                       Json::array({Json{{"text", "alpha <b> & \"q\""},
                                         {"url", "  https://a.example/?x=1&y=2  "},
                                         {"qnr_path", " qnr_tiles\\a.qnr "},
                                         {"metadata", {{"m", 1}}}},
                                    Json{{"text", "beta"}, {"url", ""}, {"qnr_path", "qnr_tiles/b.qnr"}}})}};
        store[TS2] = {
            {"selections",
             Json::array(
                 {Json{{"text", "gamma"}, {"qnr_path", "qnr_tiles/c.qnr"}, {"png_path", "joined/c.png"}},
                  Json{{"text", "no image"}, {"url", "https://d.example"}}})}};

        // Turns a stored reference into a path under the session folder: " qnr_tiles\a.qnr "
        // becomes session + "/qnr_tiles/a.qnr". An empty or absolute reference, or one containing
        // "..", gives an empty string, which names no file.
        env.resolve_qnr_abs = [this](const std::string& ref) -> std::string {
            std::string r = ref;
            std::replace(r.begin(), r.end(), '\\', '/');
            r = trim_copy(r);
            if (r.empty() || r[0] == '/' || contains(r, ".."))
                return {};
            return session + "/" + r;
        };
        // Looks for a PNG named by the entry first and falls back to the image in its container.
        // That order gives C an image although its container is corrupt. D has neither field and
        // gives nullopt.
        env.png_bytes = [this](const Json& entry) -> std::optional<std::string> {
            if (entry.contains("png_path")) {
                const auto p = env.resolve_qnr_abs(entry["png_path"].get<std::string>());
                if (fs::exists(p))
                    return read_file(p);
            }
            if (!entry.contains("qnr_path"))
                return std::nullopt;
            // A missing or corrupt container makes the reader throw; here that means "no image",
            // so the exporter reports it on its page and the exception does not escape.
            try {
                return tiles::read_qnr_file(env.resolve_qnr_abs(entry["qnr_path"].get<std::string>())).image;
            } catch (const std::exception&) {
                return std::nullopt;
            }
        };
        // Returns the same picture whatever it is given, so the tests check that the exporter
        // writes the composer's bytes unchanged, not how tiles are stacked. Only the entry count
        // in the metadata depends on the input.
        env.compose = [](const std::vector<Json>& entries) {
            return std::make_pair(png_bytes(40, 60),
                                  Json{{"composite", entries.size()}, {"n\xC3\xA9", "\xC3\xA9"}});
        };
        // With digits and clock fixed, suggested names such as "multi_export_048213" and the
        // created_at fields can be compared literally.
        env.digits = [] { return std::string("048213"); };
        env.now_utc = [] { return NOW; };
    }

    // Strips spaces only, not tabs. On an all-blank string the first erase empties it, and the
    // second then gets npos + 1, which is 0, so the result is empty.
    static std::string trim_copy(std::string s) {
        s.erase(0, s.find_first_not_of(' '));
        s.erase(s.find_last_not_of(' ') + 1);
        return s;
    }

    // The closure holds the fixture, not a copy of the answer, so it returns whatever answer holds
    // when the exporter opens the dialog.
    SaveDialog dialog() {
        return [this](const std::string& title, const std::string& name, const std::string& filter) {
            dialog_calls.emplace_back(title, name, filter);
            return answer;
        };
    }

    std::string out(const std::string& name) const { return out_dir + "/" + name; }

    // The key and index must name an entry that exists; this lookup does no checking of its own.
    Json entry(const std::string& ts, int i) const {
        return store[ts]["selections"][static_cast<std::size_t>(i)];
    }

    // Takes a row selection through gathering and export in one call. The path is what the user
    // typed, so it may lack an extension; the returned page is "<cancelled>" when the exporter
    // gives none.
    std::string run_selected(const std::vector<ListItem>& items, const std::string& path,
                             const std::string& filter) {
        answer = SaveChoice{path, filter};
        auto page = export_selected(gather_entries(items, ResultsStore(store)), env, dialog());
        return page.value_or("<cancelled>");
    }

    // Passes TS1 as the key for any entry, even one from TS2, so the suggested name is the same in
    // every call.
    std::string run_sample(const Json& e, const std::string& path, const std::string& filter) {
        answer = SaveChoice{path, filter};
        return export_sample(e, TS1, env, dialog()).value_or("<cancelled>");
    }
};

// These must match the exporter's own filter strings: the format test joins them with ";;" and
// compares the result with SAVE_FILTER.
const std::string F_QNR = "QNR Tile (*.qnr)";
const std::string F_PNG = "PNG Image (*.png)";
const std::string F_HTML = "HTML Files (*.html)";
const std::string F_DOCX = "Word Document (*.docx)";

} // namespace

TEST(ExportFormat, filterAndPathChooseFormatAndExtension) {
    struct Case {
        std::string filter, path;
        Format format;
        std::string ensured;
    };
    // A missing extension is appended, never swapped, so "report.png" under the HTML filter
    // becomes "report.png.html". One that already matches in any letter case stays as typed. With
    // an empty filter the path alone decides.
    const Case cases[] = {
        {F_HTML, "report.png", Format::Html, "report.png.html"},
        {F_HTML, "Report.HTML", Format::Html, "Report.HTML"},
        {F_DOCX, "notes", Format::Docx, "notes.docx"},
        {F_PNG, "out.PNG", Format::Png, "out.PNG"},
        {F_QNR, "tile", Format::Qnr, "tile.qnr"},
        {"", "x.docx", Format::Docx, "x.docx"},
        {F_QNR, "x.html", Format::Html, "x.html"}, // HTML is tested first
        {"All files (*)", "x.txt", Format::None, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter + " | " + c.path);
        EXPECT_EQ(choose_format(c.filter, c.path), c.format);
        // Format::None has no extension to add, so that case checks the choice only.
        if (c.format != Format::None) {
            EXPECT_EQ(_ensure_ext(c.path, format_ext(c.format)), c.ensured);
        }
    }
    EXPECT_EQ(std::string(SAVE_FILTER), F_QNR + ";;" + F_PNG + ";;" + F_HTML + ";;" + F_DOCX);
    // This calls the real generator, which the fixture replaces, so only the shape of its output
    // can be checked.
    EXPECT_TRUE(std::regex_match(random_digits(), std::regex("[0-9]{6}")));
    // Only the colons of the time change, to hyphens, since Windows does not allow them in file
    // names.
    EXPECT_EQ(suggested_name_for_key(TS1, "048213"), "2025-01-31 10-22-33.123456_048213");
}

TEST_F(ExportTest, gatheringFollowsItemsAndTakesEachEntryOnce) {
    struct Case {
        const char* name;
        std::vector<ListItem> items;
        std::vector<std::pair<std::string, int>> keys;
        std::size_t timestamps;
    };
    // Order follows the rows, and repeats are dropped: sample 1 followed by the whole of TS1 gives
    // 1, then 0. A row without data is read from its text, the part before the bullet being the
    // key. Bad indexes and unknown keys yield no entries, yet their key still counts in
    // timestamps; the placeholder has no key, so it counts nothing.
    const Case cases[] = {
        {"three from two results",
         {item(TS1, 0), item(TS2, 1), item(TS1, 1)},
         {{TS1, 0}, {TS2, 1}, {TS1, 1}},
         2},
        {"own item then whole result", {item(TS1, 1), item(TS1, std::nullopt)}, {{TS1, 1}, {TS1, 0}}, 1},
        {"whole result by item text",
         {{std::nullopt, " " + TS2 + " \xE2\x80\xA2 gamma"}},
         {{TS2, 0}, {TS2, 1}},
         1},
        {"index as text", {item(TS2, Json("1"))}, {{TS2, 1}}, 1},
        {"bad indexes take nothing but note the key",
         {item(TS1, 7), item(TS1, -1), item(TS1, Json("x"))},
         {},
         1},
        {"unknown key", {item("2020-01-01 00:00:00.000000", 0)}, {}, 1},
        {"placeholder", {{std::nullopt, "No history yet."}}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Gathered g = gather_entries(c.items, ResultsStore(store));
        EXPECT_EQ(g.keys, c.keys);
        // Must stop the test on a mismatch, because the loop below indexes entries by the length
        // of keys.
        ASSERT_EQ(g.entries.size(), c.keys.size());
        for (std::size_t i = 0; i < c.keys.size(); ++i)
            EXPECT_EQ(g.entries[i], entry(c.keys[i].first, c.keys[i].second));
        EXPECT_EQ(g.timestamps.size(), c.timestamps);
    }
}

TEST_F(ExportTest, threeSamplesFromTwoResultsMakeOneHtmlPage) {
    const Json before = store;
    // Four rows but three samples: the last repeats the first. D, from the later result, is picked
    // between A and B, so the order checks below tell selection order from time order.
    const std::string page =
        run_selected({item(TS1, 0), item(TS2, 1), item(TS1, 1), item(TS1, 0)}, out("three"), F_HTML);
    ASSERT_EQ(dialog_calls.size(), 1u);
    EXPECT_EQ(dialog_calls[0], std::make_tuple(std::string("Export Selected"),
                                               std::string("multi_export_048213"), std::string(SAVE_FILTER)));
    EXPECT_TRUE(contains(page, "Export Successful"));
    EXPECT_TRUE(contains(page, "<p>Exported <b>3</b> selection(s) to <code>" + out("three.html") +
                                   "</code> as <b>HTML</b></p>"));

    const std::string html = read_file(out("three.html"));
    EXPECT_EQ(count_of(html, "<div class=\"card\">"), 3u);
    EXPECT_EQ(count_of(html, "<img src=\"data:image/png;base64,"), 2u); // D has no image
    EXPECT_TRUE(contains(html, "<title>Quenor Export</title>"));
    EXPECT_TRUE(contains(html, "<h2>Quenor Export</h2>"));
    EXPECT_TRUE(contains(html, "<div class=\"text\">alpha &lt;b&gt; &amp; &quot;q&quot;</div>"));
    // The stored URL has spaces on both sides; they are gone here, and its ampersand is escaped
    // like the text.
    EXPECT_TRUE(contains(html, "<div class=\"url\"><b>URL:</b> https://a.example/?x=1&amp;y=2</div>"));
    EXPECT_LT(html.find("alpha"), html.find("no image"));
    EXPECT_LT(html.find("no image"), html.find("beta"));
    // Exporting must leave the stored results as they were.
    EXPECT_EQ(store, before);
}

TEST_F(ExportTest, pagesWithoutWritingAnything) {
    struct Case {
        const char* name;
        std::vector<ListItem> items;
        std::optional<SaveChoice> choice;
        std::string page;
        std::size_t dialogs;
    };
    // The placeholder case supplies a valid choice, yet expects no dialog: an empty selection is
    // answered before the user is asked for a path. The other two open the dialog once and then
    // stop.
    const Case cases[] = {
        {"placeholder alone",
         {{std::nullopt, "No history yet."}},
         SaveChoice{out("x"), F_HTML},
         "<p><i>No selections found to export.</i></p>",
         0},
        {"cancelled", {item(TS1, 0)}, std::nullopt, "<cancelled>", 1},
        {"no format",
         {item(TS1, 0)},
         SaveChoice{out("x.txt"), "Text (*.txt)"},
         "<p>\xE2\x9D\x8C Unsupported export type.</p>",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture lives through the whole loop, so without this the count would include the
        // dialogs of earlier cases.
        dialog_calls.clear();
        answer = c.choice;
        // Called directly, since run_selected would overwrite the nullopt that stands for a
        // cancel.
        const auto page = export_selected(gather_entries(c.items, ResultsStore(store)), env, dialog())
                              .value_or("<cancelled>");
        EXPECT_TRUE(contains(page, c.page)) << page;
        EXPECT_EQ(dialog_calls.size(), c.dialogs);
    }
    // One check after the loop covers all cases, as they share the same out folder.
    EXPECT_TRUE(fs::is_empty(out_dir));
}

TEST_F(ExportTest, oneSampleAsContainerIsCopiedOrBuilt) {
    // Existing container: copied byte for byte; suggested name from the one key; title for one entry.
    std::string page = run_selected({item(TS1, 0)}, out("one"), F_QNR);
    EXPECT_EQ(std::get<0>(dialog_calls.at(0)), "Export Result");
    EXPECT_EQ(std::get<1>(dialog_calls.at(0)), "2025-01-31 10-22-33.123456_048213");
    EXPECT_TRUE(contains(page, "Copied existing <b>.qnr</b> to <code>" + out("one.qnr") +
                                   "</code> (metadata preserved)"));
    EXPECT_EQ(read_file(out("one.qnr")), read_file(session + "/qnr_tiles/a.qnr"));

    // No container file: a new one around the PNG with the Export Selected metadata.
    fs::remove(session + "/qnr_tiles/b.qnr");
    // With b.qnr gone, the entry needs another image source; env.png_bytes now finds c.png, and
    // the exporter has to build a container around it.
    store[TS1]["selections"][1]["png_path"] = "joined/c.png";
    page = run_selected({item(TS1, 1)}, out("built.QNR"), F_QNR);
    EXPECT_TRUE(contains(page, "<p>Exported to <code>" + out("built.QNR") + "</code> as <b>.qnr</b></p>"));
    const auto tile = tiles::read_qnr_file(out("built.QNR"));
    EXPECT_EQ(tile.image, read_file(session + "/joined/c.png"));
    // Compared as dumped text, so the order in which the keys are written has to match too.
    EXPECT_EQ(tile.metadata.dump(),
              Json({{"qnr_version", "1.2"},
                    {"export", {{"created_at", NOW}, {"source", "browser_export_wrapped_png"}}},
                    {"text", "beta"},
                    {"url", ""},
                    {"entry_metadata", Json::object()}})
                  .dump());

    // No image at all.
    page = run_selected({item(TS2, 1)}, out("none"), F_QNR);
    // D has neither a container to copy nor a PNG to wrap, so the export ends with a message and
    // creates no file.
    EXPECT_TRUE(contains(page, "<p><b>QNR export failed:</b> no image bytes.</p>"));
    EXPECT_FALSE(fs::exists(out("none.qnr")));
}

TEST_F(ExportTest, bundleNumbersEntriesAndSkipsMissingContainers) {
    // Several containers cannot share one file, so the chosen path only names a folder:
    // "tiles.qnr" loses its extension and becomes "tiles_bundle".
    std::string page = run_selected({item(TS1, 0), item(TS1, 1)}, out("tiles.qnr"), F_QNR);
    EXPECT_TRUE(contains(page, "<p>Exported <b>2</b> .qnr tile(s) as a folder bundle:</p>\n<code>" +
                                   out("tiles_bundle") + "</code>\n<p>Includes: <code>manifest.json</code>"));
    // A bundled file is named by its four-digit position in the selection, then the container's
    // own file name.
    EXPECT_EQ(read_file(out("tiles_bundle/0000_a.qnr")), read_file(session + "/qnr_tiles/a.qnr"));
    EXPECT_EQ(read_file(out("tiles_bundle/0001_b.qnr")), read_file(session + "/qnr_tiles/b.qnr"));
    const Json manifest = json::parse(read_file(out("tiles_bundle/manifest.json")));
    // The manifest keeps text and URL exactly as stored, spaces included, but gives the container
    // path trimmed and with forward slashes.
    const Json first = {{"index", 0},
                        {"exported_file", "0000_a.qnr"},
                        {"original_qnr_path", "qnr_tiles/a.qnr"},
                        {"text", "alpha <b> & \"q\""},
                        {"url", "  https://a.example/?x=1&y=2  "},
                        {"qnr_metadata_full", {{"tile", "a"}, {"caf\xC3\xA9", 1}}},
                        {"entry_metadata", {{"m", 1}}}};
    EXPECT_EQ(manifest["type"], "qnr_bundle");
    EXPECT_EQ(manifest["created_at"], NOW);
    EXPECT_EQ(manifest["count"], 2);
    EXPECT_EQ(manifest["items"][0].dump(), first.dump());
    EXPECT_TRUE(contains(read_file(out("tiles_bundle/manifest.json")), "caf\xC3\xA9")); // not escaped

    // First entry without a container, a corrupt container, and one under its own item: the
    // folder takes what exists, numbered by position.
    page = run_selected({item(TS2, 1), item(TS2, 0), item(TS1, 1)}, out("mixed.QNR"), F_QNR);
    // D sits at position 0 and has no container, so it is left out but keeps its number: the files
    // start at 0001. The count covers the two tiles copied, not the three selected.
    EXPECT_TRUE(contains(page, "<b>2</b> .qnr tile(s)"));
    const Json mixed = json::parse(read_file(out("mixed_bundle/manifest.json")));
    EXPECT_EQ(mixed["count"], 2);
    EXPECT_EQ(mixed["items"][0]["exported_file"], "0001_c.qnr");
    // The corrupt container is still copied; its unreadable metadata becomes an empty object.
    EXPECT_EQ(mixed["items"][0]["qnr_metadata_full"], Json::object());
    EXPECT_EQ(mixed["items"][1]["exported_file"], "0002_b.qnr");
    // Two tiles and manifest.json.
    EXPECT_EQ(std::distance(fs::directory_iterator(out("mixed_bundle")), fs::directory_iterator()), 3);

    // A bundle folder that cannot be made: a file stands in its place.
    write_file_atomic(out("blocked_bundle"), "x");
    // "blocked" leads to the folder name "blocked_bundle", which the file written above already
    // holds.
    page = run_selected({item(TS1, 0), item(TS1, 1)}, out("blocked"), F_QNR);
    EXPECT_TRUE(contains(page, "Export Failed"));
    EXPECT_TRUE(contains(page, "<p>QNR bundle export failed: "));
}

TEST_F(ExportTest, pngStackedWithManifestOrSingle) {
    std::string page = run_selected({item(TS1, 0), item(TS1, 1)}, out("out.png"), F_PNG);
    EXPECT_TRUE(contains(page, "<p>Exported <b>2</b> tile(s) to <code>" + out("out.png") +
                                   "</code> as <b>PNG</b></p>"));
    EXPECT_TRUE(contains(page, "<p>Manifest: <code>" + out("out_manifest.json") + "</code></p>"));
    EXPECT_EQ(read_file(out("out.png")), png_bytes(40, 60));
    // Pins the manifest's exact form: two-space indent, UTF-8 left unescaped and no newline at the
    // end.
    EXPECT_EQ(read_file(out("out_manifest.json")),
              "{\n  \"composite\": 2,\n  \"n\xC3\xA9\": \"\xC3\xA9\"\n}");

    // The manifest's place is taken by a folder: the PNG is still written and reported alone.
    fs::create_directories(out("held_manifest.json"));
    // The PNG and its manifest are separate writes, and failing at the second must not turn the
    // export into a failure.
    page = run_selected({item(TS1, 0), item(TS1, 1)}, out("held"), F_PNG);
    EXPECT_TRUE(contains(page, "Export Successful"));
    EXPECT_FALSE(contains(page, "Manifest:"));
    EXPECT_TRUE(fs::is_regular_file(out("held.png")));

    // Stays in place for the rest of this test. The exports after the next one have a single entry
    // and must not reach the composer, or they would fail with this message.
    env.compose = [](const std::vector<Json>&) -> std::pair<std::string, Json> {
        throw std::runtime_error("No valid images to compose.");
    };
    page = run_selected({item(TS1, 0), item(TS2, 1)}, out("fail.png"), F_PNG);
    EXPECT_TRUE(contains(page, "<p><b>PNG export failed:</b> No valid images to compose.</p>"));

    // A single entry is written as its own image bytes, with no stacking, so it succeeds although
    // compose now throws.
    page = run_selected({item(TS1, 1)}, out("single.png"), F_PNG);
    EXPECT_TRUE(contains(page, "<p>Exported to <code>" + out("single.png") + "</code> as <b>PNG</b></p>"));
    EXPECT_EQ(read_file(out("single.png")), png_bytes(40, 40));

    page = run_selected({item(TS2, 1)}, out("noimg.png"), F_PNG);
    EXPECT_TRUE(contains(page, "<p><b>PNG export failed:</b> no image bytes.</p>"));

    // A path that names a folder.
    fs::create_directories(out("dir.png"));
    page = run_selected({item(TS1, 1)}, out("dir.png"), F_PNG);
    // Only the fixed prefix is checked; the reason after it comes from the failed write.
    EXPECT_TRUE(contains(page, "<p><b>PNG export failed:</b> ")) << page;
}

TEST_F(ExportTest, docxReadsBackWithHeadingPicturesAndParagraphs) {
    const std::string page = run_selected({item(TS1, 0), item(TS2, 1)}, out("report"), F_DOCX);
    EXPECT_TRUE(contains(page, "<p>Exported <b>2</b> selection(s) to <code>" + out("report.docx") +
                                   "</code> as <b>DOCX</b></p>"));
    const auto paras = docx::read_document(out("report.docx"));
    std::vector<std::string> texts;
    for (const auto& p : paras)
        texts.push_back(p.text);
    // The heading comes first. Each entry then gives a picture paragraph if it has an image, its
    // text, its trimmed URL and an empty paragraph. A has all four, D only the last three, which
    // makes eight paragraphs.
    EXPECT_EQ(texts, (std::vector<std::string>{"Quenor Export", "", "alpha <b> & \"q\"",
                                               "https://a.example/?x=1&y=2", "", "no image",
                                               "https://d.example", ""}));
    EXPECT_EQ(paras[0].style, "Heading1");
    ASSERT_EQ(paras[1].pictures.size(), 1u);
    // DOCX measures pictures in EMU, 914400 to the inch, so the width is 6 inches. The height
    // keeps the tile's proportions: 5486400 * 20 / 40 = 2743200.
    EXPECT_EQ(paras[1].pictures[0].cx, 5'486'400);
    EXPECT_EQ(paras[1].pictures[0].cy, 2'743'200); // 40 x 20 tile
    std::size_t pictures = 0;
    for (const auto& p : paras)
        pictures += p.pictures.size();
    EXPECT_EQ(pictures, 1u);
}

TEST_F(ExportTest, thisSampleInEveryFormat) {
    const Json a = entry(TS1, 0);
    const Json d = entry(TS2, 1);
    std::string page = run_sample(a, out("s"), F_HTML);
    EXPECT_EQ(dialog_calls.at(0),
              std::make_tuple(std::string("Export This Sample"),
                              std::string("2025-01-31 10-22-33.123456_048213"), std::string(SAVE_FILTER)));
    EXPECT_TRUE(contains(page, "<p>Exported current sample to <code>" + out("s.html") +
                                   "</code> as <b>HTML</b></p>"));
    const std::string html = read_file(out("s.html"));
    EXPECT_EQ(count_of(html, "<div class=\"card\">"), 1u);
    // The page of a single sample has no heading, unlike the page made by Export Selected.
    EXPECT_FALSE(contains(html, "<h2>"));

    page = run_sample(d, out("d.html"), F_HTML);
    // An absent image leaves an empty line in the card, and in the next check an empty URL does
    // the same.
    EXPECT_TRUE(
        contains(read_file(out("d.html")), "<div class=\"card\">\n\n<div class=\"text\">no image</div>\n"));
    run_sample(entry(TS1, 1), out("b.html"), F_HTML);
    EXPECT_TRUE(contains(read_file(out("b.html")), "<div class=\"text\">beta</div>\n\n</div>"));

    page = run_sample(a, out("s.docx"), F_DOCX);
    EXPECT_TRUE(contains(page, "as <b>DOCX</b>"));
    const auto paras = docx::read_document(out("s.docx"));
    // Heading, picture, text and URL; a single sample has no closing empty paragraph, so the URL
    // is last.
    ASSERT_EQ(paras.size(), 4u);
    EXPECT_EQ(paras[0].text, "Quenor Export (Sample)");
    EXPECT_EQ(paras[1].pictures.size(), 1u);
    EXPECT_EQ(paras[3].text, "https://a.example/?x=1&y=2");

    page = run_sample(a, out("s.png"), F_PNG);
    EXPECT_TRUE(contains(page, "<p>Exported PNG to <code>" + out("s.png") + "</code></p>"));
    EXPECT_EQ(read_file(out("s.png")), png_bytes(40, 20));

    page = run_sample(a, out("s"), F_QNR);
    EXPECT_TRUE(contains(page, "<p>Exported QNR to <code>" + out("s.qnr") + "</code></p>"));
    EXPECT_EQ(read_file(out("s.qnr")), read_file(session + "/qnr_tiles/a.qnr"));

    // c.qnr is corrupt but is still a container file: it is copied as it is.
    run_sample(entry(TS2, 0), out("c.qnr"), F_QNR);
    EXPECT_EQ(read_file(out("c.qnr")), std::string("QNR\x01", 4));

    // With no qnr_path there is nothing to copy, so a container is built from the PNG. Its
    // metadata differs from the one Export Selected builds: source and created_at sit at the top
    // level, and there is no entry_metadata.
    Json loose = {{"text", "t"}, {"png_path", "joined/c.png"}};
    page = run_sample(loose, out("built"), F_QNR);
    EXPECT_TRUE(contains(page, "Exported QNR to"));
    EXPECT_EQ(tiles::read_qnr_file(out("built.qnr")).metadata.dump(), Json({{"qnr_version", "1.2"},
                                                                            {"source", "constructed_single"},
                                                                            {"created_at", NOW},
                                                                            {"text", "t"},
                                                                            {"url", ""}})
                                                                          .dump());

    // D has no image, so both image formats must give the same page and leave no file behind.
    for (const auto& [path, filter] :
         {std::make_pair(out("d.png"), F_PNG), std::make_pair(out("d.qnr"), F_QNR)}) {
        page = run_sample(d, path, filter);
        EXPECT_TRUE(contains(page, "color:#b00;\"><h3>\xE2\x9D\x8C No image data</h3>")) << page;
        EXPECT_FALSE(fs::exists(path));
    }

    // A folder under the target name makes the write fail, which has to come back as a page, not
    // as an exception.
    fs::create_directories(out("folder.html"));
    page = run_sample(a, out("folder.html"), F_HTML);
    EXPECT_TRUE(contains(page, "\xE2\x9D\x8C Export Failed</h2>\n<p>")) << page;
}

TEST_F(ExportTest, currentSampleNeedsAnEntryOfTheStore) {
    struct Case {
        std::optional<Json> context;
        bool found;
    };
    // TS1 has two samples, so index 1 is the last valid one and 2 is just past the end. The index
    // must be a number here: the text "1" is refused, though gather_entries accepts it from a list
    // row.
    const Case cases[] = {
        {std::nullopt, false},
        {Json{{"timestamp", TS1}, {"index", 1}}, true},
        {Json{{"timestamp", TS1}, {"index", 2}}, false},
        {Json{{"timestamp", TS1}, {"index", -1}}, false},
        {Json{{"timestamp", TS1}, {"index", "1"}}, false},
        {Json{{"timestamp", "2020-01-01 00:00:00.000000"}, {"index", 0}}, false},
    };
    for (const auto& c : cases) {
        const auto got = current_sample(c.context, ResultsStore(store));
        ASSERT_EQ(got.has_value(), c.found) << (c.context ? c.context->dump() : "none");
        if (got) {
            // Only one case is found, so its expected entry, key and index can be written out
            // here.
            EXPECT_EQ(*got, std::make_tuple(entry(TS1, 1), TS1, 1));
        }
    }
    EXPECT_TRUE(contains(pages::no_current_sample(), "<p><i>No sample in view to export.</i></p>"));
}
