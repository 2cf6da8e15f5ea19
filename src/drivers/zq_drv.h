// Sensor-driver registry and per-device driver instances.
//
// zelox_drv_table holds one template row per camera model: its name, model
// code and operations table, with `dev` and `priv` empty. A template is never
// handed to a driver operation. Each open device works on its own instance,
// a copy of the row that zelox_drv_find returned, so the driver's `init` can
// keep that device and its private state in the instance without touching
// any other device of the same model.
//
// Lifecycle, as the device open and close code uses it:
//
//   const zelox_drv_t *row = zelox_drv_find(dev);       // template or NULL
//   zelox_drv_t *drv = zq_drv_instance_new(row);        // this device's own
//   if (!drv->ops->init(drv, dev)) {                    // fills drv->dev/priv
//       zq_drv_instance_free(drv);                      // init cleaned up
//       ...fail the open...
//   }
//   ...every other driver operation takes `drv`...
//   drv->ops->uninit(drv);                              // at close
//   zq_drv_instance_free(drv);
//
// The same applies where a driver is looked up later (the filter switch of a
// device that has no driver yet): make an instance, keep it in the private
// device record, and release it at close like the one made at open.
//
// ---- the operations, slot by slot ------------------------------------------
// Tables are written with designated initialisers (`.frame_decode = ...`), so
// no slot can shift; slots left out are NULL. The core tests every slot
// before calling it: without init the open fails, without frame_get_info a
// fetch is refused, without frame_decode a getter fails.
//
// "App" is any application thread inside a public call; the core holds the
// call gate for it (the device cannot be torn down under the slot). The
// locks named are the private record's, and the replay backend's reader
// lock; a slot must never call a public entry point that takes a lock it is
// called with. "Fetch" is the App thread inside zelox_cap_get_frames /
// zelox_cap_get_frame / zelox_cap_snapshot, holding the device's fetch turn (one fetch
// per device at a time). "Replay" is a replay device applying a recorded
// setting through the public parameter and filter calls while it reads its
// recording: on its pump thread, or on App in capture start (ctrl_lock
// too), seek or reset, with its reader lock held. "May block" means waiting on the camera (a
// parameter or register exchange), on files or on a calibration pull.
//
//   slot                 thread, locks held                          may block
//   init                 App in zelox_dev_open, none; the record     yes (camera,
//                        already takes calls: init and calib_load    files)
//                        use the public API on the device
//   uninit               App in close, or in the last call to        yes
//                        return after close (any entry point, a
//                        fetch too), none; the transport is closed
//                        and no other call runs on the record.
//                        drv->dev is NULL when close left the record
//                        to its last call: the handle is no longer
//                        the record's
//   calib_load           App in open after init, none                yes (pull,
//                                                                    mounts)
//   calib_freq_list_get  App in open after calib_load, none          no
//   frame_get_info       Fetch, per frame                            no
//   frame_raw_proc       Fetch, per frame (count 1) as soon as its   no
//                        bytes are whole, before anything else is
//                        done with it; ZELOX_DRV_CONSUMED: no frame
//   need_data            Fetch, before the assembler is asked; the   no
//                        frames it makes are delivered as the
//                        camera's are (callback, record, recording)
//   frame_decode         App in a frame getter, none; runs at the    yes (EPC sets
//                        same time as other getters and as the       the camera's
//                        on_update_* slots on other threads; never   integration
//                        waits for a mount; returns the image's      time, EPC and
//                        bytes or -1, having logged why once         IMX the sync
//                                                                    delay; no lock
//                                                                    held across)
//   lens_param_get       App (lens and point-cloud getters, the      no
//                        lens parameter read, open), none
//   lens_data_get        App (point-cloud getters), none; the        no
//                        record stays valid until uninit
//   use_case_list,       App, none                                   yes
//   use_case_set_uid,
//   get_cur_use_case
//   filter_enable,       App, none; Replay (HDR of the recording)    yes (EPC and
//   filter_disable                                                   IMX set
//                                                                    camera
//                                                                    parameters)
//   on_cap_state         App in capture start, stop, close, a        no
//                        snapshot or a configuration change,
//                        ctrl_lock
//   on_update_fps, _fmt, App after a parameter set (also one a       yes (EPC and
//   _mod_freq, _roi,     driver slot makes, a hook included), none;  IMX read the
//   _intg_time,          Replay; on_update_intg_time and _mod_freq   camera's
//   _ambient_light_coeff also at capture start (ctrl_lock) and       system
//                        on_update_intg_time on Fetch when frame     calibration;
//                        metadata changes the integration time       _mod_freq and
//                                                                    _roi mount the
//                                                                    calibration
//                                                                    (file read,
//                                                                    fits); IMX may
//                                                                    set the format)
//   reserved, reserved2  never called by the core
//
// The update hooks run while frame_decode may run on getter threads: a
// driver builds the mounted calibration (file read, fits, tables) as a new
// immutable record with no lock held that a getter or a decode takes, and
// swaps the pointer under its own lock in a few lines; frame_decode takes
// its own reference to the record under that lock, reads the record without
// it, and never parses or rebuilds it. No slot holds a driver lock across
// an exchange with the camera (such an exchange comes back into the hooks).
#pragma once

#include "zelox.h"

#include <cstddef>

// Number of rows of zelox_drv_table.
#define ZQ_DRV_TABLE_ROWS 10

extern "C" {
// The three operations tables behind the registry rows.
extern const zelox_drv_ops_t ti_drv_ops;  // TI OP8241 stub
extern const zelox_drv_ops_t epc_drv_ops; // EPC sensors
extern const zelox_drv_ops_t imx_drv_ops; // Sony IMX sensors (IMX570 included)
}

// Template rows, searched in order by zelox_drv_find. Read only by convention:
// nothing writes into a row (see zq_drv_instance_new).
extern zelox_drv_t zelox_drv_table[ZQ_DRV_TABLE_ROWS];

// Splits a product string "VENDOR-MODEL-REV" like the lookup does: up to 32
// characters per field, fields separated by '-', an empty field ends the
// scan. Reads at most `product_size` bytes of `product` (it need not be
// terminated within them). Returns the number of fields found (0..3); the
// fields found are terminated strings, the others are emptied. Each field
// buffer must hold ZQ_DRV_FIELD_SIZE bytes.
#define ZQ_DRV_FIELD_SIZE 33
int zq_drv_split_product(const char *product, size_t product_size, char f0[ZQ_DRV_FIELD_SIZE],
                         char f1[ZQ_DRV_FIELD_SIZE], char f2[ZQ_DRV_FIELD_SIZE]);

// A new driver instance for one device: a heap copy of `row` (name, model and
// operations) with `dev` and `priv` empty. NULL for a NULL row. Allocation
// failure ends the process (exit code -3), like the other buffers of open.
zelox_drv_t *zq_drv_instance_new(const zelox_drv_t *row);

// Releases an instance made by zq_drv_instance_new. The driver's `uninit`
// must have run already: this frees the copy only, never `priv`. NULL does
// nothing; a template row of zelox_drv_table is refused with a log line.
void zq_drv_instance_free(zelox_drv_t *drv);

// True when `drv` points into zelox_drv_table (a template, not an instance).
bool zq_drv_is_template(const zelox_drv_t *drv);

// ---- the call gate, for entry points in driver files -----------------------
// A public call implemented in a driver file (the calibration package's pull
// and push) holds the device's call gate for its whole body, as the core's
// entry points do: a close on another thread waits for it (or leaves the
// record, and a handle the library allocated, to it until it returns), and
// the public calls it makes on the device enter the gate again on the same
// thread, on the same record, refused once a close has begun (they never
// reach a record opened on the handle later). A close made on the thread that
// holds the gate (from a hook or callback inside the call) does not wait for
// it. The core implements the two functions (zq_handle.cpp); enter returns NULL
// when the handle is not open, and leave takes what enter returned.
//
//   zq_drv_call call(dev);
//   if (!call.ok()) return false;
void *zq_priv_call_enter(zelox_dev_t *dev);
void zq_priv_call_leave(void *entered);

class zq_drv_call {
public:
    explicit zq_drv_call(zelox_dev_t *dev) : entered_(zq_priv_call_enter(dev)) {}
    ~zq_drv_call() { zq_priv_call_leave(entered_); }
    zq_drv_call(const zq_drv_call &) = delete;
    zq_drv_call &operator=(const zq_drv_call &) = delete;
    bool ok() const { return entered_ != nullptr; }

private:
    void *entered_;
};

// Whether the device replays a recording that holds the frames its driver
// made itself as they were delivered (so the replay's driver makes none
// again); false for a camera and for recordings of earlier versions, which
// hold the camera's frames only. The core implements it (zq_dev.cpp).
bool zq_priv_replay_holds_made_frames(zelox_dev_t *dev);

// ---- a capture a driver file starts for its own use ------------------------
// The calibration pull starts and stops a capture of its own. Its stop goes
// through this one (under the call gate, as zelox_cap_stop()): true when the
// camera answered (or nothing was capturing). When the camera leaves it
// unanswered (false), that capture is not the program's: it counts as
// stopped, the transport's flag reads undetermined, as on a device just
// opened, so zelox_cap_config_set() takes effect, a recording waits for a
// start, and the next start, stop or close sends the stop again. The core
// implements it (zq_cap.cpp). A snapshot's own capture ends the same way.
// The error such a capture stored is the call's (logged by this stop), never
// a later fetch's result.
bool zq_priv_cap_stop_unowned(zelox_dev_t *dev);

// Whether the capture is the program's, "while capturing" as
// zelox_cap_config_set() means it: from a zelox_cap_start() that worked to a
// stop the camera answered. False for a closed device. The core implements it
// (zq_cap.cpp).
bool zq_priv_cap_while_capturing(zelox_dev_t *dev);
