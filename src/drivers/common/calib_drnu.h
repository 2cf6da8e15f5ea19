// DRNU (distance response non-uniformity) and temperature calibration: the
// records and the processing both sensor families share.
//
// A DRNU block of the calibration parameter file (types 1 and 3) describes
// one modulation frequency. Type 3 carries a ready global distance model and
// a per-pixel gain/offset table; type 1 carries raw reference images from
// which each family's mount fits both. Temperature blocks (types 5 and 6)
// give the phase drift per degree. Everything here works on bytes already
// read from a verified file and on caller-owned records; nothing touches a
// device or a file.
//
// Offered pieces:
//   * DrnuBlockInfo / DrnuGlobalModel and their readers
//     (calib_drnu_info_parse, calib_drnu_model_parse), the reference
//     records of a type-1 payload (calib_drnu_refs_parse);
//   * the building blocks of the fits: sample rescaling, phase-to-mm,
//     reduction of an offset into one range, the LFIT/SFIT fits;
//   * the temperature block header, the type-5 fit and the coefficient
//     validation with a caller-chosen threshold.
//
// Sizes read from a block are checked against the bytes present and against
// ZQ_DRNU_MAX_PIXELS before they size an allocation; allocation failures are
// reported as false, never as a process exit.
#pragma once

#include "zelox.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zq {

// ---- units ---------------------------------------------------------------------

// Range (unambiguous distance) in mm of a modulation frequency in Hz:
// 1.49896224e11 / f in double precision, kept in single precision. 0 for 0.
float drnu_range_mm(uint32_t freq);
// Phase units: one range is 32768.
constexpr float ZQ_PHASE_TO_UNIT = 1.0f / 32768.0f;

// ---- records ---------------------------------------------------------------------

// The DRNU block description, as read and (for EPC) normalised.
struct DrnuBlockInfo {
    uint32_t freq = 0; // modulation frequency, Hz
    uint8_t reserved0[4] = {};
    float box_len = 0;    // calibration box length, cm (reference distance before sub_version 142)
    uint32_t intg = 0;    // integration time of the references, us
    int16_t t_cal_cb = 0; // Tcb during calibration, 0.1 degC
    int16_t t_cal_ib = 0; // Tib during calibration, 0.1 degC
    int8_t nref = 0;      // reference images in the block
    uint8_t fps = 0;      // frame rate of the references
    uint8_t reserved1[2] = {};
    uint8_t ref_to_radial = 0; // 1: reference distances are depths
    uint32_t width = 0;        // table size in pixels
    uint32_t height = 0;
    uint32_t scale = 0; // stored phase value of one range
};

// The global distance model (48 bytes in the file, type-3 payload start).
struct DrnuGlobalModel {
    int32_t scale_um = 1000; // LFIT gain x 1000
    int32_t offset_mm = 0;   // LFIT offset in mm, within (-range, range)
    float sfit_amp = 0;      // periodic error: amplitude mm,
    float sfit_omega = 0;    //   angular frequency rad/mm,
    float sfit_pha = 0;      //   phase rad,
    float sfit_ofs = 0;      //   constant mm
    uint8_t reserved[24] = {};
};

constexpr size_t ZQ_DRNU_HDR_SHORT = 42; // old form, or sub_version < 142
constexpr size_t ZQ_DRNU_HDR_LONG = 90;  // sub_version >= 142
constexpr size_t ZQ_DRNU_MODEL_SIZE = 48;
constexpr size_t ZQ_DRNU_REF_HDR_SIZE = 20; // reference record header
constexpr uint8_t ZQ_DRNU_VERSION_CURRENT = 140;
constexpr uint8_t ZQ_DRNU_SUB_VERSION_LONG = 142;
// Largest table accepted from a file: width x height pixels.
constexpr uint64_t ZQ_DRNU_MAX_PIXELS = 4096ull * 4096ull;

// Header length of a DRNU block of a file of this version and sub-version.
size_t calib_drnu_hdr_len(uint8_t version, uint8_t sub_version);

// Reads the header of a DRNU block. `blk` points at the block's type byte
// and holds `len` bytes. Current form (version >= 140): the offsets of the
// current header; old form: the 42-byte unit header. With sub_version < 142
// fps becomes 10 and ref_to_radial 0. Zero sizes are kept as stored.
// Returns the header length, 0 when `len` is shorter than it.
size_t calib_drnu_info_parse(const uint8_t *blk, size_t len, uint8_t version, uint8_t sub_version, DrnuBlockInfo *info);
// Reads a 48-byte model record.
void calib_drnu_model_parse(const uint8_t *p, DrnuGlobalModel *m);

// A reference record of a type-1 payload: header fields and its samples
// (width x height little-endian u16 values, row-major, in the file).
struct DrnuRefImage {
    int32_t dist_um = 0;            // reference distance, um
    uint8_t ns = 0, nf = 0, nc = 0; // small integer regressors of the model
    const uint8_t *samples = nullptr;
};

// The references of a type-1 payload. False (nothing kept) when nref < 1,
// the size is zero or above ZQ_DRNU_MAX_PIXELS, or the payload is shorter than
// nref x (20 + 2 x width x height) bytes.
bool calib_drnu_refs_parse(const uint8_t *payload, size_t len, const DrnuBlockInfo &info,
                           std::vector<DrnuRefImage> &refs);

// ---- fit building blocks -----------------------------------------------------------

// Rescales samples to 32768 per range: v x 32768 / scale, truncated, kept
// as 16 bits. Nothing happens for scale 0 or 32768.
void calib_drnu_rescale(uint16_t *samples, size_t count, uint32_t scale);

// Reduces o into the open interval (-m, m) by subtracting (o > 0) or adding
// m while |o| >= m. Values too large for a few steps are reduced exactly
// with fmod; not-a-number and infinite values (or m <= 0) give 0.
float calib_drnu_reduce(float o, float m);

// LFIT: y = s x + o over n pairs (multiple linear fit, 2 coefficients).
void calib_drnu_lfit(const float *x, const float *y, int n, float *o, float *s, float *r2);

// SFIT: the periodic error. For the n samples x (the argument of the sine)
// and y (the residual), fits y = a0 + as sin x + ac cos x and gives
// amp = sqrt(as^2 + ac^2), pha = atan2(ac, as), ofs = a0.
void calib_drnu_sfit(const float *x, const float *y, int n, float *amp, float *pha, float *ofs, float *r2);

// ---- temperature blocks ---------------------------------------------------------------

constexpr size_t ZQ_TEMP_HDR_SIZE = 30;
constexpr size_t ZQ_TEMP_VEC_SIZE = 12;
constexpr size_t ZQ_TEMP_COEF_SIZE = 4;
constexpr int ZQ_TEMP_COEF_MAX = 16;

struct TempBlockHeader {
    uint8_t type = 0;
    uint32_t size = 0;
    uint32_t freq = 0;  // frequency of the calibration, Hz
    int16_t tenv = 0;   // ambient temperature, 0.1 degC
    uint16_t count = 0; // vectors (type 5) or coefficients (type 6)
    uint8_t fps = 0;
    uint16_t roi[4] = {}; // the values at 20, 22, 24, 26
    uint16_t intg = 0;
    uint8_t raw[25] = {}; // bytes 5..29 as stored
};

// Reads the 30-byte header; false when len < 30.
bool calib_temp_hdr_parse(const uint8_t *blk, size_t len, TempBlockHeader *h);
// Bytes a temperature block of this header must have (header included):
// 30 + count x 12 (type 5) or 30 + count x 4 (type 6).
uint64_t calib_temp_blk_len(const TempBlockHeader &h);

struct TempVector {
    uint16_t intg = 0, fps = 0;
    int16_t tcb = 0, tib = 0;
    uint32_t phase = 0;
};
void calib_temp_vec_parse(const uint8_t *p, TempVector *v);

// Validation of a coefficient set: u[0] or u[1] above `limit` installs
// {50, 50, 50, 0, 0, 0}; then a zero u[2], u[3] or u[4] (NaN is not zero)
// reverts to the Tcb-only model u[2] = u[0], u[3] = u[4] = u[5] = 0.
void calib_temp_validate(float u[ZQ_TEMP_COEF_MAX], float limit, const char *tag);

} // namespace zq
