// IMX phase-to-distance and gray: pure per-frame workers.
//
// The workers turn one raw IMX frame into u16 millimetres plus one i32
// amplitude a pixel, or into a gray image. They read nothing but their
// arguments: the driver prepares a DistParams from a frame's settings and
// its mounted calibration (see imx_dist_calib.cpp) and hands it over, so the workers
// can be tested and benchmarked without a device.
//
// Sample layouts (offsets from the start of the frame; n = w x h pixels,
// m = meta bytes in front of every plane):
//   four-phase (mode 0x004): plane k at (k + 1) m + 2 k n, n big-endian
//     words; bit 15 marks an invalid sample, bits 14..4 a signed 11-bit
//     value. X = v(P2) - v(P0), Y = v(P3) - v(P1); an invalid word in any
//     plane gives X = Y = 0.
//   packed (modes 0x602, 0x008, 0x704, 0x804): plane k at (k + 1) m +
//     k 3n/2, two signed 12-bit values in every three bytes.
//
// Per pixel: amp = (X^2 + Y^2) >> 2; phase by the octant arctangent table
// in 1/32768 turns, taken in [0, 32768); phase' = (phase x S) / 32768 + P
// wrapped into [0, 32768); d = phase' x dmax / 32768; then the grade's
// calibration stage, the system stage and the wrap.
//
// The phase is reduced into [0, 32768) BEFORE the scale S is applied: the
// gain then pivots at distance 0 of the range, as the calibration fits that
// produce it assume (distances 0 .. dmax), and a scale other than 1.0 cannot
// open a jump at half the range. With S = 32768 the result is the same as
// with any other representative of the phase.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq::imx {

// Decode modes: layout << 8 | planes.
constexpr uint32_t kModeFourPhase = 0x004;
constexpr uint32_t kModeOnePlane = 0x301;
constexpr uint32_t kModeQi = 0x202;
constexpr uint32_t kModeQiDual7 = 0x404;
constexpr uint32_t kModeQiDual8 = 0x504;
constexpr uint32_t kModeHdr = 0x008;
constexpr uint32_t kModePacked2 = 0x602;
constexpr uint32_t kModeDual7 = 0x704;
constexpr uint32_t kModeDual8 = 0x804;

// Calibration grades.
enum class Grade { None, Sincor, Drnu };

// Why a worker computed nothing.
enum class Why {
    Ok,
    Size,        // pixel count 0, not a multiple of 4, or too large
    Short,       // the source holds fewer bytes than the layout reads
    NoRange,     // dmax of a frequency the worker uses is 0
    NoTable,     // DRNU grade without the per-pixel table
    QiMode,      // QI layouts are not decoded
    Unsupported, // a mode no worker computes
};

// Per-frequency inputs of a worker.
struct FreqParams {
    int32_t dmax = 0;      // unambiguous range, mm
    int64_t scale = 32768; // S, Q15
    int64_t offset = 0;    // P, phase units (temperature correction included)
    float sfit_amp = 0.0f; // periodic error (sine-corrected and DRNU grades)
    float sfit_omega = 0.0f;
    float sfit_pha = 0.0f;
    float sfit_ofs = 0.0f;
    const float *lut = nullptr; // DRNU: gain at [i], offset mm at [n + i]
};

struct DistParams {
    Grade grade = Grade::None;
    FreqParams f[2];
    uint32_t mod_freq[2] = {0, 0}; // pair rule of the dual-frequency layouts
    int64_t sys_k = 32768;         // system stage gain, Q15
    int32_t sys_o = 0;             // system stage offset, mm
};

// Bytes a layout reads: four-phase 4m + 8n, p packed planes p (m + 3n/2).
uint64_t layout_bytes(uint32_t mode, uint32_t m, uint64_t n);

// One frame of distances. dst gets n u16 millimetres, amp n amplitudes.
// Nothing is written unless the result is Why::Ok.
Why dist_compute(const DistParams &p, uint16_t *dst, int32_t *amp, const uint8_t *src, size_t src_len, uint32_t m,
                 uint32_t w, uint32_t h, uint32_t mode);

// Gray image: kind must be 4; variant bit 1 reads the first two packed
// planes, otherwise the four-phase planes. Nothing written unless Ok.
Why gray_compute(uint16_t *dst, const uint8_t *src, size_t src_len, uint32_t m, uint32_t w, uint32_t h, int kind,
                 int variant);

// Approximate square root of an amplitude (bit trick on the f32 value):
// the low 16 bits of the truncated result. Negative inputs give 0.
uint16_t fast_sqrt(int32_t v);

// Phase of one (X, Y) pair in 1/32768 turns, 0 .. 32767: atan2(Y, X) + pi
// by the octant arctangent table, reduced modulo one turn.
int32_t phase_q15(int32_t x, int32_t y);

// Sign-extended samples.
inline int32_t four_phase_value(uint16_t word) { return static_cast<int32_t>(static_cast<uint32_t>(word) << 17) >> 21; }
inline int32_t sext12(uint32_t v) { return static_cast<int32_t>(v << 20) >> 20; }

// Code paths of the workers: Auto picks AVX-512 or AVX2 where the CPU has
// it; Avx2 keeps to the AVX2 forms; the scalar path is the reference and
// gives the same bits.
enum class Path : int { Auto = 0, Scalar = 1, Avx2 = 2 };
void set_path(Path p); // test and benchmark hook
Path get_path();

} // namespace zq::imx
