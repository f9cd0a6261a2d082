/*
 * Builds one long pseudo-random English text from a fixed word table and a fixed seed, so separate
 * runs measure the same input. The maker strings words into sentences, sentences into paragraphs,
 * and adds paragraphs until a byte target is met. The accessor runs the maker on its first call
 * and hands out that same text afterwards. The tables, the seed and the order of the random draws
 * together decide the text: a change to one of them changes the token counts, and earlier figures
 * no longer compare.
 */
#pragma once
// The tokenizer bench's corpus, also read by the tokenizer tests (the new counting path is
// checked against the old one on exactly this text).
#include <QString>

#include <cstdint>

namespace quenor::bench {

// A lower bound of 1,536,000 bytes, not an exact size: the text stops at the end of the paragraph
// that reaches it, which overshoots by less than 6 KB.
inline constexpr int CORPUS_BYTES = 1500 * 1024;

// Each call starts from the same seed and keeps no state outside itself, so it returns equal text
// each time. The cost is in the repeated size check, which is why callers go through corpus().
inline QString make_corpus() {
    // Entries carry their own punctuation, so "(see" or "25%" reaches the tokenizer as one chunk
    // between spaces. Apostrophes are the plain ASCII ones; the curly benchmark relies on this
    // when it replaces them with U+2019. Words are picked by index, so reordering or inserting
    // entries changes the text too.
    static const char* const words[] = {"the",
                                        "of",
                                        "and",
                                        "to",
                                        "in",
                                        "a",
                                        "is",
                                        "that",
                                        "for",
                                        "it",
                                        "was",
                                        "on",
                                        "with",
                                        "he",
                                        "as",
                                        "I",
                                        "his",
                                        "they",
                                        "be",
                                        "at",
                                        "one",
                                        "have",
                                        "this",
                                        "from",
                                        "or",
                                        "had",
                                        "by",
                                        "word",
                                        "but",
                                        "what",
                                        "some",
                                        "we",
                                        "can",
                                        "out",
                                        "other",
                                        "were",
                                        "all",
                                        "there",
                                        "when",
                                        "up",
                                        "use",
                                        "your",
                                        "how",
                                        "said",
                                        "an",
                                        "each",
                                        "she",
                                        "which",
                                        "do",
                                        "their",
                                        "time",
                                        "if",
                                        "will",
                                        "way",
                                        "about",
                                        "many",
                                        "then",
                                        "them",
                                        "write",
                                        "would",
                                        "like",
                                        "so",
                                        "these",
                                        "her",
                                        "long",
                                        "make",
                                        "thing",
                                        "see",
                                        "him",
                                        "two",
                                        "has",
                                        "look",
                                        "more",
                                        "day",
                                        "could",
                                        "go",
                                        "come",
                                        "did",
                                        "number",
                                        "sound",
                                        "no",
                                        "most",
                                        "people",
                                        "my",
                                        "over",
                                        "know",
                                        "water",
                                        "than",
                                        "call",
                                        "first",
                                        "who",
                                        "may",
                                        "down",
                                        "side",
                                        "been",
                                        "now",
                                        "find",
                                        "government",
                                        "committee",
                                        "well-known",
                                        "report",
                                        "market",
                                        "don't",
                                        "can't",
                                        "it's",
                                        "we'll",
                                        "they're",
                                        "I'm",
                                        "wouldn't",
                                        "John's",
                                        "company's",
                                        "teachers'",
                                        "Mr.",
                                        "Dr.",
                                        "U.S.",
                                        "e.g.",
                                        "Inc.",
                                        "St.",
                                        "10,000",
                                        "40.3",
                                        "3/4/2012",
                                        "$1.50",
                                        "25%",
                                        "2023-01-15",
                                        "6,000-year",
                                        "https://example.com/report?id=7",
                                        "info@example.org",
                                        "(see",
                                        "below)",
                                        "\"quoted\"",
                                        "'single'",
                                        "well...",
                                        "yes/no",
                                        "Washington",
                                        "London",
                                        "Sydney",
                                        "research",
                                        "analysis",
                                        "data"};
    // Repeats act as weights: the full stop holds three of the eight places, so it closes about
    // three sentences in eight. The draw below takes its remainder by 8, which must match the
    // number of entries.
    static const char* const ends[] = {".", ".", ".", "?", "!", "...", ";", ":"};
    QString text;
    std::uint32_t state = 12345;
    // A linear congruential generator; the unsigned arithmetic wraps modulo 2^32 by definition, so
    // the sequence is the same on every platform. Keep to one call per expression, since C++
    // leaves the order of two calls inside one sum open.
    auto next = [&state]() {
        state = state * 1664525u + 1013904223u;
        // The low bits of such a generator repeat quickly (the lowest one just alternates), and
        // the remainders taken below would show it. Dropping eight bits leaves values under 2^24,
        // which also fit an int.
        return state >> 8;
    };
    const int nwords = sizeof(words) / sizeof(words[0]);
    // The size is tested between paragraphs, so no sentence is cut short. The tables are pure
    // ASCII, so bytes and QString characters agree here.
    while (text.toUtf8().size() < CORPUS_BYTES) {
        QString paragraph;
        // The sentence count, 3 to 7, is drawn once in the loop's initialiser and not again at
        // each test. The first draw from the seed is 342300, whose remainder by 5 is 0, so the
        // first paragraph has 3 sentences.
        for (int s = 0, sentences = 3 + next() % 5; s < sentences; ++s) {
            // Gives 6 to 23 words. The second draw is 277626, with remainder 12 by 18, so the
            // first sentence has 18 words.
            const int length = 6 + next() % 18;
            for (int w = 0; w < length; ++w) {
                QString word = QString::fromUtf8(words[next() % nwords]);
                // Needs a non-empty word, which every table entry is. Digits and brackets have no
                // upper case and stay as they are, while "e.g." becomes "E.g.".
                if (w == 0)
                    word[0] = word[0].toUpper();
                paragraph += word;
                // The last word gets no separator and uses up no draw, so the end mark sits
                // directly against it. Elsewhere about one gap in nine has a comma.
                if (w + 1 < length)
                    paragraph += next() % 9 == 0 ? QStringLiteral(", ") : QStringLiteral(" ");
            }
            // The mark is added whatever the last word was, so "Inc." can end as "Inc.." and
            // "well..." can run into further dots.
            paragraph += QString::fromUtf8(ends[next() % 8]) + u' ';
        }
        text += paragraph + QStringLiteral("\n\n");
    }
    return text;
}

// The static in an inline function is one object for the whole program, and its initialisation is
// thread-safe. The reference stays valid until exit; a caller that wants to alter the text takes a
// copy, as the curly benchmark does. The benchmarks call this before their timed loops, so
// building the text is not measured.
inline const QString& corpus() {
    static const QString text = make_corpus();
    return text;
}

} // namespace quenor::bench
