// Tokens per second of the English tokenizer on a fixed, generated English corpus of about
// 1.5 MB: prose with contractions, abbreviations, numbers, money, URLs, quotes and line breaks.
// "warm" is the steady state of the application (chunks repeat, the cache answers); "cold"
// starts every pass with an empty cache, so every distinct chunk runs the rules.
#include "annotations/tokenizer.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

using quenor::annotations::EnglishTokenizer;

constexpr int CORPUS_BYTES = 1500 * 1024;

QString make_corpus() {
    static const char* const words[] = {
        "the", "of", "and", "to", "in", "a", "is", "that", "for", "it", "was", "on", "with", "he", "as",
        "I", "his", "they", "be", "at", "one", "have", "this", "from", "or", "had", "by", "word", "but",
        "what", "some", "we", "can", "out", "other", "were", "all", "there", "when", "up", "use", "your",
        "how", "said", "an", "each", "she", "which", "do", "their", "time", "if", "will", "way", "about",
        "many", "then", "them", "write", "would", "like", "so", "these", "her", "long", "make", "thing",
        "see", "him", "two", "has", "look", "more", "day", "could", "go", "come", "did", "number", "sound",
        "no", "most", "people", "my", "over", "know", "water", "than", "call", "first", "who", "may",
        "down", "side", "been", "now", "find", "government", "committee", "well-known", "report", "market",
        "don't", "can't", "it's", "we'll", "they're", "I'm", "wouldn't", "John's", "company's", "teachers'",
        "Mr.", "Dr.", "U.S.", "e.g.", "Inc.", "St.", "10,000", "40.3", "3/4/2012", "$1.50", "25%", "2023-01-15",
        "6,000-year", "https://example.com/report?id=7", "info@example.org", "(see", "below)", "\"quoted\"",
        "'single'", "well...", "yes/no", "Washington", "London", "Sydney", "research", "analysis", "data"};
    static const char* const ends[] = {".", ".", ".", "?", "!", "...", ";", ":"};
    QString text;
    std::uint32_t state = 12345;
    auto next = [&state]() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    const int nwords = sizeof(words) / sizeof(words[0]);
    while (text.toUtf8().size() < CORPUS_BYTES) {
        QString paragraph;
        for (int s = 0, sentences = 3 + next() % 5; s < sentences; ++s) {
            const int length = 6 + next() % 18;
            for (int w = 0; w < length; ++w) {
                QString word = QString::fromUtf8(words[next() % nwords]);
                if (w == 0)
                    word[0] = word[0].toUpper();
                paragraph += word;
                if (w + 1 < length)
                    paragraph += next() % 9 == 0 ? QStringLiteral(", ") : QStringLiteral(" ");
            }
            paragraph += QString::fromUtf8(ends[next() % 8]) + u' ';
        }
        text += paragraph + QStringLiteral("\n\n");
    }
    return text;
}

const QString& corpus() {
    static const QString text = make_corpus();
    return text;
}

const QString rules = QStringLiteral(QUENOR_SOURCE_RESOURCES "/tokenizer");

void BM_CountWarm(benchmark::State& state) {
    auto tokenizer = EnglishTokenizer::load(rules);
    const QString& text = corpus();
    std::size_t tokens = tokenizer->count(text);
    for (auto _ : state)
        benchmark::DoNotOptimize(tokens = tokenizer->count(text));
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["tokens_per_s"] =
        benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * text.toUtf8().size());
}
BENCHMARK(BM_CountWarm)->Unit(benchmark::kMillisecond);

void BM_CountCold(benchmark::State& state) {
    const QString& text = corpus();
    std::size_t tokens = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto tokenizer = EnglishTokenizer::load(rules);
        state.ResumeTiming();
        benchmark::DoNotOptimize(tokens = tokenizer->count(text));
    }
    state.counters["tokens_per_s"] =
        benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CountCold)->Unit(benchmark::kMillisecond);

// A typical selection counted once (the pane's addition path), with a warm cache.
void BM_CountSelection(benchmark::State& state) {
    auto tokenizer = EnglishTokenizer::load(rules);
    const QString selection = corpus().left(1000);
    tokenizer->count(corpus());
    for (auto _ : state)
        benchmark::DoNotOptimize(tokenizer->count(selection));
}
BENCHMARK(BM_CountSelection)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
