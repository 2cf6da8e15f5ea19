// Device control: reset, register and parameter batches with the mirrored
// device fields, lens parameters and switches, filters and use cases.
#include "zq_bytes.h"
#include "zq_drv.h"
#include "zq_priv.h"
#include "zq_rec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// zelox_reg_batch_read and zelox_reg_batch_write refuse counts above this, because the count is
// later narrowed to uint16_t. For example, 70000 would otherwise wrap to 4464.
constexpr uint32_t kRegCountMax = 0xFFFFu; // the count travels as 16 bits
// Both the public and the transport value areas are copied as whole blocks of this many bytes. The
// length field only says how many of those bytes count.
constexpr uint8_t kParamValMax = 18;

// Converts public items into transport items. False when an item claims
// more value bytes than it has.
bool to_ll(const zelox_param_item_t *items, int cnt, zelox_ll_param_item_t *ll) {
    // Items are converted in order. The first oversized item stops the loop, so a partly filled
    // array is possible, and new_ll_items throws it away.
    for (int i = 0; i < cnt; i++) {
        if (items[i].param_val_len > kParamValMax) return false;
        uint8_t id = static_cast<uint8_t>(zq_item_id(items[i]) & 0xFFu);
        // Only the low byte of the id travels. Ids 18 and 171 both go out as 18, so the two cannot
        // be told apart on the transport.
        ll[i].id = (id == 18 || id == 171) ? 18 : id;
        ll[i].len = items[i].param_val_len;
        // All value bytes are copied whatever param_val_len says. A get sends the caller's current
        // values along with the ids.
        memcpy(ll[i].value, &items[i].param_val, kParamValMax);
    }
    return true;
}

// The transport items of a batch in a new array (none for an empty batch);
// the caller frees it. False for bad arguments, an item that claims too many
// value bytes, or no memory.
bool new_ll_items(const zelox_param_item_t *items, int cnt, zelox_ll_param_item_t **out) {
    *out = nullptr;
    // A negative count is refused, and so is a non-empty batch with a null array. An empty batch
    // may pass a null array.
    if (cnt < 0 || (cnt > 0 && !items)) return false;
    // The empty batch succeeds with *out left null, so the caller hands the transport a null array
    // with a count of 0.
    if (cnt == 0) return true;
    // calloc zeroes the transport items, so any value bytes to_ll does not write stay zero.
    auto *ll = static_cast<zelox_ll_param_item_t *>(calloc(static_cast<size_t>(cnt), sizeof(zelox_ll_param_item_t)));
    if (!ll) return false;
    if (!to_ll(items, cnt, ll)) {
        free(ll);
        return false;
    }
    *out = ll;
    return true;
}

// This gives null when the record has no driver instance. Unlike drv_of it never looks one up, so
// every caller checks the result before use.
const zelox_drv_ops_t *ops_of(zelox_dev_priv_t *p) { return p->drv ? p->drv->ops : nullptr; }

// The driver of the record; looked up when the record has none yet.
zelox_drv_t *drv_of(zelox_dev_priv_t *p, zelox_dev_t *dev) {
    // The lookup and the instance are cached in the record. When the instance cannot be made,
    // p->drv stays null and the next call repeats the lookup.
    if (!p->drv) {
        zelox_drv_t *row = zelox_drv_find(dev);
        if (!row) return nullptr;
        p->drv = zq_drv_instance_new(row);
    }
    return p->drv;
}

} // namespace

namespace zqctrl {

// Each item's id and current value go to the device, and the replies are written back into the
// same items. When the transport call fails, the items are left untouched.
bool _zelox_param_batch_get(zelox_dev_priv_t *p, zelox_param_item_t *items, int cnt) {
    zelox_ll_param_item_t *ll = nullptr;
    if (!new_ll_items(items, cnt, &ll)) return false;
    ZQ_LOGT("[%s]get %d param\n", cnt);
    bool ok = zelox_ll_param_get(&p->ll, ll, cnt);
    if (ok) {
        for (int i = 0; i < cnt; i++) {
            // The reply length comes from the device: never more than the value.
            items[i].param_val_len = ll[i].len > kParamValMax ? kParamValMax : ll[i].len;
            // The whole value block is copied back. Only param_val_len, clamped above, tells the
            // caller how much of it the device filled.
            memcpy(&items[i].param_val, ll[i].value, kParamValMax);
        }
    }
    // The array is freed on both outcomes. For an empty batch it is null, and free(nullptr) does
    // nothing.
    free(ll);
    return ok;
}

// Mirrors one successfully sent item into the record, the driver and the
// recording.
void mirror(zelox_dev_priv_t *p, const zelox_param_item_t &it) {
    // There may be no driver instance. Every hook below is checked for null, while the record
    // fields and the recording are updated regardless.
    const zelox_drv_ops_t *ops = ops_of(p);
    zelox_drv_t *drv = p->drv;
    const zelox_param_val_u &v = it.param_val;
    // Ids without a case here are sent to the device but leave no trace in the record or the
    // recording.
    switch (zq_item_id(it)) {
    case PARAM_DEV_MODE:
        ZQ_LOGN1("[%s]Set DEV_MOD: %d\n", static_cast<int>(zq::get_le32(v.raw)));
        p->dev_mode = zq::get_le32(v.raw);
        break;
    case PARAM_DEV_CAPTURE_CFG:
        ZQ_LOGN1("[%s]Set DEV_CAP_MOD: %d %d\n", static_cast<int>(zq::get_le32(v.raw)),
                 static_cast<int>(zq::get_le32(v.raw + 4)));
        // Only the low byte of the first word is kept as the capture mode. The second word is only
        // logged.
        p->dev_cap_mode = static_cast<uint8_t>(zq::get_le32(v.raw) & 0xFFu);
        break;
    case PARAM_FRAME_RATE: {
        uint32_t fps = zq::get_le32(v.raw);
        ZQ_LOGN1("[%s]Set FPS:%d\n", static_cast<int>(fps));
        // A rate of 0 changes nothing, so the previous fps stays in the record. For example, 30 is
        // stored, handed to on_update_fps and recorded as ZQ_FRAME_FPS=30.
        if (fps != 0) {
            p->fps = static_cast<int32_t>(fps);
            if (ops && ops->on_update_fps) ops->on_update_fps(drv, static_cast<int>(fps));
            zqrec::_zelox_cap_replay_prop_int(p, "ZQ_FRAME_FPS", fps);
        }
        break;
    }
    case PARAM_INTG_TIME: {
        // The time is a little-endian 16-bit value. Bytes E8 03 give 1000 us, passed to the hook
        // with index 0 for the first integration time.
        uint16_t us = zq::get_le16(v.raw);
        if (ops && ops->on_update_intg_time) ops->on_update_intg_time(drv, us, 0);
        p->intg = us;
        zqrec::_zelox_cap_replay_prop_int(p, "ZQ_CONF_INTG1_US", us);
        ZQ_LOGN1("[%s]Set INTG1: %d\n", static_cast<int>(us));
        break;
    }
    case PARAM_HDR_INTG_TIME: {
        uint16_t us = zq::get_le16(v.raw);
        // The same hook as INTG_TIME is used, told apart by index 1. The value lands in intg_hdr
        // and in a separate recording property.
        if (ops && ops->on_update_intg_time) ops->on_update_intg_time(drv, us, 1);
        p->intg_hdr = us;
        zqrec::_zelox_cap_replay_prop_int(p, "ZQ_CONF_INTG2_US", us);
        ZQ_LOGN1("[%s]Set INTG2: %d\n", static_cast<int>(us));
        break;
    }
    case PARAM_FRAME_FORMAT: {
        uint32_t f = zq::get_le32(v.raw);
        if (ops && ops->on_update_fmt) ops->on_update_fmt(drv, f);
        p->frame_fmt = f;
        zqrec::_zelox_cap_replay_prop_int(p, "ZQ_FRAME_FMT", f);
        ZQ_LOGN1("[%s]Set FRM_FMT: %d\n", static_cast<int>(f));
        break;
    }
    case PARAM_MOD_FREQ: {
        uint32_t f = zq::get_le32(v.raw);
        if (ops && ops->on_update_mod_freq) ops->on_update_mod_freq(drv, f, 0, 0);
        p->mod_freq = f;
        // A single frequency also becomes the first of the pair. dual_freq[1] keeps whatever a
        // previous dual setting left there.
        p->dual_freq[0] = f;
        zqrec::_zelox_cap_replay_prop_int(p, "ZQ_FRAME_MOD_FREQ", f);
        ZQ_LOGN1("[%s]Set MOD_FREQ: %d\n", static_cast<int>(f));
        break;
    }
    case PARAM_AMBIENT_LIGHT_COEFF:
        // The coefficient is only forwarded to the driver. It is neither stored in the record nor
        // recorded.
        if (ops && ops->on_update_ambient_light_coeff) ops->on_update_ambient_light_coeff(drv, zq::get_le16(v.raw));
        break;
    case PARAM_DUAL_MOD_FREQ:
        // Without the mod-freq hook nothing of a dual setting is mirrored: not the record, not the
        // recording, not the log. This holds even though the device accepted it.
        if (ops && ops->on_update_mod_freq) {
            uint32_t f0 = zq::get_le32(v.raw), f1 = zq::get_le32(v.raw + 4);
            ops->on_update_mod_freq(drv, f0, f1, 0);
            p->dual_freq[0] = f0;
            p->dual_freq[1] = f1;
            zqrec::_zelox_cap_replay_prop_int(p, "ZQ_FRAME_MOD_FREQ", f0);
            zqrec::_zelox_cap_replay_prop_int(p, "ZQ_FRAME_MOD_FREQ1", f1);
            ZQ_LOGN1("[%s]Set DUAL-FREQ: %u, %u\n", f0, f1);
        }
        break;
    case PARAM_ROI: {
        zelox_param_roi_t roi;
        // The ROI is copied out of the raw value bytes into a local struct. The hook and the
        // recording then get the same copy.
        memcpy(&roi, v.raw, sizeof(roi));
        if (ops && ops->on_update_roi) ops->on_update_roi(drv, &roi);
        zqrec::_zelox_cap_replay_prop_general(p, "ZQ_FRAME_ROI_INFO", &roi, sizeof(roi));
        ZQ_LOGN1("[%s]Set ROI: TL @ [%u, %u], BR @ [%u, %u], bin=%d\n", static_cast<unsigned>(roi.scol),
                 static_cast<unsigned>(roi.srow), static_cast<unsigned>(roi.ecol), static_cast<unsigned>(roi.erow),
                 static_cast<int>(roi.binning));
        break;
    }
    default: break;
    }
}

// The record changes only after the device accepted the whole batch. Mirroring then follows item
// order, so for a duplicated id the last item wins.
bool _zelox_param_batch_set(zelox_dev_priv_t *p, zelox_param_item_t *items, int cnt) {
    zelox_ll_param_item_t *ll = nullptr;
    if (!new_ll_items(items, cnt, &ll)) return false;
    ZQ_LOGT("[%s]set %d param\n", cnt);
    bool ok = zelox_ll_param_set(&p->ll, ll, cnt);
    free(ll);
    if (!ok) {
        // A mode the camera may or may not have taken is no mode to assume.
        for (int i = 0; i < cnt; i++)
            if (zq_item_id(items[i]) == PARAM_DEV_MODE) p->dev_mode = ZQ_DEV_MODE_UNKNOWN;
        return false;
    }
    for (int i = 0; i < cnt; i++) mirror(p, items[i]);
    return true;
}

} // namespace zqctrl

// The identity read at open uses this entry. It goes straight to the batch read without the handle
// lookup that zelox_param_batch_get does.
bool zq_param_batch_get_locked(zelox_dev_priv_t *p, zelox_param_item_t *items, int cnt) {
    return zqctrl::_zelox_param_batch_get(p, items, cnt);
}

bool zq_dev_reset_locked(zelox_dev_priv_t *p, int target) {
    ZQ_LOGD("[%s]rest device (target=%d)\n", target);
    // Targets run from 0 to DEV_RST_MCU. The open path uses this to reset a USB link that came up
    // slow.
    if (target < 0 || target > DEV_RST_MCU) {
        ZQ_LOGE("[%s]wrong reset target: %d\n", target);
        return false;
    }
    return zelox_ll_dev_reset(&p->ll, static_cast<uint8_t>(target));
}

#define ZQ_DEV_NULL_MSG() ZQ_LOGE("[%s] Device handler Is NULL!\r\n")

// Every public entry gets its record through zq_api_call and gives up when none comes back. The
// result is false here or -1 in the int-returning functions.
ZELOX_API bool zelox_dev_reset(zelox_dev_t *dev, zelox_dev_rst_e target) {
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p) {
        ZQ_DEV_NULL_MSG();
        return false;
    }
    bool ok = zq_dev_reset_locked(p, static_cast<int>(target));
    return ok;
}

namespace {

// Reads and writes share the checks and logging. func carries the public function's name into the
// log lines.
bool reg_batch(const char *func, zelox_dev_t *dev, zelox_dev_reg_e target, uint32_t reg_base, uint32_t *vals,
               uint32_t cnt, bool write) {
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p) {
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s] Device handler Is NULL!\r\n", func);
        return false;
    }
    zq_log(nullptr, LOG_LEVEL_TRACE, "TRC", "[%s]target=%d,reg_base=%d,reg_cnt=%d,val_buf=%p\n", func,
           static_cast<int>(target), static_cast<int>(reg_base), static_cast<int>(cnt), static_cast<void *>(vals));
    bool ok = false;
    // A count of 0 may come with a null buffer. Counts up to 65535 go to the transport unchanged
    // after the cast.
    if (cnt > kRegCountMax || (cnt > 0 && !vals)) {
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]wrong register count %u or buffer %p\n", func, cnt,
               static_cast<void *>(vals));
    } else if (write) {
        ok = zelox_ll_reg_write(&p->ll, static_cast<uint8_t>(target), reg_base, vals, static_cast<uint16_t>(cnt));
    } else {
        ok = zelox_ll_reg_read(&p->ll, static_cast<uint8_t>(target), reg_base, vals, static_cast<uint16_t>(cnt));
    }
    return ok;
}

} // namespace

ZELOX_API bool zelox_reg_batch_write(zelox_dev_t *dev, zelox_dev_reg_e target, uint32_t reg_base, uint32_t *vals,
                                     uint32_t cnt) {
    return reg_batch(__func__, dev, target, reg_base, vals, cnt, true);
}

ZELOX_API bool zelox_reg_batch_read(zelox_dev_t *dev, zelox_dev_reg_e target, uint32_t reg_base, uint32_t *vals,
                                    uint32_t cnt) {
    return reg_batch(__func__, dev, target, reg_base, vals, cnt, false);
}

ZELOX_API bool zelox_param_batch_set(zelox_dev_t *dev, zelox_param_item_t *items, int cnt) {
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p) {
        ZQ_DEV_NULL_MSG();
        return false;
    }
    bool ok = zqctrl::_zelox_param_batch_set(p, items, cnt);
    return ok;
}

ZELOX_API bool zelox_param_batch_get(zelox_dev_t *dev, zelox_param_item_t *items, int cnt) {
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p) {
        ZQ_DEV_NULL_MSG();
        return false;
    }
    bool ok = zqctrl::_zelox_param_batch_get(p, items, cnt);
    return ok;
}

ZELOX_API char *zelox_lens_param_filename(zelox_dev_t *dev, char *buf, int len, bool binary, bool with_id) {
    // The buffer is checked before the handle is looked up, so a bad buffer returns null without
    // touching the device.
    if (!buf || len <= 0) return nullptr;
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p) return nullptr;
    const char *pre = dev->expath ? dev->expath : "";
    const size_t n = static_cast<size_t>(len);
    if (binary && with_id) {
        // With expath "/data/" and param_id 7 this writes "/data/lens_param_7.bin". snprintf
        // truncates to len and the buffer is still returned.
        snprintf(buf, n, "%slens_param_%u.bin", pre, p->param_id);
    } else if (binary) {
        snprintf(buf, n, "%slens_param.bin", pre);
    } else if (with_id) {
        snprintf(buf, n, "%slens_param_%u.txt", pre, p->param_id);
    } else {
        snprintf(buf, n, "%slens_param.txt", pre);
    }
    return buf;
}

ZELOX_API bool zelox_lens_param_get(zelox_dev_t *dev, zelox_len_param_t *lens, uint32_t reserved) {
    (void)reserved;
    // A null lens is passed as a null handle, so a missing output is refused by the same check as
    // a missing device.
    zq_api_call call(lens ? dev : nullptr);
    zelox_dev_priv_t *p = call.get();
    if (!p) {
        ZQ_DEV_NULL_MSG();
        return false;
    }
    bool ok = false;
    const zelox_drv_ops_t *ops = ops_of(p);
    // The lens record is scaled to the current frame size, or the largest
    // one when no frame size is known yet.
    uint32_t w = p->width.load() ? p->width.load() : p->max_width;
    uint32_t h = p->height.load() ? p->height.load() : p->max_height;
    // With no driver hook or a zero size, false is returned and lens is not written.
    if (ops && ops->lens_param_get && w > 0 && h > 0) {
        zq_calib_len_param_t lp;
        memset(&lp, 0, sizeof(lp));
        // The output fields are filled after the hook whatever it returned. Only ok reports
        // whether the values are meaningful.
        ok = ops->lens_param_get(p->drv, &lp, w, h);
        lens->cx = static_cast<float>(lp.cx);
        lens->cy = static_cast<float>(lp.cy);
        lens->fx = static_cast<float>(lp.fx);
        lens->fy = static_cast<float>(lp.fy);
        for (int i = 0; i < 16; i++) lens->dcoef[i] = static_cast<float>(lp.dcoef[i]);
        // The reported count is clamped to the 16 slots. For example, -2 becomes 0 and 20 becomes
        // 16.
        int32_t nd = lp.n_dcoef < 0 ? 0 : (lp.n_dcoef > 16 ? 16 : lp.n_dcoef);
        lens->n_dcoef = static_cast<uint8_t>(nd);
    }
    return ok;
}

ZELOX_API bool zelox_lens_param_set(zelox_dev_t *dev, zelox_len_param_t const *lens) {
    zq_api_call call(lens ? dev : nullptr);
    zelox_dev_priv_t *p = call.get();
    if (!p) {
        ZQ_DEV_NULL_MSG();
        return false;
    }
    zelox_param_item_t items[3];
    memset(items, 0, sizeof(items));
    items[0].param_id = PARAM_INFO_LENS;
    items[0].param_val_len = 16;
    // Four floats make the 16 value bytes of the first item.
    float head[4] = {lens->cx, lens->cy, lens->fx, lens->fy};
    memcpy(items[0].param_val.raw, head, sizeof(head));
    // Coefficients beyond n_dcoef are sent as zeros; the second item has
    // room for elements 4 to 7, all that the lens model uses.
    float d[8] = {0};
    // At most eight coefficients are taken. With n_dcoef 5, d[0..4] are copied and d[5..7] go out
    // as zeros.
    const uint32_t nd = lens->n_dcoef > 8 ? 8 : lens->n_dcoef;
    for (uint32_t i = 0; i < nd; i++) d[i] = lens->dcoef[i];
    zq_item_set_id(items[1], PARAM_INFO_LENS_DCOEF0);
    items[1].param_val_len = 16;
    memcpy(items[1].param_val.raw, d, 16);
    zq_item_set_id(items[2], PARAM_INFO_LENS_DCOEF1);
    items[2].param_val_len = 16;
    memcpy(items[2].param_val.raw, d + 4, 16);
    // All three items go out as one batch, so the device gets either all of the lens record or, on
    // failure, none of it is mirrored.
    bool ok = zqctrl::_zelox_param_batch_set(p, items, 3);
    return ok;
}

ZELOX_API void zelox_lens_calib_config_set(zelox_dev_t *dev, zelox_lens_calib_cfg_t *cfg) {
    if (!cfg) return;
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p) return;
    ZQ_LOGD("[%s]lens calib cfg: 2d_en=%d, 3d_en=%d, d_is_z=%d\n", cfg->en_2d_calib, cfg->en_3d_calib,
            cfg->en_dist_direct_z);
    // The configuration is copied into the record only; nothing is sent to the device.
    p->lens_calib_cfg = *cfg;
}

ZELOX_API zelox_lens_calib_cfg_t *zelox_lens_calib_config_get(zelox_dev_t *dev) {
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p) return nullptr;
    // This is a pointer into the record, not a copy, so changes through it act on the record
    // directly.
    zelox_lens_calib_cfg_t *r = &p->lens_calib_cfg;
    return r;
}

ZELOX_API int zelox_filter_enable(zelox_dev_t *dev, zelox_filter_id_e id, zelox_filter_args_u *args, int reserved) {
    (void)reserved;
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p) return -1;
    int r = -1;
    // This may create the driver instance on first use, unlike the use-case calls, which only use
    // an existing one.
    zelox_drv_t *drv = drv_of(p, dev);
    if (drv && drv->ops && drv->ops->filter_enable && drv->ops->filter_enable(drv, id, args)) r = 0;
    return r;
}

ZELOX_API int zelox_filter_disable(zelox_dev_t *dev, zelox_filter_id_e id) {
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p) return -1;
    int r = -1;
    zelox_drv_t *drv = drv_of(p, dev);
    if (drv && drv->ops && drv->ops->filter_disable && drv->ops->filter_disable(drv, id)) r = 0;
    return r;
}

ZELOX_API int zelox_use_case_list(zelox_dev_t *dev, zelox_use_case_info_t *list, int max) {
    if (!list || max <= 0) return -1;
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p) return -1;
    int r = -1;
    const zelox_drv_ops_t *ops = ops_of(p);
    if (ops && ops->use_case_list) {
        // The driver takes an 8-bit capacity, so a max of 300 is passed as 255.
        r = ops->use_case_list(p->drv, list, static_cast<uint8_t>(max > 255 ? 255 : max));
    }
    return r;
}

ZELOX_API int zelox_get_cur_use_case(zelox_dev_t *dev, zelox_use_case_info_t *info) {
    if (!info) return -1;
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p) return -1;
    int r = -1;
    const zelox_drv_ops_t *ops = ops_of(p);
    if (ops && ops->get_cur_use_case) r = ops->get_cur_use_case(p->drv, info);
    return r;
}

ZELOX_API int zelox_use_case_set_uid(zelox_dev_t *dev, int idx) {
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p) return -1;
    int r = -1;
    const zelox_drv_ops_t *ops = ops_of(p);
    // Selection needs both operations; without them nothing is sent.
    if (ops && ops->use_case_list && ops->use_case_set_uid) {
        zelox_use_case_info_t cases[3];
        memset(cases, 0, sizeof(cases));
        // The count is clamped to the three local slots before it is used as an index bound.
        int n = ops->use_case_list(p->drv, cases, 3);
        if (n > 3) n = 3;
        // Listing failure or an empty list leaves r at -1. An out-of-range index also leaves it at
        // -1, with only a log line.
        if (n <= 0) {
            r = -1;
        } else if (idx < 0 || idx >= n) {
            ZQ_LOGE("[%s]Wrong case idx '%d': only have %d cases\n", idx, n);
        } else {
            const zelox_use_case_info_t &uc = cases[idx];
            ZQ_LOGN1("[%s]Set to case#%d '%s': uid, f=%u/%u, fps=%d\n", idx, uc.name ? uc.name : "", uc.mod_freqs[0],
                     uc.mod_freqs[1], static_cast<int>(uc.fps));
            zelox_param_item_t it;
            memset(&it, 0, sizeof(it));
            // A non-zero second frequency selects the dual setting. For example, {100, 80} sends
            // both values, while {100, 0} sends PARAM_MOD_FREQ with 100 alone.
            if (uc.mod_freqs[1] != 0) {
                it.param_id = PARAM_DUAL_MOD_FREQ;
                memcpy(it.param_val.raw, &uc.mod_freqs[0], 4);
                memcpy(it.param_val.raw + 4, &uc.mod_freqs[1], 4);
            } else {
                it.param_id = PARAM_MOD_FREQ;
                memcpy(it.param_val.raw, &uc.mod_freqs[0], 4);
            }
            // The frequency goes through the batch set, so the record is mirrored. The use case is
            // selected only if the device accepted that frequency, and r then takes the driver's
            // result.
            if (zqctrl::_zelox_param_batch_set(p, &it, 1)) r = ops->use_case_set_uid(p->drv, idx);
        }
    }
    return r;
}
