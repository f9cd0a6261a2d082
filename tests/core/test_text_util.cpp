/*
 * Checks the text helpers through tables of input and expected output, with the weight on edge
 * cases: malformed UTF-8, empty text, rounding ties and the smallest 64-bit integer. The cases are
 * independent of one another except for the locale test, which changes process-wide state and puts
 * it back at its end.
 */
#include "core/text_util.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <limits>
#include <optional>

using namespace quenor;

// Text that already looks like an entity is escaped again, so "&amp;" becomes "&amp;amp;", and
// callers must escape once. Multi-byte characters pass through unchanged.
TEST(TextUtil, htmlEscapeMatchesTheFiveEntities) {
    EXPECT_EQ(html_escape(R"(<a href="x">Tom & 'Jo'</a>)"),
              "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#x27;Jo&#x27;&lt;/a&gt;");
    EXPECT_EQ(html_escape("&amp;"), "&amp;amp;");
    EXPECT_EQ(html_escape("caf\xC3\xA9 \xF0\x9F\x98\x80"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
    EXPECT_EQ(html_escape(""), "");
}

// Malformed input still has a defined length: a byte that does not belong to a whole sequence
// counts as one. A prefix longer than the text returns all of it. The literal with \xFF is split
// because the following "b" is a hex digit and would join the escape.
TEST(TextUtil, lengthAndPrefixCountCodePoints) {
    struct Case {
        std::string text;
        std::size_t length;
        std::size_t n;
        std::string prefix;
    } cases[] = {
        {"", 0, 3, ""},
        {"abc", 3, 2, "ab"},
        {"\xC3\xA9t\xC3\xA9", 3, 1, "\xC3\xA9"},                        // two-byte letters
        {"\xE2\x80\xA6x", 2, 1, "\xE2\x80\xA6"},                        // three-byte ellipsis
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x81", 2, 1, "\xF0\x9F\x98\x80"}, // beyond the BMP
        {"a\xFF"
         "b",
         3, 2, "a\xFF"},            // a stray byte counts once
        {"\xE2\x80", 2, 1, "\xE2"}, // a cut sequence: one per byte
        {"abc", 3, 10, "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(utf8_length(c.text), c.length);
        EXPECT_EQ(utf8_prefix(c.text, c.n), c.prefix);
    }
}

// Trimming works on whole characters, so the three bytes of U+3000 go together. Inner spaces stay,
// and a stray \xFF at the end is kept along with the space before it.
TEST(TextUtil, trimRemovesUnicodeWhiteSpaceOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"  hello \t\n", "hello"},
        {"\xC2\xA0nbsp\xE3\x80\x80", "nbsp"},                       // U+00A0 and the ideographic space
        {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},                         // line and paragraph separators
        {"\x1C\x1Fx\x0B\x0C", "x"},                                 // ASCII separators count as space
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"}, // zero-width space is not white space
        {"a  b", "a  b"},
        {" \t ", ""},
        {"", ""},
        {" \xC3\xA9 ", "\xC3\xA9"},
        {"x \xFF", "x \xFF"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(trim(in), out);
    }
}

// Quotes and backslashes get a backslash and bytes outside printable ASCII become \xNN, so a
// terminal sequence or line break in a body cannot act on a log. The length in brackets counts the
// original bytes, before escaping and cutting.
TEST(TextUtil, bodyExcerptIsShortPrintableAndSaysTheLength) {
    const struct {
        std::string body;
        const char* expected;
    } cases[] = {
        {"", "\"\" (0 bytes)"},
        {"{\"error\":\"nope\"}", "\"{\\\"error\\\":\\\"nope\\\"}\" (16 bytes)"},
        {"a\x1b[2Jb\n\xc3\xa9\\", "\"a\\x1b[2Jb\\x0a\\xc3\\xa9\\\\\" (10 bytes)"},
        {std::string(200, 'x'), nullptr},
    };
    for (const auto& c : cases) {
        const std::string got = body_excerpt(c.body, 120);
        // A null expectation marks the long body, whose result is built here: 120 characters are
        // kept and the dots follow the closing quote.
        if (c.expected)
            EXPECT_EQ(got, c.expected);
        else
            EXPECT_EQ(got, "\"" + std::string(120, 'x') + "\"... (200 bytes)");
    }
    EXPECT_LT(body_excerpt(std::string(50'000'000, '<')).size(), 200u);
}

// The application object adopts the user's locale; numbers must still be written and read with ".".
TEST(TextUtil, decimalsUseAPointUnderACommaLocale) {
    // Copied into a string because later setlocale calls may overwrite the buffer behind the
    // returned pointer.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr)
        << "the locales-all package provides this locale";
    // Proves that printf really uses a comma now; otherwise the checks below would pass without
    // testing anything.
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    EXPECT_STREQ(probe, "1,5") << "the locale is in force";

    // 0.25 is an exact tie and goes to the even digit, giving 0.2. The double nearest 2.675 lies
    // slightly below it, giving 2.67. A negative value that rounds to zero keeps its sign.
    const struct {
        double value;
        int decimals;
        const char* text;
    } written[] = {{12.345, 1, "12.3"}, {0.25, 1, "0.2"}, {2.675, 2, "2.67"},
                   {1.0, 2, "1.00"},    {-0.5, 0, "-0"},  {1048576.0 / 1048576.0, 2, "1.00"}};
    for (const auto& c : written)
        EXPECT_EQ(fixed_decimals(c.value, c.decimals), c.text);

    // The whole text must be a decimal number within range: a comma, a hex prefix, trailing
    // letters, overflow and empty text each give no value.
    const struct {
        const char* text;
        std::optional<double> value;
    } read[] = {{"12.3", 12.3},          {"+2", 2.0},
                {"-1e-3", -0.001},       {".5", 0.5},
                {"12,3", std::nullopt},  {"0x10", std::nullopt},
                {"1e999", std::nullopt}, {"", std::nullopt},
                {"1.5x", std::nullopt}};
    for (const auto& c : read)
        EXPECT_EQ(parse_decimal(c.text), c.value) << c.text;
    // The locale belongs to the process, so later tests would inherit the comma without this.
    std::setlocale(LC_ALL, before.c_str());
}

// For -5 cents the whole part is 0 and carries no sign, so the minus must come from the amount
// itself. The smallest long long has no positive counterpart in its type, so negating it directly
// would overflow.
TEST(TextUtil, centsAndCountsAreExactWithTheSignFirstAndThousandsGrouped) {
    const struct {
        long long cents;
        bool grouped;
        const char* text;
    } cases[] = {{0, true, "0.00"},
                 {5, true, "0.05"},
                 {-150, true, "-1.50"},
                 {-5, true, "-0.05"},
                 {123456, true, "1,234.56"},
                 {123456, false, "1234.56"},
                 {100000000, true, "1,000,000.00"},
                 {std::numeric_limits<long long>::min(), true, "-92,233,720,368,547,758.08"}};
    for (const auto& c : cases)
        EXPECT_EQ(cents_text(c.cents, c.grouped), c.text) << c.cents;

    const std::pair<long long, const char*> counts[] = {
        {0, "0"},          {999, "999"},
        {1000, "1,000"},   {-12345, "-12,345"},
        {20000, "20,000"}, {std::numeric_limits<long long>::min(), "-9,223,372,036,854,775,808"}};
    for (const auto& [n, text] : counts)
        EXPECT_EQ(grouped_count(n), text) << n;
}
