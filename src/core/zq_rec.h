// Recording of a capture: the hooks of the capture engine, the frame
// getters and the parameter set path. Each hook takes the device's
// replay_lock itself (never call one with it held) and does nothing while
// no recording is open.
//
// A recording holds a "Device" node with the device's identity and its
// embedded calibration file, the raw stream "ZQ_REPLAY" with a
// "ZQ_FRAME_INFO" record before each batch, and the decoded images in
// "ZQ_DEPTH" and "ZQ_IR". The streams are created by the first delivered
// batch of a capture (a batch the driver consumed is not delivered). The
// capture engine calls the frame hooks once a frame's fate is decided.
#pragma once

#include "zq_priv.h"

namespace zqrec {

// What the recording needs of the device and control code, handed over at
// start, so that the recording never calls back into them.
struct zq_rec_start_t {
    // The library's path prefix, where the device's calibration file lies.
    const char *path_prefix;
    // Reads parameters from the camera (the control's batch read): the raw
    // stream takes the ROI from it when the first batch creates the stream.
    bool (*param_get)(zelox_dev_priv_t *p, zelox_param_item_t *items, int cnt);
};

// Capture start, and a configuration change during capture: opens the
// recording named by the capture configuration when it asks for one.
void _zelox_cap_replay_start(zelox_dev_priv_t *p, const zq_rec_start_t &start);
// Capture stop, and a configuration change during capture: closes the
// streams and the writer.
void _zelox_cap_replay_stop(zelox_dev_priv_t *p);
// A fetch delivered a batch described by `info` (its first frame): the
// streams are made (when missing) for it, the frame the driver consumed
// last before them is written, then the batch. The `n` frames that lie
// whole in the caller's buffer lie back to back from `buf` on, frame i with
// sizes[i] bytes; `len` is the buffer's length. buf may be NULL (n 0) when
// the caller gave no buffer.
void _zelox_cap_replay_batch(zelox_dev_priv_t *p, const zelox_frame_info_t *info, const uint8_t *buf, uint64_t len,
                             const uint32_t *sizes, uint32_t n);
// The driver consumed a frame of a fetch of one frame (an ambient frame),
// `len` bytes at `data`, described by `info`: a replay hands it to its
// driver again. Written at once while the raw stream exists; before, only
// the last one is kept (a copy), for the batch that makes the stream.
void _zelox_cap_replay_consumed(zelox_dev_priv_t *p, const zelox_frame_info_t *info, const uint8_t *data, uint32_t len);
// A frame getter decoded an image: `kind` ZQ_FRAME_FMT_DISTANCE goes to
// "ZQ_DEPTH" and ZQ_FRAME_FMT_GRAY to "ZQ_IR" (when that saving is on and
// the stream exists); any other kind is not recorded. `bytes` is the
// decoder's byte count of the u16 image at `img`.
void _zelox_cap_replay_image(zelox_dev_priv_t *p, int kind, const void *img, uint32_t bytes);
// A parameter set changed a recorded setting: an integer property on the
// raw stream, written only when that stream exists.
void _zelox_cap_replay_prop_int(zelox_dev_priv_t *p, const char *key, int64_t value);
// The same for a general (byte) property.
void _zelox_cap_replay_prop_general(zelox_dev_priv_t *p, const char *key, const void *data, uint32_t len);
// The integration time taken from frame metadata: "ZQ_CONF_INTG1_US" on the
// raw stream when it exists and manual saving is off.
void _zelox_cap_replay_meta_intg(zelox_dev_priv_t *p, uint32_t intg);
// Device close: closes the writer with whatever streams are still open.
void _zelox_cap_replay_close(zelox_dev_priv_t *p);

// Size of one embedded calibration piece ("ZQ_FILEDATA_CALIB").
constexpr uint32_t ZQ_REC_CALIB_PIECE = 524288;

// Test hook (not exported): the next `n` stream creations of recordings
// fail as a failed write would make them fail.
void zq_rec_test_fail_streams(uint32_t n);
// Test hook (not exported): the next `n` copies of a consumed frame (kept
// until the raw stream exists) fail as a failed allocation would.
void zq_rec_test_fail_copies(uint32_t n);

} // namespace zqrec
