/*
 * Runs the built qnr program as a child process and checks its exit status, standard output and
 * standard error. Each test puts its inputs in a temporary folder, starts the tool through qnr(),
 * and compares the output exactly or reads back the files it wrote. Some results are checked
 * against the library itself, by reading a packed container or recomputing a signature in the test
 * process. Status 0 is success, 1 a failed operation and 2 wrong usage.
 */
#include "router/signing.h"
#include "tiles/qnr_container.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "tests/support/raw_container.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>

using namespace quenor;

namespace {

struct ToolRun {
    int code;
    std::string out;
    std::string err;
};

ToolRun qnr(const QStringList& args, const std::string& input = {}, const QString& secret = {}) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Removes a secret inherited from the calling shell, so that a test which passes none really
    // runs without one.
    env.remove("QNR_SECRET");
    if (!secret.isEmpty())
        env.insert("QNR_SECRET", secret);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(QNR_BINARY), args);
    p.write(input.data(), static_cast<qint64>(input.size()));
    // Signals end of input; a command that reads standard input, such as canon without a file,
    // would otherwise wait until the timeout.
    p.closeWriteChannel();
    // Also false when the program could not be started, so code -1 covers both that and a run
    // longer than 60 seconds.
    if (!p.waitForFinished(60'000))
        return {-1, {}, "did not finish"};
    return {p.exitCode(), p.readAllStandardOutput().toStdString(), p.readAllStandardError().toStdString()};
}

// Binary mode keeps the bytes unchanged for comparison. A file that cannot be opened reads as an
// empty string.
std::string slurp(const QString& path) {
    std::ifstream in(path.toStdString(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void put(const QString& path, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the data is on file before a
    // child process opens it.
    std::ofstream(path.toStdString(), std::ios::binary) << bytes;
}

// The length 24 is needed because of the NULs: 8 signature bytes, 4 of chunk length, 4 of chunk
// name, then width 16 and height 8. With "pixels" that makes 30 bytes, enough for header checks
// though not a decodable picture.
const std::string png_bytes =
    std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x10\0\0\0\x08", 24) + "pixels";

} // namespace

TEST(QnrTool, packInspectExtractRoundTrip) {
    QTemporaryDir dir;
    const QString image = dir.filePath("in.png"), meta = dir.filePath("meta.json");
    // The folder sub does not exist yet, so pack has to create it.
    const QString box = dir.filePath("sub/out.qnr"), back = dir.filePath("back.png");
    put(image, png_bytes);
    put(meta, "{\"title\": \"caf\xC3\xA9\", \"n\": 1}");

    ASSERT_EQ(qnr({"pack", image, "--meta", meta, "-o", box}).code, 0);
    const tiles::QnrTile tile = tiles::read_qnr_file(box.toStdString());
    EXPECT_EQ(tile.image, png_bytes);

    const ToolRun shown = qnr({"inspect", box});
    EXPECT_EQ(shown.code, 0) << shown.err;
    // inspect keeps the metadata in its written order, title before n, unlike canon, which sorts
    // keys.
    EXPECT_EQ(shown.out,
              "{\n  \"title\": \"caf\xC3\xA9\",\n  \"n\": 1\n}\nimage: PNG, 30 bytes, 16x8 pixels\n");

    ASSERT_EQ(qnr({"extract", box, "-o", back}).code, 0);
    EXPECT_EQ(slurp(back), png_bytes);

    // Packs over the existing file; without --meta the metadata becomes an empty object.
    ASSERT_EQ(qnr({"pack", image, "-o", box}).code, 0);
    EXPECT_EQ(tiles::read_qnr_file(box.toStdString()).metadata.dump(), "{}");
}

TEST(QnrTool, errorsAreOneLineWithStatusOneAndUsageIsTwo) {
    QTemporaryDir dir;
    const QString bad = dir.filePath("bad.qnr"), empty = dir.filePath("empty.png");
    // Eight bytes with the length given, since the last four are NULs. They are read as a metadata
    // length of 0, which is refused.
    put(bad, std::string("QNR\x01\0\0\0\0", 8));
    put(empty, "");
    // Usage is checked before files are touched: extract on the corrupt container without -o gives
    // status 2 and the usage line, not the corruption error.
    const struct {
        QStringList args;
        int code;
        std::string err;
    } cases[] = {
        {{"inspect", bad}, 1, "Corrupt .qnr (meta length insane): 0\n"},
        {{"inspect", dir.filePath("none.qnr")},
         1,
         "file not found: " + dir.filePath("none.qnr").toStdString() + "\n"},
        {{"pack", empty, "-o", dir.filePath("x.qnr")}, 1, "image is empty: " + empty.toStdString() + "\n"},
        {{}, 2, "usage: qnr {inspect,extract,pack,canon,sign} ... (qnr COMMAND --help)\n"},
        {{"frobnicate"}, 2, "usage: qnr {inspect,extract,pack,canon,sign} ... (qnr COMMAND --help)\n"},
        {{"inspect"}, 2, "usage: qnr inspect FILE\n"},
        {{"extract", bad}, 2, "usage: qnr extract FILE -o IMAGE\n"},
        {{"pack", empty, "--bogus", "-o", "x"}, 2, "usage: qnr pack IMAGE [--meta META.json] -o OUT.qnr\n"},
        {{"sign", "--method", "POST"},
         2,
         "usage: qnr sign --method M --path P [--body-file F | --json FILE] [--ttl N]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const ToolRun r = qnr(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // The failed pack of an empty image must not leave an output file.
    EXPECT_FALSE(QFile::exists(dir.filePath("x.qnr")));
}

// Options are taken only as the usage lines write them: once each, the value as the next word.
TEST(QnrTool, usageRefusesOtherSpellingsAndHelpWinsAnywhere) {
    QTemporaryDir dir;
    const QString box = dir.filePath("t.qnr"), image = dir.filePath("in.png"), out = dir.filePath("out.png");
    put(image, png_bytes);
    // Makes a real container, so the refusals below are due to the arguments and not to unreadable
    // input.
    ASSERT_EQ(qnr({"pack", image, "-o", box}).code, 0);
    const std::string extract_usage = "usage: qnr extract FILE -o IMAGE\n";
    const struct {
        QStringList args;
        std::string usage;
    } refused[] = {
        {{"extract", box, "-o", out, "-o", out}, extract_usage},
        {{"extract", box, "-o"}, extract_usage},
        {{"extract", box, "-o" + out}, extract_usage},
        {{"extract", box, "--o", out}, extract_usage},
        {{"extract", "--", box, "-o", out}, extract_usage},
        {{"pack", image, "--meta=" + image, "-o", out},
         "usage: qnr pack IMAGE [--meta META.json] -o OUT.qnr\n"},
        {{"inspect", box, box}, "usage: qnr inspect FILE\n"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const ToolRun r = qnr(c.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, c.usage);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(QFile::exists(out));

    // Help is honoured even next to an unknown option or after --, and goes to standard output
    // with status 0.
    for (const QStringList& args :
         {QStringList{"extract", "--bogus", "-h"}, QStringList{"canon", "--", "--help"}}) {
        const ToolRun r = qnr(args);
        EXPECT_EQ(r.code, 0) << args.join(' ').toStdString();
        EXPECT_EQ(r.out.rfind("usage: qnr " + args[0].toStdString(), 0), 0u) << r.out;
    }
}

// Input nested 100,000 levels deep reads as bad JSON in every command, never a crash.
TEST(QnrTool, deeplyNestedJsonIsAnErrorInEveryCommand) {
    QTemporaryDir dir;
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const QString box = dir.filePath("deep.qnr"), meta = dir.filePath("deep.json"),
                  image = dir.filePath("in.png");
    // Wraps the text directly, because the pack command would itself refuse this metadata.
    put(box, quenor::testing::raw_container(deep, png_bytes));
    put(meta, deep);
    put(image, png_bytes);
    const struct {
        QStringList args;
        std::string input;
    } cases[] = {
        {{"inspect", box}, {}},
        {{"extract", box, "-o", dir.filePath("out.png")}, {}},
        {{"pack", image, "--meta", meta, "-o", dir.filePath("out.qnr")}, {}},
        {{"canon", meta}, {}},
        {{"canon"}, deep},
        {{"sign", "--method", "POST", "--path", "/route", "--json", meta}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        // Every case gets a secret, so sign fails on the JSON and not on a missing key.
        const ToolRun r = qnr(c.args, c.input, QStringLiteral("s3cret"));
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find("nested deeper than"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line";
    }
    // The image inside the container is intact, yet extract writes nothing when the metadata
    // cannot be parsed.
    EXPECT_FALSE(QFile::exists(dir.filePath("out.png")));
    EXPECT_FALSE(QFile::exists(dir.filePath("out.qnr")));
}

TEST(QnrTool, helpOnEveryCommand) {
    for (const QString command : {"inspect", "extract", "pack", "canon", "sign"}) {
        const ToolRun r = qnr({command, "--help"});
        EXPECT_EQ(r.code, 0);
        // Position 0 makes rfind a starts-with test, so the usage line must come first.
        EXPECT_EQ(r.out.rfind("usage: qnr " + command.toStdString(), 0), 0u) << r.out;
    }
    const ToolRun top = qnr({"--help"});
    EXPECT_EQ(top.code, 0);
    EXPECT_NE(top.out.find("sign: "), std::string::npos);
}

TEST(QnrTool, canonFromFileOrStandardInputWithoutNewline) {
    QTemporaryDir dir;
    const std::string text = "{\"b\": [1, {\"d\": 1, \"c\": \"\xC3\xA9\\n\"}], \"a\": null}";
    // Keys are sorted at each level and spaces dropped, while the array order, the raw UTF-8
    // character and the escaped newline stay. The exact comparison also rules out a trailing
    // newline.
    const std::string expected = "{\"a\":null,\"b\":[1,{\"c\":\"\xC3\xA9\\n\",\"d\":1}]}";
    EXPECT_EQ(qnr({"canon"}, text).out, expected);
    put(dir.filePath("in.json"), text);
    EXPECT_EQ(qnr({"canon", dir.filePath("in.json")}).out, expected);
    const ToolRun bad = qnr({"canon"}, "{nope");
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1);
}

TEST(QnrTool, signUsesTheEnvironmentSecretAndNeverPrintsIt) {
    QTemporaryDir dir;
    const QString body = dir.filePath("body.json"), json_file = dir.filePath("obj.json");
    put(body, "{\"a\":\"\xC3\xA9\"}");
    // Same object as body but with extra spaces, so the hashes agree only if --json is
    // canonicalised first.
    put(json_file, "{ \"a\" : \"\xC3\xA9\" }");
    const QString secret = "s3cr3t-value";

    // Lower-case method, path without its slash and an oversized ttl: the checks below expect
    // POST, /route and 300.
    const ToolRun a = qnr(
        {"sign", "--method", "post", "--path", "route", "--body-file", body, "--ttl", "1000"}, {}, secret);
    ASSERT_EQ(a.code, 0) << a.err;
    const ToolRun b = qnr({"sign", "--method", "POST", "--path", "/route", "--json", json_file}, {}, secret);
    ASSERT_EQ(b.code, 0) << b.err;

    // Splits a token at its colons. The loop stops at the last one, so the final field, the
    // signature, is added afterwards. The token must not be empty, which the status checks above
    // guard.
    const auto fields = [](std::string token) {
        token.pop_back(); // newline
        std::vector<std::string> parts;
        std::size_t start = 0, colon;
        while ((colon = token.find(':', start)) != std::string::npos) {
            parts.push_back(token.substr(start, colon - start));
            start = colon + 1;
        }
        parts.push_back(token.substr(start));
        return parts;
    };
    const auto fa = fields(a.out), fb = fields(b.out);
    ASSERT_EQ(fa.size(), 7u);
    ASSERT_EQ(fb.size(), 7u);
    // A requested ttl of 1000 is cut to 300; with no --ttl the value is 60.
    EXPECT_EQ(fa[2], "300");
    EXPECT_EQ(fb[2], "60");
    EXPECT_EQ(fa[3], "POST");
    EXPECT_EQ(fa[4], "/route");
    EXPECT_EQ(fa[5], router::sha256_hex("{\"a\":\"\xC3\xA9\"}"));
    EXPECT_EQ(fb[5], fa[5]); // --json is canonicalised to the same bytes
    // The signature covers the first six fields joined with |, although the printed token
    // separates them with colons.
    const std::string signed_string =
        fa[0] + "|" + fa[1] + "|" + fa[2] + "|" + fa[3] + "|" + fa[4] + "|" + fa[5];
    EXPECT_EQ(fa[6], router::hmac_sha256_hex(secret.toStdString(), signed_string));
    EXPECT_EQ(a.out.find(secret.toStdString()), std::string::npos);

    // A missing secret is a failed operation, status 1, while two body sources or a ttl that is
    // not a number are usage errors, status 2.
    const ToolRun none = qnr({"sign", "--method", "GET", "--path", "/x"});
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.err, std::string(router::NO_SECRET_ERROR) + "\n");
    const ToolRun both = qnr(
        {"sign", "--method", "GET", "--path", "/x", "--body-file", body, "--json", json_file}, {}, secret);
    EXPECT_EQ(both.code, 2);
    EXPECT_EQ(qnr({"sign", "--method", "GET", "--path", "/x", "--ttl", "ten"}, {}, secret).code, 2);
}
