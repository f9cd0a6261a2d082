// Tokens per second of the English tokenizer on a fixed, generated English corpus of about
// 1.5 MB: prose with contractions, abbreviations, numbers, money, URLs, quotes and line breaks.
// "warm" is the steady state of the application (chunks repeat, the cache answers); "cold"
// starts every pass with an empty cache, so every distinct chunk runs the rules.
// Warm and cold run twice: /0 with the rules less their special cases spelt with the
// typographic apostrophe (U+2019), the rules as they were before those were added; /1 with the
// rules as shipped. "curly" counts the corpus with every apostrophe written as U+2019.
// "Old" runs the tokenizer as it was before its counting path was made faster (the copy the
// tests compare with) on the shipped rules, in the same run, so that the ratio survives a
// loaded machine.
#include "annotations/tokenizer.h"
#include "bench/tokenizer/corpus.h"
#include "core/json_forms.h"
#include "tests/annotations/reference_tokenizer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

using quenor::annotations::EnglishTokenizer;
using OldTokenizer = quenor::annotations::reference::EnglishTokenizer;
using quenor::bench::corpus;

const QString shipped_rules = QStringLiteral(QUENOR_SOURCE_RESOURCES "/tokenizer");

// A copy of the shipped rules without the special cases that hold U+2019, made once per run.
const QString& rules_without_typographic() {
    static QTemporaryDir dir;
    static const QString folder = [] {
        const QDir from(shipped_rules);
        for (const QString& name : from.entryList(QDir::Files))
            QFile::copy(from.filePath(name), dir.filePath(name));
        QFile file(from.filePath(QStringLiteral("special_cases.json")));
        if (!dir.isValid() || !file.open(QIODevice::ReadOnly))
            std::abort();
        const quenor::Json all = quenor::json::parse(file.readAll().toStdString());
        quenor::Json kept = quenor::Json::object();
        for (const auto& [key, pieces] : all.items())
            if (key.find("\u2019") == std::string::npos)
                kept[key] = pieces;
        QFile out(dir.filePath(QStringLiteral("special_cases.json")));
        out.remove();
        if (!out.open(QIODevice::WriteOnly))
            std::abort();
        out.write(QByteArray::fromStdString(kept.dump()));
        return dir.path();
    }();
    return folder;
}

QString rules(const benchmark::State& state) {
    return state.range(0) == 0 ? rules_without_typographic() : shipped_rules;
}

template <typename Tokenizer> void count_warm(benchmark::State& state, const QString& folder) {
    auto tokenizer = Tokenizer::load(folder);
    const QString& text = corpus();
    std::size_t tokens = tokenizer->count(text);
    for (auto _ : state)
        benchmark::DoNotOptimize(tokens = tokenizer->count(text));
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["tokens_per_s"] =
        benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * text.toUtf8().size());
}

void BM_CountWarm(benchmark::State& state) {
    count_warm<EnglishTokenizer>(state, rules(state));
}
BENCHMARK(BM_CountWarm)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_CountWarmOld(benchmark::State& state) {
    count_warm<OldTokenizer>(state, shipped_rules);
}
BENCHMARK(BM_CountWarmOld)->Unit(benchmark::kMillisecond);

void BM_CountWarmCurly(benchmark::State& state) {
    auto tokenizer = EnglishTokenizer::load(shipped_rules);
    QString text = corpus();
    text.replace(u'\'', QChar(0x2019));
    std::size_t tokens = tokenizer->count(text);
    for (auto _ : state)
        benchmark::DoNotOptimize(tokens = tokenizer->count(text));
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["tokens_per_s"] =
        benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CountWarmCurly)->Unit(benchmark::kMillisecond);

template <typename Tokenizer> void count_cold(benchmark::State& state, const QString& folder) {
    const QString& text = corpus();
    std::size_t tokens = 0;
    std::unique_ptr<Tokenizer> previous;
    for (auto _ : state) {
        state.PauseTiming();
        // Freeing the last pass's tokenizer (its cache, the compiled patterns' code) is not
        // counting; it used to fall inside the timed part, at the end of each pass.
        previous.reset();
        auto tokenizer = Tokenizer::load(folder);
        state.ResumeTiming();
        benchmark::DoNotOptimize(tokens = tokenizer->count(text));
        previous = std::move(tokenizer);
    }
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["tokens_per_s"] =
        benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CountCold(benchmark::State& state) {
    count_cold<EnglishTokenizer>(state, rules(state));
}
BENCHMARK(BM_CountCold)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_CountColdOld(benchmark::State& state) {
    count_cold<OldTokenizer>(state, shipped_rules);
}
BENCHMARK(BM_CountColdOld)->Unit(benchmark::kMillisecond);

// A typical selection counted once (the pane's addition path), with a warm cache.
void BM_CountSelection(benchmark::State& state) {
    auto tokenizer = EnglishTokenizer::load(shipped_rules);
    const QString selection = corpus().left(1000);
    tokenizer->count(corpus());
    for (auto _ : state)
        benchmark::DoNotOptimize(tokenizer->count(selection));
}
BENCHMARK(BM_CountSelection)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
