// velmora_bench_text DB_FILE [Google Benchmark flags]
//
// The text core on templates of 4 KB to 1 MB: ReplacePlaceholder of one placeholder that
// occurs about every 400 bytes, and FillFieldPlaceholders of the first profile of DB_FILE into
// a template that names a dozen of its fields. Each iteration copies the template first (the
// substitution works in place), which is part of the measured time. The time must be linear
// in the size; the oN fit and the ns/byte counter show it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "data/Cp1251.h"
#include "data/qd_dm.h"
#include "generator/DateText.h"
#include "generator/Placeholders.h"

namespace {

Tdm* g_dm = nullptr;

std::string Cp(const char* utf8)
{
    std::string bytes;
    if (!Utf8ToCp1251(utf8, &bytes)) throw std::runtime_error("not Windows-1251");
    return bytes;
}

/// A template of the given size made of one repeated HTML block.
std::string Template(std::size_t size, const std::string& block)
{
    std::string text;
    text.reserve(size + block.size());
    while (text.size() < size) text += block;
    text.resize(size);
    return text;
}

const std::string& ItemBlock()
{
    static const std::string block =
        Cp("<div class=\"card\">\r\n<a href=\"%LINK%\"><img src=\"%PICTURE%\" alt=\"%NAME%\"></a>\r\n"
           "<h2><a href=\"%LINK%\">%Name%</a></h2>\r\n<p class=\"age\">Возраст: %AGE% · %ZODIAC_SIGN%</p>\r\n"
           "<p class=\"phrase\">%SHORT_PHRASE%</p>\r\n<p>Рост %HEIGHT% см, вес %WEIGHT% кг, глаза %EYES%, волосы "
           "%HAIR%, национальность %NATION%, образование %EDUCATION%.</p>\r\n</div>\r\n");
    return block;
}

void SetBytes(benchmark::State& state, std::size_t size)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
    state.SetComplexityN(static_cast<std::int64_t>(size));
    // An inverted rate is seconds per unit; counting units of 1e-9 bytes makes it ns per byte.
    state.counters["ns_per_byte"] = benchmark::Counter(
        static_cast<double>(size) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ReplacePlaceholder(benchmark::State& state)
{
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const std::string source = Template(size, ItemBlock());
    const std::string value = Cp("Анна Иванова");
    std::string text;
    text.reserve(size * 2);
    for (auto _ : state) {
        text.assign(source);
        ReplacePlaceholder(text, "%NAME%", value);
        benchmark::DoNotOptimize(text.data());
    }
    SetBytes(state, size);
}

void BM_FillFieldPlaceholders(benchmark::State& state)
{
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const std::string source = Template(size, ItemBlock());
    const DateFormat dates;
    TDataset& girls = g_dm->qryGirls;
    girls.First();
    std::string text;
    text.reserve(size * 2);
    for (auto _ : state) {
        text.assign(source);
        FillFieldPlaceholders(text, girls, dates);
        benchmark::DoNotOptimize(text.data());
    }
    SetBytes(state, size);
}

BENCHMARK(BM_ReplacePlaceholder)->RangeMultiplier(4)->Range(4 << 10, 1 << 20)->Complexity(benchmark::oN);
BENCHMARK(BM_FillFieldPlaceholders)->RangeMultiplier(4)->Range(4 << 10, 1 << 20)->Complexity(benchmark::oN);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: velmora_bench_text DB_FILE [benchmark flags]\n");
        return 2;
    }
    try {
        Tdm data;
        ConnectionSettings settings;
        settings.database = argv[1];
        data.ConnectAndOpen(settings);
        g_dm = &data;
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        data.Database.Disconnect();
    }
    catch (const std::exception& e) {
        std::fprintf(stderr, "velmora_bench_text: %s\n", e.what());
        return 1;
    }
    return 0;
}
