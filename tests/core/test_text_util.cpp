#include "core/text_util.h"

#include <gtest/gtest.h>

using namespace quenor;

TEST(TextUtil, htmlEscapeMatchesTheFiveEntities) {
    EXPECT_EQ(html_escape(R"(<a href="x">Tom & 'Jo'</a>)"),
              "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#x27;Jo&#x27;&lt;/a&gt;");
    EXPECT_EQ(html_escape("&amp;"), "&amp;amp;");
    EXPECT_EQ(html_escape("caf\xC3\xA9 \xF0\x9F\x98\x80"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
    EXPECT_EQ(html_escape(""), "");
}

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
