// What the per-pixel benchmarks share: the 640 x 480 image size, a random
// test image and the "ns/px" counter.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace zqbench {

constexpr int kW = 640, kH = 480, kN = kW * kH;

// kN samples drawn uniformly from [lo, hi] by a generator seeded with `seed`.
inline std::vector<uint16_t> random_u16(unsigned seed, int lo, int hi) {
    std::vector<uint16_t> v(kN);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    for (auto &x : v) x = static_cast<uint16_t>(d(rng));
    return v;
}

// Reports the time of one iteration per pixel of the image as "ns/px".
inline void per_pixel(benchmark::State &state) {
    state.counters["ns/px"] = benchmark::Counter(
        static_cast<double>(kN) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

} // namespace zqbench
