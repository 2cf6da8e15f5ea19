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

// The drivers' rule, at open beside the time stamp comparison and at every
// mount: the parameter file pf, opened from `param_path`, cannot stand for a
// camera whose calibration information `ci` reports a package of its own
// (valid 1, time stamp not 0) when a replayed recording's mark speaks for
// the bytes of that open file, or when the name no longer leads to it (it
// was replaced while it was read, and its mark may have gone with it).
// Logged at level 1 under `tag`. The decision is made on the open file so
// that what is then read from pf is what was decided on: asking by name and
// opening again would read whatever a replay published in between.
bool replayed_not_own(const char *tag, const char *param_path, const zelox_param_file_t &pf,
                      const zelox_param_val_u_cinfo &ci);

// A mount's open: opens the parameter file `param_path` (open_file; nothing
// when the name is empty) and closes it again when it cannot stand for the
// camera (replayed_not_own). The mount reads only *pf, open or not, and the
// caller closes it.
void open_for_camera(zelox_param_file_t *pf, const char *tag, const char *param_path,
                     const zelox_param_val_u_cinfo &ci);

} // namespace zq::calib
