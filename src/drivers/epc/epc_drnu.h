// EPC's use of the DRNU calibration: the block normalisation, the type-1
// fit into a loaded result and the binning of its table into a region of
// interest. The records and fit building blocks both families share are in
// calib_drnu.h.
//
// Offered pieces:
//   * calib_drnu_info_normalise (EPC's defaults for zero sizes);
//   * DrnuResult with calib_drnu_result_calc (the whole type-1
//     processing), calib_drnu_result_apply_roi (in-place binning into a
//     region of interest) and calib_drnu_result_match_roi;
//   * calib_drnu_bin_planes, the binning itself, for callers with their
//     own table layout.
#pragma once

#include "calib_drnu.h"
#include "zelox.h"

#include <cstddef>
#include <cstdint>

namespace zq::epc {

// EPC normalisation: width 0 -> 320, height 0 -> 240, scale 0 -> 30000.
void calib_drnu_info_normalise(DrnuBlockInfo *info);

// Row order of the 320 x 240 reference images: source row k < height / 2
// goes to row height - 2 - 2k, source row height / 2 + k to row 2k + 1.
// height must be even; dst and src must not overlap.
void calib_raw_unsort_rows(uint16_t *dst, const uint16_t *src, uint32_t width, uint32_t height);

// Bins both planes of a two-plane table (plane 1 at element w x h) in
// place into the region of roi: blocks of bw x bh values (binning 0 1x1,
// 1 2x2, 2 4x4, 3 8x8, 4 2 columns x 4 rows) from (srow, scol) while the
// block's first row <= erow and first column <= ecol, each becoming the
// mean of its values; plane 0's outputs from element 0, plane 1's from
// element w x h / (bw x bh), returned in *plane. False (table unchanged)
// for binning above 4, a row or column range that is reversed, or a block
// that reaches outside the w x h table.
bool calib_drnu_bin_planes(float *lut, uint32_t w, uint32_t h, const zelox_param_roi_t &roi, uint32_t *plane);

// ---- the result ----------------------------------------------------------------------

// A loaded DRNU calibration of one frequency.
struct DrnuResult {
    DrnuBlockInfo info;
    uint8_t roi_applied = 0; // 1 once the table was binned into roi
    zelox_param_roi_t roi{}; // region and binning the table is in
    DrnuGlobalModel model;
    float *drnu_lut = nullptr; // owned (malloc): gain plane, then offset plane
    uint32_t lut_plane = 0;    // values per plane (w x h, or the binned count)
    uint8_t temp_hdr[25] = {}; // bytes 5..29 of the temperature block in use
    float tcoef_phase[16] = {};
    float tcoef_mm[16] = {};
    uint32_t tcoef_cnt = 0;                    // 0: no temperature calibration
    zelox_param_len_bin_t *lens_bin = nullptr; // owned lens block of the file
};

// Temperature frequency, frame rate and integration time inside temp_hdr.
uint32_t calib_temp_hdr_freq(const DrnuResult &r);
uint8_t calib_temp_hdr_fps(const DrnuResult &r);
uint16_t calib_temp_hdr_intg(const DrnuResult &r);
void calib_temp_hdr_set(DrnuResult &r, uint32_t freq, uint16_t intg);

// The view of one type-1 block that calib_drnu_result_calc works on.
struct DrnuBlock {
    uint8_t version = 0; // parameter file version
    uint8_t sub_version = 0;
    DrnuBlockInfo info;               // normalised
    const uint8_t *payload = nullptr; // bytes after the DRNU header
    size_t payload_len = 0;
    // Lens intrinsics for the depth-to-radial conversion (ref_to_radial 1);
    // without them (has_lens false) the references are used as they are.
    bool has_lens = false;
    double cx = 0, cy = 0, fx = 0, fy = 0;
};

// Fits a type-1 block: the global model and the per-pixel table, into res
// (its previous table is freed). False, with a log line, for a frequency
// of 0, fewer than two references, sizes the payload does not hold, an
// image smaller than 5 x 5, or no memory.
bool calib_drnu_result_calc(const DrnuBlock *blk, DrnuResult *res);

// Bins the table into roi (once). A second call with the same region
// succeeds without touching the table, one with another region fails.
bool calib_drnu_result_apply_roi(DrnuResult *res, const zelox_param_roi_t *roi);

// The result's frequency when it holds a table and roi is NULL or agrees
// with the result's region (binning and the four bounds); otherwise 0.
uint32_t calib_drnu_result_match_roi(const DrnuResult *res, const zelox_param_roi_t *roi);

// The region a freshly loaded table is in: the whole table, binning 0.
void calib_drnu_result_full_roi(DrnuResult *res);

// Frees the table and clears the pointer (the lens record is the owner's
// business: see the driver's free). NULL is accepted.
void calib_drnu_result_free_lut(DrnuResult *res);

// The type-5 fits (outlier-removing multiple linear fits of the phase on
// Tcb, on Tib, on both, and on both with the frame rate) for n >= 2
// vectors: u[0] Tcb-only slope, u[1] Tib-only slope, u[2], u[3], u[4] the
// full model's Tcb, Tib and per-10-fps slopes, all x 10 (per degC). The
// other entries are zeroed. Logs under `tag`. Returns 5, or 0 for n < 2
// (nothing can be fitted; u untouched).
int calib_temp_fit(const TempVector *v, int n, float u[ZQ_TEMP_COEF_MAX], const char *tag);

} // namespace zq::epc
