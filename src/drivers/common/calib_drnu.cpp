// DRNU and temperature calibration processing (see calib_drnu.h).
#include "calib_drnu.h"

#include "zq_bytes.h"
#include "zq_drv_log.h"
#include "zq_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace zq {

// Worked number: 20 MHz (20,000,000) gives 1.49896224e11 / 2e7 = 7494.8112 mm; the division runs
// in double and only the result is narrowed to float.
float drnu_range_mm(uint32_t freq) {
    if (freq == 0) return 0.0f;
    return static_cast<float>(1.49896224e11 / static_cast<double>(freq));
}

// Below version 140 the sub-version is ignored; from 140 on, sub-version 141 gives 42 bytes and
// 142 or above gives 90.
size_t calib_drnu_hdr_len(uint8_t version, uint8_t sub_version) {
    if (version < ZQ_DRNU_VERSION_CURRENT) return ZQ_DRNU_HDR_SHORT;
    return sub_version >= ZQ_DRNU_SUB_VERSION_LONG ? ZQ_DRNU_HDR_LONG : ZQ_DRNU_HDR_SHORT;
}

size_t calib_drnu_info_parse(const uint8_t *blk, size_t len, uint8_t version, uint8_t sub_version,
                             DrnuBlockInfo *info) {
    const size_t hl = calib_drnu_hdr_len(version, sub_version);
    // The highest byte either form reads is offset 41, so requiring len >= hl (at least 42) keeps
    // every read inside the block.
    if (!blk || !info || len < hl) return 0;
    DrnuBlockInfo r;
    // The current form has four more bytes before the frequency than the old one, so every field
    // sits 4 bytes later (freq at 5 instead of 1).
    if (version >= ZQ_DRNU_VERSION_CURRENT) {
        r.freq = get_le32(blk + 5);
        memcpy(r.reserved0, blk + 9, 4);
        r.box_len = get_le_f32(blk + 13);
        r.intg = get_le32(blk + 17);
        r.t_cal_cb = get_le16s(blk + 21);
        r.t_cal_ib = get_le16s(blk + 23);
        r.nref = static_cast<int8_t>(blk[25]);
        r.fps = blk[26];
        memcpy(r.reserved1, blk + 27, 2);
        r.ref_to_radial = blk[29];
        r.width = get_le32(blk + 30);
        r.height = get_le32(blk + 34);
        r.scale = get_le32(blk + 38);
    } else {
        // The unit header: bytes 22..25 (its payload size) fill the fps,
        // reserved and ref_to_radial slots.
        r.freq = get_le32(blk + 1);
        memcpy(r.reserved0, blk + 5, 4);
        r.box_len = get_le_f32(blk + 9);
        r.intg = get_le32(blk + 13);
        r.t_cal_cb = get_le16s(blk + 17);
        r.t_cal_ib = get_le16s(blk + 19);
        r.nref = static_cast<int8_t>(blk[21]);
        r.fps = blk[22];
        memcpy(r.reserved1, blk + 23, 2);
        r.ref_to_radial = blk[25];
        r.width = get_le32(blk + 26);
        r.height = get_le32(blk + 30);
        r.scale = get_le32(blk + 34);
    }
    // This override runs for both forms, so an old-form block with a low sub-version also drops
    // what bytes 22..25 put into fps and ref_to_radial.
    if (sub_version < ZQ_DRNU_SUB_VERSION_LONG) {
        r.fps = 10;
        r.ref_to_radial = 0;
    }
    *info = r;
    // Callers can step past the header by this length; with a 90-byte header the bytes after
    // offset 41 are not read here.
    return hl;
}

// There is no length check: p must hold the full 48-byte record (ZQ_DRNU_MODEL_SIZE), and the 24
// reserved bytes are copied as stored.
void calib_drnu_model_parse(const uint8_t *p, DrnuGlobalModel *m) {
    m->scale_um = get_le32s(p + 0);
    m->offset_mm = get_le32s(p + 4);
    m->sfit_amp = get_le_f32(p + 8);
    m->sfit_omega = get_le_f32(p + 12);
    m->sfit_pha = get_le_f32(p + 16);
    m->sfit_ofs = get_le_f32(p + 20);
    memcpy(m->reserved, p + 24, sizeof(m->reserved));
}

bool calib_drnu_refs_parse(const uint8_t *payload, size_t len, const DrnuBlockInfo &info,
                           std::vector<DrnuRefImage> &refs) {
    // Cleared first so that every false return leaves refs empty.
    refs.clear();
    const uint64_t px = static_cast<uint64_t>(info.width) * info.height;
    if (info.nref < 1 || px == 0 || px > ZQ_DRNU_MAX_PIXELS || !payload) return false;
    // Worked number: 320 x 240 gives px 76,800 and rec 20 + 153,600 = 153,620 bytes, so nref 4
    // needs 614,480 payload bytes; with px capped at 4096 x 4096 and nref at most 127 the product
    // stays far inside 64 bits.
    const uint64_t rec = ZQ_DRNU_REF_HDR_SIZE + 2 * px;
    if (static_cast<uint64_t>(info.nref) * rec > len) return false;
    refs.resize(static_cast<size_t>(info.nref));
    for (size_t k = 0; k < refs.size(); k++) {
        const uint8_t *h = payload + k * rec;
        refs[k].dist_um = get_le32s(h);
        refs[k].ns = h[13];
        refs[k].nf = h[14];
        refs[k].nc = h[15];
        // samples points into payload rather than copying it, so payload must outlive refs; bytes
        // 4..12 and 16..19 of each record header are not read.
        refs[k].samples = h + ZQ_DRNU_REF_HDR_SIZE;
    }
    return true;
}

void calib_drnu_rescale(uint16_t *samples, size_t count, uint32_t scale) {
    // Worked: scale 65536 maps 40000 to 40000 x 32768 / 65536 = 20000; the product is formed in 64
    // bits, so it cannot overflow before the division.
    if (!samples || scale == 0 || scale == 32768) return;
    for (size_t i = 0; i < count; i++)
        samples[i] = static_cast<uint16_t>(static_cast<uint64_t>(samples[i]) * 32768u / scale);
}

float calib_drnu_reduce(float o, float m) {
    // !(m > 0.0f) also catches a NaN m.
    if (!std::isfinite(o) || !(m > 0.0f) || !std::isfinite(m)) return 0.0f;
    // A few steps the way the model was made; a value far outside (which no
    // sane fit gives) is reduced exactly instead of step by step.
    for (int i = 0; i < 64 && std::fabs(o) >= m; i++) o = o > 0.0f ? o - m : o + m;
    // Traces: o = 2.5, m = 1 steps to 1.5 and then 0.5; o = -100, m = 1 takes the full 64 steps to
    // -36, which fmod then reduces to -0.
    if (std::fabs(o) >= m) o = std::fmod(o, m);
    return o;
}

void calib_drnu_lfit(const float *x, const float *y, int n, float *o, float *s, float *r2) {
    // With NaN start values, any coefficient the fit leaves unwritten reaches the caller as NaN.
    float coef[2] = {NAN, NAN};
    float rr = NAN;
    zq_math_multiple_linear_fit_f32(x, y, nullptr, n, coef, 2, &rr);
    *o = coef[0];
    *s = coef[1];
    if (r2) *r2 = rr;
}

void calib_drnu_sfit(const float *x, const float *y, int n, float *amp, float *pha, float *ofs, float *r2) {
    // The regressors are laid out one after the other: sin x in the first n slots, cos x in the
    // next n.
    std::vector<float> reg(static_cast<size_t>(2) * static_cast<size_t>(n));
    for (int j = 0; j < n; j++) {
        reg[static_cast<size_t>(j)] = std::sin(x[j]);
        reg[static_cast<size_t>(n + j)] = std::cos(x[j]);
    }
    float c[3] = {NAN, NAN, NAN};
    float rr = NAN;
    // c[0] pairs with the constant term and c[1], c[2] with the sin and cos columns; e.g. c[1] =
    // 3, c[2] = 4 gives amp 5 and pha = atan2(4, 3), about 0.927 rad.
    zq_math_multiple_linear_fit_f32(reg.data(), y, nullptr, n, c, 3, &rr);
    *amp = std::sqrt(c[1] * c[1] + c[2] * c[2]);
    *pha = std::atan2(c[2], c[1]);
    *ofs = c[0];
    if (r2) *r2 = rr;
}


// ---- temperature blocks ----------------------------------------------------

bool calib_temp_hdr_parse(const uint8_t *blk, size_t len, TempBlockHeader *h) {
    // Every field lies within the first 30 bytes (intg ends at byte 29), so len >= 30 is the only
    // size check.
    if (!blk || !h || len < ZQ_TEMP_HDR_SIZE) return false;
    h->type = blk[0];
    h->size = get_le32(blk + 1);
    h->freq = get_le32(blk + 7);
    h->tenv = get_le16s(blk + 15);
    h->count = get_le16(blk + 17);
    h->fps = blk[19];
    for (int i = 0; i < 4; i++) h->roi[i] = get_le16(blk + 20 + 2 * i);
    h->intg = get_le16(blk + 28);
    // raw overlaps the decoded fields: it is bytes 5..29 verbatim, covering freq, tenv, count,
    // fps, roi and intg as well.
    memcpy(h->raw, blk + 5, sizeof(h->raw));
    return true;
}

uint64_t calib_temp_blk_len(const TempBlockHeader &h) {
    // Any type other than 5 is sized as coefficients: count 10 gives 30 + 120 = 150 bytes for type
    // 5 and 30 + 40 = 70 otherwise; count is 16 bits, so the 64-bit sum cannot overflow.
    return ZQ_TEMP_HDR_SIZE + static_cast<uint64_t>(h.count) * (h.type == 5 ? ZQ_TEMP_VEC_SIZE : ZQ_TEMP_COEF_SIZE);
}

void calib_temp_vec_parse(const uint8_t *p, TempVector *v) {
    v->intg = get_le16(p);
    v->fps = get_le16(p + 2);
    v->tcb = get_le16s(p + 4);
    v->tib = get_le16s(p + 6);
    v->phase = get_le32(p + 8);
}

void calib_temp_validate(float u[ZQ_TEMP_COEF_MAX], float limit, const char *tag) {
    // A NaN in u[0] or u[1] compares false and passes this check.
    if (u[0] > limit || u[1] > limit) {
        ZQ_DRV_LOG(LOG_LEVEL_WARN, tag, "[%s] * temp coef may invalid : [0]=%f, [1]=%f. use default.\n", u[0], u[1]);
        u[0] = u[1] = u[2] = 50.0f;
        u[3] = u[4] = u[5] = 0.0f;
    }
    // Trace: with limit 100 and u[0] = 120, the first branch installs the defaults, whose u[3] = 0
    // then also triggers this branch, leaving u[2] = 50 and u[3..5] = 0.
    if (u[2] == 0.0f || u[3] == 0.0f || u[4] == 0.0f) {
        ZQ_DRV_LOG(LOG_LEVEL_NOTICE1, tag, "[%s] * Tceof revert to CB only model\n");
        u[2] = u[0];
        u[3] = u[4] = u[5] = 0.0f;
    }
}

} // namespace zq
