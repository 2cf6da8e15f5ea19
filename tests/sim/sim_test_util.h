// Helpers the simulated-camera tests share.
#pragma once

#include "usb_ll.h"
#include "zelox.h"
#include "zq_handle.h"
#include "zq_priv.h"

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace simtest {

// A hash of n bytes and their count, to know frames again.
inline uint64_t hash_bytes(const uint8_t *p, size_t n) {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char *>(p), n)) ^
           (uint64_t(n) * 0x9E3779B97F4A7C15ull);
}

// The handle table's invariants are checked after every open, close and
// release the tests make, in every build.
inline const bool handle_checks_on = (zq::handle_test_checks(true), true);

// Command and transfer timing for a busy machine: a sanitizer build under
// load may take seconds to schedule the camera and the backend, so commands
// may take that long; and a persona sends nothing while it makes the frame
// for new settings, which may take longer than the transfer timeout (the
// library stops a capture whose transfers time out too often).
inline usb_ll_timing_t patient_timing() { return usb_ll_timing_patient(30000); }

// Fetch timing for cameras whose frames do come: a fetch waits for them up
// to 30 s (a sanitizer build on a loaded machine may take seconds to
// schedule the camera and the backend) and returns as soon as they are
// there; the waits that are meant to run out keep their own timing.
inline zq_core_timing_t patient_fetch_timing() {
    zq_core_timing_t t = *zq_core_timing();
    t.fetch_base_ms = 30000;
    return t;
}

// Runs the check script tests/sim/<script> with the test interpreter on the
// arguments, its standard output and error in *out; returns its exit status
// (-1 where it could not run or did not exit; 77 where a module it needs,
// such as NumPy, is missing).
inline int run_check_script(const std::string &script, const std::vector<std::string> &args, std::string *out) {
    std::string cmd = std::string(ZELOX_TEST_PY3) + " " + ZELOX_TEST_SRC_DIR + "/tests/sim/" + script;
    for (const std::string &a : args) cmd += " " + a;
    cmd += " 2>&1";
    out->clear();
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    const int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Reads one 32-bit parameter (UINT32_MAX when the read fails).
inline uint32_t get_param_u32(zelox_dev_t *d, zelox_dev_param_e id) {
    zelox_param_item_t it;
    memset(&it, 0, sizeof it);
    it.param_id = id;
    if (!zelox_param_batch_get(d, &it, 1)) return UINT32_MAX;
    uint32_t v = 0;
    memcpy(&v, it.param_val.raw, 4);
    return v;
}

// Sets one 32-bit parameter.
inline bool set_param_u32(zelox_dev_t *d, zelox_dev_param_e id, uint32_t v) {
    zelox_param_item_t it;
    memset(&it, 0, sizeof it);
    it.param_id = id;
    it.param_val_len = 4;
    memcpy(it.param_val.raw, &v, 4);
    return zelox_param_batch_set(d, &it, 1);
}

// A region of interest of the whole w x h sensor, with the binning given.
inline bool set_roi_binning(zelox_dev_t *d, uint8_t binning, uint16_t w = 320, uint16_t h = 240) {
    zelox_param_item_t it;
    memset(&it, 0, sizeof it);
    it.param_id = PARAM_ROI;
    zelox_param_roi_t roi{};
    roi.erow = static_cast<uint16_t>(h - 1);
    roi.ecol = static_cast<uint16_t>(w - 1);
    roi.binning = binning;
    it.param_val_len = sizeof roi;
    memcpy(it.param_val.raw, &roi, sizeof roi);
    return zelox_param_batch_set(d, &it, 1);
}

// What the device's frame assembler counted since its capture started; read
// after the capture stopped, it is that capture's account (a full ready list
// drops its oldest frames and counts them in overflow_cnt).
inline zq_stream_state_t stream_state(zelox_dev_t *d) {
    zq_stream_state_t st;
    memset(&st, 0, sizeof st);
    zq_stream_get_state(static_cast<zelox_dev_priv_t *>(d->handler)->stream, &st);
    return st;
}

// Frames missing between consecutive delivered frames, from their 16-bit
// frame indices: 0 for an unbroken run; a repeated index counts 65535 and a
// step back nearly as much, so an account of dropped frames never covers them.
inline uint64_t frames_skipped(const std::vector<uint16_t> &idx) {
    uint64_t n = 0;
    for (size_t i = 1; i < idx.size(); i++) n += static_cast<uint16_t>(idx[i] - idx[i - 1] - 1u);
    return n;
}

} // namespace simtest
