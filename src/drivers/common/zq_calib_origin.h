// Where a device's parameter file came from, as far as it decides whether a
// camera may decode with it.
//
// A replayed recording publishes the calibration file it carries under the
// usual name of the recorded camera ("<prefix>zelox_param_<id>.bin") when no
// file of that name exists, so that the replay device's driver finds it. A
// recording is made elsewhere and may carry anything: its file, left behind,
// must not stand for the real camera of that id, whatever time stamp it
// claims. So the replay backend marks what it publishes, and the drivers'
// calibration loading asks a camera that holds a package of its own for that
// package instead of using a marked file; when the pull fails, the camera
// decodes uncalibrated: no mount takes a marked file (nor its lens) for it.
//
// The mark is a small file beside the parameter file ("<name>.replayed")
// holding the size and a 64-bit FNV-1a hash of the bytes it was written for:
// it speaks only for exactly those bytes, so a file put there later by the
// user or pulled from the camera is not taken for the recording's. It is
// written before the parameter file appears (a process that sees the file
// sees the mark), and removed once the camera's own package replaced the
// file.
#pragma once

#include "zelox.h"

#include <cstddef>
#include <cstdint>

namespace zq::calib {

constexpr char ZQ_REPLAYED_SUFFIX[] = ".replayed";
constexpr size_t ZQ_REPLAYED_MARK_SIZE = 24; // "ZQREPCAL", u64 size, u64 FNV-1a 64

// Writes the mark for the file `copy`, whose bytes are about to appear at
// `param_path`, replacing any earlier mark (atomically, by rename). False,
// with a log line, when it cannot be written: the caller must then not
// publish the copy under `param_path`.
bool mark_replayed(const char *param_path, const char *copy);

// True when a mark lies beside `param_path` and speaks for the file there.
bool is_replayed(const char *param_path);

// Removes the mark beside `param_path` (nothing to do without one).
void unmark_replayed(const char *param_path);

// The drivers' rule at open, beside the time stamp comparison (and EPC's at
// each mount, which reads the file by name whatever the open found): the
// local file `param_path` cannot stand for a camera whose calibration
// information `ci` reports a package of its own (valid 1, time stamp not 0)
// when a replayed recording published it. Logged at level 1 under `tag`.
bool replayed_not_own(const char *tag, const char *param_path, const zelox_param_val_u_cinfo &ci);

} // namespace zq::calib
