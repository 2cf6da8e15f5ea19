// The calibration parameter file and the lens files, as the drivers, the
// replay backend and the calibration package see them.
//
// One checked reader for the format: opening a parameter file verifies the
// header (magic by version, header checksum, lens centre, block count and
// total) and reads every block once for the running block checksum, with
// every size checked against the bytes the file really holds. An open file
// is a zelox_param_file_t (public header); the helpers below walk its block
// table and read block bytes back with the same checks, so a driver never
// seeks or allocates from a size it has not seen validated.
//
// The exported zelox_param_* functions are thin wrappers over these; the
// internal forms return a Reason so tests and callers can tell failures
// apart without reading log lines.
#pragma once

#include "zelox.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace zq::calib {

// ---- file layout -------------------------------------------------------------

constexpr size_t ZQ_HEADER_SIZE = 1202;
constexpr size_t ZQ_BLK_HDR_SIZE = 5;   // current form: u8 type, u32 payload size
constexpr size_t ZQ_UNIT_HDR_SIZE = 42; // old form: DRNU unit header
constexpr uint32_t ZQ_MAX_BLOCKS = ZELOX_PARAM_MAX_BLKS;
constexpr uint32_t ZQ_MAX_BLK_TOTAL = 1u << 30; // largest blk_size a header may state
constexpr uint8_t ZQ_VERSION_CURRENT = ZELOX_PARAM_VERSION_CURRENT;
constexpr uint32_t ZQ_MAGIC_OLD = ZELOX_PARAM_MAGIC_OLD;
constexpr char ZQ_MAGIC_CURRENT[4] = {'Z', 'Q', 'P', '1'};
constexpr size_t ZQ_HDR_CKSUM_FROM = 20; // header checksum covers bytes 20..1187
constexpr size_t ZQ_HDR_CKSUM_TO = 1188;
constexpr double ZQ_LENS_CENTRE_MIN = 16.0; // cx, cy of a named header lens
constexpr double ZQ_LENS_CENTRE_MAX = 1024.0;

// Block types.
enum : uint8_t {
    ZQ_BLK_DRNU_FIT = 1,   // DRNU reference images (fitted at mount)
    ZQ_BLK_DRNU_TABLE = 3, // DRNU model and per-pixel table, ready-made
    ZQ_BLK_LENS = 4,       // binary lens record (zelox_param_len_bin_t)
    ZQ_BLK_TEMP_VEC = 5,   // temperature calibration vectors
    ZQ_BLK_TEMP_COEF = 6,  // temperature coefficients
};

// DRNU block headers (types 1 and 3, current form): 42 bytes, or 90 when
// the file's sub_version is at least 142. The old form always uses the
// 42-byte unit header.
constexpr size_t ZQ_DRNU_HDR_SHORT = 42;
constexpr size_t ZQ_DRNU_HDR_LONG = 90;
constexpr uint8_t ZQ_SUB_VERSION_LONG_DRNU = 142;
constexpr size_t ZQ_TEMP_HDR_SIZE = 30; // types 5 and 6
constexpr size_t ZQ_TEMP_VEC_SIZE = 12; // one type-5 vector
constexpr size_t ZQ_TEMP_COEF_SIZE = 4; // one type-6 coefficient

// Lens record.
constexpr size_t ZQ_LENS_HDR_SIZE = 225;    // header bytes before the tables
constexpr size_t ZQ_LENS_SIZE_BIAS = 220;   // blk_size = 220 + 4 * (n_grad + n_reflect)
constexpr uint32_t ZQ_LENS_DIM_MAX = 8192;  // width and height accepted from any lens file
constexpr size_t ZQ_LENS_TEXT_NUMBERS = 20; // cx cy fx fy, then at most 16 more

// ---- reasons -------------------------------------------------------------------

// Why an operation failed. Mapped to the public bool/pointer results at the
// exported functions; every failure is also logged once where it happens.
enum class Reason : uint8_t {
    ok = 0,
    bad_arg,      // null record or path
    open_failed,  // the path cannot be opened
    short_read,   // the header, a block header or a record is cut short
    magic,        // wrong magic for the version
    hdr_cksum,    // header Fletcher-16 mismatch
    lens_range,   // named header lens with cx or cy outside 16..1024
    blk_count,    // more than 99 blocks
    blk_total,    // blk_size outside 0 or 5 x blk_cnt .. 2^30
    blk_type,     // old form: a unit header whose type is not 1
    blk_past_end, // a block's stated size runs past the end of the file
    blk_size,     // running total differs from blk_size
    blk_cksum,    // running block checksum differs from blk_cksum
    token_long,   // lens text: a token longer than the reader takes
    lens_dims,    // lens width/height missing, not finite or out of range
    lens_counts,  // n_grad / n_reflect above what width x height allows
    lens_size,    // lens blk_size does not match its tables
    nomem,        // allocation failed
    io,           // seek or read error on an open file
};
const char *reason_name(Reason r);

// ---- Fletcher-16 -----------------------------------------------------------------

// Running Fletcher-16 as the file uses it (lo = (lo + v) mod 255, then
// hi = (hi + lo) mod 255; value hi * 256 + lo), continued from `seed`.
uint16_t fletcher16(const void *data, size_t len, uint16_t seed = 0);

// ---- header ------------------------------------------------------------------------

// The header as plain values (decoded from the 1202 file bytes).
struct Header {
    uint8_t version = 0;
    uint32_t ts = 0;
    uint32_t magic = 0; // the four bytes at 5 read little-endian
    uint8_t sub_version = 0;
    uint16_t cksum = 0;
    char lens_name[65] = {}; // always terminated, even when the file's 64 bytes are not
    double cx = 0, cy = 0, fx = 0, fy = 0;
    double dcoef[5] = {};
    uint32_t width = 0, height = 0;
    uint32_t blk_ts = 0, blk_cnt = 0, blk_size = 0;
    uint16_t blk_cksum = 0;
    bool current() const { return version >= ZQ_VERSION_CURRENT; }
};
Header decode_header(const uint8_t *bytes /* ZQ_HEADER_SIZE */);
Header decode_header(const zelox_param_t &hdr);

// The header checks of an open, in their order (magic, checksum, lens
// centre, block count, block total), logged under the verification tag.
Reason verify_header(const uint8_t *bytes /* ZQ_HEADER_SIZE */);

// ---- opening -------------------------------------------------------------------------

// Opens, verifies and indexes a parameter file into *pf (zeroed first).
// On success pf->opened is 1 and pf->fp is positioned after the last block;
// on failure the stream is closed and *pf stays not opened.
Reason open_file(zelox_param_file_t *pf, const char *path);

// Opens, verifies and closes: the one rule for "is this a valid parameter
// file", used by the replay backend before it publishes a recording's copy.
Reason verify_file(const char *path);

// ---- block walking -------------------------------------------------------------------

// One block of an open file, taken from its block table.
struct BlockRef {
    uint32_t index = 0;
    uint8_t type = 0;
    uint64_t offset = 0;  // file offset of the block's header
    uint32_t hdr_len = 0; // ZQ_BLK_HDR_SIZE, or ZQ_UNIT_HDR_SIZE in the old form
    uint64_t length = 0;  // header + payload bytes
    uint64_t payload() const { return length - hdr_len; }
};

// Number of blocks of an open file (0 when pf is not opened).
uint32_t block_count(const zelox_param_file_t *pf);
// Block i of an open file; false when pf is not opened or i is out of range.
bool block_at(const zelox_param_file_t *pf, uint32_t i, BlockRef *out);

// Reads `len` bytes at `ofs` bytes from the start of block b (header
// included) into dst. Fails (short_read) when the range leaves the block,
// io when the stream cannot be positioned or read.
Reason read_block_bytes(zelox_param_file_t *pf, const BlockRef &b, uint64_t ofs, void *dst, size_t len);
// The whole block (header and payload) into out; nomem when it cannot be
// allocated. Sizes come from the verified block table.
Reason read_block(zelox_param_file_t *pf, const BlockRef &b, std::vector<uint8_t> &out);
// Positions pf->fp at `ofs` bytes into block b (for zelox_param_len_load_bin_fp
// and readers that go on with stdio).
Reason seek_block(zelox_param_file_t *pf, const BlockRef &b, uint64_t ofs = 0);

// Header length of a DRNU block (types 1 and 3) for this file.
size_t drnu_header_len(const Header &h);

// ---- lens records ---------------------------------------------------------------------

// Checks the 225 header bytes of a lens record: dimensions in range,
// n_grad <= 2wh, n_reflect <= 4wh, blk_size = 220 + 4 * (n_grad + n_reflect),
// all in 64-bit arithmetic. *table_bytes gets the bytes of both tables.
Reason check_lens_header(const uint8_t *hdr /* ZQ_LENS_HDR_SIZE */, uint64_t *table_bytes);

// Reads one lens record from the current position of fp (the exported
// zelox_param_len_load_bin_fp). The tables are only allocated once the
// stream is known to hold them.
Reason load_lens_record(FILE *fp, zelox_param_len_bin_t **out);

// Reads a lens text file (the exported zelox_param_len_load_2d_file), in the
// C locale whatever the process locale.
Reason load_lens_text(const char *path, zq_calib_len_param_t *out);

// Bytes of the whole record (header and tables).
size_t lens_record_bytes(const zelox_param_len_bin_t *rec);
// Gradient value i (0 when i >= n_grad); the table sits at an odd offset,
// so values are copied out.
float lens_grad(const zelox_param_len_bin_t *rec, uint64_t i);
// True when the gradient table holds at least width x height values: what
// every consumer that indexes the table per pixel must ask first.
bool lens_has_grid(const zelox_param_len_bin_t *rec);
// Mirrors the first width x height gradient values left to right within
// each row of width values; false (nothing changed) without a full grid.
bool lens_mirror_grid(zelox_param_len_bin_t *rec);
// The record's lens widened to double precision (cx..fy, 16 coefficients,
// n_dcoef, width, height).
void lens_to_param(const zelox_param_len_bin_t *rec, zq_calib_len_param_t *out);

// ---- file names --------------------------------------------------------------------------

// The drivers' buffer for a parameter or lens file path: room for the
// longest path an open accepts, and then some.
constexpr size_t ZQ_NAME_LEN = 256;

// The device's parameter file name ("<prefix>zelox_param_<id>.bin") into
// buf. False, with an error log and buf empty, when it does not fit in len
// (a cut name would be another file's name).
bool param_file_name(zelox_dev_t *dev, char *buf, size_t len);
// The same for a lens file name (binary or text, with or without the id).
bool lens_file_name(zelox_dev_t *dev, char *buf, size_t len, bool binary, bool with_id);

} // namespace zq::calib
