// String escaping in the written forms. The writer skips plain bytes a block at a time, so a
// byte that needs care is tested at every offset of a block, next to others, and across block
// ends; python3's json module is the reference for every valid text.
#include "core/json_forms.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using quenor::Json;
namespace json = quenor::json;

namespace {

// One of each kind of character the forms treat differently: the short escapes, other
// controls, the edges of the plain range, DEL, and non-ASCII of every UTF-8 length.
const std::vector<std::string>& specials() {
    static const std::vector<std::string> all = {
        "\"",
        "\\",
        "\n",
        "\r",
        "\t",
        "\b",
        "\f",
        std::string(1, '\0'),
        "\x01",
        "\x1f",
        " ",
        "~",
        "\x7f",
        "/",
        "\xC3\xA9",         // U+00E9
        "\xC2\x80",         // U+0080, the first two-byte character
        "\xE2\x82\xAC",     // U+20AC
        "\xE2\x80\xA8",     // U+2028, a line separator JSON leaves alone
        "\xEF\xBF\xBF",     // U+FFFF
        "\xF0\x9F\x98\x80", // U+1F600, a surrogate pair in ASCII form
        "\xF4\x8F\xBF\xBF", // U+10FFFF
    };
    return all;
}

std::vector<std::string> escape_cases() {
    std::vector<std::string> cases;
    // A special at every offset of strings around one, two and three blocks of 16 bytes, in
    // plain ASCII and in two-byte text (so multi-byte characters also straddle block ends).
    for (const std::string filler : {"a", "\xC3\xA9"}) {
        for (std::size_t len : {1, 2, 15, 16, 17, 31, 32, 33, 47, 48, 49}) {
            for (std::size_t pos = 0; pos < len; ++pos) {
                for (const auto& special : specials()) {
                    std::string s;
                    for (std::size_t k = 0; k < len; ++k)
                        s += k == pos ? special : filler;
                    cases.push_back(s);
                }
            }
        }
    }
    // Specials back to back, and one of each every few bytes across many blocks.
    std::string dense, sparse;
    for (int round = 0; round < 3; ++round)
        for (const auto& special : specials())
            dense += special;
    std::mt19937 rng(7);
    for (int k = 0; k < 4000; ++k) {
        const auto& special = specials()[rng() % specials().size()];
        sparse += std::string(rng() % 40, 'x') + special;
    }
    cases.push_back(dense);
    cases.push_back(sparse);
    std::string every_ascii;
    for (int c = 0; c < 0x80; ++c)
        every_ascii.push_back(static_cast<char>(c));
    cases.push_back(every_ascii);
    cases.push_back("");
    cases.push_back(std::string(100000, 'p'));
    return cases;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(JsonEscapes, EveryEscapeClassAtEveryBlockOffsetMatchesPython) {
    const std::vector<std::string> cases = escape_cases();
    const std::string in_path = ::testing::TempDir() + "/je_in.json";
    const std::string out_path = ::testing::TempDir() + "/je_out.txt";
    const std::string py_path = ::testing::TempDir() + "/je.py";
    // nlohmann's own writer makes the input, so the reference never reads our output.
    std::ofstream(in_path, std::ios::binary) << Json(cases).dump(-1, ' ', true);
    std::ofstream(py_path) << "import json,sys\n"
                              "cases=json.load(open(sys.argv[1],encoding='utf-8'))\n"
                              "with open(sys.argv[2],'wb') as o:\n"
                              "  for s in cases:\n"
                              "    o.write(json.dumps(s,ensure_ascii=False).encode()+b'\\n')\n"
                              "    o.write(json.dumps(s).encode()+b'\\n')\n";
    const std::string cmd = "python3 " + py_path + " " + in_path + " " + out_path;
    if (std::system(cmd.c_str()) != 0)
        GTEST_SKIP() << "python3 not available";
    const std::string all = slurp(out_path);

    // Escaped controls keep raw line breaks out of both forms, so lines split the answers.
    std::vector<std::string> expected;
    for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
        expected.push_back(all.substr(start, end - start));
    ASSERT_EQ(expected.size(), cases.size() * 2);
    int failures = 0;
    for (std::size_t k = 0; k < cases.size() && failures < 10; ++k) {
        const Json value = cases[k];
        const std::string raw = json::canonical(value), ascii = json::compact_ascii(value);
        if (raw != expected[2 * k] || ascii != expected[2 * k + 1]) {
            ++failures;
            ADD_FAILURE() << "case " << k << " (" << cases[k].size() << " bytes)\n  canonical " << raw
                          << "\n  python    " << expected[2 * k] << "\n  ascii     " << ascii
                          << "\n  python    " << expected[2 * k + 1];
        }
    }
    // Keys go through the same writer as values.
    ASSERT_EQ(cases[5], "\b");
    const Json object = {{"\"", 2}, {cases[5], 1}};
    EXPECT_EQ(json::canonical(object), "{" + expected[10] + ":1,\"\\\"\":2}");
}

// Bytes that are not UTF-8 pass through the raw forms untouched (the signature covers exactly
// what the page gave us); the ASCII form writes U+FFFD for each byte that starts no valid sequence.
TEST(JsonEscapes, InvalidUtf8IsCopiedRawAndReplacedInAsciiForm) {
    const struct {
        const char* what;
        std::string text;
        std::string raw; // between the quotes of the raw forms, when not the text itself
        std::string ascii;
    } cases[] = {
        {"lone high byte",
         "a\xff"
         "b",
         "", "a\\ufffdb"},
        {"truncated at the end", "abc\xC3", "", "abc\\ufffd"},
        {"continuation without a lead", "\x80\x80x", "", "\\ufffd\\ufffdx"},
        {"overlong slash", "\xC0\xAF", "", "\\ufffd\\ufffd"},
        {"surrogate half", "\xED\xA0\x80", "", "\\ufffd\\ufffd\\ufffd"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        {"lead byte cut by a quote", "\xE2\x82\"", "\xE2\x82\\\"", "\\ufffd\\ufffd\\\""},
        {"invalid byte at the end of a block", std::string(15, 'a') + "\xFE" + std::string(16, 'b'), "",
         std::string(15, 'a') + "\\ufffd" + std::string(16, 'b')},
        {"valid sequence across a block end", std::string(15, 'a') + "\xE2\x82\xAC" + "\xFF", "",
         std::string(15, 'a') + "\\u20ac\\ufffd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Json value = c.text;
        const std::string raw_inner = c.raw.empty() ? c.text : c.raw;
        EXPECT_EQ(json::canonical(value), "\"" + raw_inner + "\"");
        EXPECT_EQ(json::plain_line(value), "\"" + raw_inner + "\"");
        EXPECT_EQ(json::compact_ascii(value), "\"" + c.ascii + "\"");
    }
}

} // namespace
