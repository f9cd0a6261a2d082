/*
 * Checks the reader and writer of .qnr files byte by byte. The layout is a four-byte magic, a
 * big-endian metadata length, JSON metadata, a big-endian image length and the image bytes; the
 * helpers build it on their own, so the product code is not compared with itself. The fixture puts
 * byte strings into a temporary folder, and the tests read them back and compare the exception
 * text or the content. The writer's output is compared with what the same helper builds.
 */
#include "tiles/qnr_container.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace quenor;
using namespace quenor::tiles;
using namespace std::string_literals;

namespace {

// Each cast keeps the low eight bits of the shifted value, so 50'000'001 (0x02FAF081) becomes the
// bytes 02 FA F0 81.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

const std::string magic("QNR\x01", 4);
// 21 is eight signature bytes plus the thirteen of the text; the length must change with the
// literal, or the string is cut short or runs past it.
const std::string png("\x89PNG\r\n\x1a\nrest-of-image", 21);

std::string container(const std::string& meta, const std::string& image) {
    return magic + be32(static_cast<std::uint32_t>(meta.size())) + meta +
           be32(static_cast<std::uint32_t>(image.size())) + image;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class QnrContainer : public testing::Test {
  protected:
    QTemporaryDir dir;
    std::string path(const std::string& name) const { return dir.path().toStdString() + "/" + name; }
    std::string put(const std::string& name, const std::string& bytes) const {
        const std::string p = path(name);
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // Only a QnrFormatError is turned into text. Another exception type leaves this method and
    // fails the test, and a read that succeeds yields the placeholder, which matches no expected
    // message.
    std::string error_of(const std::string& bytes) const {
        const std::string p = put("case.qnr", bytes);
        try {
            read_qnr_file(p);
        } catch (const QnrFormatError& e) {
            return e.what();
        }
        return "<no format error>";
    }
};

} // namespace

// Values at the limit show that it is inclusive: M = 50'000'000 passes the range check and fails
// only later, because two bytes follow where fifty million were announced, while 50'000'001 is
// refused outright. For the cut image, 19 bytes precede the image (4 + 4 + 7 + 4), so 25 bytes
// leave 6 of its 21.
TEST_F(QnrContainer, formatErrorsInReadingOrder) {
    const std::string ok_meta = "{\"a\":1}";
    const struct {
        const char* name;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"magic only", magic, "Corrupt .qnr (meta length truncated)."},
        {"cut meta length", magic + "\0\0"s, "Corrupt .qnr (meta length truncated)."},
        {"M zero", magic + be32(0) + be32(1) + "x", "Corrupt .qnr (meta length insane): 0"},
        {"M one over", magic + be32(50'000'001), "Corrupt .qnr (meta length insane): 50000001"},
        {"M all ones", magic + be32(0xFFFFFFFF), "Corrupt .qnr (meta length insane): 4294967295"},
        {"M at limit", magic + be32(50'000'000) + "{}", "Corrupt .qnr (metadata truncated)."},
        {"cut in meta", magic + be32(7) + "{\"a\":", "Corrupt .qnr (metadata truncated)."},
        {"no image length", magic + be32(7) + ok_meta, "Corrupt .qnr (image length truncated)."},
        {"cut image length", magic + be32(7) + ok_meta + "\0\0\0"s, "Corrupt .qnr (image length truncated)."},
        {"N zero", magic + be32(7) + ok_meta + be32(0), "Corrupt .qnr (image length insane): 0"},
        {"N one over", magic + be32(7) + ok_meta + be32(200'000'001),
         "Corrupt .qnr (image length insane): 200000001"},
        {"N at limit", magic + be32(7) + ok_meta + be32(200'000'000) + "abc",
         "Corrupt .qnr (image bytes truncated)."},
        {"cut in image", container(ok_meta, png).substr(0, 25), "Corrupt .qnr (image bytes truncated)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(c.bytes), c.message);
    }
}

TEST_F(QnrContainer, badMetadataIsReportedBeforeTheImage) {
    // Broken JSON, then invalid UTF-8; both followed by an insane image length that must never be seen.
    for (const std::string meta : {"{\"a\":", "{\"a\":\"\xFF\"}", "\xEF\xBB\xBF{}"}) {
        // The third text is a byte order mark before a valid {}, which must be refused too. The
        // length 0 after the metadata would give a format error of its own if it were reached
        // first.
        const std::string p =
            put("bad.qnr", magic + be32(static_cast<std::uint32_t>(meta.size())) + meta + be32(0));
        try {
            read_qnr_file(p);
            ADD_FAILURE() << "no error for " << meta;
        } catch (const QnrFormatError& e) {
            // Clauses are tried in order, so this one has to stand before the std::runtime_error
            // clause that accepts the expected failure.
            ADD_FAILURE() << "format error instead of a decoding error: " << e.what();
        } catch (const std::runtime_error&) {
        }
    }
}

TEST_F(QnrContainer, headerErrorQuotesThePathLikeAStringLiteral) {
    const std::string bad("QNR\x02", 4);
    const struct {
        std::string name;
        std::string literal_tail;
    } cases[] = {
        {"plain.qnr", "/plain.qnr'"},
        {"back\\slash.qnr", "/back\\\\slash.qnr'"},
        {"it's.qnr", "/it's.qnr\""},
        {"both'\".qnr", "/both\\'\".qnr'"},
        {"caf\xC3\xA9.qnr", "/caf\xC3\xA9.qnr'"},
        {"tab\t.qnr", "/tab\\t.qnr'"},
        {"raw\xFF.qnr", "/raw\\udcff.qnr'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = put(c.name, bad + "rest");
        // The tail ends with the closing quote, which is the opening one as well. A name with only
        // a single quote switches to double quotes; a name with both kinds keeps single quotes and
        // escapes the inner one.
        const char open = c.literal_tail.back();
        try {
            read_qnr_file(p);
            ADD_FAILURE() << "no error";
        } catch (const QnrFormatError& e) {
            EXPECT_EQ(e.what(), "Invalid .qnr header in " + std::string(1, open) + dir.path().toStdString() +
                                    c.literal_tail);
        }
    }
    // Fewer bytes than the magic, even none, count as a wrong header and not as truncation.
    EXPECT_EQ(error_of("QN"), "Invalid .qnr header in '" + path("case.qnr") + "'");
    EXPECT_EQ(error_of(""), "Invalid .qnr header in '" + path("case.qnr") + "'");
}

TEST_F(QnrContainer, missingEmptyOrFolderPathIsFileNotFound) {
    std::filesystem::create_directory(path("folder.qnr"));
    for (const std::string& p : {path("missing.qnr"), path("folder.qnr"), std::string()}) {
        SCOPED_TRACE(p);
        try {
            read_qnr_file(p);
            ADD_FAILURE() << "no error";
        } catch (const QnrFileNotFound& e) {
            EXPECT_EQ(e.what(), p);
        }
    }
}

TEST_F(QnrContainer, readsAnyJsonValueAndIgnoresTrailingBytes) {
    const struct {
        std::string meta;
        Json expected;
    } cases[] = {
        {"[1,2]", Json::array({1, 2})},
        {"42", Json(42)},
        {"{\"t\":\"\\u00e9\"}", Json{{"t", "\xC3\xA9"}}},
        {"{\"t\":\"\xC3\xA9\"}", Json{{"t", "\xC3\xA9"}}},
        {"{\"z\":1,\"a\":2}", Json{{"z", 1}, {"a", 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.meta);
        const QnrTile plain = read_qnr_file(put("t.qnr", container(c.meta, png)));
        EXPECT_EQ(plain.metadata, c.expected);
        EXPECT_EQ(plain.metadata.dump(), c.expected.dump()); // member order too
        EXPECT_EQ(plain.image, png);
        const QnrTile trailing = read_qnr_file(put("t2.qnr", container(c.meta, png) + "trailing junk"));
        EXPECT_EQ(trailing.metadata, plain.metadata);
        EXPECT_EQ(trailing.image, plain.image);
    }
}

TEST_F(QnrContainer, writerEmitsExactBytesAndRoundTrips) {
    Json meta = Json::object();
    meta["z"] = "caf\xC3\xA9";
    meta["a"] = Json::array({1, "\xF0\x9F\x98\x80"});
    const std::string out = path("deep/er/tile.qnr");
    _write_qnr_container(out, png, meta);

    // Members keep insertion order and text outside ASCII is escaped; U+1F600 lies above FFFF and
    // so needs the surrogate pair d83d, de00.
    const std::string expected_meta = "{\"z\":\"caf\\u00e9\",\"a\":[1,\"\\ud83d\\ude00\"]}";
    EXPECT_EQ(slurp(out), container(expected_meta, png));

    const QnrTile back = read_qnr_file(out);
    EXPECT_EQ(back.metadata.dump(), meta.dump());
    EXPECT_EQ(back.image, png);

    _write_qnr_container(out, "x", Json::object());
    EXPECT_EQ(slurp(out), container("{}", "x")); // overwritten, M = 2
}

TEST_F(QnrContainer, writerFailsWhenTheFolderCannotBeMade) {
    // A regular file stands where the folder would have to be, so creating the parent folder must
    // fail.
    put("blocker", "file");
    EXPECT_ANY_THROW(_write_qnr_container(path("blocker/tile.qnr"), png, Json::object()));
}
