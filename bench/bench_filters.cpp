// Filters on one 640x480 frame, single thread, beside OpenCV's closest
// operations in the same run (when OpenCV is available).
//
// Every benchmark reports the time per frame and "px" as the time per pixel.
// Benchmarks named .../scalar:1 run the scalar reference path. The summary
// at the end gives each filter's median beside its OpenCV reference.
#include "zelox.h"
#include "zq_algo_internal.h"

#include "bench_main.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#if defined(ZELOX_HAVE_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

// Frame size for every benchmark here; per_pixel divides by W * H.
constexpr int W = 640, H = 480;

// A depth-like frame: ramps, a step, noise and a few holes.
const std::vector<uint16_t> &frame() {
    // Built once, with a fixed seed so every run sees the same frame. Values are 900 + 2i + 3j,
    // plus 1200 right of column 320, plus noise of ±30: the smallest is 870 and the largest 900 +
    // 958 + 1917 + 1200 + 30 = 5005, so no value wraps in uint16_t. About 4 % of pixels (kind
    // below 4 of 0 .. 99) are set to 0 as holes.
    static const std::vector<uint16_t> img = [] {
        std::vector<uint16_t> v(static_cast<size_t>(W) * H);
        std::mt19937 rng(42);
        std::uniform_int_distribution<int> noise(-30, 30), kind(0, 99);
        for (int i = 0; i < H; i++)
            for (int j = 0; j < W; j++) {
                int x = 900 + 2 * i + 3 * j + (j > W / 2 ? 1200 : 0) + noise(rng);
                if (kind(rng) < 4) x = 0;
                v[static_cast<size_t>(i) * W + j] = static_cast<uint16_t>(x);
            }
        return v;
    }();
    return img;
}

// The rate counter gives pixels per second over all iterations, and kInvert turns it into seconds
// per pixel: a frame taking 3.072 ms gives 3.072 ms / 307200 px = 10 ns.
void per_pixel(benchmark::State &st) {
    st.counters["px"] = benchmark::Counter(static_cast<double>(W) * H,
                                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Sets the algorithm path from the first benchmark argument (nonzero selects Scalar, zero Auto)
// and restores the previous path on destruction, so a scalar run cannot leak its path into later
// benchmarks. Every user must keep the scalar flag as argument 0.
class PathScope {
public:
    explicit PathScope(const benchmark::State &st) : old_(zq::algo::get_path()) {
        zq::algo::set_path(st.range(0) ? zq::algo::Path::Scalar : zq::algo::Path::Auto);
    }
    ~PathScope() { zq::algo::set_path(old_); }

private:
    zq::algo::Path old_;
};

// Shared harness for u16-to-u16 filters: dst matches the source size, and ClobberMemory after each
// call keeps the stores to dst from being dropped.
template <class F>
void run_u16(benchmark::State &st, F f) {
    PathScope ps(st);
    const auto &src = frame();
    std::vector<uint16_t> dst(src.size());
    for (auto _ : st) {
        f(dst.data(), src.data());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    per_pixel(st);
}

// The filter state is set up once outside the timed loop and reused for every iteration, so only
// the filtering itself is timed.
void BM_bilateral(benchmark::State &st) {
    PathScope ps(st);
    zq_bpf2d_iir_t s;
    zq_bpf2d_iir_init(&s, W, H, 0.02f, 0.1f, 0, 4096);
    const auto &src = frame();
    std::vector<uint16_t> dst(src.size());
    for (auto _ : st) {
        zq_bpf2d_iir(&s, dst.data(), src.data(), W, H);
        benchmark::DoNotOptimize(dst.data());
    }
    zq_bpf2d_iir_uninit(&s);
    per_pixel(st);
}

void BM_flypix3(benchmark::State &st) {
    run_u16(st, [](uint16_t *d, const uint16_t *s) { zq_flypix_u16_k3(d, s, W, H, 16); });
}
void BM_flypix5(benchmark::State &st) {
    run_u16(st, [](uint16_t *d, const uint16_t *s) { zq_flypix_u16_k5(d, s, W, H, 16); });
}
void BM_fhole3(benchmark::State &st) {
    run_u16(st, [](uint16_t *d, const uint16_t *s) { zq_fhole_u16_k3(d, s, W, H, 0); });
}
void BM_fhole5(benchmark::State &st) {
    run_u16(st, [](uint16_t *d, const uint16_t *s) { zq_fhole_u16_k5(d, s, W, H, 0); });
}
void BM_median3(benchmark::State &st) {
    run_u16(st, [](uint16_t *d, const uint16_t *s) { zq_median2d_u16_k3(d, s, W, H); });
}
void BM_median5(benchmark::State &st) {
    run_u16(st, [](uint16_t *d, const uint16_t *s) { zq_median2d_u16_k5(d, s, W, H); });
}
// Generic kernel 7: histogram (0) or the sorted linked list (1).
void BM_median7(benchmark::State &st) {
    run_u16(st, [](uint16_t *d, const uint16_t *s) { zq_median2d_u16(d, s, W, H, 7); });
}
void BM_median15(benchmark::State &st) {
    run_u16(st, [](uint16_t *d, const uint16_t *s) { zq_median2d_u16(d, s, W, H, 15); });
}
void BM_gauss3(benchmark::State &st) {
    run_u16(st, [](uint16_t *d, const uint16_t *s) { zq_gauss2d_u16_k3(d, s, W, H); });
}
void BM_box3(benchmark::State &st) {
    run_u16(st, [](uint16_t *d, const uint16_t *s) { zq_box2d_u16_k3(d, s, W, H); });
}
void BM_gauss_iir_u16_sigma2(benchmark::State &st) {
    run_u16(st, [](uint16_t *d, const uint16_t *s) { zq_gauss2d_iir_u16(d, s, W, H, 2.0f); });
}
void BM_gauss_iir_f32(benchmark::State &st) {
    PathScope ps(st);
    const auto &s16 = frame();
    std::vector<float> src(s16.begin(), s16.end()), dst(src.size());
    // Sigma comes from the second argument; the first is the scalar flag read by PathScope.
    const float sigma = static_cast<float>(st.range(1));
    for (auto _ : st) {
        zq_gauss2d_iir_f32(dst.data(), src.data(), W, H, sigma);
        benchmark::DoNotOptimize(dst.data());
    }
    per_pixel(st);
}

// Float to u16 over one frame (the last step of the u16 recursive Gaussian).
void BM_conv_f32_u16(benchmark::State &st) {
    PathScope ps(st);
    const auto &s16 = frame();
    std::vector<float> src(s16.begin(), s16.end());
    // The factor 1.37 adds fractional parts, for example 901 becomes 1234.37; the largest value,
    // 5005, becomes about 6857, still inside u16.
    for (auto &v : src) v *= 1.37f; // fractions to truncate
    std::vector<uint16_t> dst(src.size());
    for (auto _ : st) {
        zq_conv_f32_u16(dst.data(), src.data(), W * H, 1.0f);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    per_pixel(st);
}

// Registers each filter twice, as /scalar:0 (run-time path) and /scalar:1 (scalar reference), in
// milliseconds; the reference lines below use these names.
#define ZQ_BENCH_PATHS(fn) BENCHMARK(fn)->Arg(0)->Arg(1)->ArgName("scalar")->Unit(benchmark::kMillisecond)
ZQ_BENCH_PATHS(BM_bilateral);
ZQ_BENCH_PATHS(BM_flypix3);
ZQ_BENCH_PATHS(BM_flypix5);
ZQ_BENCH_PATHS(BM_fhole3);
ZQ_BENCH_PATHS(BM_fhole5);
ZQ_BENCH_PATHS(BM_median3);
ZQ_BENCH_PATHS(BM_median5);
ZQ_BENCH_PATHS(BM_median7);
// Only the default path is registered for kernel 15.
BENCHMARK(BM_median15)->Arg(0)->ArgName("scalar")->Unit(benchmark::kMillisecond);
ZQ_BENCH_PATHS(BM_gauss3);
ZQ_BENCH_PATHS(BM_box3);
ZQ_BENCH_PATHS(BM_gauss_iir_u16_sigma2);
ZQ_BENCH_PATHS(BM_conv_f32_u16);
// The recursion's work does not depend on sigma: 1 .. 5 are the common ones,
// 100 a large one.
BENCHMARK(BM_gauss_iir_f32)
    ->ArgsProduct({{0, 1}, {1, 2, 3, 4, 5, 100}})
    ->ArgNames({"scalar", "sigma"})
    ->Unit(benchmark::kMillisecond);

#if defined(ZELOX_HAVE_OPENCV)

// The u16 frame is converted to the requested type once, outside the timed loop. The untimed first
// call lets OpenCV allocate dst, so the timed calls reuse a buffer of the same size and type.
template <class F>
void run_cv(benchmark::State &st, int type, F f) {
    cv::setNumThreads(1);
    const auto &s16 = frame();
    cv::Mat src16(H, W, CV_16U, const_cast<uint16_t *>(s16.data()));
    cv::Mat src;
    src16.convertTo(src, type);
    cv::Mat dst;
    f(src, dst);
    for (auto _ : st) {
        f(src, dst);
        benchmark::DoNotOptimize(dst.data);
    }
    per_pixel(st);
}

void BM_cv_medianBlur3(benchmark::State &st) {
    run_cv(st, CV_16U, [](const cv::Mat &s, cv::Mat &d) { cv::medianBlur(s, d, 3); });
}
void BM_cv_medianBlur5(benchmark::State &st) {
    run_cv(st, CV_16U, [](const cv::Mat &s, cv::Mat &d) { cv::medianBlur(s, d, 5); });
}
// The two 3x3 Sobel gradients of a u16 image (u16 -> f32, OpenCV's nearest
// output type for u16 input), as the 3x3 fly-pixel filter forms them.
void BM_cv_Sobel3_xy(benchmark::State &st) {
    // gy sits outside the lambda so its buffer is allocated once and reused by every iteration,
    // like dst.
    cv::Mat gy;
    run_cv(st, CV_16U, [&gy](const cv::Mat &s, cv::Mat &d) {
        cv::Sobel(s, d, CV_32F, 1, 0, 3, 1, 0, cv::BORDER_REPLICATE);
        cv::Sobel(s, gy, CV_32F, 0, 1, 3, 1, 0, cv::BORDER_REPLICATE);
    });
}
// One 3x3 Sobel gradient.
void BM_cv_Sobel3_x(benchmark::State &st) {
    run_cv(st, CV_16U,
           [](const cv::Mat &s, cv::Mat &d) { cv::Sobel(s, d, CV_32F, 1, 0, 3, 1, 0, cv::BORDER_REPLICATE); });
}
void BM_cv_Sobel5_xy(benchmark::State &st) {
    cv::Mat gy;
    run_cv(st, CV_16U, [&gy](const cv::Mat &s, cv::Mat &d) {
        cv::Sobel(s, d, CV_32F, 1, 0, 5, 1, 0, cv::BORDER_REPLICATE);
        cv::Sobel(s, gy, CV_32F, 0, 1, 5, 1, 0, cv::BORDER_REPLICATE);
    });
}
void BM_cv_dilate3(benchmark::State &st) {
    run_cv(st, CV_16U, [](const cv::Mat &s, cv::Mat &d) {
        // An all-ones 3x3 kernel takes the plain neighbourhood maximum, anchored at the centre,
        // one iteration, with replicated borders.
        cv::dilate(s, d, cv::Mat::ones(3, 3, CV_8U), {-1, -1}, 1, cv::BORDER_REPLICATE);
    });
}
void BM_cv_dilate5(benchmark::State &st) {
    run_cv(st, CV_16U, [](const cv::Mat &s, cv::Mat &d) {
        cv::dilate(s, d, cv::Mat::ones(5, 5, CV_8U), {-1, -1}, 1, cv::BORDER_REPLICATE);
    });
}
void BM_cv_GaussianBlur3(benchmark::State &st) {
    run_cv(st, CV_16U, [](const cv::Mat &s, cv::Mat &d) {
        // With sigma 0, OpenCV derives sigma from the 3x3 kernel size.
        cv::GaussianBlur(s, d, {3, 3}, 0, 0, cv::BORDER_REPLICATE);
    });
}
void BM_cv_blur3(benchmark::State &st) {
    run_cv(st, CV_16U, [](const cv::Mat &s, cv::Mat &d) { cv::blur(s, d, {3, 3}, {-1, -1}, cv::BORDER_REPLICATE); });
}
void BM_cv_GaussianBlur_u16_sigma2(benchmark::State &st) {
    run_cv(st, CV_16U, [](const cv::Mat &s, cv::Mat &d) {
        // With size {0, 0}, OpenCV derives the kernel size from sigma 2.
        cv::GaussianBlur(s, d, {0, 0}, 2.0, 2.0, cv::BORDER_REPLICATE);
    });
}
// Float to u16 (OpenCV rounds and saturates; the work is the same).
void BM_cv_convertTo_f32_u16(benchmark::State &st) {
    // The source is the frame converted to float by run_cv, without the 1.37 scaling used in
    // BM_conv_f32_u16.
    run_cv(st, CV_32F, [](const cv::Mat &s, cv::Mat &d) { s.convertTo(d, CV_16U); });
}
void BM_cv_GaussianBlur_f32(benchmark::State &st) {
    // Sigma is the only argument here, so it sits at index 0, unlike BM_gauss_iir_f32.
    const double sigma = static_cast<double>(st.range(0));
    run_cv(st, CV_32F, [sigma](const cv::Mat &s, cv::Mat &d) {
        cv::GaussianBlur(s, d, {0, 0}, sigma, sigma, cv::BORDER_REPLICATE);
    });
}
// OpenCV's bilateral filter takes 8-bit or float images only.
void BM_cv_bilateralFilter_f32(benchmark::State &st) {
    // Diameter 5, colour sigma 100 and space sigma 2, on the float copy of the frame.
    run_cv(st, CV_32F, [](const cv::Mat &s, cv::Mat &d) { cv::bilateralFilter(s, d, 5, 100.0, 2.0); });
}

BENCHMARK(BM_cv_medianBlur3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cv_medianBlur5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cv_Sobel3_xy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cv_Sobel3_x)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cv_Sobel5_xy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cv_dilate3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cv_dilate5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cv_GaussianBlur3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cv_blur3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cv_GaussianBlur_u16_sigma2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cv_convertTo_f32_u16)->Unit(benchmark::kMillisecond);
// Sigma 2 and 5 match the two f32 Gaussian references below.
BENCHMARK(BM_cv_GaussianBlur_f32)->Arg(2)->Arg(5)->ArgName("sigma")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cv_bilateralFilter_f32)->Unit(benchmark::kMillisecond);

// Each line pairs a filter's run-time path with its OpenCV counterpart; the names must match the
// registered names, including the scalar and sigma suffixes.
ZQ_BENCH_REF("BM_bilateral/scalar:0", "BM_cv_bilateralFilter_f32", "(d=5 on f32)");
ZQ_BENCH_REF("BM_flypix3/scalar:0", "BM_cv_Sobel3_xy", "(both gradients)");
ZQ_BENCH_REF("BM_flypix5/scalar:0", "BM_cv_Sobel5_xy", "(both gradients)");
ZQ_BENCH_REF("BM_fhole3/scalar:0", "BM_cv_dilate3");
ZQ_BENCH_REF("BM_fhole5/scalar:0", "BM_cv_dilate5");
ZQ_BENCH_REF("BM_median3/scalar:0", "BM_cv_medianBlur3");
ZQ_BENCH_REF("BM_median5/scalar:0", "BM_cv_medianBlur5");
ZQ_BENCH_REF("BM_gauss3/scalar:0", "BM_cv_GaussianBlur3");
ZQ_BENCH_REF("BM_box3/scalar:0", "BM_cv_blur3");
ZQ_BENCH_REF("BM_gauss_iir_u16_sigma2/scalar:0", "BM_cv_GaussianBlur_u16_sigma2");
ZQ_BENCH_REF("BM_gauss_iir_f32/scalar:0/sigma:2", "BM_cv_GaussianBlur_f32/sigma:2");
ZQ_BENCH_REF("BM_gauss_iir_f32/scalar:0/sigma:5", "BM_cv_GaussianBlur_f32/sigma:5");
ZQ_BENCH_REF("BM_conv_f32_u16/scalar:0", "BM_cv_convertTo_f32_u16");
// The scalar references are compared as well, so the reference path can be measured against the
// same OpenCV operation.
ZQ_BENCH_REF("BM_conv_f32_u16/scalar:1", "BM_cv_convertTo_f32_u16", "(scalar reference)");
ZQ_BENCH_REF("BM_fhole3/scalar:1", "BM_cv_dilate3", "(scalar reference)");
ZQ_BENCH_REF("BM_fhole5/scalar:1", "BM_cv_dilate5", "(scalar reference)");

#endif

} // namespace

ZQ_BENCH_MAIN();
