// The tokenizer's counting path (block scan for white space, open-addressing chunk cache)
// against the tokenizer as it was before (tests/annotations/reference_tokenizer.*): the same
// tokens and counts on the bench's corpus, on texts built to sit on the new path's edges and on
// random texts of awkward characters.
#include "annotations/tokenizer.h"
#include "bench/tokenizer/corpus.h"
#include "tests/annotations/reference_tokenizer.h"

#include <gtest/gtest.h>

#include <random>

using quenor::annotations::EnglishTokenizer;
namespace reference = quenor::annotations::reference;

namespace {

const QString RULES = QStringLiteral(QUENOR_SOURCE_RESOURCES "/tokenizer");

std::string visible(const QString& text) {
    std::string out;
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7E)
            out += "\\u" + QString::number(c.unicode(), 16).rightJustified(4, u'0').toStdString();
        else
            out += static_cast<char>(c.unicode());
    }
    return out;
}

class TokenizerAgainstReference : public ::testing::Test {
  protected:
    std::unique_ptr<EnglishTokenizer> ours = EnglishTokenizer::load(RULES);
    std::unique_ptr<reference::EnglishTokenizer> old = reference::EnglishTokenizer::load(RULES);

    // Both the tokens and the count, twice: first from the rules, then from the cache.
    void expect_same(const QString& text) {
        const auto expected = old->tokenize(text);
        for (int pass = 0; pass < 2; ++pass) {
            EXPECT_EQ(ours->tokenize(text), expected) << visible(text);
            EXPECT_EQ(ours->count(text), expected.size()) << visible(text);
        }
    }
};

TEST_F(TokenizerAgainstReference, benchCorpusWholeAndInSelections) {
    const QString& text = quenor::bench::corpus();
    const std::size_t expected = old->count(text);
    EXPECT_EQ(expected, 372904u); // the corpus itself has not changed
    EXPECT_EQ(ours->count(text), expected);
    EXPECT_EQ(ours->tokenize(text), old->tokenize(text));

    // Selections start and end anywhere: inside words, on spaces, on line breaks.
    std::mt19937 rng(11);
    for (int k = 0; k < 300; ++k) {
        const qsizetype from = rng() % text.size();
        const qsizetype length = rng() % 3000;
        const QString piece = text.mid(from, length);
        ASSERT_EQ(ours->count(piece), old->count(piece)) << from << "+" << length;
    }
}

QString units(std::initializer_list<char16_t> list) {
    QString s;
    for (char16_t c : list)
        s += QChar(c);
    return s;
}

TEST_F(TokenizerAgainstReference, edgesOfTheWhiteSpaceScan) {
    std::vector<QString> texts = {
        {},
        QStringLiteral(" "),
        QStringLiteral("  "),
        QStringLiteral("\n"),
        QStringLiteral("word"),
        QStringLiteral("word "),
        QStringLiteral(" word"),
        QStringLiteral("  word  "),
        QStringLiteral("a  b   c    d"),
        QStringLiteral("a \n b\n\nc \t d\r\n"),
        QStringLiteral("end.\n\n\nStart \"quoted\" (x)"),
        // Every white-space character of the pane's rule, and the neighbours of the ranges the
        // scan skips without the full test (U+0021..U+0084).
        units({u'a',   0x85, u'b',   0xA0, u'c',   0x1680, u'd',   0x2000, u'e',   0x200A, u'f',
               0x2028, u'g', 0x2029, u'h', 0x202F, u'i',   0x205F, u'j',   0x3000, u'k'}),
        units({u'a', 0x1C, u'b', 0x1D, u'c', 0x1E, u'd', 0x1F, u'e', 0x0B, u'f', 0x0C, u'g', 0x0D, u'h'}),
        units({u'a', 0x00, u'b', 0x08, u'c', 0x0E, u'd', 0x1B, u'e', 0x7F, u'f', 0x84, u'g', 0x86, u'h'}),
        units({0x21, 0x84, 0x20, 0x85, 0x20, 0x201F, 0x200B, 0x2030, 0xFFFF}),
        // Lone and paired surrogates.
        units({u'x', 0xD800, u' ', 0xDC00, u'y', u' ', 0xD83D, 0xDE00, u'!'}),
        QStringLiteral("Great 👍 job🎉 done 👍👍 x"),
        QStringLiteral("Mr.Smith and U.S. e.g. don't \"can't\" 10km $5 https://a.example/x?y=1."),
        QString(100000, u'z'),
        QString(100000, u' '),
        QString(50000, u'\n') + QStringLiteral("x"),
    };
    // White space at every offset of two eight-unit blocks, in chunks of every length around them.
    for (int length = 1; length <= 20; ++length)
        for (int at = 0; at <= length; ++at)
            for (const char16_t space : {u' ', u'\n', char16_t(0x3000), char16_t(0xA0)}) {
                QString s(length, u'w');
                s.insert(at, QChar(space));
                texts.push_back(s);
                texts.push_back(QStringLiteral("lead ") + s + QStringLiteral(". tail"));
            }
    for (const QString& text : texts)
        expect_same(text);
}

// Text of `length` units drawn from letters, digits, punctuation, white space of several kinds,
// controls, NUL, accents, a typographic apostrophe, a dash, the euro sign and surrogates, paired
// and lone.
QString awkward_text(std::mt19937& rng, int length) {
    static const QString alphabet =
        QStringLiteral("aZ09 .,;:!?'\"-()$%/@\n\t") +
        units({0xA0, 0x3000, 0x2028, 0x85, 0x1F, 0x00, 0xE9, 0x2019, 0x2014, 0x20AC, 0xD83D, 0xDE00, 0xDC00});
    QString text;
    for (int n = length; n > 0; --n)
        text += alphabet[static_cast<qsizetype>(rng() % alphabet.size())];
    return text;
}

TEST_F(TokenizerAgainstReference, randomTextsOfAwkwardCharacters) {
    std::mt19937 rng(5);
    for (int k = 0; k < 3000; ++k)
        expect_same(awkward_text(rng, static_cast<int>(rng() % 40)));
}

// White space is worked out 64 code units at a time: every kind of it at every offset of the first
// blocks, alone and in runs across a block's edge, and random texts several blocks long.
TEST_F(TokenizerAgainstReference, whiteSpaceAcrossSixtyFourUnitBlocks) {
    for (const char16_t space :
         {u' ', u'\n', char16_t(0x3000), char16_t(0xA0), char16_t(0x85), char16_t(0x1F)})
        for (int at = 0; at < 200; ++at)
            for (int run = 1; run <= 3; ++run) {
                QString s(200, u'w');
                for (int k = at; k < std::min(at + run, 200); ++k)
                    s[k] = QChar(space);
                expect_same(s);
            }

    std::mt19937 rng(7);
    for (int k = 0; k < 500; ++k)
        expect_same(awkward_text(rng, 64 + static_cast<int>(rng() % 300)));
}

// Chunks skip the prefix rules when their first code unit can begin no prefix: every unit up to
// U+02FF first, alone and before a letter, a digit, a repeat of itself and a closing parenthesis.
TEST_F(TokenizerAgainstReference, chunksBeginningWithEveryLatinCodeUnit) {
    for (char16_t c = 1; c < 0x300; ++c) {
        const QString first(QChar{c});
        for (const QString& rest : std::initializer_list<QString>{{},
                                                                  QStringLiteral("x"),
                                                                  QStringLiteral("5"),
                                                                  first + QStringLiteral("y"),
                                                                  QStringLiteral("z)")})
            expect_same(first + rest);
    }
}

// Chunks at the cache's length limit: kept below it, held only until the next call above it.
TEST_F(TokenizerAgainstReference, chunksAtTheCachesLengthLimit) {
    for (const int length : {0xFFFE, 0xFFFF, 0x10000}) {
        const QString chunk = QString(length - 1, u'a') + u',';
        expect_same(chunk);
        expect_same(chunk + QStringLiteral(" x ") + chunk);
    }
}

// Past TOKENIZER_CACHE_LIMIT distinct chunks the cache starts afresh; counts do not change.
// Every chunk of the text is "w<number>," and gives two tokens (checked on a sample with the
// reference, which would take seconds on the whole text).
TEST_F(TokenizerAgainstReference, cacheStartingAfreshKeepsCounts) {
    const std::size_t chunks = quenor::annotations::TOKENIZER_CACHE_LIMIT + 1000;
    QString text;
    for (std::size_t i = 0; i < chunks; ++i)
        text += QStringLiteral("w%1, ").arg(i);
    for (std::size_t i = 0; i < chunks; i += chunks / 50)
        ASSERT_EQ(old->count(QStringLiteral("w%1, ").arg(i)), 2u) << i;
    EXPECT_EQ(ours->count(text), 2 * chunks);
    expect_same(QStringLiteral("w1, w2 w3. w%1,").arg(chunks - 1));
}

} // namespace
