// A fake transport table and a fake sensor driver for the device, control
// and capture unit tests. The fake camera answers parameter reads from a
// table, records what was sent, and lets a test push capture events the way
// a backend thread does.
#pragma once

#include "zelox.h"
#include "zq_ll_backends.h"
#include "zq_priv.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fake {

struct SentParam {
    uint8_t id;
    uint8_t len;
    uint8_t value[18];
};

struct Cam {
    std::mutex m;
    // Identity and parameter replies, by transport id.
    std::map<uint8_t, std::vector<uint8_t>> values;
    std::map<uint8_t, uint8_t> reply_len;
    // Listing.
    std::vector<zelox_ll_dev_t> listed;
    // Faults.
    bool fail_open = false;
    bool fail_param_get = false;
    bool fail_param_set = false;
    bool fail_cap_start = false;
    bool fail_cap_stop = false;
    bool reset_result = true;
    uint8_t usb_speed = 3;
    int slow_opens = 0;      // opens that report a slow link before a fast one
    bool open_files = false; // file handles open too (keeping type and name)
    // Blocking param_get (for calls in flight).
    std::atomic<bool> block_param_get{false};
    std::atomic<bool> in_param_get{false};
    std::mutex block_m;
    std::condition_variable block_cv;
    bool released = false;
    // Records.
    std::vector<zelox_dev_if_info_t> open_requests;
    std::vector<std::string> open_names; // file names of the requests
    std::vector<std::vector<SentParam>> param_sets;
    std::vector<std::vector<SentParam>> param_gets;
    std::vector<uint16_t> reg_counts;
    std::vector<int> resets;
    std::atomic<int> opens{0}, closes{0}, cap_starts{0}, cap_stops{0}, aborts{0}, waits{0};
    // The camera's own state: streaming since a start that worked, until a
    // stop that it answered.
    std::atomic<bool> streaming{false};
    // Capture.
    std::atomic<zelox_ll_cap_evt_f> cb{nullptr};
    std::atomic<void *> cb_arg{nullptr};
    std::atomic<zelox_ll_dev_t *> cap_ll{nullptr};
    int backend_token = 0;
    // Run by the backend's wait, which a fetch calls on its own thread right
    // before it waits for a frame: what the camera sends there arrives while
    // the fetch waits, however late the threads are run. Set while no fetch
    // runs.
    std::function<void()> on_wait;
    // Run by the backend's capture start (on the starting thread, before the
    // start takes the callback) and by its capture stop. Set while no
    // capture starts or stops.
    std::function<void()> on_start, on_stop;

    void emit(int event, const void *data = nullptr, uint32_t len = 0) {
        zelox_ll_cap_evt_f f = cb.load();
        if (f) f(cap_ll.load(), event, static_cast<const uint8_t *>(data), len, cb_arg.load());
    }
    void release_blocked() {
        std::lock_guard<std::mutex> g(block_m);
        released = true;
        block_cv.notify_all();
    }
};

Cam &cam();
void reset_cam();
extern const zelox_ll_ops_t ops;
extern const zelox_ll_ops_t ops_none; // backend that opens nothing

// Sets the identity replies: vendor, product, serial words, version,
// sensor (part, chip, wafer), capability (w, h, fps, intg), calibration.
void set_identity(const char *vendor, const char *product, uint32_t s0, uint32_t s1, uint32_t s2, uint16_t part_ver,
                  uint16_t chip_id, uint16_t wafer_id, uint16_t w = 320, uint16_t h = 240);
void set_u32(uint8_t id, uint32_t v, uint8_t len = 4);

// ---- the fake driver ----------------------------------------------------

struct FrameSeen {
    const void *data;
    uint32_t len;
    uint32_t frame_size;
};

struct Drv {
    std::mutex m;
    bool fail_init = false;
    bool with_use_cases = false;
    bool with_filters = false;
    bool with_mod_freq = true;
    int n_use_cases = 0;
    int need_data_frames = 0;     // > 0: need_data writes that many frames
    bool consume_batches = false; // frame_raw_proc consumes every batch
    // Run by frame_raw_proc on the fetching thread, after the fetch has
    // decided its result and before the driver answers (consume_batches is
    // read before it runs). Set while no fetch runs.
    std::function<void()> on_raw_proc;
    std::atomic<int> inits{0}, uninits{0}, calib_loads{0}, cap_state_on{0}, cap_state_off{0};
    std::atomic<int> need_data_calls{0}, set_uid_calls{0};
    std::vector<int> fps_updates;
    std::vector<std::pair<uint32_t, int>> intg_updates;
    std::vector<std::pair<uint32_t, uint32_t>> freq_updates;
    std::vector<uint32_t> lens_sizes; // width, height pairs
    std::vector<FrameSeen> frames_seen;
    std::vector<zelox_dev_t *> init_devs;
};

Drv &drv();
void reset_drv();
// A registry row bound to the fake driver.
zelox_drv_t *lookup(zelox_dev_t *dev);
zelox_drv_t *lookup_none(zelox_dev_t *dev);

// ---- stream bytes -------------------------------------------------------

uint16_t fletcher16(const uint8_t *d, size_t n);
// One frame of `size` bytes whose 32-bit words all hold `stamp`, cut into
// segments of at most `seg` payload bytes.
std::vector<uint8_t> frame_bytes(uint16_t frame_idx, uint32_t size, uint32_t stamp, uint32_t seg = 153600,
                                 uint16_t width = 16, uint16_t height = 8);
bool frame_is(const uint8_t *p, uint32_t size, uint32_t stamp);

// A test fixture helper: installs the fake transport and driver, shortens
// the timing constants, and removes everything at the end.
struct Env {
    Env();
    ~Env();
    zelox_dev_t *open_default_identity(zelox_dev_t *dev);
};

zelox_dev_priv_t *priv(zelox_dev_t *dev);

} // namespace fake
