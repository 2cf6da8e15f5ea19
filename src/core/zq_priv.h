// The private device record and the helpers shared by the device, control
// and capture entry points. Drivers never include this header: they reach
// the record through the exported zq_priv_* accessors.
#pragma once

#include "zelox.h"
#include "zq_internal.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

// A frame a fetch took and the driver kept that begins another size or
// format than the batch it came in: the batch ends before it, and the next
// fetch on the same capture generation delivers it first, with its
// description. Only the fetch holding the device's turn touches it.
struct zq_kept_frame_t {
    bool set = false;
    uint32_t gen = 0;
    zq_frame_hdr_t hdr{};
    zelox_frame_info_t info{};
    std::vector<uint8_t> bytes;
};

// The fetch request of the capture engine; it lives on the fetching
// thread's stack while a fetch runs.
struct zq_fetch_req_t {
    uint32_t requested;
    uint32_t remaining;
    uint8_t *pos;  // next frame position in the caller's buffer, or NULL
    uint32_t room; // bytes left in the caller's buffer from pos on
    zelox_frame_info_t info;
    // Sizes of the frames placed in the caller's buffer, in order (for the
    // recording); NULL when no buffer was given.
    std::vector<uint32_t> *buf_sizes;
};

namespace zq {

// The capture as the fetches see it. Only zelox_cap_start() and the stops
// (zelox_cap_stop(), zq_priv_cap_stop_unowned(), a close) move it, each
// under frame_lock, and each wakes the fetches waiting on frame_cond when it
// does.
//
//   stopped --start--> starting --transport started--> running
//   running --start (a restart)--> starting
//   starting --start failed--> stopped
//   running --stop--> stopping --stop worked--> stopped
//                      stopping --stop failed--> the state before the stop
//                      stopping --the stop of a capture that a library call
//                                started for its own use (a calibration
//                                pull's, zq_priv_cap_stop_unowned in zq_drv.h,
//                                or a snapshot's) failed--> stopped
//
// A device opens stopped. The generation (cap_gen) names the capture: a start
// advances it when it begins, a stop when it ends stopped. A fetch meets them so:
//   - it begins: while a start or stop runs on another thread, it waits for
//     it to end (a close, or the thread's fetch check, ends that wait); then
//     it takes the generation. Found stopped, it answers -2 at once; found
//     running, it fetches from that capture.
//   - it waits or delivers: a generation other than its own ends it with -2.
//     A start or stop on the fetch's own thread (in one of its callbacks) is
//     the fetch's own and carries it along: after a restart there it goes
//     on, after a stop it answers -2.
//   - it ends: on its own generation, it waits for a stop under way on
//     another thread to end; then -2 unless its capture is running.
// A snapshot (zelox_cap_snapshot) moves the capture only by a start and a
// stop, under ctrl_lock, and stops only a capture that snapshots began:
//
//   stopped --snapshot: start--> starting --> running, the snapshots' own
//                                (snap_gen its generation, snap_users 1)
//   snapshots' own running --another snapshot--> the same (snap_users + 1)
//   snapshots' own running --the last of them ends--> stopping --> stopped
//                                (also when the camera leaves that stop
//                                unanswered: a capture of the library's own)
//   any other running --snapshot--> the same (a plain one-frame fetch)
//
// A start or stop on another thread meanwhile moves the generation on: the
// capture is no longer the snapshots' own, and their end leaves it as it is
// (a snapshot whose fetch that start or stop overlapped answers false).
// A start that fails, the snapshot's own too, ends stopped. A start admitted
// before a close began, that takes ctrl_lock only once the record is marked
// closing, fails and starts nothing: the close's stop then either came before
// it or comes after a start that beat the mark.
// A capture that ended by itself (cap_stop_req set by the transport's thread)
// stays running here: the fetches answer as zelox_cap_get_frames() says.
// zelox_dev_priv_t::capturing is the transport's own flag beside it (255 at
// open: a stop is sent even then). Only a stop the camera answered sets it to
// 0; after one it did not answer (a stall, an error status, a time-out), in a
// stop, a restart, a snapshot or a close, and after a start that failed, it is
// not 0, and the next start, stop or close sends the stop again. Such a stop
// leaves it as it was (1 streaming, 255 undetermined), so only a start that
// worked makes it 1, and 1 is what zelox_cap_config_set() takes for "while
// capturing". One exception: the stop of a capture that a library call (a
// calibration pull, a snapshot) started for its own use, left unanswered,
// makes it 255 and the capture stopped (above), and an error that capture
// stored is dropped (logged) by its stop: that capture was never the
// program's.
enum class CapState : uint8_t { stopped, starting, running, stopping };

// A snapshot's steps, as its test hook sees them: about to fetch, and about
// to leave its capture.
enum class SnapStep : uint8_t { fetch, leave };

// A close's steps, as its test hook sees them: the record is marked closing
// (new calls are refused; calls already admitted run on), and the close has
// stopped the capture.
enum class CloseStep : uint8_t { marked, stopped };

} // namespace zq

// Size of the calibrated-frequency list a driver may fill at open.
constexpr uint32_t ZQ_FREQ_LIST_MAX = 100;
constexpr uint32_t ZQ_URI_BUF_LEN = 256;
constexpr uint32_t ZQ_PATH_BUF_LEN = 256;

// The private device record, one per open device. The transport record
// comes first: the record itself is what every zelox_ll_* call receives,
// and the capture-event callback gets it back from the backend.
struct zelox_dev_priv_t {
    zelox_ll_dev_t ll;
    zelox_drv_t *drv; // this device's own driver instance
    uint32_t param_id;
    std::atomic<uint8_t> opened;
    std::atomic<uint8_t> capturing; // 1 capturing, 0 stopped, 255 undetermined

    // Capture configuration; callbacks and switches are read under cfg_lock.
    pthread_mutex_t cfg_lock;
    zelox_cap_cfg_t cap_cfg;

    // Recording: the state belongs to the recording module, guarded by
    // replay_lock.
    pthread_mutex_t replay_lock;
    void *rec;

    // Frame assembler; feed_lock keeps a reset at capture start from
    // overlapping a feed of late transfers from the previous capture.
    zq_stream_t *stream;
    pthread_mutex_t feed_lock;
    zq_stream_state_t stream_state; // backend thread only

    zelox_frame_info_t frame_info; // last fetched frame (fetching thread)
    zelox_dev_info_t info;

    // Capture error state. cap_err and cap_err_arg change together under
    // err_lock; the counters are written by the backend thread only.
    std::atomic<uint32_t> cap_stop_req;
    std::atomic<uint32_t> timeout_cnt;
    std::atomic<uint32_t> stall_cnt;
    std::atomic<uint32_t> discard_cnt;
    pthread_mutex_t err_lock;
    int32_t cap_err;
    void *cap_err_arg;
    std::atomic<uint8_t> cap_err_stop;

    // Mirrored device parameters (read by drivers and the backend thread).
    // dev_mode is ZQ_DEV_MODE_UNKNOWN after a PARAM_DEV_MODE set that failed
    // (the camera may have taken it).
    std::atomic<uint32_t> dev_mode;
    std::atomic<int32_t> fps;
    std::atomic<uint8_t> dev_cap_mode;
    std::atomic<uint32_t> mod_freq;
    std::atomic<uint32_t> dual_freq[2];
    std::atomic<uint32_t> intg;
    std::atomic<uint32_t> intg_hdr;
    std::atomic<uint32_t> frame_fmt;
    std::atomic<uint16_t> width;
    std::atomic<uint16_t> height;
    uint16_t max_width;
    uint16_t max_height;

    // Frame arrival (monotonic clock), and the capture as the fetches see it
    // (zq::CapState above), under frame_lock: its state, the thread of the
    // start or stop under way (cap_mover, 0 when none), the capture's
    // generation (cap_gen) and the generation the running fetch is on
    // (fetch_gen). The generations are also read without the lock.
    pthread_cond_t frame_cond;
    pthread_mutex_t frame_lock;
    zq_fetch_req_t *get_req;
    zq_kept_frame_t kept;
    zq::CapState cap_state;
    uintptr_t cap_mover;
    std::atomic<uint32_t> cap_gen;
    std::atomic<uint32_t> fetch_gen;
    // One fetch at a time: a fetch takes the device's turn (fetch_owner, set
    // under the capture engine's lock of all turns) and the next waits on
    // fetch_cv, which close signals (zq_cap_wake_turns): a fetch waiting its
    // turn ends once the device is closing. A fetch started from inside a
    // callback of a running fetch of the device is refused, and so is one
    // whose wait would close a cycle of fetches across devices.
    pthread_cond_t fetch_cv;
    std::atomic<uintptr_t> fetch_owner; // token of the thread holding the turn, 0 none

    // Start, stop, configuration and close are serialised by ctrl_lock.
    pthread_mutex_t ctrl_lock;
    // The capture that snapshots began (zq::CapState above), under
    // ctrl_lock: its generation, and the snapshots fetching from it (0: no
    // capture of snapshots runs).
    uint32_t snap_gen;
    uint32_t snap_users;

    zelox_lens_calib_cfg_t lens_calib_cfg;
    zq_calib_len_map_t len_map; // built by the driver; released by it or at teardown

    char *uri_buf;       // ZQ_URI_BUF_LEN bytes
    uint32_t *freq_list; // ZQ_FREQ_LIST_MAX entries

    // Lifetime, under the call gate (zq_handle.h, which also keeps the
    // handle's own state in the handle table). ll.dev is the handle the
    // record was opened on, fixed from the open's claim on; `held` is the
    // handle the record holds, NULL once it let go of it.
    uint32_t inflight;            // public calls running on this record
    std::atomic<uint8_t> closing; // close has begun; new calls are refused
    uint8_t left;                 // close returned while calls ran: the last one tears down
    zelox_dev_t *held;
    char *free_fname;   // file name of the handle, kept for the calls of a left record, freed at teardown
    uint8_t sync_ready; // locks and condition variable exist
};

static_assert(std::is_standard_layout_v<zelox_dev_priv_t>,
              "the transport record must be interconvertible with the private record");

// Parameter ids travel in an enumeration field, but callers also use ids
// outside the enumeration (86, 87, 171): the field is read and written as
// its 32-bit integer.
static_assert(sizeof(zelox_dev_param_e) == 4, "parameter ids are 4 bytes");
inline uint32_t zq_item_id(const zelox_param_item_t &it) {
    uint32_t v;
    memcpy(&v, &it.param_id, 4);
    return v;
}
inline void zq_item_set_id(zelox_param_item_t &it, uint32_t id) { memcpy(&it.param_id, &id, 4); }

inline zelox_dev_priv_t *zq_priv_from_ll(zelox_ll_dev_t *ll) { return reinterpret_cast<zelox_dev_priv_t *>(ll); }

// ---- the call gate -------------------------------------------------------
// Every public call that works on an open device enters through here: the
// record is found in the process-wide handle table by the handle's address
// (the handle itself is not read), and the open test and the raise of the
// in-flight count happen under the table's lock, so close can never free a
// record that a call is about to use. A call made on the thread of a call
// already running on the same handle (a driver hook, a pull's steps) goes
// to that call's record, and is refused once that record is being closed:
// it never reaches a record opened on the handle later. NULL when the
// handle is not open (or is being closed, or opened on another thread).
zelox_dev_priv_t *zq_api_enter(zelox_dev_t *dev);
void zq_api_leave(zelox_dev_priv_t *p);

// Application code that a call runs (the frame-ready and error callbacks),
// as a scope guard around it: the calls it makes find their records as any
// application call does, in the handle table, not through the call that
// runs it.
class zq_app_code {
public:
    zq_app_code();
    ~zq_app_code();
    zq_app_code(const zq_app_code &) = delete;
    zq_app_code &operator=(const zq_app_code &) = delete;
};

// The call gate as a scope guard, the one way entry points use it: enters
// at construction, leaves when the scope ends (after the return value is
// computed). get() is NULL when the handle is not open; then nothing is
// left. Declare locks after it, so they are released before the leave.
//
//   zq_api_call call(dev);
//   zelox_dev_priv_t *p = call.get();
//   if (!p) return false;
class zq_api_call {
public:
    explicit zq_api_call(zelox_dev_t *dev) : p_(zq_api_enter(dev)) {}
    ~zq_api_call() { zq_api_leave(p_); }
    zq_api_call(const zq_api_call &) = delete;
    zq_api_call &operator=(const zq_api_call &) = delete;
    zelox_dev_priv_t *get() const { return p_; }

private:
    zelox_dev_priv_t *p_;
};
// Close of a device (also used by open on a handle that is still open);
// keep_handle keeps the handle and its file name.
void zq_dev_close_internal(zelox_dev_t *dev, bool keep_handle);

// ---- timing constants (shortened by tests) ------------------------------
struct zq_core_timing_t {
    uint32_t close_wait_step_ms; // 100
    uint32_t close_wait_steps;   // 200
    uint32_t fetch_per_frame_ms; // 100: per requested frame
    uint32_t fetch_base_ms;      // 2000: on top of the frame periods
    uint32_t fetch_period_num;   // 1000: frame period = num / fps
    uint32_t fetch_trigger_ms;   // 31536000: wait in trigger mode
};
// The timing in force: a record that stays valid and unchanged for the
// process's life (a replacement publishes another).
const zq_core_timing_t *zq_core_timing(void);
// Test hook (not exported): replaces the timing constants; NULL restores
// the defaults. Safe from any thread, also while devices are open: a close
// or fetch that begins afterwards uses the new timing.
void zq_core_test_set_timing(const zq_core_timing_t *t);
// Test hook (not exported): replaces the driver lookup; NULL restores
// zelox_drv_find.
void zq_dev_test_set_drv_lookup(zelox_drv_t *(*fn)(zelox_dev_t *dev));

// ---- fetch check (for a language binding) --------------------------------
// Exported for the Python module but not part of the public header: a check
// that the fetches made on the calling thread run while they wait (for
// frames, for the device's turn, or for a start or stop on another thread:
// every ZQ_FETCH_CHECK_MS) and after each batch of frames they delivered.
// True ends the fetch at once, as a stop would: no further frame or frame-ready
// callback, the frames delivered so far are its result. The check runs on the
// fetching thread with no lock of the library held but the device's call gate
// and fetch lock, as a callback does. NULL removes it. Fetches on threads that
// set no check wait and deliver exactly as before.
#define ZQ_FETCH_CHECK_MS 50
extern "C" {
typedef bool (*zq_fetch_check_f)(void *arg);
ZELOX_API void zq_priv_fetch_check_set(zq_fetch_check_f fn, void *arg);
}

// The fetch deadline in ms for n frames at fps (0 counts as 20); the
// trigger-mode wait when cap_mode is not 0, which is also the longest
// deadline any count gets.
uint32_t zq_cap_fetch_timeout_ms(uint32_t n, uint32_t fps, uint8_t cap_mode);

// dev_mode of a record whose camera's mode is not known: a set of
// PARAM_DEV_MODE failed, and the camera may have taken it (its status lost, or
// an error status). A start reads the camera's settings then, as in normal mode.
#define ZQ_DEV_MODE_UNKNOWN 0xFFFFFFFFu

// ---- internal entry points shared between the core files ----------------
bool zq_param_batch_get_locked(zelox_dev_priv_t *p, zelox_param_item_t *items, int cnt);
bool zq_dev_reset_locked(zelox_dev_priv_t *p, int target);
// Stops the transport, the recording and the driver's capture, moving the
// capture through stopping (zq::CapState); a restart's stop (in_start) runs
// inside its start's state instead. The stop of a capture that a library
// call started for its own use (unowned) ends stopped also when the camera
// leaves it unanswered, the transport's flag then undetermined, and takes
// (logs) the error that capture stored. Under ctrl_lock.
bool zq_cap_stop_internal(zelox_dev_priv_t *p, bool in_start = false, bool unowned = false);
// A close has begun: wakes the fetches waiting for the device's turn (they
// give up) and those waiting for frames or for a start or stop to end (they
// answer -2).
void zq_cap_wake_fetches(zelox_dev_priv_t *p);
// Test hook (not exported): fetches waiting for a start or stop on another
// thread to end.
int zq_cap_test_fetches_settling();
// Test hook (not exported): a function each fetch runs right after it looked
// at the capture's state and generation (no lock held); NULL removes it.
void zq_cap_test_set_after_look(void (*fn)());
// Test hook (not exported): a function each snapshot runs (no lock held)
// when it is about to fetch, and when it has fetched and is about to leave
// its capture (zq::CapState); NULL removes it.
void zq_cap_test_set_snapshot_step(void (*fn)(zq::SnapStep step));
// Test hook (not exported): a function that zelox_cap_start() and
// zelox_cap_snapshot() run (no lock held but the call gate) once the gate has
// admitted them, before they take ctrl_lock; NULL removes it.
void zq_cap_test_set_before_ctrl(void (*fn)());
// Test hook (not exported): a function each delivery pass of a fetch runs
// (no lock held) once it is over, with the frames it took (delivered,
// consumed by the driver or beyond the count), before the fetch looks
// whether the device is closing; NULL removes it.
void zq_cap_test_set_after_delivery(void (*fn)(uint32_t taken));
// Test hook (not exported): a function a close runs (no lock held) at its
// steps (zq::CloseStep); NULL removes it.
void zq_dev_test_set_close_step(void (*fn)(zq::CloseStep step));
void zq_cap_on_event(zelox_ll_dev_t *ll, int event, const uint8_t *data, uint32_t len, void *arg);
// Drops every ready frame of the assembler.
void zq_cap_drain(zelox_dev_priv_t *p);
// The process-wide path prefix buffer.
char *zq_path_buf(void);
// Parses a device URI ("usb://bus:port[:addr]", "eth://cid[:token]@addr",
// "file://path", or a plain file name) into *ifi without opening anything;
// a file URI gets its name allocated (257 bytes, the caller frees it).
// False, with nothing allocated, for a URI that names no device.
bool zq_uri_parse(const char *uri, zelox_dev_if_info_t *ifi);
// The URI as logged: the token of an "eth" URI masked.
void zq_uri_redact(const char *uri, char *out, size_t out_len);
// The process-wide colour map, set up by zelox_init.
zq_cmap_t *zq_priv_cmap(void);
