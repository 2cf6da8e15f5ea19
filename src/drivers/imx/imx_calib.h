// IMX calibration: the reader of the calibration parameter file (one walk
// over its blocks into plain values) and the table building of the mounts.
// Pure functions over bytes and records; imx_calib.cpp binds them to the
// driver state.
#pragma once

#include "calib_drnu.h"
#include "zelox.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zq::imx {

// What one walk needs besides the file.
struct WalkOptions {
    uint32_t want_freq = 0;     // DRNU block to keep: 0 the first, else this frequency
    bool mirror_camera = false; // IMX570 camera with firmware above 219 (see h-reverse)
    bool tcoef_freq_indep = true;
    uint32_t f0 = 0, f1 = 0;     // for frequency-dependent temperature blocks
    bool have_lens = false;      // a lens record is held already: lens blocks are skipped
    bool want_freq_list = false; // collect every DRNU frequency
};

// The temperature model that the walk updates in place (per frequency).
struct TempModel {
    float tcoef[2][16] = {};
    uint8_t temp_hdr[2][25] = {};
};

// What one walk found.
struct WalkResult {
    bool found = false;           // a DRNU block of the wanted frequency was kept
    DrnuBlockInfo info;           // its header (zero sizes kept as stored)
    bool has_model = false;       // type 3
    std::vector<uint8_t> payload; // the bytes after its header
    uint8_t version = 0, sub_version = 0;
    bool h_reverse = false;                // the file's images are mirrored left-right
    std::vector<uint32_t> freqs;           // every DRNU frequency, in block order (at most 100)
    zelox_param_len_bin_t *lens = nullptr; // a lens block read (owned by the caller)
};

// Walks an open, verified parameter file. False (with a log line naming
// `path`) when a block cannot be read or is malformed; the temperature
// model may then hold the blocks read before the failure.
bool walk_calib_file(zelox_param_file_t *pf, const char *path, const WalkOptions &opt, TempModel &temp,
                     WalkResult &out);

// ---- mounts -------------------------------------------------------------------------------

// The global model of one frequency.
struct GlobalModel {
    int32_t scale_um = 1000;
    int32_t offset_mm = 0;
    float sfit_amp = 0, sfit_omega = 0, sfit_pha = 0, sfit_ofs = 0;
};

// Lens intrinsics for the depth-to-radial conversion of type-1 references.
struct RadialLens {
    bool valid = false;
    double cx = 0, cy = 0, fx = 0, fy = 0;
};

// Type-1 fits of the IMX mount: the global model and the full-size table
// (2 planes of width x height: gain, then offset in mm) from the reference
// images. `m` is the range of the frequency, mm. False, with a log line, when
// the references are missing, too few, too small (5 x 5 at least) or do not
// fit the payload.
bool fit_type1(const DrnuBlockInfo &info, uint8_t sub_version, const uint8_t *payload, size_t len, float m,
               const RadialLens &lens, GlobalModel &model, std::vector<float> &table, const char *tag);

// Bins a two-plane source table (src_w x src_h per plane) into an output
// window of out_w x out_h starting at (row0, col0) of the source: output
// (oy, ox) is the mean of the block of hb x vb values with hb = src_w /
// out_w, vb = src_h / out_h at row row0 + oy vb and column col0 + ox hb, or,
// mirrored, the block whose right edge is column src_w - 1 - col0 - ox hb.
// Outputs whose block does not lie inside the source stay 0. dst holds
// 2 x out_w x out_h values. False when a block size would be 0.
bool bin_table(const float *src, uint32_t src_w, uint32_t src_h, float *dst, uint32_t out_w, uint32_t out_h,
               uint32_t row0, uint32_t col0, bool mirrored);

} // namespace zq::imx
