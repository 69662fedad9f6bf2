// Writing and reading whole lists of integers, doubles, 8-bit and UTF-16 texts, each beside a
// memcpy of the same encoded bytes, the limit that no encoder can pass. The ratios are
// printed at the end.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "ListReader.h"
#include "ListWriter.h"

using namespace karvo;

namespace {

constexpr int itemsPerList = 1000;

enum Kind { Integers, Doubles, Text8, Text16 };

struct Values {
    std::vector<long long> integers;
    std::vector<double> doubles;
    std::vector<std::string> texts;
    std::vector<std::u16string> units;
};

const Values& values() {
    static const Values v = [] {
        Values out;
        for (int i = 0; i < itemsPerList; ++i) {
            // Integers of one to six bytes, both signs.
            long long n = static_cast<long long>((static_cast<unsigned long long>(i) * 2654435761ULL) % (1ULL << (8 * (1 + i % 6))));
            out.integers.push_back(i % 2 == 0 ? n : -n);
            out.doubles.push_back(1.0 + i * 0.37);
            char text[32];
            std::snprintf(text, sizeof text, "name-%04d-abcdef", i);
            out.texts.push_back(text);
            std::u16string u = u"\u041F\u0440\u0438\u0432\u0435\u0442 ";
            for (char c : std::to_string(i)) u += static_cast<char16_t>(c);
            u += u"\u043C\u0438\u0440";
            out.units.push_back(u);
        }
        return out;
    }();
    return v;
}

void writeAll(ListWriter& w, Kind kind) {
    const Values& v = values();
    switch (kind) {
    case Integers:
        for (long long n : v.integers) w.set(n);
        break;
    case Doubles:
        for (double d : v.doubles) w.set(d);
        break;
    case Text8:
        for (const std::string& s : v.texts) w.set(s);
        break;
    case Text16:
        for (const std::u16string& s : v.units) w.set(s);
        break;
    }
}

// The encoded list of a kind, made once.
const std::vector<unsigned char>& encoded(Kind kind) {
    static std::map<Kind, std::vector<unsigned char>> lists;
    auto found = lists.find(kind);
    if (found != lists.end()) return found->second;
    ListWriter w(LOCALE_UNICODE, false);
    writeAll(w, kind);
    return lists[kind] = std::vector<unsigned char>(w.getBuffer(), w.getBuffer() + w.getOffset());
}

void account(benchmark::State& state, Kind kind) {
    state.SetItemsProcessed(state.iterations() * itemsPerList);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(encoded(kind).size()));
}

void Write(benchmark::State& state, Kind kind) {
    ListWriter w(LOCALE_UNICODE, false);
    for (auto _ : state) {
        w.clear();
        writeAll(w, kind);
        benchmark::DoNotOptimize(w.getBuffer());
        benchmark::ClobberMemory();
    }
    account(state, kind);
}

void Read(benchmark::State& state, Kind kind) {
    std::vector<unsigned char> bytes = encoded(kind);
    for (auto _ : state) {
        ListReader r(bytes.data(), bytes.size(), LOCALE_UNICODE);
        switch (kind) {
        case Integers:
            for (int i = 0; i < itemsPerList; ++i) benchmark::DoNotOptimize(r.getInt());
            break;
        case Doubles:
            for (int i = 0; i < itemsPerList; ++i) benchmark::DoNotOptimize(r.getDouble());
            break;
        case Text8:
            for (int i = 0; i < itemsPerList; ++i) benchmark::DoNotOptimize(r.getAsciiString());
            break;
        case Text16:
            for (int i = 0; i < itemsPerList; ++i) benchmark::DoNotOptimize(r.getUnicodeString());
            break;
        }
    }
    account(state, kind);
}

void Memcpy(benchmark::State& state, Kind kind) {
    const std::vector<unsigned char>& bytes = encoded(kind);
    std::vector<unsigned char> target(bytes.size());
    for (auto _ : state) {
        std::memcpy(target.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    account(state, kind);
}

const std::pair<const char*, Kind> kinds[] = {
    {"integers", Integers}, {"doubles", Doubles}, {"text8", Text8}, {"text16", Text16}};

// Keeps each run's byte rate so that the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal.
    RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            auto rate = run.counters.find("bytes_per_second");
            if (rate != run.counters.end()) bytesPerSecond[run.benchmark_name()] = rate->second.value;
        }
    }

    void printRatios() const {
        std::printf("\n%-10s %12s %12s %12s %14s %13s\n", "list", "write MiB/s", "read MiB/s", "memcpy MiB/s",
                    "write/memcpy", "read/memcpy");
        for (const auto& [name, kind] : kinds) {
            double w = rate("write/" + std::string(name));
            double r = rate("read/" + std::string(name));
            double m = rate("memcpy/" + std::string(name));
            if (m <= 0) continue;
            std::printf("%-10s %12.0f %12.0f %12.0f %13.3f%% %12.3f%%\n", name, w / 1048576, r / 1048576, m / 1048576,
                        100 * w / m, 100 * r / m);
        }
    }

private:
    std::map<std::string, double> bytesPerSecond;

    double rate(const std::string& name) const {
        auto found = bytesPerSecond.find(name);
        return found != bytesPerSecond.end() ? found->second : 0;
    }
};

} // namespace

int main(int argc, char** argv) {
    for (const auto& [name, kind] : kinds) {
        Kind k = kind;
        benchmark::RegisterBenchmark(("write/" + std::string(name)).c_str(), [k](benchmark::State& s) { Write(s, k); });
        benchmark::RegisterBenchmark(("read/" + std::string(name)).c_str(), [k](benchmark::State& s) { Read(s, k); });
        benchmark::RegisterBenchmark(("memcpy/" + std::string(name)).c_str(), [k](benchmark::State& s) { Memcpy(s, k); });
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
