// EPC decode of one 320x240 format-2 frame (four DCS planes), single thread.
//
//   Worker/<none|simple|drnu>/<path>          the distance worker alone:
//                                              path 0 the run-time choice
//                                              (AVX-512 or AVX2), 1 the
//                                              scalar reference, 2 the AVX2
//                                              forms alone
//   Decode/<none|simple|drnu>/default          epc_frame_decode with the
//                                              default chain (minimum
//                                              amplitude, hole filling,
//                                              blanking), rows reordered
//   Decode/<...>/nochain                       the same with the minimum-
//                                              amplitude filter off (hole
//                                              filling and blanking always run)
//   Decode/<...>/all                           bilateral and fly-pixel on too
//   Gray/cached, Gray/planes                   gray after a distance decode
//                                              of the same frame, and from
//                                              the planes
//   Memcpy                                     baseline: copying the raw frame
//
// Every benchmark reports ms per frame ("ms") and the percentage of the
// frame period it takes at 30 fps ("pct30") and with boost-fps (four frames
// per camera frame: "pct_bfps").
#include "epc_dist.h"
#include "epc_dist_avx512.h"
#include "epc_drv.h"

#include "bench_main.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t W = 320, H = 240, N = W * H;
constexpr uint32_t kFreq = 12000000u;

// A ramp with a step and some invalid pixels, four planes in sensor order.
const std::vector<uint16_t> &frame() {
    static const std::vector<uint16_t> f = [] {
        std::vector<uint16_t> v(4 * N);
        for (uint32_t r = 0; r < H; r++)
            for (uint32_t c = 0; c < W; c++) {
                const double d = 800 + 10.0 * r + 6.0 * c + (c > W / 2 ? 1500 : 0);
                const double a = (r * 7 + c) % 97 == 0 ? 4 : 600 + (c % 50) * 10;
                const double b = 2 * M_PI * (d / 12491.0 - 0.5);
                const size_t p = static_cast<size_t>(r) * W + c;
                v[p] = static_cast<uint16_t>(2048 - a * std::cos(b));
                v[N + p] = static_cast<uint16_t>(2048 - a * std::sin(b));
                v[2 * N + p] = static_cast<uint16_t>(2048 + a * std::cos(b));
                v[3 * N + p] = static_cast<uint16_t>(2048 + a * std::sin(b));
                if ((r * 13 + c * 3) % 211 == 0) v[p] = 4095;
            }
        return v;
    }();
    return f;
}

// Times the benchmark loop itself (wall clock) and reports per frame: ms,
// and the percentage of the frame period at 30 fps and with boost-fps
// (four frames per camera frame at 30 fps: 120 per second).
class Clock {
public:
    Clock() : t0_(std::chrono::steady_clock::now()) {}
    void report(benchmark::State &st) const {
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
        const double per = st.iterations() ? s / static_cast<double>(st.iterations()) : 0.0;
        st.counters["ms"] = per * 1e3;
        st.counters["pct30"] = per * 30.0 * 100.0;
        st.counters["pct_bfps"] = per * 120.0 * 100.0;
    }

private:
    std::chrono::steady_clock::time_point t0_;
};

std::vector<float> &lut() {
    static std::vector<float> l = [] {
        std::vector<float> v(2 * N);
        for (uint32_t i = 0; i < N; i++) {
            v[i] = 0.98f + 0.0001f * static_cast<float>(i % 400);
            v[N + i] = -20.0f + static_cast<float>(i % 41);
        }
        return v;
    }();
    return l;
}

zq::epc::calc_ctx ctx() {
    zq::epc::calc_ctx c;
    c.dmax_mm = zq::epc::dmax_of(kFreq);
    c.mod_freq = kFreq;
    c.temp_phase = 12.5f;
    c.model.scale_um = 1003;
    c.model.offset_mm = 14;
    c.model.sfit_amp = 2.5f;
    c.model.sfit_omega = 25.132741f / 12491.35f;
    c.model.sfit_pha = 0.4f;
    c.model.sfit_ofs = 0.5f;
    c.lut = lut().data();
    c.lut_plane = N;
    return c;
}

void BM_Worker(benchmark::State &st) {
    zq::epc::set_path(st.range(1) == 1 ? zq::epc::Path::Scalar : zq::epc::Path::Auto);
    zq::epc::simd::allow_avx512(st.range(1) != 2);
    const auto c = ctx();
    const auto &f = frame();
    std::vector<uint16_t> d(N);
    std::vector<int32_t> a(N);
    const Clock clk;
    for (auto _ : st) {
        bool ok = false;
        switch (st.range(0)) {
        case 0: ok = zq::epc::epc_calc_dist_calib_none(c, d.data(), a.data(), f.data(), f.size(), W, H, 4); break;
        case 1: ok = zq::epc::epc_calc_dist_calib_simple(c, d.data(), a.data(), f.data(), f.size(), W, H, 4); break;
        default:
            ok = zq::epc::calc_dist_calib_drnu_lut_4dcs_mbr(c, d.data(), a.data(), f.data(), f.size(), W, H, 4);
            break;
        }
        if (!ok) st.SkipWithError("worker refused");
        benchmark::DoNotOptimize(d.data());
    }
    zq::epc::set_path(zq::epc::Path::Auto);
    zq::epc::simd::allow_avx512(true);
    clk.report(st);
}

// A driver state with a mounted calibration, without a device.
struct Driver {
    zelox_drv_t row{};
    zq::epc::EpcPriv s;
    explicit Driver(int worker, int chain) {
        pthread_mutex_init(&s.calc_lock, nullptr);
        pthread_mutex_init(&s.bpf_lock, nullptr);
        pthread_mutex_init(&s.cache_lock, nullptr);
        pthread_mutex_init(&s.stat_lock, nullptr);
        row.priv = &s;
        s.mod_freq = kFreq;
        s.dmax_mm = zq::epc::dmax_of(kFreq);
        auto m = std::make_shared<zq::epc::Mount>();
        m->mod_freq = kFreq;
        m->dmax_mm = s.dmax_mm;
        s.f_en_min_amp = chain >= 1;
        s.f_en_bpf2d_iir = chain >= 2;
        s.f_en_flyfilter = chain >= 2;
        s.f_param_flyfilter_th = 20;
        zq_bpf2d_iir_init(&s.bpf, W, H, 0.02f, 0.1f, 0, 4096);
        s.bpf_built = true;
        s.bpf_built_w = W;
        s.bpf_built_h = H;
        if (worker > 0) {
            zq::epc::DrnuResult &r = m->drnu;
            r.info.freq = kFreq;
            r.info.width = W;
            r.info.height = H;
            r.drnu_lut = static_cast<float *>(malloc(2 * N * sizeof(float)));
            memcpy(r.drnu_lut, lut().data(), 2 * N * sizeof(float));
            zq::epc::calib_drnu_result_full_roi(&r);
            zq::epc::calib_drnu_result_apply_roi(&r, &r.roi);
            s.roi = r.roi;
            m->roi = r.roi;
            zq::epc::install_default_temp_model(r);
            m->ok = true;
            s.mounted = 1;
            s.f_en_pixel_calib = worker == 2;
        }
        s.mount = std::move(m);
    }
    ~Driver() {
        zq_bpf2d_iir_uninit(&s.bpf);
        free(s.amp_cache);
        free(s.amp_mask);
    }
};

zelox_frame_info_t info(uint16_t idx) {
    zelox_frame_info_t fi;
    memset(&fi, 0, sizeof(fi));
    fi.frame_size = 8 * N;
    fi.frame_format = 2;
    fi.frame_idx = idx;
    fi.width = W;
    fi.height = H;
    return fi;
}

void BM_Decode(benchmark::State &st) {
    Driver drv(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
    const auto &f = frame();
    std::vector<uint16_t> d(N);
    uint16_t idx = 0;
    const Clock clk;
    for (auto _ : st) {
        zelox_frame_info_t fi = info(++idx);
        if (zq::epc::epc_frame_decode(&drv.row, d.data(), 2 * N, ZQ_FRAME_FMT_DISTANCE, f.data(), 8 * N, &fi) < 0)
            st.SkipWithError("decode failed");
        benchmark::DoNotOptimize(d.data());
    }
    clk.report(st);
}

void BM_Gray(benchmark::State &st) {
    Driver drv(0, 1);
    const auto &f = frame();
    std::vector<uint16_t> d(N), g(N);
    zelox_frame_info_t fi = info(1);
    zq::epc::epc_frame_decode(&drv.row, d.data(), 2 * N, ZQ_FRAME_FMT_DISTANCE, f.data(), 8 * N, &fi);
    if (st.range(0) == 0) fi.frame_idx = 2; // another frame: from the planes
    const Clock clk;
    for (auto _ : st) {
        if (zq::epc::epc_frame_decode(&drv.row, g.data(), 2 * N, ZQ_FRAME_FMT_GRAY, f.data(), 8 * N, &fi) < 0)
            st.SkipWithError("decode failed");
        benchmark::DoNotOptimize(g.data());
    }
    clk.report(st);
}

void BM_Memcpy(benchmark::State &st) {
    const auto &f = frame();
    std::vector<uint16_t> d(f.size());
    const Clock clk;
    for (auto _ : st) {
        memcpy(d.data(), f.data(), f.size() * 2);
        benchmark::DoNotOptimize(d.data());
    }
    clk.report(st);
}

void worker_args(benchmark::internal::Benchmark *b) {
    b->ArgNames({"worker", "path"});
    for (int w = 0; w < 3; w++)
        for (int s = 0; s < 3; s++) b->Args({w, s});
}

void decode_args(benchmark::internal::Benchmark *b) {
    b->ArgNames({"worker", "chain"});
    for (int w = 0; w < 3; w++)
        for (int c = 0; c < 3; c++) b->Args({w, c});
}

} // namespace

BENCHMARK(BM_Worker)->Apply(worker_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decode)->Apply(decode_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Gray)->ArgName("cached")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);

// Every worker, decode and gray path beside one copy of the raw frame, and
// the vector workers beside their scalar and AVX2 forms.
static const int kRefs = [] {
    const std::string copy = "BM_Memcpy";
    for (int w = 0; w < 3; w++) {
        const std::string worker = "BM_Worker/worker:" + std::to_string(w);
        zqbench::add_ref((worker + "/path:0").c_str(), copy.c_str(), "(one copy of the raw frame)");
        zqbench::add_ref((worker + "/path:0").c_str(), (worker + "/path:1").c_str(), "(vector over scalar)");
        zqbench::add_ref((worker + "/path:0").c_str(), (worker + "/path:2").c_str(), "(run-time choice over AVX2)");
        for (int c = 0; c < 3; c++)
            zqbench::add_ref(("BM_Decode/worker:" + std::to_string(w) + "/chain:" + std::to_string(c)).c_str(),
                             copy.c_str(), "(one copy of the raw frame)");
    }
    for (int c = 0; c < 2; c++)
        zqbench::add_ref(("BM_Gray/cached:" + std::to_string(c)).c_str(), copy.c_str(), "(one copy of the raw frame)");
    return 0;
}();

ZQ_BENCH_MAIN();
