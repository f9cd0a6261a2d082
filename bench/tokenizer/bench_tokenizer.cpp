// Tokens per second of the English tokenizer on a fixed, generated English corpus of about
// 1.5 MB: prose with contractions, abbreviations, numbers, money, URLs, quotes and line breaks.
// "warm" is the steady state of the application (chunks repeat, the cache answers); "cold"
// starts every pass with an empty cache, so every distinct chunk runs the rules.
#include "annotations/tokenizer.h"
#include "bench/tokenizer/corpus.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

namespace {

using quenor::annotations::EnglishTokenizer;
using quenor::bench::corpus;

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
    std::unique_ptr<EnglishTokenizer> previous;
    for (auto _ : state) {
        state.PauseTiming();
        // Freeing the last pass's tokenizer (its cache, the compiled patterns' code) is not
        // counting; it used to fall inside the timed part, at the end of each pass.
        previous.reset();
        auto tokenizer = EnglishTokenizer::load(rules);
        state.ResumeTiming();
        benchmark::DoNotOptimize(tokens = tokenizer->count(text));
        previous = std::move(tokenizer);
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
