// Colour maps on a 640 x 480 image, in ns per pixel, beside OpenCV's
// applyColorMap (single-threaded): u16 and f32 images are first scaled to
// 8 bits with convertTo, equalisation is equalizeHist on the 8-bit image.
#include "zelox.h"

#include "bench_image.h"
#include "bench_main.h"

#include <benchmark/benchmark.h>

#include <vector>

#ifdef ZELOX_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace zqbench;

// The u16 samples drive all three images: f32 is the same value in thousandths (4000 becomes 4.0,
// matching the 0.0 .. 4.0 range of the f32 map), and u8 keeps the top bits through a shift by four
// (3200 becomes 200).
struct Images {
    std::vector<uint16_t> u16 = random_u16(1, 0, 4500); // some samples outside 0 .. 4000
    std::vector<float> f32;
    std::vector<uint8_t> u8;
    // Member initialisers run before this body, so u16 already holds its kN samples when the loop
    // reads it, and f32 and u8 are sized to kN first.
    Images() : f32(kN), u8(kN) {
        for (int i = 0; i < kN; i++) {
            f32[i] = static_cast<float>(u16[i]) * 0.001f;
            u8[i] = static_cast<uint8_t>(u16[i] >> 4);
        }
    }
};

// Built once, on the first call, and then shared by every benchmark in this file, so all maps read
// the same samples.
const Images &images() {
    static Images im;
    return im;
}

// Owns one colour map for one benchmark run: set up with the JET palette and released when the
// benchmark function returns.
struct Cmap {
    zq_cmap_t cm{};
    Cmap() {
        zq_cmap_init(&cm, 30000);
        zq_cmap_set_palette(&cm, ZELOX_CMAP_JET);
    }
    ~Cmap() { zq_cmap_uninit(&cm); }
};

// Writes interleaved RGB: the three channel pointers start at bytes 0, 1 and 2 with a stride of 3,
// so one pass fills rgb as R,G,B,R,G,B. The input range is 0 .. 4000, and the argument switches
// histogram equalisation.
void BM_cmap_u16(benchmark::State &state) {
    Cmap c;
    std::vector<uint8_t> rgb(3 * kN);
    const uint8_t histeq = static_cast<uint8_t>(state.range(0));
    for (auto _ : state) {
        zq_cmap_u16_to_rgb(&c.cm, images().u16.data(), kN, &rgb[0], &rgb[1], &rgb[2], 3, 0, 4000, histeq);
        benchmark::DoNotOptimize(rgb.data());
    }
    per_pixel(state);
}
// Registered twice, as BM_cmap_u16/histeq:0 and /histeq:1; the reference lines below use those
// exact names.
BENCHMARK(BM_cmap_u16)->Arg(0)->Arg(1)->ArgName("histeq");

void BM_cmap_f32(benchmark::State &state) {
    Cmap c;
    std::vector<uint8_t> rgb(3 * kN);
    const uint8_t histeq = static_cast<uint8_t>(state.range(0));
    for (auto _ : state) {
        // Range 0.0 .. 4.0 is the u16 range 0 .. 4000 scaled by the same 0.001 used to build f32,
        // so both maps see the same scene.
        zq_cmap_f32_to_rgb(&c.cm, images().f32.data(), kN, &rgb[0], &rgb[1], &rgb[2], 3, 0.0f, 4.0f, histeq);
        benchmark::DoNotOptimize(rgb.data());
    }
    per_pixel(state);
}
BENCHMARK(BM_cmap_f32)->Arg(0)->Arg(1)->ArgName("histeq");

#ifdef ZELOX_HAVE_OPENCV
void BM_opencv_applyColorMap_u8(benchmark::State &state) {
    // One OpenCV thread keeps the comparison single-threaded. The Mat wraps the shared u8 buffer
    // without copying it, and the const_cast only satisfies the constructor; the source is only
    // read.
    cv::setNumThreads(1);
    cv::Mat src(kH, kW, CV_8UC1, const_cast<uint8_t *>(images().u8.data())), dst;
    for (auto _ : state) {
        cv::applyColorMap(src, dst, cv::COLORMAP_JET);
        benchmark::DoNotOptimize(dst.data);
    }
    per_pixel(state);
}
BENCHMARK(BM_opencv_applyColorMap_u8);

// OpenCV's nearest equivalent for u16 depth: scale to 8 bits, then colour.
void BM_opencv_convert_and_applyColorMap_u16(benchmark::State &state) {
    cv::setNumThreads(1);
    cv::Mat src(kH, kW, CV_16UC1, const_cast<uint16_t *>(images().u16.data())), u8, dst;
    for (auto _ : state) {
        // 255 / 4000 maps 4000 to 255 and 2000 to 127.5 (rounded to 128); samples above 4000
        // saturate at 255.
        src.convertTo(u8, CV_8U, 255.0 / 4000.0);
        cv::applyColorMap(u8, dst, cv::COLORMAP_JET);
        benchmark::DoNotOptimize(dst.data);
    }
    per_pixel(state);
}
BENCHMARK(BM_opencv_convert_and_applyColorMap_u16);

void BM_opencv_equalizeHist_and_applyColorMap_u8(benchmark::State &state) {
    cv::setNumThreads(1);
    cv::Mat src(kH, kW, CV_8UC1, const_cast<uint8_t *>(images().u8.data())), eq, dst;
    for (auto _ : state) {
        cv::equalizeHist(src, eq);
        cv::applyColorMap(eq, dst, cv::COLORMAP_JET);
        benchmark::DoNotOptimize(dst.data);
    }
    per_pixel(state);
}
BENCHMARK(BM_opencv_equalizeHist_and_applyColorMap_u8);

void BM_opencv_convert_and_applyColorMap_f32(benchmark::State &state) {
    cv::setNumThreads(1);
    cv::Mat src(kH, kW, CV_32FC1, const_cast<float *>(images().f32.data())), u8, eq, dst;
    // The argument picks between plain colouring and equalising the scaled 8-bit image first, so
    // both OpenCV variants pay the same convertTo.
    const bool histeq = state.range(0) != 0;
    for (auto _ : state) {
        // 255 / 4.0 scales 4.0 to 255, the f32 counterpart of the u16 scale above.
        src.convertTo(u8, CV_8U, 255.0 / 4.0);
        if (histeq) {
            cv::equalizeHist(u8, eq);
            cv::applyColorMap(eq, dst, cv::COLORMAP_JET);
        } else {
            cv::applyColorMap(u8, dst, cv::COLORMAP_JET);
        }
        benchmark::DoNotOptimize(dst.data);
    }
    per_pixel(state);
}
BENCHMARK(BM_opencv_convert_and_applyColorMap_f32)->Arg(0)->Arg(1)->ArgName("histeq");

// Each line pairs one of this library's runs with its OpenCV counterpart by registered name, so
// the names must match the benchmark and argument names exactly.
ZQ_BENCH_REF("BM_cmap_u16/histeq:0", "BM_opencv_convert_and_applyColorMap_u16");
// This reference starts from the 8-bit image, so it omits the 16-to-8 scaling that the u16 path
// covers.
ZQ_BENCH_REF("BM_cmap_u16/histeq:1", "BM_opencv_equalizeHist_and_applyColorMap_u8", "(8-bit input)");
ZQ_BENCH_REF("BM_cmap_f32/histeq:0", "BM_opencv_convert_and_applyColorMap_f32/histeq:0");
ZQ_BENCH_REF("BM_cmap_f32/histeq:1", "BM_opencv_convert_and_applyColorMap_f32/histeq:1");
#endif

} // namespace

ZQ_BENCH_MAIN();
