// Calibration parameter file and lens file reader (see zq_calib_file.h).
#include "zq_calib_file.h"

#include "zq_bytes.h"
#include "zq_drv_log.h"
#include "zq_files.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace zq::calib {
namespace {

// Log tags: the names the system's log lines carry.
constexpr const char *kTagOpen = "zelox_param_open_file";
// The tags are only strings handed to CLOG, and one tag can serve several functions;
// check_lens_header logs under kTagBinFp, for example.
constexpr const char *kTagVerify = "_param_verify";
constexpr const char *kTag2d = "zelox_param_len_load_2d_file";
constexpr const char *kTagBinFp = "zelox_param_len_load_bin_fp";
constexpr const char *kTagBinFile = "zelox_param_len_load_bin_file";
constexpr const char *kTagName = "param_file_name";

// Formats one line and hands it to the library's logger; the format starts
// with "[%s]", filled with the tag (see CLOG).
__attribute__((format(printf, 2, 3))) void log_line(int level, const char *fmt, ...) {
    // vsnprintf cuts lines longer than 1023 characters and always leaves the buffer terminated.
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // The finished line goes in as the argument of "%s", so percent signs inside paths or names
    // are not read as conversions a second time.
    zq_log(nullptr, level, drv_level_tag(level), "%s", line);
}
// The tag becomes the first variadic argument; e.g. CLOG(level, kTagOpen, "[%s]open calib bin
// failed: %s\n", path) prints the tag and then the path, and __VA_OPT__ drops the comma when no
// arguments follow.
#define CLOG(level, tag, fmt, ...) log_line((level), fmt, (tag)__VA_OPT__(, ) __VA_ARGS__)

// Bytes from the current position of fp to the end of its file; false when
// fp is not a regular file (a memory stream, a pipe).
bool bytes_left(FILE *fp, uint64_t *left) {
    int fd = fileno(fp);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    off_t pos = ftello(fp);
    // Worked: a 5000-byte file read up to position 1202 leaves 3798; a position past the end gives
    // 0 rather than a wrapped value.
    if (pos < 0) return false;
    *left = st.st_size > pos ? static_cast<uint64_t>(st.st_size - pos) : 0;
    return true;
}

bool seek_to(FILE *fp, uint64_t ofs) {
    // off_t is signed, so an offset too large for it is refused before the cast instead of turning
    // negative.
    if (ofs > static_cast<uint64_t>(INT64_MAX)) return false;
    return fseeko(fp, static_cast<off_t>(ofs), SEEK_SET) == 0;
}

Reason fail_open(zelox_param_file_t *pf, FILE *f, Reason r) {
    if (f) fclose(f);
    // Zeroing leaves opened at 0 and fp null, so a later zelox_param_close on this record does
    // nothing.
    memset(pf, 0, sizeof *pf);
    return r;
}

} // namespace

const char *reason_name(Reason r) {
    switch (r) {
    case Reason::ok: return "ok";
    case Reason::bad_arg: return "bad argument";
    case Reason::open_failed: return "open failed";
    case Reason::short_read: return "short read";
    case Reason::magic: return "wrong magic";
    case Reason::hdr_cksum: return "header checksum";
    case Reason::lens_range: return "lens range";
    case Reason::blk_count: return "block count";
    case Reason::blk_total: return "block total";
    case Reason::blk_type: return "block type";
    case Reason::blk_past_end: return "block past end of file";
    case Reason::blk_size: return "block size total";
    case Reason::blk_cksum: return "block checksum";
    case Reason::token_long: return "token too long";
    case Reason::lens_dims: return "lens dimensions";
    case Reason::lens_counts: return "lens table counts";
    case Reason::lens_size: return "lens record size";
    case Reason::nomem: return "out of memory";
    case Reason::io: return "i/o error";
    }
    // Reached only for a value outside the listed enumerators, such as one cast from an integer.
    return "?";
}

uint16_t fletcher16(const void *data, size_t len, uint16_t seed) {
    const auto *p = static_cast<const uint8_t *>(data);
    uint16_t sum = seed;
    // The library's Fletcher-16 takes int lengths: fed in bounded pieces.
    while (len > 0) {
        // 1 MiB pieces keep each length well inside int; each piece's sum seeds the next, the same
        // chaining open_file uses across block headers and payloads.
        const size_t n = std::min<size_t>(len, 1u << 20);
        sum = zq_stream_hash16(p, static_cast<int>(n), sum);
        p += n;
        len -= n;
    }
    return sum;
}

// ---- header ------------------------------------------------------------------

Header decode_header(const uint8_t *b) {
    // Only the offsets named here are decoded; the bytes between 164 and 1187 stay available only
    // in the raw record.
    Header h;
    h.version = b[0];
    h.ts = get_le32(b + 1);
    h.magic = get_le32(b + 5);
    h.sub_version = b[13];
    h.cksum = get_le16(b + 18);
    // lens_name holds the 64 stored bytes plus the terminator written here, so it is a C string
    // even when the file fills all 64.
    memcpy(h.lens_name, b + 20, 64);
    h.lens_name[64] = '\0';
    h.cx = get_le_f64(b + 84);
    h.cy = get_le_f64(b + 92);
    h.fx = get_le_f64(b + 100);
    h.fy = get_le_f64(b + 108);
    for (int i = 0; i < 5; i++) h.dcoef[i] = get_le_f64(b + 116 + 8 * i);
    h.width = get_le32(b + 156);
    h.height = get_le32(b + 160);
    h.blk_ts = get_le32(b + 1188);
    h.blk_cnt = get_le32(b + 1192);
    h.blk_size = get_le32(b + 1196);
    h.blk_cksum = get_le16(b + 1200);
    return h;
}

Header decode_header(const zelox_param_t &hdr) {
    // The static_assert ties the record's size to the byte offsets used above, which run up to
    // byte 1201.
    static_assert(sizeof(zelox_param_t) == ZQ_HEADER_SIZE, "header record is 1202 bytes");
    return decode_header(reinterpret_cast<const uint8_t *>(&hdr));
}

Reason verify_header(const uint8_t *b) {
    const Header h = decode_header(b);
    // The current form compares the four raw bytes, while the old form compares the decoded
    // little-endian number.
    const bool magic_ok = h.current() ? memcmp(b + 5, ZQ_MAGIC_CURRENT, 4) == 0 : h.magic == ZQ_MAGIC_OLD;
    if (!magic_ok) {
        CLOG(LOG_LEVEL_WARN, kTagVerify, "[%s]wrong magic id (ver=%d): 0x%x\n", h.version, h.magic);
        return Reason::magic;
    }
    // The header checksum covers bytes ZQ_HDR_CKSUM_FROM up to, but not including,
    // ZQ_HDR_CKSUM_TO, and uses fletcher16's default seed.
    if (fletcher16(b + ZQ_HDR_CKSUM_FROM, ZQ_HDR_CKSUM_TO - ZQ_HDR_CKSUM_FROM) != h.cksum) {
        CLOG(LOG_LEVEL_WARN, kTagVerify, "[%s]wrong cksum (ver=%d): 0x%x\n", h.version, h.cksum);
        return Reason::hdr_cksum;
    }
    // An empty lens name skips the centre check, so a header without a lens may carry any cx and
    // cy.
    if (h.lens_name[0] != '\0') {
        // Written so that NaN fails as well.
        const bool cx_ok = h.cx >= ZQ_LENS_CENTRE_MIN && h.cx <= ZQ_LENS_CENTRE_MAX;
        const bool cy_ok = h.cy >= ZQ_LENS_CENTRE_MIN && h.cy <= ZQ_LENS_CENTRE_MAX;
        if (!cx_ok || !cy_ok) {
            // The name field need not be terminated: at most 64 bytes are shown.
            CLOG(LOG_LEVEL_WARN, kTagVerify, "[%s]wrong range for lens param: cx/cy=%.1f/%.1f, name=%.64s\n", h.cx,
                 h.cy, h.lens_name);
            return Reason::lens_range;
        }
    }
    // open_file stores blks and blk_ofs entries by block number for every block up to blk_cnt, so
    // this bound is checked before any block is read.
    if (h.blk_cnt > ZQ_MAX_BLOCKS) {
        CLOG(LOG_LEVEL_WARN, kTagVerify, "[%s]too much param blks: %d\n", static_cast<int>(h.blk_cnt));
        return Reason::blk_count;
    }
    // A zero blk_size skips this check; the minimum is formed in 64 bits, so a large blk_cnt
    // cannot wrap it.
    if (h.current() && h.blk_size != 0 &&
        (h.blk_size < static_cast<uint64_t>(ZQ_BLK_HDR_SIZE) * h.blk_cnt || h.blk_size > ZQ_MAX_BLK_TOTAL)) {
        CLOG(LOG_LEVEL_WARN, kTagVerify, "[%s]wrong blk total size: %d,max blk size is %d\n",
             static_cast<int>(h.blk_size), static_cast<int>(ZQ_MAX_BLK_TOTAL));
        return Reason::blk_total;
    }
    return Reason::ok;
}

// ---- opening -------------------------------------------------------------------

Reason open_file(zelox_param_file_t *pf, const char *path) {
    if (!pf) return Reason::bad_arg;
    // The record is zeroed before the path check, so every failure, even a null path, leaves
    // opened at 0.
    memset(pf, 0, sizeof *pf);
    if (!path) return Reason::bad_arg;
    // Every size in the file is checked against its length: a regular file
    // only (zq_files.h).
    FILE *f = zq_fopen_file(kTagOpen, path, "rb");
    if (!f) {
        CLOG(LOG_LEVEL_DEBUG, kTagOpen, "[%s]open calib bin failed: %s\n", path);
        return Reason::open_failed;
    }
    uint64_t file_size = 0;
    // The stream is still at offset 0 here, so the bytes left are the whole file size.
    if (!bytes_left(f, &file_size)) return fail_open(pf, f, Reason::io);

    uint8_t hb[ZQ_HEADER_SIZE];
    // The header is read into a local buffer and reaches pf->hdr only after verify_header accepts
    // it.
    if (fread(hb, 1, ZQ_HEADER_SIZE, f) != ZQ_HEADER_SIZE) {
        CLOG(LOG_LEVEL_ERROR, kTagOpen, "[%s]read zelox_param_t failed: %s\n", path);
        return fail_open(pf, f, Reason::short_read);
    }
    if (Reason r = verify_header(hb); r != Reason::ok) {
        CLOG(LOG_LEVEL_ERROR, kTagOpen, "[%s]_param_verify failed: %s\n", path);
        return fail_open(pf, f, r);
    }
    memcpy(&pf->hdr, hb, ZQ_HEADER_SIZE);
    const Header h = decode_header(hb);
    CLOG(LOG_LEVEL_DEBUG, kTagOpen, "[%s]calib param : ver=%d, ts=%u, blk cnt=%d, size=%u, cksum=0x%x\n", h.version,
         h.blk_ts, static_cast<int>(h.blk_cnt), h.blk_size, h.blk_cksum);

    // Block offsets and sizes must fit the 32-bit block table.
    const uint64_t limit = std::min<uint64_t>(file_size, UINT32_MAX);
    // Blocks are taken as packed back to back after the header: each block's offset is the
    // previous block's end.
    uint64_t pos = ZQ_HEADER_SIZE;
    uint64_t total = 0;
    uint16_t sum = 0;
    // i stays below blk_cnt, which verify_header capped at ZQ_MAX_BLOCKS.
    for (uint32_t i = 0; i < h.blk_cnt; i++) {
        // Old-form files have no block checksum and no size total: each unit is checked only for
        // its type and for whether its end fits in the file.
        if (!h.current()) {
            uint8_t uh[ZQ_UNIT_HDR_SIZE];
            if (fread(uh, 1, sizeof uh, f) != sizeof uh) {
                CLOG(LOG_LEVEL_ERROR, kTagOpen, "[%s]read blk_unit_hdr failed: %s\n", path);
                return fail_open(pf, f, Reason::short_read);
            }
            if (uh[0] != ZQ_BLK_DRNU_FIT) {
                CLOG(LOG_LEVEL_ERROR, kTagOpen, "[%s]wrong blk unit type: %d\n", uh[0]);
                return fail_open(pf, f, Reason::blk_type);
            }
            // The payload length comes from bytes 22..25 of the unit header, and the sum is formed
            // in 64 bits so a size near 4 GiB cannot wrap; end <= limit <= UINT32_MAX makes the
            // 32-bit stores below exact.
            const uint64_t end = pos + ZQ_UNIT_HDR_SIZE + get_le32(uh + 22);
            if (end > limit) {
                CLOG(LOG_LEVEL_ERROR, kTagOpen, "[%s]read blk#%d data failed: %s\n", static_cast<int>(i), path);
                return fail_open(pf, f, Reason::blk_past_end);
            }
            pf->blks[i].type = ZQ_BLK_DRNU_FIT;
            pf->blks[i].size = static_cast<uint32_t>(end - pos);
            pf->blk_ofs[i] = static_cast<uint32_t>(pos);
            pos = end;
            // Seeking skips the payload unread, so an old-form unit's bytes are never summed.
            if (!seek_to(f, pos)) return fail_open(pf, f, Reason::io);
            continue;
        }
        uint8_t bh[ZQ_BLK_HDR_SIZE];
        if (fread(bh, 1, sizeof bh, f) != sizeof bh) {
            CLOG(LOG_LEVEL_ERROR, kTagOpen, "[%s]read par_dev_hdr failed: %s\n", path);
            return fail_open(pf, f, Reason::short_read);
        }
        // Each block header enters the running sum before its payload, so the checksum covers all
        // header and payload bytes in file order.
        sum = fletcher16(bh, sizeof bh, sum);
        const uint64_t payload = get_le32(bh + 1);
        // The stated size is checked against what the file holds before a
        // byte of it is read; the payload is then summed in fixed chunks.
        if (pos + ZQ_BLK_HDR_SIZE + payload > limit) {
            CLOG(LOG_LEVEL_ERROR, kTagOpen, "[%s]read blk#%d data failed: %s\n", static_cast<int>(i), path);
            return fail_open(pf, f, Reason::blk_past_end);
        }
        // Worked: a 40,000-byte payload is read as 16,384 + 16,384 + 7,232 bytes, each piece
        // chained into sum.
        uint8_t chunk[16384];
        for (uint64_t left = payload; left > 0;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, sizeof chunk));
            if (fread(chunk, 1, n, f) != n) {
                CLOG(LOG_LEVEL_ERROR, kTagOpen, "[%s]read blk#%d data failed: %s\n", static_cast<int>(i), path);
                return fail_open(pf, f, Reason::short_read);
            }
            sum = fletcher16(chunk, n, sum);
            left -= n;
        }
        pf->blks[i].type = bh[0];
        // The stored size includes the block header, which lets block_at compare it against
        // hdr_len.
        pf->blks[i].size = static_cast<uint32_t>(payload + ZQ_BLK_HDR_SIZE);
        pf->blk_ofs[i] = static_cast<uint32_t>(pos);
        pos += ZQ_BLK_HDR_SIZE + payload;
        // total counts each block's header plus payload, the same unit as blk_size.
        total += ZQ_BLK_HDR_SIZE + payload;
    }
    if (h.current()) {
        // A blk_size of 0 turns off the total check, but the checksum below is compared for every
        // current-form file.
        if (h.blk_size != 0 && total != h.blk_size) {
            CLOG(LOG_LEVEL_ERROR, kTagOpen, "[%s]param blks size wrong: size=%d (expect %d)\n",
                 static_cast<int>(h.blk_size), static_cast<int>(total));
            return fail_open(pf, f, Reason::blk_size);
        }
        if (sum != h.blk_cksum) {
            CLOG(LOG_LEVEL_ERROR, kTagOpen, "[%s]param blks cksum failed: ck_sum=0x%x (expect 0x%x)\n", h.blk_cksum,
                 sum);
            return fail_open(pf, f, Reason::blk_cksum);
        }
    }
    // The stream stays open, positioned after the last block, until zelox_param_close releases it.
    pf->fp = f;
    pf->opened = 1;
    return Reason::ok;
}

Reason verify_file(const char *path) {
    // Left uninitialised here because open_file zeroes it first.
    zelox_param_file_t pf;
    Reason r = open_file(&pf, path);
    // On failure open_file has already closed the stream, so only success needs the close.
    if (r == Reason::ok) zelox_param_close(&pf);
    return r;
}

// ---- block walking ---------------------------------------------------------------

uint32_t block_count(const zelox_param_file_t *pf) {
    if (!pf || !pf->opened) return 0;
    const uint32_t n = pf->hdr.blk_cnt;
    // The count is clamped again here, so a record that open_file did not fill cannot index past
    // ZQ_MAX_BLOCKS.
    return std::min<uint32_t>(n, ZQ_MAX_BLOCKS);
}

bool block_at(const zelox_param_file_t *pf, uint32_t i, BlockRef *out) {
    if (!out || i >= block_count(pf)) return false;
    // The block layout is chosen from the version stored in the raw header.
    const bool current = pf->hdr.version >= ZQ_VERSION_CURRENT;
    BlockRef b;
    b.index = i;
    b.type = pf->blks[i].type;
    b.offset = pf->blk_ofs[i];
    // offset is where the block header starts, and hdr_len and length both count from there, so
    // the payload lies from offset + hdr_len up to offset + length.
    b.hdr_len = static_cast<uint32_t>(current ? ZQ_BLK_HDR_SIZE : ZQ_UNIT_HDR_SIZE);
    b.length = pf->blks[i].size;
    // open_file always stores a size of at least the header, so only a record built some other way
    // is refused here.
    if (b.length < b.hdr_len) return false;
    *out = b;
    return true;
}

Reason seek_block(zelox_param_file_t *pf, const BlockRef &b, uint64_t ofs) {
    if (!pf || !pf->opened || !pf->fp) return Reason::bad_arg;
    // An ofs equal to length is allowed and positions the stream at the block's end.
    if (ofs > b.length) return Reason::short_read;
    return seek_to(pf->fp, b.offset + ofs) ? Reason::ok : Reason::io;
}

Reason read_block_bytes(zelox_param_file_t *pf, const BlockRef &b, uint64_t ofs, void *dst, size_t len) {
    if (!pf || !pf->opened || !pf->fp || (!dst && len)) return Reason::bad_arg;
    // Written as len > length - ofs so ofs + len is never formed; e.g. length 100 and ofs 90 allow
    // len 10 and refuse 11.
    if (ofs > b.length || len > b.length - ofs) return Reason::short_read;
    if (!seek_to(pf->fp, b.offset + ofs)) return Reason::io;
    // A zero-length read touches no buffer, so dst may then be null.
    if (len && fread(dst, 1, len, pf->fp) != len) return Reason::io;
    return Reason::ok;
}

Reason read_block(zelox_param_file_t *pf, const BlockRef &b, std::vector<uint8_t> &out) {
    // This matters only where size_t is narrower than 64 bits.
    if (b.length > SIZE_MAX) return Reason::nomem;
    try {
        // The vector is sized to the whole block, header included, because read_block_bytes fills
        // it from offset 0.
        out.resize(static_cast<size_t>(b.length));
    } catch (const std::bad_alloc &) {
        out.clear();
        return Reason::nomem;
    }
    Reason r = read_block_bytes(pf, b, 0, out.data(), out.size());
    // On any failure the caller gets an empty vector, never partial bytes.
    if (r != Reason::ok) out.clear();
    return r;
}

size_t drnu_header_len(const Header &h) {
    // Matches calib_drnu_hdr_len for the current form, but an old-form file gets the unit header
    // size without a sub-version test.
    if (!h.current()) return ZQ_UNIT_HDR_SIZE;
    return h.sub_version >= ZQ_SUB_VERSION_LONG_DRNU ? ZQ_DRNU_HDR_LONG : ZQ_DRNU_HDR_SHORT;
}

// ---- lens records ------------------------------------------------------------------

Reason check_lens_header(const uint8_t *hdr, uint64_t *table_bytes) {
    // Offsets 149 and 153 hold width and height, and 169 and 173 the gradient and reflection
    // counts; lens_to_param and lens_has_grid read the same offsets.
    const uint64_t w = get_le32(hdr + 149), h = get_le32(hdr + 153);
    const uint64_t n_grad = get_le32(hdr + 169), n_reflect = get_le32(hdr + 173);
    if (w > ZQ_LENS_DIM_MAX || h > ZQ_LENS_DIM_MAX) return Reason::lens_dims;
    // The counts are bounded by the grid size before they size anything: a 2 x 2 grid allows at
    // most 8 gradients and 16 reflections.
    if (n_grad > 2 * w * h || n_reflect > 4 * w * h) return Reason::lens_counts;
    // Worked: 4 gradients and 8 reflections give 4 x 12 = 48 table bytes, so the stored size must
    // be exactly 48 + ZQ_LENS_SIZE_BIAS.
    const uint64_t t = 4 * (n_grad + n_reflect);
    const uint64_t stored = get_le32(hdr + 1);
    if (stored != t + ZQ_LENS_SIZE_BIAS) {
        // Values shown as the 32-bit numbers the record would hold.
        CLOG(LOG_LEVEL_WARN, kTagBinFp, "[%s]sz wrong: hdrsz=%d, expect=%d\n", static_cast<int>(stored),
             static_cast<int>(static_cast<uint32_t>(t + ZQ_LENS_SIZE_BIAS)));
        return Reason::lens_size;
    }
    if (table_bytes) *table_bytes = t;
    return Reason::ok;
}

Reason load_lens_record(FILE *fp, zelox_param_len_bin_t **out) {
    // Once out is known to be usable, *out is cleared so every later failure returns with it null.
    if (!out) return Reason::bad_arg;
    *out = nullptr;
    if (!fp) return Reason::bad_arg;
    uint8_t hdr[ZQ_LENS_HDR_SIZE];
    if (fread(hdr, 1, sizeof hdr, fp) != sizeof hdr) return Reason::short_read;
    uint64_t t = 0;
    if (Reason r = check_lens_header(hdr, &t); r != Reason::ok) return r;
    uint64_t left = 0;
    const bool sized = bytes_left(fp, &left);
    // When the length is known, stated tables larger than the rest of the file are refused before
    // any allocation.
    if (sized && t > left) return Reason::short_read;
    // This keeps header plus tables from wrapping the size_t sum passed to malloc.
    if (t > SIZE_MAX - ZQ_LENS_HDR_SIZE) return Reason::nomem;

    uint8_t *rec = nullptr;
    if (sized) {
        rec = static_cast<uint8_t *>(malloc(ZQ_LENS_HDR_SIZE + static_cast<size_t>(t)));
        if (!rec) return Reason::nomem;
        if (t && fread(rec + ZQ_LENS_HDR_SIZE, 1, static_cast<size_t>(t), fp) != t) {
            free(rec);
            return Reason::short_read;
        }
    } else {
        // A stream without a known length: the tables grow with the bytes
        // that really arrive, then move into the one record allocation.
        std::vector<uint8_t> tables;
        uint8_t chunk[16384];
        // Growth follows the bytes actually received, so an overstated size on an unbounded stream
        // fails at end of input instead of reserving the stated amount up front.
        while (tables.size() < t) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(t - tables.size(), sizeof chunk));
            if (fread(chunk, 1, n, fp) != n) return Reason::short_read;
            try {
                tables.insert(tables.end(), chunk, chunk + n);
            } catch (const std::bad_alloc &) {
                return Reason::nomem;
            }
        }
        // The finished record is one malloc block, header first and then t table bytes;
        // zelox_param_len_unload releases it with free.
        rec = static_cast<uint8_t *>(malloc(ZQ_LENS_HDR_SIZE + static_cast<size_t>(t)));
        if (!rec) return Reason::nomem;
        if (t) memcpy(rec + ZQ_LENS_HDR_SIZE, tables.data(), tables.size());
    }
    memcpy(rec, hdr, ZQ_LENS_HDR_SIZE);
    *out = reinterpret_cast<zelox_param_len_bin_t *>(rec);
    return Reason::ok;
}

size_t lens_record_bytes(const zelox_param_len_bin_t *rec) {
    if (!rec) return 0;
    const auto *b = reinterpret_cast<const uint8_t *>(rec);
    // The size comes from the record's own counts, which check_lens_header tied to the allocation
    // when the record was loaded.
    return ZQ_LENS_HDR_SIZE + 4 * (static_cast<size_t>(get_le32(b + 169)) + get_le32(b + 173));
}

float lens_grad(const zelox_param_len_bin_t *rec, uint64_t i) {
    if (!rec) return 0.0f;
    const auto *b = reinterpret_cast<const uint8_t *>(rec);
    // Gradients are the first table after the header; an index at or past their count gives 0.
    if (i >= get_le32(b + 169)) return 0.0f;
    return get_le_f32(b + ZQ_LENS_HDR_SIZE + 4 * i);
}

bool lens_has_grid(const zelox_param_len_bin_t *rec) {
    if (!rec) return false;
    const auto *b = reinterpret_cast<const uint8_t *>(rec);
    const uint64_t w = get_le32(b + 149), h = get_le32(b + 153);
    // A grid needs at least w x h gradient values, and w and h are widened so the product does not
    // wrap.
    return w > 0 && h > 0 && get_le32(b + 169) >= w * h;
}

bool lens_mirror_grid(zelox_param_len_bin_t *rec) {
    if (!lens_has_grid(rec)) return false;
    auto *b = reinterpret_cast<uint8_t *>(rec) + ZQ_LENS_HDR_SIZE;
    const auto *hb = reinterpret_cast<const uint8_t *>(rec);
    const size_t w = get_le32(hb + 149), h = get_le32(hb + 153);
    // Trace for w = 5: entries 0 and 4 swap, then 1 and 3, while 2 stays, so each row of 4-byte
    // entries comes out reversed.
    for (size_t r = 0; r < h; r++) {
        uint8_t *row = b + 4 * r * w;
        for (size_t c = 0; c < w / 2; c++) {
            uint8_t tmp[4];
            memcpy(tmp, row + 4 * c, 4);
            memcpy(row + 4 * c, row + 4 * (w - 1 - c), 4);
            memcpy(row + 4 * (w - 1 - c), tmp, 4);
        }
    }
    return true;
}

void lens_to_param(const zelox_param_len_bin_t *rec, zq_calib_len_param_t *out) {
    if (!rec || !out) return;
    const auto *b = reinterpret_cast<const uint8_t *>(rec);
    zq_calib_len_param_t p{};
    // The record stores single-precision floats, which are widened here; the 16 coefficients fill
    // bytes 85..148, just before width at 149.
    p.cx = get_le_f32(b + 69);
    p.cy = get_le_f32(b + 73);
    p.fx = get_le_f32(b + 77);
    p.fy = get_le_f32(b + 81);
    for (int i = 0; i < 16; i++) p.dcoef[i] = get_le_f32(b + 85 + 4 * i);
    p.width = get_le32(b + 149);
    p.height = get_le32(b + 153);
    // n_dcoef is the single byte at 157, copied as stored and not checked against 16.
    p.n_dcoef = b[157];
    *out = p;
}

// ---- lens text files ---------------------------------------------------------------

namespace {

// Reads white-space separated numbers the way "%lf" does, but always in
// the C locale: a read fails only at the end of input; a token that is not
// a number reads as 0 and leaves the scan stuck there, so every later read
// is 0 too. A token longer than kTokenMax characters is not cut: it makes
// the file malformed (too_long()), and the scan stops there as well.
class NumberScanner {
public:
    // A token of exactly 512 characters is accepted; a 513th non-space character sets too_long.
    static constexpr size_t kTokenMax = 512;

    explicit NumberScanner(FILE *f) : f_(f) {}

    bool too_long() const { return too_long_; }

    // false: end of input.
    bool next(double *v) {
        *v = 0.0;
        // Once stuck, every call reports 0 without touching the stream, so a reading loop keeps
        // going instead of ending.
        if (stuck_) return true;
        int c;
        do {
            c = fgetc(f_);
        } while (c != EOF && is_space(c));
        if (c == EOF) return false;
        char tok[kTokenMax + 1];
        size_t len = 0;
        while (c != EOF && !is_space(c)) {
            // Checked before the store, so tok and its terminator slot are never overrun.
            if (len == kTokenMax) {
                too_long_ = true;
                stuck_ = true;
                return true;
            }
            tok[len++] = static_cast<char>(c);
            c = fgetc(f_);
        }
        tok[len] = '\0';
        const char *s = tok, *e = s + len;
        // from_chars takes no leading '+', so one is stripped: "+1.5" reads as 1.5, while "+",
        // "+-1" and "++1" keep it and fail.
        if (s != e && *s == '+' && e - s > 1 && s[1] != '-' && s[1] != '+') s++;
        auto [ptr, ec] = std::from_chars(s, e, *v, std::chars_format::general);
        if (ec == std::errc::result_out_of_range) {
            // As strtod: too large overflows to infinity, too small to 0
            // (or the nearest subnormal). The matched number is converted
            // again by strtod in the C locale, which says which.
            static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
            char num[kTokenMax + 1];
            memcpy(num, s, static_cast<size_t>(ptr - s));
            num[ptr - s] = '\0';
            *v = c_locale ? strtod_l(num, nullptr, c_locale) : 0.0;
            // e.g. "1e999" reads as infinity and, being the whole token, leaves the scan free,
            // while "1e999x" reads the same value but sticks.
            stuck_ = ptr != e;
            return true;
        }
        // e.g. "abc" reads as 0 and stops the scan.
        if (ec != std::errc()) {
            *v = 0.0;
            stuck_ = true;
        } else if (ptr != e) {
            stuck_ = true; // the rest of the token matches nothing
        }
        return true;
    }

private:
    // These are the six characters isspace accepts in the C locale, tested here independently of
    // the current locale.
    static bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
    FILE *f_;
    bool stuck_ = false;
    bool too_long_ = false;
};

// A width or height written as a number: within 0.001 of a whole number,
// which it then is (639.9999 and 640.0009 are both 640), from 1 to the lens
// cap. The range is checked before the conversion to an integer.
bool lens_dim(double v, uint32_t *out) {
    constexpr double kSlack = 0.001;
    // The coarse check before round also keeps infinities and huge values away from the integer
    // conversion.
    if (!std::isfinite(v) || v < 1.0 - kSlack || v > static_cast<double>(ZQ_LENS_DIM_MAX) + kSlack) return false;
    const double n = std::round(v);
    // e.g. 0.9995 passes and becomes 1, while 640.5 lies 0.5 from a whole number and fails.
    if (std::fabs(n - v) > kSlack || n < 1.0 || n > static_cast<double>(ZQ_LENS_DIM_MAX)) return false;
    *out = static_cast<uint32_t>(n);
    return true;
}

} // namespace

Reason load_lens_text(const char *path, zq_calib_len_param_t *out) {
    if (!path || !out) return Reason::bad_arg;
    FILE *f = zq_fopen_file(kTag2d, path, "rb");
    if (!f) {
        CLOG(LOG_LEVEL_TRACE, kTag2d, "[%s]%s Open failed\n", path);
        return Reason::open_failed;
    }
    NumberScanner scan(f);
    zq_calib_len_param_t p{};
    Reason r = Reason::ok;
    // The file starts with cx, cy, fx and fy; fewer than four numbers is a short read.
    double *head[4] = {&p.cx, &p.cy, &p.fx, &p.fy};
    for (double *v : head) {
        if (!scan.next(v)) {
            r = Reason::short_read;
            break;
        }
    }
    int j = 0;
    // Up to 16 more numbers follow, the last two being width and height, so at most 14
    // coefficients remain; fewer than two is a short read.
    if (r == Reason::ok) {
        while (j < 16 && scan.next(&p.dcoef[j])) j++;
        if (j <= 1) r = Reason::short_read;
    }
    // The stream is closed before any result is checked, so no exit below leaves it open.
    fclose(f);
    if (scan.too_long()) {
        CLOG(LOG_LEVEL_ERROR, kTag2d, "[%s]%s: a number longer than %d characters\n", path,
             static_cast<int>(NumberScanner::kTokenMax));
        // A too-long token overrides any earlier result, including a short read.
        r = Reason::token_long;
    }
    if (r == Reason::ok) {
        // Trace: 5 coefficients followed by 640 and 480 give j = 7, width and height from dcoef[5]
        // and dcoef[6], n_dcoef = 5, and those two slots reset to 0.
        const double wv = p.dcoef[j - 2], hv = p.dcoef[j - 1];
        p.n_dcoef = j - 2;
        p.dcoef[j - 2] = 0.0;
        p.dcoef[j - 1] = 0.0;
        // After a junk token every later read is 0, so the loop fills all 16 slots and the zero
        // width and height are refused here as lens_dims.
        if (!lens_dim(wv, &p.width) || !lens_dim(hv, &p.height)) r = Reason::lens_dims;
    }
    if (r == Reason::ok) {
        // Intrinsics and coefficients that are not numbers would reach the
        // undistortion maps: refused.
        bool finite = std::isfinite(p.cx) && std::isfinite(p.cy) && std::isfinite(p.fx) && std::isfinite(p.fy);
        // The whole array is tested, including the slots zeroed above and those never read.
        for (double d : p.dcoef) finite = finite && std::isfinite(d);
        if (!finite) r = Reason::lens_range;
    }
    if (r != Reason::ok) {
        CLOG(LOG_LEVEL_DEBUG, kTag2d, "[%s] Load %s: skipped\n", path);
        return r;
    }
    CLOG(LOG_LEVEL_DEBUG, kTag2d, "[%s] Load %s: cx/cy/fx/fy=%.3f/%.3f/%.3f/%.3f, img=%u x %u, n_dcoef=%d\n", path,
         p.cx, p.cy, p.fx, p.fy, p.width, p.height, p.n_dcoef);
    *out = p;
    return Reason::ok;
}

// ---- file names ----------------------------------------------------------------------

namespace {
template <typename Build>
bool checked_name(char *buf, size_t len, const char *what, Build build) {
    if (!buf || len == 0) return false;
    // On every false return the caller's buffer holds an empty string.
    buf[0] = '\0';
    // Clamped so that len + 1 still fits the int the builder takes.
    if (len >= static_cast<size_t>(INT_MAX)) len = INT_MAX - 1;
    // One byte more than the caller has: a name that needs all of it did
    // not fit.
    std::unique_ptr<char[]> tmp(new (std::nothrow) char[len + 1]());
    if (!tmp) {
        CLOG(LOG_LEVEL_ERROR, kTagName, "[%s]cannot build %s file name: out of memory\n", what);
        return false;
    }
    if (!build(tmp.get(), static_cast<int>(len + 1))) {
        CLOG(LOG_LEVEL_ERROR, kTagName, "[%s]cannot build %s file name\n", what);
        return false;
    }
    // Trace for len 16: a 15-character name is copied with its terminator, while one of 16 or more
    // (which a builder cut at 17 bytes would give) is refused.
    const size_t n = strnlen(tmp.get(), len + 1);
    if (n >= len) {
        CLOG(LOG_LEVEL_ERROR, kTagName, "[%s]%s file name longer than %d characters: %.64s...\n", what,
             static_cast<int>(len - 1), tmp.get());
        return false;
    }
    memcpy(buf, tmp.get(), n + 1);
    return true;
}
} // namespace

bool param_file_name(zelox_dev_t *dev, char *buf, size_t len) {
    // The builder counts as failed when it returns null.
    return checked_name(buf, len, "calib param",
                        [dev](char *b, int n) { return zq_priv_get_param_absolute_name(dev, b, n) != nullptr; });
}

bool lens_file_name(zelox_dev_t *dev, char *buf, size_t len, bool binary, bool with_id) {
    return checked_name(buf, len, "lens param", [=](char *b, int n) {
        return zelox_lens_param_filename(dev, b, n, binary, with_id) != nullptr;
    });
}

} // namespace zq::calib

// ---- exported ------------------------------------------------------------------------

using namespace zq::calib;
using zq::get_le32;
using zq::get_le_f32;

extern "C" {

ZELOX_API bool zelox_param_open_file(zelox_param_file_t *pf, const char *path) {
    // Only success or failure reaches the C caller; the Reason stays internal.
    return open_file(pf, path) == Reason::ok;
}

ZELOX_API void zelox_param_close(zelox_param_file_t *pf) {
    // Closing twice, or closing a record that failed to open, does nothing.
    if (!pf || !pf->opened) return;
    if (pf->fp) fclose(pf->fp);
    pf->fp = nullptr;
    pf->opened = 0;
}

ZELOX_API bool zelox_param_len_load_2d_file(zq_calib_len_param_t *out, const char *path) {
    return load_lens_text(path, out) == Reason::ok;
}

ZELOX_API zelox_param_len_bin_t *zelox_param_len_load_bin_fp(FILE *fp) {
    zelox_param_len_bin_t *rec = nullptr;
    // Reads from fp's current position and leaves fp open; the result is null on any failure.
    load_lens_record(fp, &rec);
    return rec;
}

ZELOX_API zelox_param_len_bin_t *zelox_param_len_load_bin_file(const char *path) {
    if (!path) return nullptr;
    FILE *f = zq_fopen_file(kTagBinFile, path, "rb");
    if (!f) {
        CLOG(LOG_LEVEL_TRACE, kTagBinFile, "[%s]%s Open failed\n", path);
        CLOG(LOG_LEVEL_DEBUG, kTagBinFile, "[%s] Load %s: skipped\n", path);
        return nullptr;
    }
    zelox_param_len_bin_t *rec = nullptr;
    load_lens_record(f, &rec);
    // The file is closed before the result is checked, so both paths below leave no stream open.
    fclose(f);
    if (!rec) {
        CLOG(LOG_LEVEL_DEBUG, kTagBinFile, "[%s] Load %s: skipped\n", path);
        return nullptr;
    }
    const auto *b = reinterpret_cast<const uint8_t *>(rec);
    CLOG(LOG_LEVEL_DEBUG, kTagBinFile,
         "[%s] Load %s: cx/cy/fx/fy=%.3f/%.3f/%.3f/%.3f, img=%u x %u, n_dcoef=%d, n_grad=%d, n_reflect=%d\n", path,
         get_le_f32(b + 69), get_le_f32(b + 73), get_le_f32(b + 77), get_le_f32(b + 81), get_le32(b + 149),
         get_le32(b + 153), b[157], static_cast<int>(get_le32(b + 169)), static_cast<int>(get_le32(b + 173)));
    // The caller owns the record and releases it with zelox_param_len_unload.
    return rec;
}

// free(nullptr) does nothing, so passing the null result of a failed load is fine.
ZELOX_API void zelox_param_len_unload(zelox_param_len_bin_t *rec) { free(rec); }

} // extern "C"
