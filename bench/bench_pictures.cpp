// Colour pictures in every output layout and 8-bit IR pictures of a
// 640 x 480 image, in ns per pixel. Baselines: the colour map's own
// three-byte conversion (what every layout adds to), OpenCV's RGB to BGRA
// conversion of an 8-bit image, and memcpy of the IR source.
#include "zelox.h"

#include "bench_image.h"
#include "bench_main.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#ifdef ZELOX_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace zqbench;

struct Images {
    // u16 is declared before f32, so it is filled before the constructor body copies it into
    // floats; the u16 and f32 benchmarks then convert the same values.
    std::vector<uint16_t> u16 = random_u16(3, 0, 4500);
    std::vector<float> f32;
    Images() : f32(kN) {
        for (int i = 0; i < kN; i++) f32[i] = static_cast<float>(u16[i]);
    }
};

// Built on the first call, inside whichever benchmark loop calls it first, and shared by all
// benchmarks after that.
const Images &images() {
    static Images im;
    return im;
}

void BM_rgb_u16_layout(benchmark::State &state) {
    zelox_cmap_palette_set(ZELOX_CMAP_JET);
    // DenseRange(0, 7) runs this once per layout 0..7, each argument cast to the output format.
    const auto fmt = static_cast<zelox_cmap_outfmt_e>(state.range(0));
    // Four bytes per pixel of room, passed as the capacity for every layout.
    std::vector<uint8_t> out(4 * kN);
    for (auto _ : state) {
        zelox_cmap_dist_u16_to_RGB(out.data(), 4 * kN, images().u16.data(), kN, fmt, 0, 4000, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    per_pixel(state);
}
BENCHMARK(BM_rgb_u16_layout)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);

void BM_rgb_f32_layout(benchmark::State &state) {
    zelox_cmap_palette_set(ZELOX_CMAP_JET);
    const auto fmt = static_cast<zelox_cmap_outfmt_e>(state.range(0));
    std::vector<uint8_t> out(4 * kN);
    for (auto _ : state) {
        // Same values as the u16 run, with the same 0 and 4000 arguments given as floats.
        zelox_cmap_dist_f32_to_RGB(out.data(), 4 * kN, images().f32.data(), kN, fmt, 0.0f, 4000.0f, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    per_pixel(state);
}
BENCHMARK(BM_rgb_f32_layout)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);

// Baseline: the colour map alone into three-byte pixels.
void BM_baseline_cmap_u16_rgb(benchmark::State &state) {
    zq_cmap_t cm{};
    // Colour map set up directly, with the same palette and the same 0 and 4000 arguments as the
    // layout benchmarks.
    zq_cmap_init(&cm, 30000);
    zq_cmap_set_palette(&cm, ZELOX_CMAP_JET);
    std::vector<uint8_t> out(3 * kN);
    for (auto _ : state) {
        // Channel pointers at bytes 0, 1 and 2 with stride 3 give interleaved three-byte pixels.
        zq_cmap_u16_to_rgb(&cm, images().u16.data(), kN, &out[0], &out[1], &out[2], 3, 0, 4000, 0);
        benchmark::DoNotOptimize(out.data());
    }
    zq_cmap_uninit(&cm);
    per_pixel(state);
}
BENCHMARK(BM_baseline_cmap_u16_rgb)->Unit(benchmark::kMicrosecond);

#ifdef ZELOX_HAVE_OPENCV
void BM_baseline_opencv_rgb2bgra(benchmark::State &state) {
    // One OpenCV thread, so the conversion time is not split across cores.
    cv::setNumThreads(1);
    cv::Mat rgb(kH, kW, CV_8UC3), bgra;
    cv::randu(rgb, 0, 255);
    for (auto _ : state) {
        cv::cvtColor(rgb, bgra, cv::COLOR_RGB2BGRA);
        benchmark::DoNotOptimize(bgra.data);
    }
    per_pixel(state);
}
BENCHMARK(BM_baseline_opencv_rgb2bgra)->Unit(benchmark::kMicrosecond);
#endif

void BM_ir_u16(benchmark::State &state) {
    std::vector<uint8_t> out(kN);
    for (auto _ : state) {
        // One output byte per pixel; the memcpy baseline moves the two-byte source instead.
        zelox_cmap_gray_u16_to_IR(out.data(), kN, images().u16.data(), kN, 0);
        benchmark::DoNotOptimize(out.data());
    }
    per_pixel(state);
}
BENCHMARK(BM_ir_u16)->Unit(benchmark::kMicrosecond);

void BM_ir_f32(benchmark::State &state) {
    std::vector<uint8_t> out(kN);
    for (auto _ : state) {
        zelox_cmap_gray_f32_to_IR(out.data(), kN, images().f32.data(), kN, 0);
        benchmark::DoNotOptimize(out.data());
    }
    per_pixel(state);
}
BENCHMARK(BM_ir_f32)->Unit(benchmark::kMicrosecond);

void BM_baseline_memcpy_u16(benchmark::State &state) {
    std::vector<uint16_t> out(kN);
    for (auto _ : state) {
        // kN * 2 bytes: the whole u16 source image.
        memcpy(out.data(), images().u16.data(), kN * 2);
        benchmark::DoNotOptimize(out.data());
    }
    per_pixel(state);
}
BENCHMARK(BM_baseline_memcpy_u16)->Unit(benchmark::kMicrosecond);

} // namespace

// Layouts 0 and 3 against the three-byte colour map; the two IR conversions against a copy of
// their 16-bit source.
ZQ_BENCH_REF("BM_rgb_u16_layout/0", "BM_baseline_cmap_u16_rgb", "(layout 0)");
ZQ_BENCH_REF("BM_rgb_u16_layout/3", "BM_baseline_cmap_u16_rgb", "(layout 3)");
ZQ_BENCH_REF("BM_ir_u16", "BM_baseline_memcpy_u16");
ZQ_BENCH_REF("BM_ir_f32", "BM_baseline_memcpy_u16");
ZQ_BENCH_MAIN();
