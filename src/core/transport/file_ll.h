// Replay backend (file_ll_ops): a recording played back as a device.
// Internal helpers of the backend; nothing here is exported.
#pragma once

#include "zelox.h"

#include <cstddef>
#include <cstdint>

// The waits of the frame pump. The defaults are the documented values;
// tests change them through file_ll_test_set_timing() so that none waits
// seconds.
struct file_ll_timing_t {
    uint32_t pace_num;     // 1000: a paced frame period is pace_num / fps ms
    uint32_t pace_div;     // 1: the pump waits period / pace_div ms (tests speed it up)
    uint32_t sync_wait_ms; // 500: the hand-off wait renews its deadline this often
};

file_ll_timing_t file_ll_timing_default(void);
// Test hook: replaces the timing constants; NULL restores the defaults.
void file_ll_test_set_timing(const file_ll_timing_t *t);
// Test hook: called on the pump thread with every paced frame period (in ms,
// before pace_div) just before the pump waits it. NULL removes it.
void file_ll_test_set_pace_observer(void (*fn)(uint32_t period_ms));
// Test hook: the number of rounds the pump of an open replay device has
// run (each round waits once and reads at most one frame). 0 for anything
// that is not an open replay device.
uint64_t file_ll_test_pump_rounds(const zelox_ll_dev_t *ll);
// Test hook: the most changes of the delivered frames' format an open keeps
// (at the open after this call); 0 restores the default, 65536. A recording
// with more answers PARAM_FRAME_FORMAT as its frames are read.
void file_ll_test_set_format_changes(size_t n);

// Where a replay device keeps the calibration file its recording carried,
// when that is not the usual "<prefix>zelox_param_<id>.bin": another file of
// that name existed with different contents, so the recording's copy went
// into a private file that is removed at close. NULL when the usual name
// applies (or the record is not a replay device). Valid while the device is
// open.
const char *file_ll_calib_private_path(const zelox_ll_dev_t *ll);

// The version ("ZQ_REP_VER") the recordings written now carry. From 1.1 on a
// recording holds every frame a fetch delivered, those its driver made itself
// among them; 1.0 held the camera's frames only.
constexpr double FILE_LL_REP_VER = 1.1;

// Whether the recording holds the frames that its driver made itself as they
// were delivered, beside the camera's (a recording of version 1.1 or later,
// "ZQ_REP_VER"): its replay's driver makes none again. False for earlier
// recordings, which hold the camera's frames only, and for a record that is
// not a replay device.
bool file_ll_holds_made_frames(const zelox_ll_dev_t *ll);

// Checks a calibration parameter file with the reader's verification (the
// one zelox_param_open_file applies: header, block sizes against the file,
// block totals and checksums).
bool file_ll_calib_file_valid(const char *path);

// Whole frames for the capture engine, read in place: for each frame of an
// uncoded recording the pump asks place() where its payload goes, giving
// the 36-byte segment header it made for the frame and the payload length;
// it reads the payload there and calls done() (ok false when it could not be
// read; the capture then also gets the transfer-failure event). When place()
// returns NULL the frame comes as always, as two data events (header, then
// payload). Both run on the pump's thread, under the lock that serialises
// its events, with the capture callback's argument. The sink is set after
// the capture started (a start clears it) and must outlive the capture;
// NULL removes it. Only records opened by this backend take one.
struct file_ll_sink_t {
    uint8_t *(*place)(zelox_ll_dev_t *ll, const uint8_t *hdr, uint32_t len, void *arg);
    void (*done)(zelox_ll_dev_t *ll, const uint8_t *hdr, uint32_t len, bool ok, void *arg);
};
void file_ll_set_sink(zelox_ll_dev_t *ll, const file_ll_sink_t *sink);
