/*
 * Pins the exact text of four JSON writers and the strictness of the reader paired with them.
 * Literal tables fix number format, key order, escaping and layout, and round trips check that
 * written text reads back as an equal value. The last test sends one mixed document through
 * python3 and compares the results byte for byte, so a change of format has to agree with that
 * module too. Json::parse and json::parse are not interchangeable here: the second also takes NaN
 * and Infinity and limits nesting depth.
 */
#include "core/json_forms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

using quenor::Json;
namespace json = quenor::json;

namespace {

struct DoubleCase {
    double value;
    const char* text;
};

// Plain notation runs from 0.0001 up to just below 1e16; outside that range an exponent with a
// sign and at least two digits is used. Whole values keep ".0" so they read back as floating
// point. The digits are the fewest that restore the same double, which is why 0.1 + 0.2 needs
// seventeen of them while 0.1 would need one.
TEST(JsonForms, DoublesPrintShortestWithDotZeroAndExponentRules) {
    const DoubleCase cases[] = {
        {1.0, "1.0"},
        {0.5, "0.5"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {9999999999999998.0, "9999999999999998.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-0.0, "-0.0"},
        {123456.789, "123456.789"},
        {1e22, "1e+22"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-2.5e-7, "-2.5e-07"},
        {100.0, "100.0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json::format_double(c.value), c.text) << c.text;
}

// Upper case sorts before lower case and "é" comes after both, so the order follows character
// codes, not a dictionary. The object inside the array is sorted as well.
TEST(JsonForms, CanonicalSortsKeysAtEveryLevelAndKeepsNonAscii) {
    Json v = Json::parse(R"({"b":{"z":1,"a":[{"y":true,"x":null}]},"a":"é😀","A":2.0,"é":0})");
    EXPECT_EQ(json::canonical(v),
              "{\"A\":2.0,\"a\":\"é😀\",\"b\":{\"a\":[{\"x\":null,\"y\":true}],\"z\":1},\"é\":0}");
}

TEST(JsonForms, EscapesFollowEachForm) {
    // Characters are pushed one at a time because the first is NUL, which would end a C string
    // literal.
    std::string all_controls;
    for (int c = 0; c < 0x20; ++c)
        all_controls.push_back(static_cast<char>(c));
    Json v = {{"s", all_controls + "\"\\/\x7f" + "é"}};
    const std::string controls =
        "\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
        "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
        "\\u001e\\u001f";
    EXPECT_EQ(json::canonical(v), "{\"s\":\"" + controls + "\\\"\\\\/\x7f" + "é\"}");
    EXPECT_EQ(json::compact_ascii(v), "{\"s\":\"" + controls + "\\\"\\\\/\\u007f\\u00e9\"}");
}

// A character above U+FFFF needs two escapes: U+1F600 minus 0x10000 is 0xF600, whose upper ten
// bits 0x3D give d83d and lower ten bits 0x200 give de00. "z" staying ahead of "a" shows that
// insertion order is kept.
TEST(JsonForms, CompactAsciiKeepsOrderEscapesAstralAsSurrogatesAndWritesNonFiniteTokens) {
    Json v;
    v["z"] = "😀";
    v["a"] = {std::nan(""), std::numeric_limits<double>::infinity(),
              -std::numeric_limits<double>::infinity()};
    // Set explicitly because a default Json is null and would print as null instead of {}.
    v["n"] = Json::object();
    EXPECT_EQ(json::compact_ascii(v), R"({"z":"\ud83d\ude00","a":[NaN,Infinity,-Infinity],"n":{}})");
    EXPECT_EQ(json::compact_ascii(Json::object()), "{}");
}

// Empty containers stay on one line even in the indented form, and the single-line form puts a
// space after each comma and colon.
TEST(JsonForms, IndentedAndPlainLineLayouts) {
    Json v = Json::parse(R"({"k":[1,{"a":"é"}],"e":[],"o":{}})");
    EXPECT_EQ(json::indented(v),
              "{\n  \"k\": [\n    1,\n    {\n      \"a\": \"é\"\n    }\n  ],\n  \"e\": [],\n  \"o\": {}\n}");
    // The second argument switches the indented form to ASCII escapes.
    EXPECT_EQ(json::indented(v, true).find("\\u00e9") != std::string::npos, true);
    EXPECT_EQ(json::plain_line(v), R"({"k": [1, {"a": "é"}], "e": [], "o": {}})");
}

// The values reach both 64-bit ends, 2^64-1 and -2^63. Passing any of the three long ones through
// a double, with its 53-bit mantissa, could change digits or print an exponent.
TEST(JsonForms, LargeIntegersStayIntegers) {
    Json v = Json::parse("[18446744073709551615,-9223372036854775808,12345678901234567890,3]");
    EXPECT_EQ(json::canonical(v), "[18446744073709551615,-9223372036854775808,12345678901234567890,3]");
}

TEST(JsonForms, ParseAcceptsNonFiniteTokensOutsideStringsOnly) {
    Json v = json::parse(R"({"a":NaN,"b":[Infinity,-Infinity],"c":"NaN Infinity","d":-1})");
    // NaN compares unequal to itself, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(v["a"].get<double>()));
    EXPECT_EQ(v["b"][0].get<double>(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(v["b"][1].get<double>(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(v["c"], "NaN Infinity");
    EXPECT_EQ(v["d"], -1);
    EXPECT_EQ(json::compact_ascii(v), R"({"a":NaN,"b":[Infinity,-Infinity],"c":"NaN Infinity","d":-1})");
}

TEST(JsonForms, ParseRejectsBrokenInput) {
    // The tokens are case-sensitive and must end where the word ends, so "nan", "NaNx" and
    // "Infinityy" fail. The last two-byte case breaks UTF-8 because a quote stands where the byte
    // after \xc3 should continue the character.
    for (const char* bad : {"", "{", "[1,]", "NaNx", "nan", "{\"a\":\"\xff\"}", "[Infinityy]", "\"\xc3\""})
        EXPECT_THROW(json::parse(bad), std::runtime_error) << bad;
}

// Wraps inner in depth levels: depth 2 gives [[1]] for brackets and {"k":{"k":1}} for braces.
std::string nested(std::size_t depth, char open, char close, const std::string& inner = "1") {
    std::string text;
    // An object level takes six bytes, five to open and one to close, so eight per level avoids
    // regrowth.
    text.reserve(depth * 8 + inner.size());
    for (std::size_t i = 0; i < depth; ++i)
        text += open == '{' ? std::string("{\"k\":") : std::string(1, open);
    text += inner;
    text.append(depth, close);
    return text;
}

// Copying or writing a tree recurses once per level, so input nested without bound would run
// the stack out in whatever reads it next; the reader refuses it before building anything.
TEST(JsonForms, ParseRefusesNestingBeyondTheLimitAndRoundTripsUpToIt) {
    const std::size_t limit = json::MAX_NESTING_DEPTH;
    const struct {
        const char* what;
        std::string text;
        bool accepted;
    } cases[] = {
        {"arrays at the limit", nested(limit, '[', ']'), true},
        {"objects at the limit", nested(limit, '{', '}'), true},
        {"arrays one over", nested(limit + 1, '[', ']'), false},
        {"objects one over", nested(limit + 1, '{', '}'), false},
        {"100,000 arrays in a login body",
         "{\"username\":" + nested(100000, '[', ']') + ",\"password\":\"x\"}", false},
        {"unclosed brackets only", std::string(300000, '['), false},
        {"deep with non-finite numbers", nested(limit + 1, '[', ']', "NaN"), false},
        {"brackets inside strings do not count", "[\"" + std::string(5000, '[') + "\\\"{\"]", true},
        {"many shallow values",
         "[" +
             [] {
                 // Twenty thousand items of [[1]] in one array are only three levels deep, which
                 // shows that the limit counts open levels and not brackets seen.
                 std::string items;
                 for (int i = 0; i < 20000; ++i)
                     items += i ? ",[[1]]" : "[[1]]";
                 return items;
             }() +
             "]",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.accepted) {
            EXPECT_THROW(json::parse(c.text), std::runtime_error);
            continue;
        }
        const Json value = json::parse(c.text);
        const Json copy = value; // copying recurses too
        // Accepted cases hold no NaN, which would break the equality, and their objects have a
        // single key, so sorting in the canonical form cannot alter them.
        for (const std::string& written :
             {json::canonical(copy), json::compact_ascii(copy), json::indented(copy), json::plain_line(copy)})
            EXPECT_EQ(json::parse(written), value);
    }
}

// The forms must match what the standard JSON module of a dynamic language writes; python3
// is on the machine, so the test compares against it directly on a mixed document.
TEST(JsonForms, MatchesPythonJsonModuleOnMixedDocument) {
    const std::string doc =
        R"({"zeta":[1,2.5,1e-7,1e20,-0.0,123456789012345678,0.1],"alpha":{"é":"😀\u0001\n\"\\","Z":true,)"
        R"("a":null,"emoji":"\ud83c\udf89 tab\t"},"mid":"plain","numbers":[3.0,100000000000000000000.0,)"
        R"(2.2250738585072014e-308,0.30000000000000004]})";
    const std::string in_path = ::testing::TempDir() + "/jf_in.json";
    const std::string out_path = ::testing::TempDir() + "/jf_out.txt";
    // The unnamed stream closes at the end of the statement, so the file is complete before
    // python3 opens it.
    std::ofstream(in_path, std::ios::binary) << doc;
    // A NUL separates the four outputs. JSON writes control characters inside strings as escapes,
    // so a raw NUL cannot occur within an output.
    const std::string script =
        "import json,sys\n"
        "d=json.load(open(sys.argv[1],encoding='utf-8'))\n"
        "o=open(sys.argv[2],'w',encoding='utf-8',newline='')\n"
        "o.write(json.dumps(d,sort_keys=True,separators=(',',':'),ensure_ascii=False)+'\\x00')\n"
        "o.write(json.dumps(d,separators=(',',':'))+'\\x00')\n"
        "o.write(json.dumps(d,indent=2,ensure_ascii=False)+'\\x00')\n"
        "o.write(json.dumps(d,ensure_ascii=False))\n";
    const std::string py_path = ::testing::TempDir() + "/jf.py";
    std::ofstream(py_path) << script;
    const std::string cmd = "python3 " + py_path + " " + in_path + " " + out_path;
    if (std::system(cmd.c_str()) != 0)
        GTEST_SKIP() << "python3 not available";
    std::ifstream in(out_path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> expected;
    std::size_t start = 0;
    // Three NULs yield three pieces here; the text after the last one is added below.
    for (std::size_t pos; (pos = all.find('\0', start)) != std::string::npos; start = pos + 1)
        expected.push_back(all.substr(start, pos - start));
    expected.push_back(all.substr(start));
    // Stops the test before the indexing below could run past the end.
    ASSERT_EQ(expected.size(), 4u);

    const Json v = json::parse(doc);
    EXPECT_EQ(json::canonical(v), expected[0]);
    EXPECT_EQ(json::compact_ascii(v), expected[1]);
    EXPECT_EQ(json::indented(v), expected[2]);
    EXPECT_EQ(json::plain_line(v), expected[3]);
}

} // namespace
