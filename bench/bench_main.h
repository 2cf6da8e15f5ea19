// The benchmarks' shared main: repetitions, interleaving, medians, and each
// benchmark beside its reference.
//
// Unless the command line sets them, every benchmark runs kRepetitions times
// in randomly interleaved order (ours and its reference then see the same
// machine state, which matters on a shared machine) and the console shows
// the aggregates. At the end, each pair declared with ZQ_BENCH_REF is
// printed with both medians and their ratio (ours / reference: below 1 is
// faster than the reference). Medians are over the repetitions, never the
// last repetition alone.
//
// For figures, pin the process to one core:
//   taskset -c 2 build/bench/bench_filters
// Options of Google Benchmark (--benchmark_filter, --benchmark_repetitions,
// ...) pass through; pairs whose benchmarks were filtered out are left out.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace zqbench {

constexpr int kRepetitions = 7;

struct RefPair {
    std::string ours, ref, note;
};

inline std::vector<RefPair> &ref_pairs() {
    static std::vector<RefPair> p;
    return p;
}

// Declares `ref` as the reference of `ours` (full benchmark names as shown,
// without a "/real_time" suffix). `note` says what is compared, if needed.
inline int add_ref(const char *ours, const char *ref, const char *note = "") {
    ref_pairs().push_back({ours, ref, note});
    return 0;
}

#define ZQ_BENCH_CAT2(a, b) a##b
#define ZQ_BENCH_CAT(a, b) ZQ_BENCH_CAT2(a, b)
#define ZQ_BENCH_REF(ours, ...)                                                                                        \
    static const int ZQ_BENCH_CAT(zq_bench_ref_, __LINE__) = ::zqbench::add_ref(ours, __VA_ARGS__)

// Median time per iteration (ns) of every benchmark run, by name.
class Medians {
public:
    // Median time in ns, or a negative value when the benchmark did not run.
    double ns(const std::string &name) const {
        auto it = median_.find(name);
        if (it != median_.end()) return it->second;
        auto r = runs_.find(name);
        if (r == runs_.end() || r->second.empty()) return -1.0;
        std::vector<double> v = r->second;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
    }
    int64_t repetitions(const std::string &name) const {
        auto it = reps_.find(name);
        if (it != reps_.end()) return it->second;
        auto r = runs_.find(name);
        return r == runs_.end() ? 0 : static_cast<int64_t>(r->second.size());
    }

    void add_run(const benchmark::BenchmarkReporter::Run &run) {
        if (run.error_occurred) return;
        const std::string name = key(run);
        const double t = time_ns(run);
        if (run.run_type == benchmark::BenchmarkReporter::Run::RT_Aggregate) {
            if (run.aggregate_name == "median") {
                median_[name] = t;
                reps_[name] = run.repetitions;
            }
        } else {
            runs_[name].push_back(t);
        }
    }

private:
    // The name without the time-type suffix (which says which time counts).
    static std::string key(const benchmark::BenchmarkReporter::Run &run) {
        benchmark::BenchmarkName n = run.run_name;
        n.time_type.clear();
        n.repetitions.clear();
        return n.str();
    }
    static double time_ns(const benchmark::BenchmarkReporter::Run &run) {
        const bool real = !run.run_name.time_type.empty(); // real_time or manual_time
        const double t = real ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
        switch (run.time_unit) {
        case benchmark::kNanosecond: return t;
        case benchmark::kMicrosecond: return t * 1e3;
        case benchmark::kMillisecond: return t * 1e6;
        case benchmark::kSecond: return t * 1e9;
        }
        return t;
    }

    std::map<std::string, double> median_;
    std::map<std::string, std::vector<double>> runs_;
    std::map<std::string, int64_t> reps_;
};

// The console reporter, also keeping every run for the medians.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) medians.add_run(r);
        ConsoleReporter::ReportRuns(runs);
    }
    Medians medians;
};

inline void print_time(double ns) {
    if (ns >= 1e6)
        printf("%9.3f ms", ns * 1e-6);
    else if (ns >= 1e3)
        printf("%9.3f us", ns * 1e-3);
    else
        printf("%9.1f ns", ns);
}

inline void print_pairs(const Medians &m) {
    std::vector<const RefPair *> shown;
    int w1 = 9, w2 = 9;
    for (const RefPair &p : ref_pairs()) {
        if (m.ns(p.ours) < 0 || m.ns(p.ref) <= 0) continue;
        shown.push_back(&p);
        w1 = std::max(w1, static_cast<int>(p.ours.size()));
        w2 = std::max(w2, static_cast<int>(p.ref.size()));
    }
    if (shown.empty()) return;
    printf("\nMedians of %lld repetitions, ours beside its reference (ratio = ours / reference)\n",
           static_cast<long long>(m.repetitions(shown.front()->ours)));
    printf("%-*s  %-*s  %12s  %12s  %7s\n", w1, "benchmark", w2, "reference", "ours", "reference", "ratio");
    for (const RefPair *p : shown) {
        const double a = m.ns(p->ours), b = m.ns(p->ref);
        printf("%-*s  %-*s  ", w1, p->ours.c_str(), w2, p->ref.c_str());
        print_time(a);
        printf("  ");
        print_time(b);
        printf("  %6.2fx", a / b);
        if (!p->note.empty()) printf("  %s", p->note.c_str());
        printf("\n");
    }
}

// Runs the benchmarks with the defaults above; `after` may print more
// summary lines from the medians.
inline int run_main(int argc, char **argv, void (*after)(const Medians &) = nullptr) {
    std::vector<char *> args(argv, argv + argc);
    auto given = [&](const char *flag) {
        for (int i = 1; i < argc; i++)
            if (strncmp(argv[i], flag, strlen(flag)) == 0) return true;
        return false;
    };
    static char reps[64];
    snprintf(reps, sizeof reps, "--benchmark_repetitions=%d", kRepetitions);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_display_aggregates_only=true";
    if (!given("--benchmark_repetitions")) args.push_back(reps);
    if (!given("--benchmark_enable_random_interleaving")) args.push_back(interleave);
    if (!given("--benchmark_display_aggregates_only") && !given("--benchmark_report_aggregates_only"))
        args.push_back(aggregates);
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    MedianReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    print_pairs(rep.medians);
    if (after) after(rep.medians);
    return 0;
}

} // namespace zqbench

#define ZQ_BENCH_MAIN()                                                                                                \
    int main(int argc, char **argv) { return ::zqbench::run_main(argc, argv); }                                        \
    static_assert(true, "")
