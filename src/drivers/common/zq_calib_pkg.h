// The calibration package: how a camera stores its own calibration, and the
// two ways it travels.
//
// A package is an 18-byte header (below), the calibration parameter file
// itself or a zip archive holding it (the payload), and bytes of 0x01 up to
// the next multiple of 153600 bytes (none when header and payload already
// end on one). The camera reports the header of the package it stores as
// PARAM_INFO_CALIB (valid, flag = compressed, ID = version, timestamp = ts,
// fsize, datasize = dsize).
//
//   * Pull (load_from_dev, exported as zelox_param_load_from_dev): the
//     camera, switched to data-upload mode, streams its package as frames of
//     format 171 of 153600 bytes each; the payload becomes the device's
//     parameter file ("<prefix>zelox_param_<id>.bin").
//   * Push (zelox_calib_bin_data_pk_and_download_ex): a package is built from
//     a parameter file and downloaded as data image type 3; the camera is
//     then reset.
//
// ---- For the drivers ----------------------------------------------------
//
// A driver's calibration loading calls
//
//     bool got_file = zq::pkg::pull_from_dev(dev) != zq::pkg::Pulled::none;
//
// when the local parameter file is missing, invalid, older than the
// camera's (the camera's PARAM_INFO_CALIB timestamp above the file's), or
// published by a replayed recording (zq_calib_origin.h). Unless the result
// is Pulled::none the device's parameter file (zq_priv_get_param_absolute_name)
// has been replaced by the camera's, opens with zelox_param_open_file and
// carries no mark of a replayed recording any more; on Pulled::none any
// earlier file is untouched. What arrived is only taken when it is what the
// camera reported:
// the package frames in order (frame i with index i), the package header
// equal to PARAM_INFO_CALIB, and the unpacked file's blk_ts equal to the
// header's ts. The call:
//   - runs on the caller's thread and blocks while the package streams
//     (about fsize / 153600 frames at the camera's frame rate); the capture
//     cache holds the whole package meanwhile (up to 10 MiB), so a caller
//     that falls behind the camera loses none of it;
//   - needs an open device (the public API must accept the handle: calling
//     it from the driver's calib_load during open is fine) on which the
//     application is not capturing: capture is stopped first and is stopped
//     on return (the stop after the package with one retry), and the
//     capture configuration is left at a 4-frame cache with no callbacks or
//     recording (it is not restored). The pull's capture is its own, not
//     the program's: when the camera answers neither stop, it counts as
//     stopped all the same, with the transport's flag undetermined
//     (zq_priv_cap_stop_unowned, zq_drv.h), so the configuration takes
//     effect and the next start, stop or close sends the stop again;
//   - holds the device's call gate throughout (zq_drv_call): a close on
//     another thread waits for it, and once a close has begun (on any
//     thread) the steps left are refused;
//   - switches the camera to data-upload mode and, once that switch was
//     sent, whatever its answer (an error status may come from a camera
//     that took the mode), sets it back to normal mode (one retry) before
//     returning, unless a close refuses it;
//   - answers Pulled::all only when every step after the transfer ran too:
//     the capture's stop (the camera answered it), the 4-frame cache and
//     the switch back to normal mode. A file that is in place when one of
//     them was refused by a close or left unanswered by the camera gives
//     Pulled::file (the camera may still stream, or be in data-upload mode);
//   - returns false at once, without streaming, when the camera holds no
//     valid package (valid 0, timestamp 0, firmware 132 or older, a size
//     above 0xA00000 or below its payload).
// Working files live in a private folder created next to the parameter file
// (".zelox_pkg_XXXXXX") and removed before the call returns.
#pragma once

#include "zelox.h"
#include "zq_zip.h"

#include <cstddef>
#include <cstdint>

namespace zq::pkg {

constexpr size_t ZQ_HDR_SIZE = 18;
constexpr uint32_t ZQ_FRAME_BYTES = 153600;   // one USB transfer, one package frame
constexpr uint32_t ZQ_MAX_PACKAGE = 0xA00000; // 68 frames
constexpr uint16_t ZQ_FRAME_FORMAT = 171;     // package frames in data-upload mode
constexpr uint16_t ZQ_MIN_SW_VER = 133;       // firmware that can stream its package
constexpr uint8_t ZQ_PAD_BYTE = 0x01;
constexpr size_t ZQ_COPY_PIECE = 4096;
// The data image the package is downloaded as.
constexpr uint8_t ZQ_IMAGE_TYPE = 3;
constexpr uint16_t ZQ_IMAGE_VERSION = 0xFFFB;
constexpr uint32_t ZQ_IMAGE_ADDR = 0x10194010;
// Longest extracted parameter file accepted from a zipped payload, and the
// folders its archive may hold besides it: entries at most this deep, and
// this many folder entries.
constexpr uint64_t ZQ_MAX_UNZIPPED = 256ull << 20;
constexpr uint32_t ZQ_MAX_UNZIP_DEPTH = 16;
constexpr uint32_t ZQ_MAX_UNZIP_DIRS = 16;

// The package header as plain values (packed little-endian on the wire:
// valid at 0, compressed at 1, version at 2, ts at 6, fsize at 10, dsize at
// 14).
struct Header {
    uint8_t valid = 0;      // 1 for a valid package
    uint8_t compressed = 0; // 1: the payload is a zip archive
    uint32_t version = 0;   // chip id x 65536 + wafer id
    uint32_t ts = 0;        // the parameter file's blk_ts
    uint32_t fsize = 0;     // header + payload + padding
    uint32_t dsize = 0;     // payload bytes
};
Header decode_header(const uint8_t *bytes /* ZQ_HDR_SIZE */);
void encode_header(const Header &h, uint8_t *bytes /* ZQ_HDR_SIZE */);
// The same fields as the camera reports them.
Header from_cinfo(const zelox_param_val_u_cinfo &ci);

// The checks of a captured package's header against the captured file of
// `file_size` bytes: valid, fsize the file's size, dsize and ts not 0, the
// payload within fsize.
bool header_fits(const Header &h, uint64_t file_size);

// The bounds of a zipped payload's one file (ZQ_MAX_UNZIPPED, ZQ_MAX_UNZIP_DEPTH,
// ZQ_MAX_UNZIP_DIRS).
ZipSingleLimits payload_limits();

// Total package bytes for a payload of `dsize` bytes: 18 + dsize rounded up
// to a multiple of 153600.
uint64_t package_size(uint64_t dsize);

// Why an unpack failed (each also logged once where it happens).
enum class Reason : uint8_t {
    ok = 0,
    open_failed,   // the captured file does not open
    short_header,  // fewer than 18 bytes
    header,        // header rejected (valid, ts, dsize, fsize against the file)
    create_failed, // an output or working file cannot be created
    read_failed,   // the payload ends early
    write_failed,  // an output write fails
    unzip_failed,  // the archive does not extract, or holds not exactly one file
    not_param,     // the unpacked file is no valid parameter file
    file_ts,       // the unpacked file's blk_ts is not the header's ts
    publish,       // the new file cannot be renamed into place
};

// Unpacks a captured package file into the parameter file `param_path`.
// Working files go into `workdir` (a private folder the caller removes):
// the zip archive of a compressed payload, its extraction, the new file.
// The payload of a compressed package is its archive's one file, whatever
// its name; an archive that holds anything else but a few shallow folders
// is refused from its central directory, before anything is written. The
// result must open as a parameter file whose blk_ts is the header's ts before
// it replaces `param_path` (by rename: the old file stays when anything fails).
Reason unpack(const char *captured, const char *param_path, const char *workdir);

// Builds the package file `pkg` from the parameter file `src` (zipped when
// `zip` is not 0, as an archive with one entry named by the source's file
// name), with the given version and the source's blk_ts. The package is
// written beside `pkg` and renamed into place.
bool encode_construct(const char *src, const char *pkg, uint32_t version, uint8_t zip);

// What a pull left (see the top of this file).
enum class Pulled : uint8_t {
    none, // no new file: any earlier one is untouched
    file, // the camera's file is in place, but a step after the transfer did not run
    all,  // the camera's file is in place and every step ran
};
Pulled pull_from_dev(zelox_dev_t *dev);
// zelox_param_load_from_dev: pull_from_dev(dev) == Pulled::all.
bool load_from_dev(zelox_dev_t *dev);
// Tests: called on the pulling thread once the package streams, before the
// first fetch (nullptr: none).
void set_before_fetch_for_tests(void (*fn)(zelox_dev_t *));

// The steps of a pull and a download that a test may run a hook before.
enum class Step : uint8_t {
    data_up,     // a pull is about to switch the camera to data-upload mode
    transferred, // a pull's package frames are captured, before its stop of the capture
    normal,      // a pull is about to set the camera back to normal mode
    download,    // a download is about to send the package
    reset,       // a download sent the package, before the reset of the camera
};
// Tests: called on the calling thread at each step (nullptr: none).
void set_step_for_tests(void (*fn)(zelox_dev_t *, Step));

// The extraction callback of the package unpacking: counts (process-wide)
// and logs each extracted path; always 0. `user` is the number logged as
// "of %d".
int on_zip_extract_to_folder_entry(const char *path, void *user);

} // namespace zq::pkg
