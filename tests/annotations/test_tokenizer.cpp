/*
 * Checks the application's English tokenizer against token lists written out by hand, with the
 * rules loaded from the source resources folder. One tokenizer, made on first use, serves the
 * splitting tests, so its chunk cache carries over from one to the next. Those tests join the
 * tokens with "|" and compare strings, and many also require count to agree with tokenize. The
 * loading tests make their own tokenizers, from a damaged copy of the rules or through get_nlp and
 * the slot that keeps its result.
 */
#include "annotations/tokenizer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using quenor::annotations::EnglishTokenizer;

namespace {

const QString RESOURCES = QStringLiteral(QUENOR_SOURCE_RESOURCES);

// Loaded inside a function so that RESOURCES, which is set up at run time, is ready by then. If
// load throws, the static stays unset and the next call tries again.
EnglishTokenizer& tokenizer() {
    static auto t = EnglishTokenizer::load(RESOURCES + QStringLiteral("/tokenizer"));
    return *t;
}

// One string per text lets a failure show the whole split at once, white-space tokens included.
std::string joined(const std::vector<QString>& tokens) {
    std::string out;
    for (const QString& t : tokens)
        out += (out.empty() ? "" : "|") + t.toStdString();
    return out;
}

struct Case {
    const char* text;
    const char* tokens; // joined with "|"
};

class TokenizerCases : public ::testing::TestWithParam<Case> {};

TEST_P(TokenizerCases, splitsAsTheReferenceDoes) {
    const Case& c = GetParam();
    const auto tokens = tokenizer().tokenize(QString::fromUtf8(c.text));
    EXPECT_EQ(joined(tokens), c.tokens) << c.text;
    // count must give the number of tokens without the caller building them, so the two are
    // compared on every row.
    EXPECT_EQ(tokenizer().count(QString::fromUtf8(c.text)), tokens.size());
}

// A single space after a token belongs to that token and is not listed. In "two  spaces" the first
// space goes with the word and only the second is a token, while two leading spaces have no word
// before them and form one token. Full stops depend on the word: U.S. and "I." keep theirs, USA
// gives its up. Among words without an apostrophe, its and were stay whole but cannot becomes can
// and not.
INSTANTIATE_TEST_SUITE_P(
    English, TokenizerCases,
    ::testing::Values(
        Case{"Hello, world!", "Hello|,|world|!"}, Case{"I don't know.", "I|do|n't|know|."},
        Case{"We'll see; they're here and I'm not.", "We|'ll|see|;|they|'re|here|and|I|'m|not|."},
        Case{"Can't won't shouldn't've", "Ca|n't|wo|n't|should|n't|'ve"},
        Case{"John's dog and the teachers' room", "John|'s|dog|and|the|teachers|'|room"},
        Case{"its hell well were cannot gonna", "its|hell|well|were|can|not|gon|na"},
        Case{"The U.S. and the U.K. met Mr. Smith, e.g. in St. Louis.",
             "The|U.S.|and|the|U.K.|met|Mr.|Smith|,|e.g.|in|St.|Louis|."},
        Case{"The cat sat. The USA. I.", "The|cat|sat|.|The|USA|.|I."},
        Case{"Mr.Smith arrived", "Mr.|Smith|arrived"},
        Case{"10,000 people paid $40.3 on 3/4/2012.", "10,000|people|paid|$|40.3|on|3/4/2012|."},
        Case{"a 6,000-year-old site on 2023-01-15", "a|6,000|-|year|-|old|site|on|2023|-|01|-|15"},
        Case{"It costs US$5 or €3.50, about 10% off; 5km at 3pm.",
             "It|costs|US$|5|or|€|3.50|,|about|10|%|off|;|5|km|at|3|pm|."},
        Case{"Visit https://example.com/a-b?x=1. Mail john.doe@example.org!",
             "Visit|https://example.com/a-b?x=1|.|Mail|john.doe@example.org|!"},
        Case{"(see www.python.org)", "(|see|www.python.org|)"},
        Case{"Wait... what?! No!!! Really?", "Wait|...|what|?|!|No|!|!|!|Really|?"},
        Case{"wait...what and end.Start", "wait|...|what|and|end|.|Start"},
        Case{"\"Hello,\" she said. 'Fine.'", "\"|Hello|,|\"|she|said|.|'|Fine|.|'"},
        Case{"“Curly” quotes and «guillemets»", "“|Curly|”|quotes|and|«|guillemets|»"},
        Case{"well-known e-mail yes/no and/or w/o", "well|-|known|e|-|mail|yes|/|no|and/or|w/o"},
        Case{"a--b and a—b", "a|--|b|and|a|—|b"}, Case{"Line one\nLine two", "Line|one|\n|Line|two"},
        Case{"two  spaces", "two| |spaces"}, Case{"  leading and trailing \n", "  |leading|and|trailing|\n"},
        Case{"tab\there", "tab|\t|here"}, Case{"Great 👍 job🎉 done", "Great|👍|job|🎉|done"},
        Case{"smile :) and :-( ok", "smile|:)|and|:-(|ok"}, Case{"(a) [b] {c}", "(|a|)|[|b|]|{|c|}"},
        Case{"y'all c'mon let's", "y'|all|c'm|on|let|'s"}));

// Text pasted from word processors and web pages writes contractions with U+2019; they split
// exactly where their ASCII spelling does, the apostrophe kept in the token.
class TypographicApostrophe : public ::testing::TestWithParam<const char*> {};

// The expected tokens come from the ASCII spelling, with the apostrophe swapped afterwards inside
// each token. This works because U+2019 is one UTF-16 unit, just like the ASCII apostrophe, so no
// split point moves: I|'m|here becomes I|’m|here.
TEST_P(TypographicApostrophe, splitsLikeTheAsciiSpelling) {
    const QString ascii = QString::fromUtf8(GetParam());
    QString curly = ascii;
    curly.replace(u'\'', QChar(0x2019));
    std::vector<QString> expected = tokenizer().tokenize(ascii);
    for (QString& t : expected)
        t.replace(u'\'', QChar(0x2019));
    EXPECT_EQ(joined(tokenizer().tokenize(curly)), joined(expected)) << GetParam();
    EXPECT_EQ(tokenizer().count(curly), expected.size()) << GetParam();
}

// The texts cover an apostrophe inside a word, at its start ('em), at its end (teachers') and
// twice in one word (We'd've), some next to quotes, brackets or punctuation.
INSTANTIATE_TEST_SUITE_P(English, TypographicApostrophe,
                         ::testing::Values("I don't know.", "I'm here", "they'll come", "Don't!",
                                           "\"We'd've gone,\" she said.", "Can't won't shouldn't've",
                                           "it's John's and the teachers' room", "y'all c'mon let's",
                                           "'em 'cause o'clock", "(isn't it?)",
                                           "you're, we're, they're; he's"));

TEST(Tokenizer, typographicContractionsSplitAtTheReferencePoints) {
    // Written out in full, since the test above only compares the two spellings and would also
    // pass if both were split wrongly in the same way.
    EXPECT_EQ(joined(tokenizer().tokenize(QString::fromUtf8("don\u2019t I\u2019m they\u2019ll"))),
              "do|n\u2019t|I|\u2019m|they|\u2019ll");
    // Both spellings side by side in one text, and the cache keeps them apart.
    EXPECT_EQ(joined(tokenizer().tokenize(QString::fromUtf8("don't don\u2019t don't"))),
              "do|n't|do|n\u2019t|do|n't");
}

// A lone space has no token before it to belong to, so it counts as one, while the space after
// "word" adds nothing.
TEST(Tokenizer, emptyAndBlankTextsCountAsTheReferenceDoes) {
    EXPECT_EQ(tokenizer().count(u""), 0u);
    EXPECT_EQ(tokenizer().count(u" "), 1u);
    EXPECT_EQ(tokenizer().count(u"word "), 1u);
}

TEST(Tokenizer, repeatedChunksGiveTheSameTokensFromTheCache) {
    // Don't and stop. each come twice within this text, so repeats occur even in the first call.
    // The quoted pair are different chunks, as the quotation marks are part of them.
    const QString text = QStringLiteral("Don't stop. Don't stop. \"Don't stop.\"");
    const auto first = tokenizer().tokenize(text);
    EXPECT_EQ(joined(first), "Do|n't|stop|.|Do|n't|stop|.|\"|Do|n't|stop|.|\"");
    EXPECT_EQ(joined(tokenizer().tokenize(text)), joined(first));
}

TEST(TokenizerLoading, missingFolderOrBadPatternIsAnError) {
    EXPECT_THROW(EnglishTokenizer::load(QStringLiteral("/nonexistent/tokenizer")), std::runtime_error);

    // The rules are copied to a temporary folder so that the damage does not touch the source
    // tree, and so that the added line is the only thing wrong with them.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const QString& name : QDir(RESOURCES + QStringLiteral("/tokenizer")).entryList(QDir::Files))
        QFile::copy(RESOURCES + QStringLiteral("/tokenizer/") + name, dir.filePath(name));
    QFile infixes(dir.filePath(QStringLiteral("infixes.txt")));
    ASSERT_TRUE(infixes.open(QIODevice::Append));
    // The lookbehind group is never closed, so the pattern cannot compile.
    infixes.write("(?<=[a-z]\n");
    // Writes are buffered, so the file has to be closed before load reads it.
    infixes.close();
    try {
        EnglishTokenizer::load(dir.path());
        FAIL() << "a bad pattern loaded";
    } catch (const std::runtime_error& e) {
        // The message has to name the file, so that someone who edits the rules knows where to
        // look.
        EXPECT_NE(std::string(e.what()).find("infixes.txt"), std::string::npos);
    }
}

TEST(TokenizerLoading, getNlpPrefersTheResourceDirectoryThenTheInstalledFolderAndRetriesAfterFailure) {
    // get_nlp keeps the tokenizer it loads in the caller's slot. The second argument is a resource
    // directory with a tokenizer folder inside; the third is a rules folder itself.
    std::unique_ptr<EnglishTokenizer> slot;
    QTemporaryDir empty;
    ASSERT_TRUE(empty.isValid());
    EXPECT_THROW(quenor::annotations::get_nlp(slot, empty.path(), empty.filePath(QStringLiteral("none"))),
                 std::runtime_error);
    // A failed load leaves the slot empty, and this is what lets the next call try again with the
    // same slot.
    EXPECT_EQ(slot, nullptr);

    // Installed folder found when the resource directory has none.
    EnglishTokenizer& installed =
        quenor::annotations::get_nlp(slot, empty.path(), RESOURCES + QStringLiteral("/tokenizer"));
    EXPECT_EQ(installed.count(u"I'm here."), 4u);
    // Kept for the life of the slot.
    EXPECT_EQ(&quenor::annotations::get_nlp(slot, QStringLiteral("/nowhere"), QStringLiteral("/nowhere")),
              &installed);

    // A new slot is needed here, as the filled one would answer without loading anything. The
    // count is 2 because e.g. stays whole.
    std::unique_ptr<EnglishTokenizer> own;
    EXPECT_EQ(quenor::annotations::get_nlp(own, RESOURCES, QStringLiteral("/nowhere")).count(u"e.g. this"),
              2u);
}

} // namespace
