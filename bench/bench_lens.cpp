// Lens undistortion and point clouds on a 640 x 480 image, in ns per pixel,
// beside OpenCV's remap (INTER_NEAREST) and a plain per-pixel multiply
// (single-threaded).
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

// cx, cy, fx and fy are the same values as kLens4; five distortion coefficients are used.
zq_calib_len_param_t lens() {
    zq_calib_len_param_t p{};
    p.cx = 335.591;
    p.cy = 256.24;
    p.fx = 520.12;
    p.fy = 519.11;
    const double d[5] = {-0.28, 0.09, -0.000478177, -0.00588696, -0.01};
    for (int i = 0; i < 5; i++) p.dcoef[i] = d[i];
    p.n_dcoef = 5;
    p.width = kW;
    p.height = kH;
    return p;
}

// u16 is declared first, so it is filled before f32 is sized and converted: 300..5000 becomes
// 0.3..5.0.
struct Images {
    std::vector<uint16_t> u16 = random_u16(1, 300, 5000);
    std::vector<float> f32;
    Images() : f32(kN) {
        for (int i = 0; i < kN; i++) f32[i] = static_cast<float>(u16[i]) * 0.001f;
    }
};

// Built on first use and shared by every benchmark, so all of them read the same image.
const Images &images() {
    static Images im;
    return im;
}

// Builds the undistortion map on construction and releases it on destruction, so each benchmark
// gets its own map for its lifetime.
struct Map {
    zq_calib_len_map_t m{};
    Map() {
        auto p = lens();
        zq_calib_len_init_map(&m, &p);
    }
    ~Map() { zq_calib_len_uninit_map(&m); }
};

// Each iteration rebuilds the map in the same structure, which is released once after the loop.
void BM_lens_map_build(benchmark::State &state) {
    auto p = lens();
    zq_calib_len_map_t m{};
    for (auto _ : state) zq_calib_len_update_map(&m, &p);
    zq_calib_len_uninit_map(&m);
    per_pixel(state);
}
BENCHMARK(BM_lens_map_build)->Unit(benchmark::kMillisecond);

void BM_lens_undistort_u16(benchmark::State &state) {
    Map m;
    std::vector<uint16_t> dst(kN);
    for (auto _ : state) {
        zq_calib_len_undistort_u16(&m.m, dst.data(), kN, images().u16.data(), kW, kH, 0);
        benchmark::DoNotOptimize(dst.data());
    }
    per_pixel(state);
}
BENCHMARK(BM_lens_undistort_u16);

void BM_lens_undistort_f32(benchmark::State &state) {
    Map m;
    std::vector<float> dst(kN);
    for (auto _ : state) {
        zq_calib_len_undistort_f32(&m.m, dst.data(), kN, images().f32.data(), kW, kH, 0.0f);
        benchmark::DoNotOptimize(dst.data());
    }
    per_pixel(state);
}
BENCHMARK(BM_lens_undistort_f32);

// Source and destination are the same buffer. img is a copy, so the shared image stays as it was;
// from the second iteration on, the input is the previous output.
void BM_lens_undistort_u16_in_place(benchmark::State &state) {
    Map m;
    std::vector<uint16_t> img = images().u16;
    for (auto _ : state) {
        zq_calib_len_undistort_u16(&m.m, img.data(), kN, img.data(), kW, kH, 0);
        benchmark::DoNotOptimize(img.data());
    }
    per_pixel(state);
}
BENCHMARK(BM_lens_undistort_u16_in_place);

// Same order as in lens(): cx, cy, fx, fy.
const float kLens4[4] = {335.591f, 256.24f, 520.12f, 519.11f};

void BM_pcl_u16(benchmark::State &state) {
    std::vector<float> out(3 * kN);
    for (auto _ : state) {
        zq_pcl_get_xyzd_u16(out.data(), images().u16.data(), nullptr, kW, kH, kLens4, nullptr, 0, 0);
        benchmark::DoNotOptimize(out.data());
    }
    per_pixel(state);
}
BENCHMARK(BM_pcl_u16);

void BM_pcl_f32(benchmark::State &state) {
    std::vector<float> out(3 * kN);
    for (auto _ : state) {
        zq_pcl_get_xyzd_f32(out.data(), images().f32.data(), nullptr, kW, kH, kLens4, nullptr, 0, 0);
        benchmark::DoNotOptimize(out.data());
    }
    per_pixel(state);
}
BENCHMARK(BM_pcl_f32);

// With the image passed a second time, the output holds four floats per pixel instead of three.
void BM_pcl_f32_xyzd(benchmark::State &state) {
    std::vector<float> out(4 * kN);
    for (auto _ : state) {
        zq_pcl_get_xyzd_f32(out.data(), images().f32.data(), nullptr, kW, kH, kLens4, images().f32.data(), 0, 0);
        benchmark::DoNotOptimize(out.data());
    }
    per_pixel(state);
}
BENCHMARK(BM_pcl_f32_xyzd);

#ifdef ZELOX_HAVE_OPENCV
// OpenCV's float maps of the same remapping (the source coordinates of our
// table; -1 where there is no source), and their fixed-point form.
struct CvMaps {
    cv::Mat mx, my, m1, m2;
    CvMaps() : mx(kH, kW, CV_32FC1), my(kH, kW, CV_32FC1) {
        Map m;
        for (int i = 0; i < kN; i++) {
            // map[i] is a linear source index: column j % kW, row j / kW. Example: j = 1285 gives
            // x = 5, y = 2. The −1 entries fall outside the image, so BORDER_CONSTANT fills them.
            const uint32_t j = m.m.map[i];
            mx.at<float>(i / kW, i % kW) = j == ZQ_CALIB_LEN_NO_SRC ? -1.0f : static_cast<float>(j % kW);
            my.at<float>(i / kW, i % kW) = j == ZQ_CALIB_LEN_NO_SRC ? -1.0f : static_cast<float>(j / kW);
        }
        // With nearest-neighbour set, m1 holds integer (x, y) pairs and m2 stays empty, which is
        // why the fixed variant passes noArray.
        cv::convertMaps(mx, my, m1, m2, CV_16SC2, true);
    }
};

template <int Type, class T>
void remap_bench(benchmark::State &state, bool fixed) {
    // One thread, to compare with the single-threaded library calls.
    cv::setNumThreads(1);
    CvMaps maps;
    const void *data = std::is_same_v<T, uint16_t> ? static_cast<const void *>(images().u16.data())
                                                   : static_cast<const void *>(images().f32.data());
    // Wraps the shared image without copying; remap only reads src.
    cv::Mat src(kH, kW, Type, const_cast<void *>(data)), dst;
    for (auto _ : state) {
        if (fixed)
            cv::remap(src, dst, maps.m1, cv::noArray(), cv::INTER_NEAREST, cv::BORDER_CONSTANT);
        else
            cv::remap(src, dst, maps.mx, maps.my, cv::INTER_NEAREST, cv::BORDER_CONSTANT);
        benchmark::DoNotOptimize(dst.data);
    }
    per_pixel(state);
}
void BM_opencv_remap_nearest_u16(benchmark::State &s) { remap_bench<CV_16UC1, uint16_t>(s, false); }
void BM_opencv_remap_nearest_f32(benchmark::State &s) { remap_bench<CV_32FC1, float>(s, false); }
void BM_opencv_remap_nearest_fixedmap_u16(benchmark::State &s) { remap_bench<CV_16UC1, uint16_t>(s, true); }
void BM_opencv_remap_nearest_fixedmap_f32(benchmark::State &s) { remap_bench<CV_32FC1, float>(s, true); }
BENCHMARK(BM_opencv_remap_nearest_u16);
BENCHMARK(BM_opencv_remap_nearest_f32);
BENCHMARK(BM_opencv_remap_nearest_fixedmap_u16);
BENCHMARK(BM_opencv_remap_nearest_fixedmap_f32);

void BM_opencv_multiply_f32(benchmark::State &state) {
    cv::setNumThreads(1);
    cv::Mat a(kH, kW, CV_32FC1, const_cast<float *>(images().f32.data())), dst;
    // A separate buffer, so the multiply reads two distinct inputs.
    cv::Mat b = a.clone();
    for (auto _ : state) {
        cv::multiply(a, b, dst);
        benchmark::DoNotOptimize(dst.data);
    }
    per_pixel(state);
}
BENCHMARK(BM_opencv_multiply_f32);

// Three multiplies (x, y, z planes) for a like-for-like output volume.
void BM_opencv_multiply_f32_x3(benchmark::State &state) {
    cv::setNumThreads(1);
    cv::Mat a(kH, kW, CV_32FC1, const_cast<float *>(images().f32.data())), x, y, z;
    cv::Mat b = a.clone(), c = a.clone();
    for (auto _ : state) {
        cv::multiply(a, b, x);
        cv::multiply(a, c, y);
        cv::multiply(b, c, z);
        benchmark::DoNotOptimize(z.data);
    }
    per_pixel(state);
}
BENCHMARK(BM_opencv_multiply_f32_x3);
#endif

} // namespace

#ifdef ZELOX_HAVE_OPENCV
// These ratios are registered only when OpenCV is built in, since their references exist only
// then.
ZQ_BENCH_REF("BM_lens_undistort_u16", "BM_opencv_remap_nearest_u16");
ZQ_BENCH_REF("BM_lens_undistort_f32", "BM_opencv_remap_nearest_f32");
ZQ_BENCH_REF("BM_pcl_u16", "BM_opencv_multiply_f32_x3", "(three planes written)");
ZQ_BENCH_REF("BM_pcl_f32", "BM_opencv_multiply_f32_x3", "(three planes written)");
#endif
ZQ_BENCH_MAIN();
