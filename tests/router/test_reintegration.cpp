/*
 * Exercises the steps that turn a router payload into stored data: unwrapping the envelope, taking
 * wallet figures, rewriting segments as selection entries and copying tile files under fresh
 * names. The PayloadShape tests compare parsed JSON in memory and touch no disk. The TileStash
 * tests share a fixture with a temporary root, two tiles inside it and one file outside, and hand
 * the same resolver to both stash functions.
 */
#include "router/reintegration.h"

#include "core/atomic_file.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <regex>

using namespace quenor;
using namespace quenor::pipeline;
namespace fs = std::filesystem;

TEST(PayloadShape, unwrapTable) {
    // Empty values of other types (null, [], 0, a blank string) count as an empty object and are
    // stored, while non-empty ones are refused. An object under enriched_json wins over result,
    // and unwrapping goes one level deep: the row with x and y stores {"result":{"x":1}}, inner
    // result unopened. An envelope key holding a non-object is passed over, so [1] gives way to
    // result. Status is judged after unwrapping, which is why a failed status inside enriched_json
    // gives Failed.
    const struct {
        const char* payload;
        PayloadKind kind;
        const char* object; // the object in hand when stored
    } cases[] = {
        {"null", PayloadKind::Store, "{}"},
        {"[]", PayloadKind::Store, "{}"},
        {"0", PayloadKind::Store, "{}"},
        {R"("")", PayloadKind::Store, "{}"},
        {"[1]", PayloadKind::NotObject, ""},
        {R"("text")", PayloadKind::NotObject, ""},
        {"5", PayloadKind::NotObject, ""},
        {R"({"status":"pending"})", PayloadKind::Pending, ""},
        {R"({"status":"failed"})", PayloadKind::Failed, ""},
        {R"({"status":"FAILED","selections":[]})", PayloadKind::Store,
         R"({"status":"FAILED","selections":[]})"},
        {R"({"enriched_json":{"status":"failed"}})", PayloadKind::Failed, ""},
        {R"({"result":{"selections":[{"text":"a"}]}})", PayloadKind::Store,
         R"({"selections":[{"text":"a"}]})"},
        {R"({"enriched_json":{"result":{"x":1}},"result":{"y":2}})", PayloadKind::Store,
         R"({"result":{"x":1}})"},
        {R"({"enriched_json":[1],"result":{"y":2}})", PayloadKind::Store, R"({"y":2})"},
        {R"({"result":"text","selections":[]})", PayloadKind::Store, R"({"result":"text","selections":[]})"},
    };
    for (const auto& c : cases) {
        const Unwrapped u = unwrap_payload(json::parse(c.payload));
        EXPECT_EQ(u.kind, c.kind) << c.payload;
        // Rows of the other kinds carry no document to parse, so the object is compared for Store
        // alone.
        if (c.kind == PayloadKind::Store) {
            EXPECT_EQ(u.object, json::parse(c.object)) << c.payload;
        }
    }
}

TEST(PayloadShape, walletFiguresTable) {
    // With a fallback rate of 70, a null or zero rate becomes 70 and 99 stays 99. A null or blank
    // balance becomes 0, and 12.9 is cut to 12. Words, arrays and objects are not taken, just like
    // an absent key.
    const struct {
        const char* object;
        long long balance; // -1 = not taken
        long long rate;    // -1 = not taken
    } cases[] = {
        {R"({})", -1, -1},
        {R"({"balance_cents":250})", 250, -1},
        {R"({"balance_cents":null,"rate_cents_per_1k":null})", 0, 70},
        {R"({"balance_cents":"","rate_cents_per_1k":0})", 0, 70},
        {R"({"balance_cents":12.9,"rate_cents_per_1k":99})", 12, 99},
        {R"({"balance_cents":"lots","rate_cents_per_1k":"cheap"})", -1, -1},
        {R"({"balance_cents":[1],"rate_cents_per_1k":{}})", -1, -1},
    };
    for (const auto& c : cases) {
        const TakenFigures t = take_wallet_figures(json::parse(c.object), 70);
        EXPECT_EQ(t.balance_cents.value_or(-1), c.balance) << c.object;
        EXPECT_EQ(t.rate_cents_per_1k.value_or(-1), c.rate) << c.object;
        // A balance of 0 is still a taken figure, so the test is for >= 0 and not for non-zero.
        EXPECT_EQ(t.any(), c.balance >= 0 || c.rate >= 0) << c.object;
    }
    // When the fallback rate is itself 0, the result is 50.
    EXPECT_EQ(take_wallet_figures(json::parse(R"({"rate_cents_per_1k":0})"), 0).rate_cents_per_1k, 50);
}

TEST(PayloadShape, segmentsBecomeSelectionEntries) {
    // The raw literal leaves the doubled backslashes to the JSON parser, so img holds single ones.
    // The four objects mix the accepted key names: text or txt for the text, and img, qnr_path or
    // qnr_relpath for the tile.
    const Json payload = json::parse(R"({
      "source": "  https://src.example/page  ",
      "segments": [
        {"text": "one", "img": "C:\\Users\\x\\tiles\\A.QNR", "token_count": null, "metadata": {"k": [1]}},
        {"txt": "two", "img": "qnr_tiles/sub/b.qnr", "token_count": " 17 "},
        {"text": "three", "img": "", "qnr_path": " /tmp/pic.png ", "token_count": ""},
        {"qnr_relpath": "out/c.qnr", "png_path": "joined/x.png", "token_count": 4.0},
        "not an object", 7
      ]})");
    ASSERT_TRUE(is_segments_shape(payload));
    const Json converted = segments_to_selections(payload);
    // Six segments become four entries because the string and the number are dropped. A Windows
    // path and out/c.qnr shrink to their file name under qnr_tiles/, while a path already there
    // keeps its subfolder. Token counts of null and blank give 0, " 17 " gives 17 and 4.0 gives 4.
    // The trimmed source becomes the url of all four.
    const Json expected = json::parse(R"({"selections": [
      {"text":"one","qnr_path":"qnr_tiles/A.QNR","png_path":"","url":"https://src.example/page","token_count":0,"metadata":{"k":[1]}},
      {"text":"two","qnr_path":"qnr_tiles/sub/b.qnr","png_path":"","url":"https://src.example/page","token_count":17,"metadata":{}},
      {"text":"three","qnr_path":"/tmp/pic.png","png_path":"","url":"https://src.example/page","token_count":0,"metadata":{}},
      {"text":"","qnr_path":"qnr_tiles/c.qnr","png_path":"joined/x.png","url":"https://src.example/page","token_count":4,"metadata":{}}
    ]})");
    EXPECT_EQ(converted, expected);
    // The presence of selections rules the segments shape out, even when both lists are empty.
    EXPECT_FALSE(is_segments_shape(json::parse(R"({"segments":[],"selections":[]})")));
}

TEST(PayloadShape, entriesDropNonObjects) {
    const auto entries =
        entries_of(json::parse(R"({"selections":[{"text":"a","extra":1}, 3, "x", null, {}]})"));
    // The empty object counts as an entry; 3, "x" and null do not.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], json::parse(R"({"text":"a","extra":1})"));
    EXPECT_TRUE(entries_of(json::parse(R"({"selections":{"a":1}})")).empty());
}

// The root is a subfolder of the temporary directory, so secret.qnr lies one step above it, within
// reach of a "../" reference. QTemporaryDir removes the whole tree when the fixture goes.
class TileStash : public ::testing::Test {
  protected:
    void SetUp() override {
        root = dir.filePath("sessions").toStdString();
        fs::create_directories(root + "/incoming");
        write_file_atomic(root + "/incoming/t.qnr", "QNR-bytes");
        write_file_atomic(root + "/incoming/noext", "raw");
        write_file_atomic(dir.filePath("secret.qnr").toStdString(), "outside");
        resolve = [this](const std::string& ref) { return contained_existing_file(root, ref); };
    }
    QTemporaryDir dir;
    std::string root;
    TileResolver resolve;
};

TEST_F(TileStash, copiesUnderUniqueNamesAndKeepsSource) {
    const std::string key = "2026-03-14 19:15:02.123456";
    const std::string a = stash_tile_with_unique_name(root, "incoming/t.qnr", key, 0, resolve);
    const std::string b = stash_tile_with_unique_name(root, "incoming\\t.qnr", key, 1, resolve);
    // The space in the key becomes an underscore and the colons become dashes, but the dot stays.
    // Then come the index and 16 hex digits.
    EXPECT_TRUE(
        std::regex_match(a, std::regex(R"(qnr_tiles/2026-03-14_19-15-02\.123456_0_[0-9a-f]{16}\.qnr)")))
        << a;
    EXPECT_TRUE(
        std::regex_match(b, std::regex(R"(qnr_tiles/2026-03-14_19-15-02\.123456_1_[0-9a-f]{16}\.qnr)")))
        << b;
    EXPECT_NE(a, b);
    EXPECT_EQ(read_file(root + "/" + a), "QNR-bytes");
    EXPECT_TRUE(fs::exists(root + "/incoming/t.qnr"));
    const std::string c = stash_tile_with_unique_name(root, "incoming/noext", key, 2, resolve);
    EXPECT_EQ(c.substr(c.size() - 4), ".qnr");
    // The fallback name differs in two ways: the dot in the key also turns into a dash, and the
    // ending is six decimal digits.
    const std::string f = fallback_stash_tile(root, "incoming/t.qnr", key, 3, resolve);
    EXPECT_TRUE(std::regex_match(f, std::regex(R"(qnr_tiles/2026-03-14_19-15-02-123456_3_[0-9]{6}\.qnr)")))
        << f;
}

TEST_F(TileStash, rejectedOrMissingReferencesStayUnchanged) {
    // The link itself sits inside the root and only its target is outside, so comparing path text
    // would not be enough to refuse it.
    fs::create_symlink(dir.filePath("secret.qnr").toStdString(), root + "/incoming/link.qnr");
    const std::string secret = dir.filePath("secret.qnr").toStdString();
    for (const std::string& ref : {std::string(""), secret, std::string("../secret.qnr"),
                                   std::string("incoming/../../secret.qnr"), std::string("C:/x/secret.qnr"),
                                   std::string("incoming/link.qnr"), std::string("qnr_tiles/not-here.qnr")}) {
        // A reference that cannot be stashed comes back as given, which lets the caller keep it.
        EXPECT_EQ(stash_tile_with_unique_name(root, ref, "k", 0, resolve), ref) << ref;
        EXPECT_EQ(fallback_stash_tile(root, ref, "k", 0, resolve), ref) << ref;
    }
    // The folder may exist as long as it is empty. The exists check has to come first, since
    // is_empty throws for a missing path.
    EXPECT_FALSE(fs::exists(root + "/qnr_tiles") && !fs::is_empty(root + "/qnr_tiles"));
}
