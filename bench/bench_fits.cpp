// Outlier-removing fit at the calibration's settings (frac 0.03, 10 passes,
// r2 target 0.999) with k = 3, beside the plain multiple linear fit of the
// same samples as the baseline. Besides the time, each run reports the peak
// heap the call needs (peak_bytes) and that figure per sample
// (bytes_per_sample), which must stay flat as n grows.
#include "zelox.h"

#include "bench_main.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

// Heap accounting: every allocation of the process goes through these
// wrappers around glibc's allocator.
extern "C" {
// glibc's own allocator entry points; the wrappers below call these instead of malloc and free, so
// that counting an allocation never re-enters the wrapper.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {
// g_cur is the running total of usable heap bytes the process holds, and g_peak is the highest
// value g_cur has reached since report_memory last reset it.
std::atomic<int64_t> g_cur{0};
std::atomic<int64_t> g_peak{0};

// Adds delta to the total and raises the peak when the new total passes it. On failure,
// compare_exchange_weak reloads peak, so the loop stops once the stored peak is at least now.
// Example: total 1000, peak 1200, a 300-byte block makes now 1300, and the peak becomes 1300.
void note(int64_t delta) {
    const int64_t now = g_cur.fetch_add(delta, std::memory_order_relaxed) + delta;
    int64_t peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {}
}
// Counts the allocator's usable size rather than the requested size, so free subtracts exactly
// what the allocation added. A null pointer counts 0, so free(nullptr) and failed allocations
// leave the totals unchanged.
int64_t usable(void *p) { return p ? static_cast<int64_t>(malloc_usable_size(p)) : 0; }
} // namespace

extern "C" {
void *malloc(size_t n) {
    void *p = __libc_malloc(n);
    note(usable(p));
    return p;
}
void *calloc(size_t a, size_t b) {
    void *p = __libc_calloc(a, b);
    note(usable(p));
    return p;
}
// The old block's size is read before the call, since p may be released by it. On success the
// difference is booked. When the call returns null for n == 0, the block was released, so its size
// is subtracted. For any other null return the old block is kept and nothing changes.
void *realloc(void *p, size_t n) {
    const int64_t old = usable(p);
    void *q = __libc_realloc(p, n);
    if (q)
        note(usable(q) - old);
    else if (n == 0)
        note(-old);
    return q;
}
void free(void *p) {
    note(-usable(p));
    __libc_free(p);
}
void *memalign(size_t a, size_t n) {
    void *p = __libc_memalign(a, n);
    note(usable(p));
    return p;
}
// Both aligned forms go through memalign, so each block is counted once.
void *aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void **out, size_t a, size_t n) {
    void *p = memalign(a, n);
    if (!p) return 12;
    *out = p;
    return 0;
}
}

namespace {

// Coefficients requested from each fit; the samples carry kK - 1 = 2 regressor columns.
constexpr int kK = 3;

struct Samples {
    std::vector<float> x, y;
};

// y = 100 + 2 x1 - 0.7 x2 + noise, with 2 % gross outliers; the noise keeps
// r2 below the target so every pass runs.
Samples make_samples(int n) {
    // A fixed seed, so both benchmarks fit identical data for a given n.
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> ux(0.0f, 500.0f);
    std::normal_distribution<float> noise(0.0f, 15.0f);
    Samples s;
    // Columns are stored one after the other: column 0 in [0, n), column 1 in [n, 2n), as read on
    // the next line.
    s.x.resize(static_cast<size_t>(n) * (kK - 1));
    s.y.resize(static_cast<size_t>(n));
    for (auto &v : s.x) v = ux(rng);
    for (int j = 0; j < n; j++) {
        float y = 100.0f + 2.0f * s.x[static_cast<size_t>(j)] - 0.7f * s.x[static_cast<size_t>(n + j)] + noise(rng);
        // About one sample in 50 gets a ±2000 offset; a second draw picks the sign.
        if (rng() % 50 == 0) y += (rng() % 2 ? 1.0f : -1.0f) * 2000.0f;
        s.y[static_cast<size_t>(j)] = y;
    }
    return s;
}

// Runs the call once more outside the timed loop, with the peak reset to the current level, so
// only heap added above base counts. Example: base 5,000,000, highest 5,400,000 during the call, n
// = 10000, giving peak_bytes 400000 and bytes_per_sample 40.
template <class F>
void report_memory(benchmark::State &state, int n, F &&call) {
    const int64_t base = g_cur.load();
    g_peak.store(base);
    call();
    const double peak = static_cast<double>(g_peak.load() - base);
    state.counters["peak_bytes"] = peak;
    state.counters["bytes_per_sample"] = peak / n;
}

void BM_outlier_fit(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const Samples s = make_samples(n);
    std::vector<int32_t> idx(static_cast<size_t>(n));
    float coef[kK], r2 = 0;
    int32_t cnt = 0;
    const auto call = [&] {
        // cnt is set to n before every call because the call writes it back through the pointer;
        // the value left after the last call is reported as "removed".
        cnt = n;
        zq_math_multiple_linear_fit_outlier_remove_f32(s.x.data(), s.y.data(), nullptr, n, coef, kK, &r2, idx.data(),
                                                       &cnt, 0.03f, 10, 0.999f);
    };
    for (auto _ : state) {
        call();
        benchmark::DoNotOptimize(coef);
    }
    // Memory is measured in a separate untimed call, so the accounting never lands inside the
    // timing.
    report_memory(state, n, call);
    state.counters["removed"] = cnt;
    state.counters["r2"] = r2;
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_multiple_linear_fit(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const Samples s = make_samples(n);
    float coef[kK], r2 = 0;
    const auto call = [&] { zq_math_multiple_linear_fit_f32(s.x.data(), s.y.data(), nullptr, n, coef, kK, &r2); };
    for (auto _ : state) {
        call();
        benchmark::DoNotOptimize(coef);
    }
    report_memory(state, n, call);
    state.SetItemsProcessed(state.iterations() * n);
}

} // namespace

BENCHMARK(BM_outlier_fit)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_multiple_linear_fit)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

ZQ_BENCH_REF("BM_outlier_fit/1000", "BM_multiple_linear_fit/1000", "(plain fit)");
ZQ_BENCH_REF("BM_outlier_fit/10000", "BM_multiple_linear_fit/10000", "(plain fit)");
ZQ_BENCH_REF("BM_outlier_fit/100000", "BM_multiple_linear_fit/100000", "(plain fit)");

ZQ_BENCH_MAIN();
