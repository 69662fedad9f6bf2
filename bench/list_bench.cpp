// Writing and reading lists of 1000 integers, doubles, 8-bit and UTF-16 texts through the
// project's code, each beside a plain loop written here that encodes or decodes the same
// bytes with no project code: the floor. The floors are checked byte for byte against
// karvo::ListWriter and item for item against the decoders before anything is timed.
//
// Decoding is compared twice: the typed layer (values and views into the buffer) against a
// floor that returns views too, and the karvo::ListReader getters (owned strings) against a
// floor that returns owned strings. The table at the end gives the time per item of each
// and its ratio to the floor, beside the target.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "ItemView.h"
#include "ListItem.h"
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
            long long n = static_cast<long long>((static_cast<unsigned long long>(i) * 2654435761ULL) %
                                                 (1ULL << (8 * (1 + i % 6))));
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

// ---- the floor: plain loops over the list format, no project code ----

namespace plain {

struct Item {
    const uint8_t* data;
    size_t length;
    uint8_t type;
};

// The item at at (any of the three length forms, or the undefined item); false at the end or
// for an item that runs past size.
inline bool next(const uint8_t* list, size_t size, size_t& at, Item& item) {
    if (at >= size) return false;
    const uint8_t* p = list + at;
    size_t head, total;
    if (p[0] >= 2) {
        head = 2;
        total = p[0];
    } else if (p[0] == 1) {
        item = {p, 0, 0xFF};
        at += 1;
        return true;
    } else if (size - at >= 4 && (p[1] | p[2]) != 0) {
        head = 4;
        total = 3 + (p[1] | (size_t(p[2]) << 8));
    } else if (size - at >= 8) {
        head = 8;
        total = 7 + (p[3] | (size_t(p[4]) << 8) | (size_t(p[5]) << 16) | (size_t(p[6]) << 24));
    } else {
        return false;
    }
    if (total < head || total > size - at) return false;
    item = {p + head, total - head, p[head - 1]};
    at += total;
    return true;
}

inline long long integer(const Item& item) {
    unsigned long long word = 0;
    size_t n = item.length < 8 ? item.length : 8;
    for (size_t i = 0; i < n; ++i) word |= static_cast<unsigned long long>(item.data[i]) << (8 * i);
    if (item.type == 5 && n < 8) word |= ~0ULL << (8 * n);
    return static_cast<long long>(word);
}

inline double real(const Item& item) {
    double d;
    if (item.length == 8) {
        std::memcpy(&d, item.data, 8);
        return d;
    }
    unsigned long long word = 0;
    for (size_t i = 0; i < item.length && i < 8; ++i)
        word |= static_cast<unsigned long long>(item.data[i]) << (8 * (8 - item.length + i));
    std::memcpy(&d, &word, 8);
    return d;
}

inline size_t prefix(uint8_t* out, size_t n, uint8_t type) {
    if (n <= 253) {
        out[0] = static_cast<uint8_t>(n + 2);
        out[1] = type;
        return 2;
    }
    if (n <= 65534) {
        out[0] = 0;
        out[1] = static_cast<uint8_t>(n + 1);
        out[2] = static_cast<uint8_t>((n + 1) >> 8);
        out[3] = type;
        return 4;
    }
    out[0] = out[1] = out[2] = 0;
    for (int i = 0; i < 4; ++i) out[3 + i] = static_cast<uint8_t>((n + 1) >> (8 * i));
    out[7] = type;
    return 8;
}

inline size_t putInteger(uint8_t* out, long long v) {
    size_t k = 0;
    if (v > 0) {
        k = 1;
        while (k < 8 && v >= (1LL << (8 * k - 1))) ++k;  // the top bit stays clear
    } else if (v < -1) {
        k = 1;
        while (k < 8 && v < -(1LL << (8 * k))) ++k;
    }
    out[0] = static_cast<uint8_t>(k + 2);
    out[1] = v >= 0 ? 4 : 5;
    for (size_t i = 0; i < k; ++i) out[2 + i] = static_cast<uint8_t>(static_cast<unsigned long long>(v) >> (8 * i));
    return k + 2;
}

inline size_t putDouble(uint8_t* out, double d) {
    out[0] = 10;
    out[1] = 8;
    std::memcpy(out + 2, &d, 8);
    return 10;
}

inline size_t putText8(uint8_t* out, const std::string& s) {
    size_t at = prefix(out, s.size(), 1);
    std::memcpy(out + at, s.data(), s.size());
    return at + s.size();
}

inline size_t putText16(uint8_t* out, const std::u16string& s) {
    bool narrow = true;
    for (char16_t c : s)
        if (c > 0xFF) {
            narrow = false;
            break;
        }
    size_t n = narrow ? s.size() : 2 * s.size();
    size_t at = prefix(out, n, narrow ? 1 : 2);
    for (size_t i = 0; i < s.size(); ++i) {
        if (narrow) {
            out[at + i] = static_cast<uint8_t>(s[i]);
        } else {
            out[at + 2 * i] = static_cast<uint8_t>(s[i]);
            out[at + 2 * i + 1] = static_cast<uint8_t>(s[i] >> 8);
        }
    }
    return at + n;
}

size_t encode(Kind kind, uint8_t* out) {
    const Values& v = values();
    size_t at = 0;
    switch (kind) {
    case Integers:
        for (long long n : v.integers) at += putInteger(out + at, n);
        break;
    case Doubles:
        for (double d : v.doubles) at += putDouble(out + at, d);
        break;
    case Text8:
        for (const std::string& s : v.texts) at += putText8(out + at, s);
        break;
    case Text16:
        for (const std::u16string& s : v.units) at += putText16(out + at, s);
        break;
    }
    return at;
}

inline std::u16string units(const Item& item) {
    std::u16string s(item.length / 2, u'\0');
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<char16_t>(item.data[2 * i] | (item.data[2 * i + 1] << 8));
    return s;
}

} // namespace plain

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

// The encoded list of a kind, made once by the project's writer.
const std::vector<unsigned char>& encoded(Kind kind) {
    static std::map<Kind, std::vector<unsigned char>> lists;
    auto found = lists.find(kind);
    if (found != lists.end()) return found->second;
    ListWriter w(LOCALE_UNICODE, false);
    writeAll(w, kind);
    return lists[kind] = std::vector<unsigned char>(w.getBuffer(), w.getBuffer() + w.getOffset());
}

[[noreturn]] void fail(const char* what, Kind kind) {
    std::fprintf(stderr, "list_bench: the floor's %s differs from the project's for kind %d\n", what, kind);
    std::exit(2);
}

// The floors must do the same work: the same bytes out, the same values back.
void checkFloors() {
    const Values& v = values();
    for (Kind kind : {Integers, Doubles, Text8, Text16}) {
        const std::vector<unsigned char>& bytes = encoded(kind);
        std::vector<uint8_t> mine(bytes.size() + 64);
        size_t n = plain::encode(kind, mine.data());
        if (n != bytes.size() || std::memcmp(mine.data(), bytes.data(), n) != 0) fail("encoding", kind);
        size_t at = 0;
        plain::Item item{};
        for (int i = 0; i < itemsPerList; ++i) {
            if (!plain::next(bytes.data(), bytes.size(), at, item)) fail("framing", kind);
            bool same = true;
            switch (kind) {
            case Integers: same = plain::integer(item) == v.integers[i]; break;
            case Doubles: same = plain::real(item) == v.doubles[i]; break;
            case Text8: same = std::string(reinterpret_cast<const char*>(item.data), item.length) == v.texts[i]; break;
            case Text16: same = plain::units(item) == v.units[i]; break;
            }
            if (!same) fail("decoding", kind);
        }
        if (at != bytes.size()) fail("framing", kind);
    }
}

void account(benchmark::State& state) { state.SetItemsProcessed(state.iterations() * itemsPerList); }

// ---- encoding ----

void WriteProject(benchmark::State& state, Kind kind) {
    ListWriter w(LOCALE_UNICODE, false);
    for (auto _ : state) {
        w.clear();
        writeAll(w, kind);
        benchmark::DoNotOptimize(w.getBuffer());
        benchmark::ClobberMemory();
    }
    account(state);
}

void WriteFloor(benchmark::State& state, Kind kind) {
    // As much room as the project's writer keeps; the floor never checks it.
    std::vector<uint8_t> out(encoded(kind).size() + 64);
    for (auto _ : state) {
        benchmark::DoNotOptimize(plain::encode(kind, out.data()));
        benchmark::ClobberMemory();
    }
    account(state);
}

// ---- decoding to values and views: the typed layer ----

void ReadTyped(benchmark::State& state, Kind kind) {
    std::vector<unsigned char> bytes = encoded(kind);
    for (auto _ : state) {
        ListItem item(bytes.data(), bytes.size());
        for (int i = 0; i < itemsPerList; ++i) {
            ItemView v = ItemView::next(item);
            switch (kind) {
            case Integers: benchmark::DoNotOptimize(v.decodeInt()); break;
            case Doubles: benchmark::DoNotOptimize(v.decodeDouble()); break;
            case Text8:
            case Text16: {
                // Each field of the view kept (a struct as one operand is packed first).
                TextSpan text = v.decodeText();
                benchmark::DoNotOptimize(text.bytes);
                benchmark::DoNotOptimize(text.size);
                benchmark::DoNotOptimize(text.type);
                break;
            }
            }
        }
    }
    account(state);
}

// ---- decoding to owned values: the list reader's getters ----

void ReadReader(benchmark::State& state, Kind kind) {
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
    account(state);
}

// The floor of both: views of the text (owned false) or owned strings.
template <bool owned>
void ReadFloor(benchmark::State& state, Kind kind) {
    std::vector<unsigned char> bytes = encoded(kind);
    for (auto _ : state) {
        size_t at = 0;
        plain::Item item{};
        for (int i = 0; i < itemsPerList; ++i) {
            if (!plain::next(bytes.data(), bytes.size(), at, item)) std::abort();
            switch (kind) {
            case Integers:
                if (item.type != 4 && item.type != 5) std::abort();
                benchmark::DoNotOptimize(plain::integer(item));
                break;
            case Doubles:
                if (item.type != 8) std::abort();
                benchmark::DoNotOptimize(plain::real(item));
                break;
            case Text8:
            case Text16:
                if (item.type != (kind == Text8 ? 1 : 2)) std::abort();
                if constexpr (!owned) {
                    std::string_view view(reinterpret_cast<const char*>(item.data), item.length);
                    benchmark::DoNotOptimize(view.data());
                    benchmark::DoNotOptimize(view.size());
                } else if (kind == Text8) {
                    benchmark::DoNotOptimize(std::string(reinterpret_cast<const char*>(item.data), item.length));
                } else {
                    benchmark::DoNotOptimize(plain::units(item));
                }
                break;
            }
        }
    }
    account(state);
}

const std::pair<const char*, Kind> kinds[] = {
    {"integers", Integers}, {"doubles", Doubles}, {"text8", Text8}, {"text16", Text16}};

struct Comparison {
    const char* what;
    const char* project;
    const char* floor;
    double target;
};

const Comparison comparisons[] = {
    {"decode, typed layer", "read-typed", "floor-read-views", 2.0},
    {"decode, ListReader getters", "read-reader", "floor-read-owned", 4.0},
    {"encode, ListWriter", "write", "floor-write", 2.0},
};

// Keeps each run's CPU time per item so that the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal.
    RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.iterations == 0) continue;
            // The least CPU time over the repetitions: the machine's other load only adds.
            bool least = run.run_type == Run::RT_Aggregate && run.aggregate_name == "min";
            if (!least && run.run_type != Run::RT_Iteration) continue;
            double ns = run.GetAdjustedCPUTime() / itemsPerList;  // the time unit is ns
            std::string name = run.run_name.function_name;
            auto found = nsPerItem.find(name);
            if (least || found == nsPerItem.end() || ns < found->second) nsPerItem[name] = ns;
        }
    }

    // False when a ratio misses its target.
    bool printRatios() const {
        bool met = true;
        std::printf("\n%-10s %-28s %14s %14s %7s %7s\n", "list", "path", "project ns/it", "floor ns/it", "ratio",
                    "target");
        for (const Comparison& c : comparisons) {
            for (const auto& [name, kind] : kinds) {
                double p = time(std::string(c.project) + "/" + name);
                double f = time(std::string(c.floor) + "/" + name);
                if (p <= 0 || f <= 0) continue;
                double ratio = p / f;
                met = met && ratio <= c.target;
                std::printf("%-10s %-28s %14.2f %14.2f %7.2f %7.1f%s\n", name, c.what, p, f, ratio, c.target,
                            ratio <= c.target ? "" : "  (missed)");
            }
        }
        return met;
    }

private:
    std::map<std::string, double> nsPerItem;

    double time(const std::string& name) const {
        auto found = nsPerItem.find(name);
        return found != nsPerItem.end() ? found->second : 0;
    }
};

template <class F>
void add(const std::string& name, Kind kind, F f) {
    benchmark::RegisterBenchmark(name.c_str(), [kind, f](benchmark::State& s) { f(s, kind); })
        ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

} // namespace

int main(int argc, char** argv) {
    checkFloors();
    for (const auto& [name, kind] : kinds) {
        std::string n(name);
        add("write/" + n, kind, WriteProject);
        add("floor-write/" + n, kind, WriteFloor);
        add("read-typed/" + n, kind, ReadTyped);
        add("floor-read-views/" + n, kind, ReadFloor<false>);
        add("read-reader/" + n, kind, ReadReader);
        add("floor-read-owned/" + n, kind, ReadFloor<true>);
    }
    // Five repetitions of each by default, shown as their statistics; the ratios take the least.
    std::vector<char*> args(argv, argv + argc);
    bool repetitions = false;
    for (int i = 1; i < argc; ++i) repetitions = repetitions || std::strstr(argv[i], "--benchmark_repetitions") == argv[i];
    static char defaultRepetitions[] = "--benchmark_repetitions=5";
    static char aggregatesOnly[] = "--benchmark_display_aggregates_only=true";
    if (!repetitions) {
        args.push_back(defaultRepetitions);
        args.push_back(aggregatesOnly);
    }
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bool met = reporter.printRatios();
    benchmark::Shutdown();
    std::printf(met ? "\nevery ratio within its target\n" : "\nsome ratios miss their targets\n");
    return 0;
}
