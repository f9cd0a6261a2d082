/*
 * Checks how tile and image references are turned into files, MIME types, HTML fragments and PNG
 * bytes. Tests build a temporary data folder with fixtures::DataDir, pass its root and a router
 * base URL in a TileSource, and compare the returned text or bytes. Cases that need the network
 * talk to FakeRouter, a loopback server whose hit counter shows whether an answer came from disk
 * or from a request. The cache tests depend on call order, since a successful fetch leaves a file
 * that later calls find.
 */
#include "core/atomic_file.h"
#include "tests/support/raw_container.h"
#include "tests/support/tile_fixtures.h"
#include "tiles/tile_resolve.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using quenor::Json;
using namespace quenor::tiles;
namespace fs = std::filesystem;

namespace {

// EXPECT_EQ does not stop the test, so the empty case still has to return something; calling
// front() on an empty vector would be undefined.
std::string one(std::vector<std::string> parts) {
    EXPECT_EQ(parts.size(), 1u);
    return parts.empty() ? std::string() : parts.front();
}

// Goes through one(), so each call also checks that a reference yields exactly one HTML fragment,
// whether an image or a warning.
std::string append(const std::string& ref, const TileSource& source) {
    std::vector<std::string> parts;
    _append_qnr_image(parts, ref, source);
    return one(parts);
}

// A fake router on 127.0.0.1 serving /qnr/<name> from a table; counts requests.
struct FakeRouter {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    // Atomic because the handler increments it on a server thread while the test thread reads it.
    std::atomic<int> hits{0};
    // Maps a tile name to its status and body. There is no lock, so tests change it only between
    // requests, when no handler is reading it.
    std::map<std::string, std::pair<int, std::string>> tiles;

    FakeRouter() {
        // The handler captures this, so the object must stay at one address while the server runs.
        // The captured group is the name after /qnr/, which is the key into tiles.
        server.Get(R"(/qnr/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            ++hits;
            const auto it = tiles.find(req.matches[1]);
            if (it == tiles.end()) {
                res.status = 404;
                res.set_content("no such tile", "text/plain");
                return;
            }
            res.status = it->second.first;
            res.body = it->second.second;
        });
        // Binding happens before the thread starts, so port is already known when base() is
        // called, and the system picks a free one.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        // Waits until the server is really listening, so neither a first request nor an early
        // stop() in the destructor can run ahead of it.
        while (!server.is_running())
            std::this_thread::yield();
    }
    ~FakeRouter() {
        // stop() must come first: it makes listen_after_bind() return, and without that join()
        // would wait forever.
        server.stop();
        thread.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

} // namespace

TEST(ResolveQnrAbs, keepsReferencesInsideTheDataFolder) {
    fixtures::DataDir data;
    const std::string root = data.root();
    struct Case {
        std::string ref;
        std::string expected; // relative to root, or "" for rejected
    };
    // Accepted references come back normalised: outer blanks are dropped, backslashes become
    // slashes, and a .. that stays inside the folder is folded away. Drive letters and leading
    // slashes are refused whichever slash style follows.
    const Case cases[] = {
        {"qnr_tiles/a.qnr", "qnr_tiles/a.qnr"},
        {"qnr_tiles/../qnr_tiles/a.qnr", "qnr_tiles/a.qnr"},
        {"  qnr_tiles\\a.qnr ", "qnr_tiles/a.qnr"},
        {"../secret.png", ""},
        {"qnr_tiles/../../data2/x.qnr", ""},
        {"C:/x/y.qnr", ""},
        {"c:\\x\\y.qnr", ""},
        {"/x/y.qnr", ""},
        {root + "/qnr_tiles/a.qnr", ""}, // absolute, even inside the folder
        {"", ""},
    };
    for (const Case& c : cases) {
        const std::string got = _resolve_qnr_abs(root, c.ref);
        EXPECT_EQ(got, c.expected.empty() ? "" : root + "/" + c.expected) << c.ref;
    }
}

TEST(ResolveQnrAbs, refusesLinksThatLeaveTheDataFolder) {
    fixtures::DataDir data;
    // The target really exists, so the empty result below cannot be put down to a missing file.
    fixtures::write_bytes(data.tmp.path().toStdString() + "/outside/secret.png", "secret");
    fs::create_directory_symlink(data.tmp.path().toStdString() + "/outside", data.at("linked"));
    // As plain text this path stays inside the folder; it is rejected only if the link is followed
    // before the check.
    EXPECT_EQ(_resolve_qnr_abs(data.root(), "linked/secret.png"), "");
}

TEST(SniffMime, contentWinsOverTheDefault) {
    // The length is given explicitly: 8 signature bytes plus 4 dots make 12.
    const std::string png("\x89PNG\r\n\x1a\n....", 12);
    // The four size bytes are NULs, which would end a plain literal early, so the string is joined
    // from parts.
    const std::string webp = std::string("RIFF") + std::string(4, '\0') + "WEBPVP8 ";
    EXPECT_EQ(_sniff_mime(png, "image/jpeg"), "image/png");
    EXPECT_EQ(_sniff_mime("\xFF\xD8\xFF\xE0", "image/png"), "image/jpeg");
    EXPECT_EQ(_sniff_mime(webp, "image/png"), "image/webp");
    // RIFF alone is not enough for WebP; the form name at offset 8 has to match too, otherwise the
    // default is returned.
    EXPECT_EQ(_sniff_mime("RIFF1234WAVE", "image/png"), "image/png");
    EXPECT_EQ(_sniff_mime("", "image/webp"), "image/webp");
    EXPECT_EQ(_sniff_mime("GIF89a", "image/png"), "image/png");
}

TEST(AppendQnrImage, dataUriUpToTwoMebibytesThenFileReference) {
    fixtures::DataDir data;
    const TileSource source{data.root(), ""};
    // 2 x 1024 x 1024 bytes. The limit is inclusive: a file of exactly this size is still
    // embedded.
    const std::size_t limit = 2'097'152;
    const std::string head("\x89PNG\r\n\x1a\n", 8);
    // The 8 signature bytes are subtracted from the filler so the total lands exactly on the
    // limit; the next file is one byte longer.
    fixtures::write_bytes(data.at("joined/at_limit.png"), head + std::string(limit - head.size(), 'x'));
    fixtures::write_bytes(data.at("joined/over limit.png"), head + std::string(limit + 1 - head.size(), 'x'));

    const std::string small = append("joined/at_limit.png", source);
    // These ten base64 characters carry 60 bits, all from the 64-bit signature, so they do not
    // depend on the filler.
    EXPECT_NE(small.find("<img src='data:image/png;base64,iVBORw0KGg"), std::string::npos);
    EXPECT_EQ(small.find("Large image"), std::string::npos);

    const std::string large = append("joined/over limit.png", source);
    EXPECT_EQ(large.find("data:"), std::string::npos);
    // 2,097,153 bytes divided by 1,048,576 still rounds to 2.00, so the message shows the limit
    // itself.
    EXPECT_NE(large.find("(Large image: 2.00 MB — using file reference)"), std::string::npos);
    // The link keeps the relative reference, with the space percent-encoded.
    EXPECT_NE(large.find("src='joined/over%20limit.png'"), std::string::npos);
}

TEST(AppendQnrImage, mediaTypeAndWarningsByFile) {
    fixtures::DataDir data;
    const TileSource source{data.root(), ""};
    const QImage img = fixtures::solid(4, 3, Qt::red);
    // JPEG data under a .png name, so that the expected image/jpeg can come only from the content.
    fixtures::write_bytes(data.at("a/jpeg_inside.png"), fixtures::encode(img, "jpeg"));
    data.container("qnr_tiles/w.Qnr", img, Json::object(), "webp");
    fixtures::write_bytes(data.at("a/UPPER.PNG"), fixtures::encode(img, "png"));
    fixtures::write_bytes(data.at("a/anim.gif"), "GIF89a....");
    fixtures::write_bytes(data.at("a/noext"), "x");
    fixtures::write_bytes(data.at("a/empty.png"), "");
    fixtures::write_bytes(data.at("qnr_tiles/broken.qnr"), "QNR\x02garbage");
    // A valid image just outside the root, so the warning for ../secret.png comes from its
    // location and not from a missing or broken file.
    fixtures::write_bytes(data.tmp.path().toStdString() + "/secret.png", fixtures::encode(img, "png"));

    struct Case {
        std::string ref;
        std::string expected;
    };
    // Unlike _resolve_qnr_abs, this path accepts an absolute reference when it lies inside the
    // data folder.
    const Case cases[] = {
        {"a/jpeg_inside.png", "data:image/jpeg;base64,"},
        {"qnr_tiles/w.Qnr", "data:image/webp;base64,"},
        {"a/UPPER.PNG", "data:image/png;base64,"},
        {data.root() + "/a/UPPER.PNG", "data:image/png;base64,"},
        {"a/anim.gif", "<div class='warn'>⚠ Unsupported image type: anim.gif</div>"},
        {"a/noext", "<div class='warn'>⚠ Unsupported image type: noext</div>"},
        {"a/empty.png", "<div class='warn'>⚠ Empty image bytes for: " + data.root() + "/a/empty.png</div>"},
        {"qnr_tiles/broken.qnr", "<div class='warn'>⚠ Error loading image: Invalid .qnr header in"},
        {"../secret.png", "<div class='warn'>⚠ Blocked path outside session: " +
                              data.tmp.path().toStdString() + "/secret.png</div>"},
    };
    for (const Case& c : cases) {
        // Matches a substring, because the base64 payload depends on the encoder and the tail of
        // the header error is left open.
        EXPECT_NE(append(c.ref, source).find(c.expected), std::string::npos) << c.ref << "\n"
                                                                             << append(c.ref, source);
    }
}

namespace {
std::string container_bytes(fixtures::DataDir& data, const QImage& img) {
    // Written beside the data root instead of in it, so the tile is absent from the local cache
    // and has to be fetched.
    data.container("../made/t.qnr", img);
    return quenor::read_file(data.at("../made/t.qnr").string());
}
} // namespace

TEST(AppendQnrImage, fetchesMissingTilesIntoTheCache) {
    fixtures::DataDir data;
    FakeRouter router;
    router.tiles["t.qnr"] = {200, container_bytes(data, fixtures::solid(2, 2, Qt::blue))};
    // A 200 with no body must count as a failed fetch, despite the success status.
    router.tiles["empty.qnr"] = {200, ""};
    const TileSource source{data.root(), router.base()};

    EXPECT_NE(append("qnr_tiles/t.qnr", source).find("data:image/png;base64,"), std::string::npos);
    EXPECT_TRUE(fs::exists(data.at("qnr_tiles/t.qnr")));
    // The same reference again: the first call stored the file, so this one is answered from disk
    // and hits stays at 1.
    EXPECT_NE(append("qnr_tiles/t.qnr", source).find("data:image/png;base64,"), std::string::npos);
    EXPECT_EQ(router.hits, 1) << "a tile cached at its own location is not fetched again";

    EXPECT_EQ(append("qnr_tiles/missing.qnr", source),
              "<div class='warn'>⚠ .qnr/image file not found locally and fetch failed: (404)</div>");
    EXPECT_EQ(append("qnr_tiles/empty.qnr", source),
              "<div class='warn'>⚠ .qnr/image file not found locally and fetch failed: (200)</div>");
    EXPECT_FALSE(fs::exists(data.at("qnr_tiles/empty.qnr")));

    // Read afresh because the failed fetches above were counted too.
    const int before = router.hits;
    // A base URL with another scheme means no fetch is tried: the text says "not found" without
    // "fetch failed", and the counter does not move.
    EXPECT_EQ(append("qnr_tiles/other.qnr", TileSource{data.root(), "ftp://127.0.0.1"}),
              "<div class='warn'>⚠ .qnr/image file not found: " + data.root() + "/qnr_tiles/other.qnr</div>");
    EXPECT_EQ(router.hits, before);
}

TEST(AppendQnrImage, answersThatAreNoTileAreNotCachedAndFetchedAgain) {
    fixtures::DataDir data;
    FakeRouter router;
    const std::string good = container_bytes(data, fixtures::solid(2, 2, Qt::blue));
    // The container and its PNG are well formed; just the 2000 nested arrays in the metadata make
    // it unacceptable.
    const std::string deep =
        quenor::testing::raw_container(std::string(2000, '[') + std::string(2000, ']'),
                                       fixtures::encode(fixtures::solid(2, 2, Qt::red), "png"));
    const struct {
        const char* what;
        std::string body;
    } cases[] = {
        {"an HTML error page", "<html><body>502 Bad Gateway</body></html>"},
        {"a redirect page", "Found. Redirecting to /login"},
        {"a cut-off container", good.substr(0, good.size() - 10)},
        {"a container with metadata nested too deep", deep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path cached = data.at("qnr_tiles/t.qnr");
        router.tiles["t.qnr"] = {200, c.body};
        const std::string page = append("qnr_tiles/t.qnr", TileSource{data.root(), router.base()});
        // rfind with position 0 is a starts-with test. The space after (200) means a reason
        // follows, whereas the message for an empty body ends there.
        EXPECT_EQ(
            page.rfind("<div class='warn'>⚠ .qnr/image file not found locally and fetch failed: (200) ", 0),
            0u)
            << page;
        EXPECT_FALSE(fs::exists(cached));
        // Looking at the whole folder also catches temporary files left under another name.
        EXPECT_TRUE(fs::is_empty(data.at("qnr_tiles"))) << "no partial file is left behind";

        router.tiles["t.qnr"] = {200, good};
        // The failure must not be remembered: the same reference now costs exactly one more
        // request and succeeds.
        const int before = router.hits;
        EXPECT_NE(
            append("qnr_tiles/t.qnr", TileSource{data.root(), router.base()}).find("data:image/png;base64,"),
            std::string::npos);
        EXPECT_EQ(router.hits, before + 1) << "the next view fetches again";
        EXPECT_TRUE(fs::exists(cached));
        // Without this the next case would be served the good tile from disk and never see its bad
        // body.
        fs::remove(cached);
    }
}

TEST(PngBytesFromEntry, pngFirstThenContainerThenCacheThenRouter) {
    fixtures::DataDir data;
    FakeRouter router;
    const QImage img = fixtures::solid(3, 3, Qt::green);
    const std::string tile = container_bytes(data, img);
    router.tiles["fetched.qnr"] = {200, tile};
    // Differs from the tiles in size and colour, so the bytes tell which source was used.
    data.png("joined/j.png", fixtures::solid(5, 5, Qt::red));
    data.container("qnr_tiles/t.qnr", img);
    data.container("qnr_tiles/cached.qnr", img);
    const TileSource source{data.root(), router.base()};
    const std::string joined_png = quenor::read_file(data.at("joined/j.png").string());
    // Every tile here is made from the same image, so one expected value serves the direct, cached
    // and fetched lookups.
    const std::string tile_png = quenor::tiles::read_qnr_file(data.at("qnr_tiles/t.qnr").string()).image;

    EXPECT_EQ(
        _png_bytes_from_entry(Json{{"png_path", "joined/j.png"}, {"qnr_path", "qnr_tiles/t.qnr"}}, source),
        joined_png);
    // An absolute png_path is passed over even though the file exists, and the lookup moves on to
    // qnr_path.
    EXPECT_EQ(_png_bytes_from_entry(
                  Json{{"png_path", data.root() + "/joined/j.png"}, {"qnr_path", "qnr_tiles/t.qnr"}}, source),
              tile_png);
    EXPECT_EQ(_png_bytes_from_entry(Json{{"png_path", "../j.png"}, {"img", "qnr_tiles/t.qnr"}}, source),
              tile_png);
    // Nothing exists under elsewhere/, so the tile is found by its file name in qnr_tiles; the
    // zero hit count below confirms no request was made.
    EXPECT_EQ(_png_bytes_from_entry(Json{{"qnr_path", "elsewhere/cached.qnr"}}, source), tile_png);
    EXPECT_EQ(router.hits, 0);
    EXPECT_EQ(_png_bytes_from_entry(Json{{"qnr_relpath", "qnr_tiles/fetched.qnr"}}, source), tile_png);
    EXPECT_EQ(router.hits, 1);
    EXPECT_TRUE(fs::exists(data.at("qnr_tiles/fetched.qnr")));

    // The four empty results have different causes: a base URL that is not HTTP, a 404 from the
    // router, a reference that normalises to the data folder itself, and an entry with no image
    // key.
    EXPECT_FALSE(_png_bytes_from_entry(Json{{"qnr_path", "qnr_tiles/nope.qnr"}},
                                       TileSource{data.root(), "httpx://h"}));
    EXPECT_FALSE(_png_bytes_from_entry(Json{{"qnr_path", "qnr_tiles/nope.qnr"}}, source));
    EXPECT_FALSE(_png_bytes_from_entry(Json{{"img", "a/.."}}, source));
    EXPECT_FALSE(_png_bytes_from_entry(Json{{"text", "no tile"}}, source));
}
