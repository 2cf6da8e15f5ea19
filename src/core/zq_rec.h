// Recording hooks of the capture engine and the parameter set path. The
// recording module implements them; each takes the device's replay_lock
// itself and does nothing while no recording is open.
#pragma once

#include "zq_priv.h"

namespace zqrec {

// Capture start, and a configuration change during capture: opens the
// recording named by the capture configuration when it asks for one.
void _zelox_cap_replay_start(zelox_dev_priv_t *p);
// Capture stop, and a configuration change during capture: closes the
// streams and the writer.
void _zelox_cap_replay_stop(zelox_dev_priv_t *p);
// A fetch delivered `n` frames; the first `len` bytes of `buf` (NULL when
// the caller gave no buffer) hold them back to back, each info->frame_size
// bytes. Only whole frames inside `len` may be read.
void _zelox_cap_replay_batch(zelox_dev_priv_t *p, const uint8_t *buf, uint32_t len, uint32_t n,
                             const zelox_frame_info_t *info);
// A parameter set changed a recorded setting: an integer property on the
// raw stream, written only when that stream exists.
void _zelox_cap_replay_prop_int(zelox_dev_priv_t *p, const char *key, int64_t value);
// The same for a general (byte) property.
void _zelox_cap_replay_prop_general(zelox_dev_priv_t *p, const char *key, const void *data,
                                    uint32_t len);
// The integration time taken from frame metadata: "ZQ_CONF_INTG1_US" on the
// raw stream when it exists and manual saving is off.
void _zelox_cap_replay_meta_intg(zelox_dev_priv_t *p, uint32_t intg);
// A frame getter decoded an image: `n` u16 samples of `kind`
// (ZQ_FRAME_FMT_DISTANCE goes to the distance stream, ZQ_FRAME_FMT_GRAY to
// the gray stream, when their switches are on and the streams exist).
void _zelox_cap_replay_decoded(zelox_dev_priv_t *p, int kind, const uint16_t *img, uint32_t n,
                               const zelox_frame_info_t *info);
// Device close: closes the writer with whatever streams are still open.
void _zelox_cap_replay_close(zelox_dev_priv_t *p);

} // namespace zqrec
