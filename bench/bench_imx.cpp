// IMX decoding of one 640x480 frame on one core.
//
//   BM_imx_worker/<layout>/<grade>/<path>   the distance workers alone:
//       layouts 0 four-phase (format 2), 1 packed two planes (16),
//       2 dual frequency (0x11), 3 HDR (15); grades 0 uncalibrated,
//       1 global model with sine correction, 2 per-pixel DRNU tables;
//       path 0 the run-time choice (AVX-512 or AVX2 where the CPU has
//       it), 1 the scalar reference, 2 the AVX2 forms alone (run for the
//       dual-frequency DRNU worker and the chain).
//   BM_imx_decode_chain/<path>   the driver's whole decode of a
//       dual-frequency frame with per-pixel tables and the full filter chain
//       (median, bilateral, fly-pixel, minimum amplitude, hole filling),
//       path as above for the workers; the filters take the run-time
//       choice, except under path 2, where they too keep to their AVX2 forms.
//   BM_memcpy_frame   baseline: copying the raw frame once.
//
// Counters: ms per frame, and the share of the 30 fps frame period.
#include "imx/imx_dist.h"
#include "imx/imx_drv.h"
#include "zq_algo_internal.h"
#include "zq_drv.h"

#include "bench_main.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

using namespace zq::imx;

namespace {

constexpr uint32_t W = 640, H = 480, N = W * H;
// Wrap ranges for the two modulation frequencies: 1249.1 at 120 MHz and 3747.4 at 40 MHz, the dmax
// values params sets.
constexpr double kRange120 = 1.49896224e11 / 120e6, kRange40 = 1.49896224e11 / 40e6;

struct XY {
    int x, y;
};

// Turns a distance into a phase, th = 2π·mm/range, and returns (−amp·cos th, −amp·sin th) rounded.
// Example: mm = range/4 gives th = π/2 and (0, −amp).
XY encode(double mm, double amp, double range) {
    const double th = 2.0 * M_PI * mm / range;
    return {static_cast<int>(std::lround(-amp * std::cos(th))), static_cast<int>(std::lround(-amp * std::sin(th)))};
}

// A ramp with noise, as a camera would see a tilted wall.
std::vector<double> scene() {
    // Distance = 400 + 5·column + 2·row, plus noise with a standard deviation of 3. The far corner
    // reaches about 400 + 3195 + 958 = 4553, so the phase wraps several times across the image at
    // both frequencies.
    std::vector<double> d(N);
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 3.0);
    for (uint32_t r = 0; r < H; r++)
        for (uint32_t c = 0; c < W; c++) d[r * W + c] = 400.0 + 5.0 * c + 2.0 * r + noise(rng);
    return d;
}

// Packs each pair of 12-bit values into 3 bytes: the low byte of a; then a's top nibble with c's
// low nibble above it; then c's top 8 bits. Example: a = 0xABC, c = 0x123 gives 0xBC, 0x3A, 0x12.
// A trailing odd value would be dropped, but N is even.
void put_packed(std::vector<uint8_t> &b, size_t at, const std::vector<int> &v) {
    for (size_t i = 0; i + 1 < v.size(); i += 2) {
        const unsigned a = static_cast<unsigned>(v[i]) & 0xFFFu, c = static_cast<unsigned>(v[i + 1]) & 0xFFFu;
        b[at + 3 * (i / 2)] = static_cast<uint8_t>(a);
        b[at + 3 * (i / 2) + 1] = static_cast<uint8_t>((a >> 8) | (c & 0xF) << 4);
        b[at + 3 * (i / 2) + 2] = static_cast<uint8_t>(c >> 4);
    }
}

std::vector<uint8_t> frame(int layout) {
    const std::vector<double> d = scene();
    std::vector<int> px[4];
    for (auto &p : px) p.resize(N);
    for (uint32_t i = 0; i < N; i++) {
        const XY hi = encode(d[i], 900, kRange120), lo = encode(d[i], 900, kRange40);
        const XY weak = encode(d[i] + 20, 300, kRange120);
        // Four-phase planes carry the 11-bit halves; packed planes the pair.
        px[0][i] = layout == 2 ? lo.x : hi.x;
        px[1][i] = layout == 2 ? lo.y : hi.y;
        px[2][i] = layout == 2 ? hi.x : weak.x;
        px[3][i] = layout == 2 ? hi.y : weak.y;
    }
    std::vector<uint8_t> b;
    // Layout 0 is four planes of N big-endian 16-bit words. Planes 0 and 2 differ by x, and planes
    // 1 and 3 by y; each value is masked to 11 bits and shifted left by 4. Example: x = 100 gives
    // −50 and 50.
    if (layout == 0) {
        b.assign(8 * N, 0);
        for (uint32_t i = 0; i < N; i++) {
            const int v0 = -(px[0][i] / 2), v1 = -(px[1][i] / 2);
            const int v[4] = {v0, v1, v0 + px[0][i], v1 + px[1][i]};
            for (int k = 0; k < 4; k++) {
                const uint16_t w = static_cast<uint16_t>((static_cast<unsigned>(v[k]) & 0x7FFu) << 4);
                b[2 * (k * N + i)] = static_cast<uint8_t>(w >> 8);
                b[2 * (k * N + i) + 1] = static_cast<uint8_t>(w);
            }
        }
        return b;
    }
    // The packed layouts use 3N/2 bytes per plane. Layout 1 writes only planes 0 and 1; layouts 2
    // and 3 write all four.
    const int planes = layout == 1 ? 2 : 4;
    b.assign(planes * (3 * N / 2), 0);
    for (int k = 0; k < planes; k++) put_packed(b, k * (3 * N / 2), px[k]);
    return b;
}

// Valid for layouts 0 to 3 only; any other index reads past the array.
uint32_t mode_of(int layout) {
    const uint32_t modes[4] = {ZQ_MODE_FOUR_PHASE, ZQ_MODE_PACKED2, ZQ_MODE_DUAL8, ZQ_MODE_HDR};
    return modes[layout];
}

// Both tables are 2N floats. The first N cycle 1.000 to 1.012 with period 13, and the next N cycle
// −5.0 to −3.4 with period 17. lut0 and lut1 are identical.
struct Tables {
    std::vector<float> lut0, lut1;
    Tables() : lut0(2 * N), lut1(2 * N) {
        for (uint32_t i = 0; i < N; i++) {
            lut0[i] = lut1[i] = 1.0f + 0.001f * static_cast<float>(i % 13);
            lut0[N + i] = lut1[N + i] = -5.0f + 0.1f * static_cast<float>(i % 17);
        }
    }
};

DistParams params(int grade, const Tables &t) {
    DistParams p;
    p.grade = static_cast<Grade>(grade);
    p.mod_freq[0] = 120000000;
    p.mod_freq[1] = 40000000;
    p.f[0].dmax = 1249;
    p.f[1].dmax = 3747;
    for (FreqParams *f : {&p.f[0], &p.f[1]}) {
        if (grade > 0) {
            f->offset = -37;
            f->sfit_amp = 2.5f;
            f->sfit_omega = 25.13274f / static_cast<float>(f->dmax);
            f->sfit_pha = 0.4f;
            f->sfit_ofs = 0.5f;
        }
    }
    p.f[0].lut = t.lut0.data();
    p.f[1].lut = t.lut1.data();
    return p;
}

// Maps benchmark argument 0, 1 or 2 to a path; other values are out of range.
Path path_of(int64_t arg) {
    const Path paths[3] = {Path::Auto, Path::Scalar, Path::Avx2};
    return paths[arg];
}

// Under kIsRate | kInvert a counter reports seconds divided by its value. So "ms" is
// seconds/(iterations·1e-3), the milliseconds per frame, and "of_30fps" is 30·seconds per frame.
// Example: 5 ms per frame shows 5 and 0.15.
void per_frame(benchmark::State &state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["ms"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-3,
                                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["of_30fps"] = benchmark::Counter(static_cast<double>(state.iterations()) / 30.0,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_imx_worker(benchmark::State &state) {
    const int layout = static_cast<int>(state.range(0)), grade = static_cast<int>(state.range(1));
    // The path is a process-wide setting, so it is put back to Auto at the end, before the next
    // run.
    set_path(path_of(state.range(2)));
    // Built once for all worker runs instead of once per argument set.
    static const Tables tables;
    const std::vector<uint8_t> src = frame(layout);
    const DistParams p = params(grade, tables);
    std::vector<uint16_t> dst(N);
    std::vector<int32_t> amp(N);
    for (auto _ : state) {
        const Why w = dist_compute(p, dst.data(), amp.data(), src.data(), src.size(), 0, W, H, mode_of(layout));
        benchmark::DoNotOptimize(w);
        benchmark::DoNotOptimize(dst.data());
    }
    set_path(Path::Auto);
    per_frame(state);
}

void BM_imx_decode_chain(benchmark::State &state) {
    set_path(path_of(state.range(0)));
    zq::algo::set_path(state.range(0) == 2 ? zq::algo::Path::Simd : zq::algo::Path::Auto);
    zelox_drv_t drv{"SONY chip driver", "ZQS30", &imx_drv_ops, nullptr, nullptr};
    imx_init(&drv, nullptr);
    ImxPriv *s = priv_of(&drv);
    static const Tables tables;
    {
        zq_locker g(&s->calc_lock);
        s->mod_freq[0] = 120000000;
        s->mod_freq[1] = 40000000;
        s->dmax_mm = s->dmax_dual[0] = 1249;
        s->dmax_dual[1] = 3747;
        s->dual_mode = 1;
        s->mounted = 1;
        s->f_en_pixel_calib = 1;
        auto m = std::make_shared<Mount>();
        m->ok = true;
        m->mod_freq[0] = 120000000;
        m->mod_freq[1] = 40000000;
        m->calc.info.freq = 120000000;
        for (int k = 0; k < 2; k++) {
            // Each table goes into a 16-byte-aligned block of 2N floats copied from the shared
            // tables.
            m->calc.drnu_lut[k] = static_cast<float *>(::operator new (2 * N * sizeof(float), std::align_val_t{16}));
            memcpy(m->calc.drnu_lut[k], (k ? tables.lut1 : tables.lut0).data(), 2 * N * sizeof(float));
            m->calc.lut_pixels[k] = N;
        }
        s->mount = std::move(m);
        s->f_en_median = s->f_en_bpf2d_iir = s->f_en_flyfilter = s->f_en_min_amp = s->f_en_fill_hole = 1;
        s->f_param_flyfilter_th = 2;
        s->f_param_min_amp = 5;
        s->f_param_bpf_sigma_spatial = 0.01f;
        s->f_param_bpf_sigma_range = 0.05f;
    }
    const std::vector<uint8_t> src = frame(2);
    zelox_frame_info_t info{};
    info.frame_size = static_cast<uint32_t>(src.size());
    // Format 0x11 is the dual-frequency frame, matching the layout-2 data built above.
    info.frame_format = 0x11;
    info.width = W;
    info.height = H;
    std::vector<uint16_t> dst(N);
    for (auto _ : state) {
        // A successful decode returns the bytes written: 2N, one uint16 per pixel.
        const int r = imx_frame_decode(&drv, dst.data(), 2 * N, ZQ_FRAME_FMT_DISTANCE, src.data(),
                                       static_cast<uint32_t>(src.size()), &info);
        // A wrong size marks the run as failed; the loop keeps going.
        if (r != static_cast<int>(2 * N)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(dst.data());
    }
    // Releases the driver and puts both paths back to Auto, so later runs are unaffected.
    imx_uninit(&drv);
    set_path(Path::Auto);
    zq::algo::set_path(zq::algo::Path::Auto);
    per_frame(state);
}

void BM_memcpy_frame(benchmark::State &state) {
    // The layout-2 frame has four packed planes: 4 · 3N/2 = 1,843,200 bytes per copy.
    const std::vector<uint8_t> src = frame(2);
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
    }
    per_frame(state);
}

} // namespace

// The product gives 4 × 3 × 2 = 24 runs on paths 0 and 1. Args adds only the dual-frequency
// per-pixel run on the AVX2 path.
BENCHMARK(BM_imx_worker)
    ->ArgNames({"layout", "grade", "path"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2}, {0, 1}})
    ->Args({2, 2, 2})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_imx_decode_chain)->ArgNames({"path"})->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_memcpy_frame)->Unit(benchmark::kMillisecond);

// Every worker and the decode chain beside one copy of the raw frame, and
// the vector paths beside their scalar and AVX2 forms.
static const int kRefs = [] {
    // Runs during static initialization, before main. The names must match those the library
    // generates from ArgNames, e.g. "BM_imx_worker/layout:2/grade:1/path:0".
    const std::string copy = "BM_memcpy_frame";
    for (int l = 0; l < 4; l++)
        for (int g = 0; g < 3; g++) {
            const std::string w = "BM_imx_worker/layout:" + std::to_string(l) + "/grade:" + std::to_string(g);
            zqbench::add_ref((w + "/path:0").c_str(), copy.c_str(), "(one copy of the raw frame)");
            zqbench::add_ref((w + "/path:0").c_str(), (w + "/path:1").c_str(), "(vector over scalar)");
        }
    zqbench::add_ref("BM_imx_worker/layout:2/grade:2/path:0", "BM_imx_worker/layout:2/grade:2/path:2",
                     "(run-time choice over AVX2)");
    zqbench::add_ref("BM_imx_decode_chain/path:0", copy.c_str(), "(one copy of the raw frame)");
    zqbench::add_ref("BM_imx_decode_chain/path:0", "BM_imx_decode_chain/path:1", "(vector over scalar)");
    zqbench::add_ref("BM_imx_decode_chain/path:0", "BM_imx_decode_chain/path:2", "(run-time choice over AVX2)");
    return 0;
}();

ZQ_BENCH_MAIN();
