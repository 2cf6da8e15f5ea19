// The hole filling of the distance chains (zq::fill_holes_k3) beside the
// int16 filling the chains ran before (zq_fhole_u16_k3, its run-time path),
// single thread, on 320 x 240 and 640 x 480 at 0, 0.2, 1, 5 and 30 % holes.
//
//   BM_Chains/size:<s>/holes_pm:<x>/path:<p>   zq::fill_holes_k3; size 0 is
//                                              320 x 240, 1 is 640 x 480;
//                                              holes in per mille; path 0
//                                              the run-time choice, 1 the
//                                              scalar reference, 2 SSE2,
//                                              3 AVX2, 4 AVX-512 (skipped
//                                              where the CPU lacks it)
//   BM_Int16/size:<s>/holes_pm:<x>             zq_fhole_u16_k3 on the same
//                                              image
//   BM_ChainStep/size:<s>/holes_pm:<x>         what the chains run now:
//                                              zq::fill_holes_k3_blank (the
//                                              filling and the blanking of
//                                              pixels without amplitude in
//                                              one pass), run-time path
//   BM_Int16Step/size:<s>/holes_pm:<x>         what they ran before:
//                                              zq_fhole_u16_k3, then
//                                              zq::blank_without_amplitude
//
// The image: a ramp of distances with a step and noise (all below 32768,
// where both fillers give the same image), amplitudes from 1 up, and holes
// (distance 0, amplitude 0) at random pixels. The summary gives each
// run-time choice beside the int16 filling at the same size and share.
#include "zelox.h"
#include "zq_fill_holes.h"
#include "zq_min_amp.h"

#include "bench_main.h"

#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kSizes[2][2] = {{320, 240}, {640, 480}};
constexpr int kHolesPm[] = {0, 2, 10, 50, 300};

struct Image {
    int w = 0, h = 0;
    std::vector<uint16_t> dist;
    std::vector<int32_t> amp;
};

const Image &image(int size, int holes_pm) {
    static std::map<std::pair<int, int>, Image> cache;
    Image &im = cache[{size, holes_pm}];
    if (!im.dist.empty()) return im;
    im.w = kSizes[size][0];
    im.h = kSizes[size][1];
    const size_t n = static_cast<size_t>(im.w) * im.h;
    im.dist.resize(n);
    im.amp.resize(n);
    std::mt19937 rng(1234 + holes_pm);
    std::uniform_int_distribution<int> noise(-30, 30), amp(1, 4000), pm(0, 999);
    for (int i = 0; i < im.h; i++)
        for (int j = 0; j < im.w; j++) {
            const size_t p = static_cast<size_t>(i) * im.w + j;
            const bool hole = pm(rng) < holes_pm;
            im.dist[p] = hole ? 0 : static_cast<uint16_t>(900 + 9 * i + 7 * j + (j > im.w / 2 ? 1200 : 0) + noise(rng));
            im.amp[p] = hole ? 0 : amp(rng);
        }
    return im;
}

void per_pixel(benchmark::State &st, const Image &im) {
    st.counters["ns/px"] = benchmark::Counter(static_cast<double>(im.w) * im.h * 1e-9,
                                              benchmark::Counter::kIsIterationInvariantRate |
                                                  benchmark::Counter::kInvert);
}

void BM_Chains(benchmark::State &st) {
    const Image &im = image(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
    if (!zq::set_fill_path(static_cast<zq::FillPath>(st.range(2)))) {
        st.SkipWithError("the CPU lacks this path");
        return;
    }
    std::vector<uint16_t> out(im.dist.size());
    for (auto _ : st) {
        zq::fill_holes_k3(out.data(), im.dist.data(), im.amp.data(), static_cast<uint32_t>(im.w),
                          static_cast<uint32_t>(im.h));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    zq::set_fill_path(zq::FillPath::Auto);
    per_pixel(st, im);
}

void BM_Int16(benchmark::State &st) {
    const Image &im = image(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
    std::vector<uint16_t> out(im.dist.size());
    for (auto _ : st) {
        zq_fhole_u16_k3(out.data(), im.dist.data(), im.w, im.h, 0);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    per_pixel(st, im);
}

void BM_ChainStep(benchmark::State &st) {
    const Image &im = image(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
    std::vector<uint16_t> out(im.dist.size());
    for (auto _ : st) {
        zq::fill_holes_k3_blank(out.data(), im.dist.data(), im.amp.data(), static_cast<uint32_t>(im.w),
                                static_cast<uint32_t>(im.h));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    per_pixel(st, im);
}

void BM_Int16Step(benchmark::State &st) {
    const Image &im = image(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
    std::vector<uint16_t> out(im.dist.size());
    for (auto _ : st) {
        zq_fhole_u16_k3(out.data(), im.dist.data(), im.w, im.h, 0);
        zq::blank_without_amplitude(out.data(), im.amp.data(), out.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    per_pixel(st, im);
}

void chains_args(benchmark::internal::Benchmark *b) {
    b->ArgNames({"size", "holes_pm", "path"});
    for (int s = 0; s < 2; s++)
        for (int x : kHolesPm)
            for (int p = 0; p <= 4; p++) b->Args({s, x, p});
}

void int16_args(benchmark::internal::Benchmark *b) {
    b->ArgNames({"size", "holes_pm"});
    for (int s = 0; s < 2; s++)
        for (int x : kHolesPm) b->Args({s, x});
}

} // namespace

BENCHMARK(BM_Chains)->Apply(chains_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Int16)->Apply(int16_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChainStep)->Apply(int16_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Int16Step)->Apply(int16_args)->Unit(benchmark::kMicrosecond);

// Each path beside the int16 filling at the same size and share of holes.
static const int kRefs = [] {
    for (int s = 0; s < 2; s++)
        for (int x : kHolesPm) {
            const std::string at = "/size:" + std::to_string(s) + "/holes_pm:" + std::to_string(x);
            for (int p : {0, 2, 3, 4})
                zqbench::add_ref(("BM_Chains" + at + "/path:" + std::to_string(p)).c_str(), ("BM_Int16" + at).c_str());
            zqbench::add_ref(("BM_ChainStep" + at).c_str(), ("BM_Int16Step" + at).c_str());
        }
    return 0;
}();

ZQ_BENCH_MAIN();
