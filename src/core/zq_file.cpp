// Frame files (one text header line, then little-endian samples) and PLY
// point clouds, on plain OS file descriptors.
#include "zq_bytes.h"
#include "zq_files.h"
#include "zq_internal.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Limits on what a frame-file header may describe. They bound every size
// computed from a header before it drives an allocation or a read.
constexpr int kMaxDim = 65535;
constexpr int kMaxSubFrames = 64;
constexpr size_t kMaxFrameSamples = size_t{1} << 28; // 1 GiB of f32
constexpr size_t kHeaderMax = 256;
constexpr size_t kNameMax = 32;

enum SampleType { ST_NONE = 0, ST_U8, ST_U16, ST_U32, ST_F32 };

struct KeptHeader {
    int width = 0;
    int height = 0;
    int n = 1;
    SampleType type = ST_NONE;
};

pthread_mutex_t g_kept_lock = PTHREAD_MUTEX_INITIALIZER;
KeptHeader g_kept_raw, g_kept_dist, g_kept_gray;

// Writes all bytes, retrying partial writes; returns the bytes written.
ssize_t write_all(int fd, const void *buf, size_t len) {
    const char *p = static_cast<const char *>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t r = ::write(fd, p + done, len - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

ssize_t read_all(int fd, void *buf, size_t len) {
    char *p = static_cast<char *>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t r = ::read(fd, p + done, len - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            return done ? static_cast<ssize_t>(done) : -1;
        }
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

// Frame files need a descriptor that can seek: whether a header is written
// or read depends on the position, and a loader moves back to the end of the
// header line. A pipe, FIFO or socket is refused (logged for `func`).
bool seekable(const char *func, int fd) {
    if (lseek(fd, 0, SEEK_CUR) >= 0) return true;
    zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]fd %d cannot seek: frame files need a file, not a pipe or socket\n",
           func, fd);
    return false;
}

// True when the next write through fd lands at offset 0 of the file: the
// position is 0, or, for a descriptor opened for appending, the file is empty.
bool at_file_start(int fd) {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0) return false;
    if (fl & O_APPEND) {
        struct stat st {};
        return fstat(fd, &st) == 0 && st.st_size == 0;
    }
    return lseek(fd, 0, SEEK_CUR) == 0;
}

// Writes the header line when the next write lands at the start of the file
// (frames appended to a file follow its first header). False, logged for
// `func`, when the descriptor cannot seek or the header cannot be written.
bool put_header(const char *func, int fd, const char *kind, const char *text) {
    if (!seekable(func, fd)) return false;
    if (!at_file_start(fd)) return true;
    size_t len = strlen(text);
    if (write_all(fd, text, len) == static_cast<ssize_t>(len)) return true;
    zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]faile to save %s header\n", func, kind);
    return false;
}

// Samples are converted and written through a fixed buffer, a piece at a
// time: a save takes no memory whatever the frame's size. `convert(dst,
// first, count)` fills dst with samples first .. first + count - 1.
template <class T, class Convert>
bool put_samples(int fd, size_t count, Convert convert) {
    constexpr size_t kPiece = 4096;
    T piece[kPiece];
    for (size_t done = 0; done < count;) {
        const size_t n = std::min(kPiece, count - done);
        convert(piece, done, n);
        if (write_all(fd, piece, n * sizeof(T)) != static_cast<ssize_t>(n * sizeof(T))) return false;
        done += n;
    }
    return true;
}

bool dims_ok(int w, int h, int n) {
    return w > 0 && h > 0 && n > 0 && w <= kMaxDim && h <= kMaxDim && n <= kMaxSubFrames &&
           static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(n) <= kMaxFrameSamples;
}

// A raw frame's name travels in the comma-separated header line: it holds no
// separator, blank or control character.
bool name_chars_ok(const char *name, size_t len) {
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == ',' || c <= ' ' || c == 0x7F) return false;
    }
    return true;
}

// A name the writer takes: such characters only, and at most the loader's 32.
bool name_ok(const char *name) {
    size_t len = strlen(name);
    return len <= kNameMax && name_chars_ok(name, len);
}

// One header pattern: the line's fixed start, naming kind and sample type
// ("ZQ_DIST,F32,"), and the type it gives.
struct HeaderPattern {
    const char *start;
    SampleType type;
};

// A number of a header line, as the writers make it: decimal digits only
// (no sign, blank or other character), at least one, no larger than
// INT_MAX. The one parser of every number field; p moves past the digits.
bool header_number(const char *&p, const char *end, int *out) {
    int64_t v = 0;
    const char *q = p;
    while (q < end && *q >= '0' && *q <= '9') {
        v = v * 10 + (*q - '0');
        if (v > INT_MAX) return false;
        q++;
    }
    if (q == p) return false;
    *out = static_cast<int>(v);
    p = q;
    return true;
}

bool header_comma(const char *&p, const char *end) {
    if (p == end || *p != ',') return false;
    p++;
    return true;
}

// Parses one header line (without its newline) whole: a pattern's start,
// then "w,h" (distance, gray) or "w,h,n" and an optional ",name" (raw), and
// nothing after them. A raw name holds no blank, comma or control
// character; of a longer one the first 32 characters are kept.
bool parse_header(const char *line, size_t len, const HeaderPattern *pats, int n_pats, bool raw, KeptHeader *out,
                  char name[kNameMax + 1]) {
    const char *end = line + len;
    for (int i = 0; i < n_pats; i++) {
        const size_t sl = strlen(pats[i].start);
        if (len < sl || memcmp(line, pats[i].start, sl) != 0) continue;
        const char *p = line + sl;
        KeptHeader h;
        h.type = pats[i].type;
        if (!header_number(p, end, &h.width) || !header_comma(p, end) || !header_number(p, end, &h.height))
            return false;
        name[0] = '\0';
        if (raw) {
            if (!header_comma(p, end) || !header_number(p, end, &h.n)) return false;
            if (p != end) {
                if (!header_comma(p, end) || !name_chars_ok(p, static_cast<size_t>(end - p))) return false;
                const size_t nl = std::min(static_cast<size_t>(end - p), kNameMax);
                memcpy(name, p, nl);
                name[nl] = '\0';
                p = end;
            }
        }
        if (p != end) return false;
        *out = h;
        return true;
    }
    return false;
}

// Reads and parses the header at position 0, or checks the kept one.
// Returns the frame's sample count (0 = nothing to read). The header line
// must end with its newline within the first kHeaderMax bytes: a longer
// line, or one without an end, is a bad header, so a frame is never read
// from inside a header.
size_t load_header(const char *func, int fd, KeptHeader &kept, const HeaderPattern *pats, int n_pats, bool raw,
                   char *name_out, int name_size, bool *read_header) {
    *read_header = false;
    if (!seekable(func, fd)) return 0;
    off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos == 0) {
        char hdr[kHeaderMax];
        ssize_t got = read_all(fd, hdr, kHeaderMax);
        if (got <= 0) {
            zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]faile to load ZQ file header\n", func);
            return 0;
        }
        const char *nl = static_cast<const char *>(memchr(hdr, '\n', static_cast<size_t>(got)));
        KeptHeader h;
        char name[kNameMax + 1] = {0};
        const bool matched = nl && parse_header(hdr, static_cast<size_t>(nl - hdr), pats, n_pats, raw, &h, name);
        if (!matched || !dims_ok(h.width, h.height, h.n)) {
            zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]faile to load ZQ file header\n", func);
            zq_locker g(&g_kept_lock);
            kept.width = 0;
            kept.height = 0;
            kept.n = 0;
            kept.type = ST_NONE;
            return 0;
        }
        if (lseek(fd, static_cast<off_t>(nl - hdr + 1), SEEK_SET) < 0) return 0;
        {
            zq_locker g(&g_kept_lock);
            kept = h;
        }
        if (name_out && name_size > 0) snprintf(name_out, static_cast<size_t>(name_size), "%s", name);
        *read_header = true;
    } else if (name_out && name_size > 0) {
        name_out[0] = '\0';
    }
    KeptHeader k;
    {
        zq_locker g(&g_kept_lock);
        k = kept;
    }
    if (k.type == ST_NONE || !dims_ok(k.width, k.height, raw ? k.n : 1)) return 0;
    return static_cast<size_t>(k.width) * static_cast<size_t>(k.height) * static_cast<size_t>(raw ? k.n : 1);
}

size_t sample_bytes(SampleType t) {
    switch (t) {
    case ST_U8: return 1;
    case ST_U16: return 2;
    case ST_U32:
    case ST_F32: return 4;
    default: return 0;
    }
}

// Reads one frame of `samples` samples of type t. Returns the buffer, or
// empty on end of file / error (logged).
bool read_frame(const char *func, int fd, SampleType t, size_t samples, std::vector<uint8_t> &buf) {
    const size_t bytes = samples * sample_bytes(t);
    // The header's size is only a claim: the buffer grows with the bytes
    // that really arrive, so a short file never costs a frame's memory.
    constexpr size_t kFirstPiece = size_t{1} << 20;
    size_t got = 0;
    while (got < bytes) {
        const size_t want = std::min(bytes, got < kFirstPiece ? kFirstPiece : got * 2);
        try {
            buf.resize(want);
        } catch (...) {
            zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]malloc failed!\n", func);
            return false;
        }
        const ssize_t r = read_all(fd, buf.data() + got, want - got);
        if (r < 0) {
            if (got == 0) {
                zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]read %d date failed: ret= %d\n", func,
                       static_cast<int>(bytes), -1);
                return false;
            }
            break;
        }
        got += static_cast<size_t>(r);
        if (got < want) break; // end of file or a read error
    }
    if (got == 0) return false; // end of file
    if (got != bytes) {
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]read %d date failed: ret= %d\n", func, static_cast<int>(bytes),
               static_cast<int>(got));
        return false;
    }
    return true;
}

void report_dims(const KeptHeader &k, int *w, int *h, int *n) {
    if (w) *w = k.width;
    if (h) *h = k.height;
    if (n) *n = k.n;
}

// Number formatting for PLY text is always done in the C locale.
locale_t c_locale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

class CLocaleScope {
public:
    CLocaleScope() : old_(c_locale() ? uselocale(c_locale()) : static_cast<locale_t>(nullptr)) {}
    ~CLocaleScope() {
        if (old_) uselocale(old_);
    }

private:
    locale_t old_;
};

void point_colour(zelox_pcl_format_e fmt, float w, uint8_t rgb[3]) {
    uint32_t v = static_cast<uint32_t>(static_cast<uint64_t>(zq_trunc_i64(w)));
    if (fmt == ZELOX_PCL_FORMAT_XYZI) {
        rgb[0] = rgb[1] = rgb[2] = static_cast<uint8_t>(v);
    } else {
        rgb[0] = static_cast<uint8_t>(v);
        rgb[1] = static_cast<uint8_t>(v >> 8);
        rgb[2] = static_cast<uint8_t>(v >> 16);
    }
}

} // namespace

extern "C" {

ZELOX_API int zelox_file_open(const char *path, const char *mode) {
    if (!path || !mode || !mode[0]) return -1;
    // The C library's mode strings, mapped to open(2) flags so that no stdio
    // stream is left behind the descriptor.
    const int flags = zq_open_flags(mode);
    if (flags < 0) return -1;
    return zq_open_file(__func__, path, flags, 0644);
}

ZELOX_API int zelox_file_close(int fd) { return ::close(fd); }

ZELOX_API bool zelox_frame_save_raw(int fd, zelox_frame_save_fmt_t fmt, const uint16_t *raw, int raw_len, int w, int h,
                                    int n, const char *name) {
    if (fd < 0 || !raw || raw_len <= 0 || !dims_ok(w, h, n)) {
        ZQ_LOGE("[%s]wrong param: raw_len=%d, w=%d, h=%d\n", raw_len, w, h);
        return 0;
    }
    const size_t frame = static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(n);
    if (static_cast<size_t>(raw_len) % frame != 0) {
        ZQ_LOGE("[%s]wrong param: raw_len=%d, w=%d, h=%d\n", raw_len, w, h);
        return 0;
    }
    if (!name) name = "";
    if (!name_ok(name)) {
        ZQ_LOGE("[%s]wrong frame name: it must have at most 32 characters, no blank or comma\n");
        return 0;
    }
    if (fmt != ZELOX_FRAME_SAVE_UINT16 && fmt != ZELOX_FRAME_SAVE_UINT32) {
        ZQ_LOGE("[%s]wrong raw save format: %d\n", static_cast<int>(fmt));
        return 0;
    }
    char hdr[kHeaderMax];
    snprintf(hdr, sizeof(hdr), fmt == ZELOX_FRAME_SAVE_UINT16 ? "ZQ_RAW,U16,%d,%d,%d,%s\n" : "ZQ_RAW,U32,%d,%d,%d,%s\n",
             w, h, n, name);
    if (!put_header(__func__, fd, "ZQ_RAW", hdr)) return 0;
    const size_t count = static_cast<size_t>(raw_len);
    if (fmt == ZELOX_FRAME_SAVE_UINT16) {
        size_t bytes = count * 2;
        if (write_all(fd, raw, bytes) != static_cast<ssize_t>(bytes)) {
            ZQ_LOGE("[%s]faile to save ZQ_RAW U16 data: %d bytes\n", static_cast<int>(bytes));
            return 0;
        }
        return 1;
    }
    if (!put_samples<uint32_t>(fd, count, [raw](uint32_t *d, size_t first, size_t k) {
            zq_conv_u16_u32(d, raw + first, static_cast<int>(k), 1);
        })) {
        ZQ_LOGE("[%s]faile to save ZQ_RAW U32 data: %d bytes\n", static_cast<int>(count * 4));
        return 0;
    }
    return 1;
}

ZELOX_API bool zelox_frame_save_distance(int fd, zelox_frame_save_fmt_t fmt, const float *dist, int dist_len, int w,
                                         int h) {
    if (fd < 0 || !dist || dist_len <= 0 || !dims_ok(w, h, 1)) {
        ZQ_LOGE("[%s]wrong param: dist_len=%d, w=%d, h=%d\n", dist_len, w, h);
        return 0;
    }
    const size_t frame = static_cast<size_t>(w) * static_cast<size_t>(h);
    const size_t count = static_cast<size_t>(dist_len) / frame * frame; // whole frames only
    if (count == 0) {
        ZQ_LOGE("[%s]wrong param: dist_len=%d, w=%d, h=%d\n", dist_len, w, h);
        return 0;
    }
    const char *hfmt;
    const char *dfmt;
    switch (fmt) {
    case ZELOX_FRAME_SAVE_FLOAT32:
        hfmt = "ZQ_DIST,F32,%d,%d\n";
        dfmt = "[%s]faile to save ZQ_DIST F32 data: %d bytes\n";
        break;
    case ZELOX_FRAME_SAVE_UINT32:
        hfmt = "ZQ_DIST,U32,%d,%d\n";
        dfmt = "[%s]faile to save ZQ_DIST U32 data: %d bytes\n";
        break;
    case ZELOX_FRAME_SAVE_UINT16:
        hfmt = "ZQ_DIST,U16,%d,%d\n";
        dfmt = "[%s]faile to save ZQ_DIST U16 data: %d bytes\n";
        break;
    default: ZQ_LOGE("[%s]wrong distance save format: %d\n", static_cast<int>(fmt)); return 0;
    }
    char hdr[kHeaderMax];
    snprintf(hdr, sizeof(hdr), hfmt, w, h);
    if (!put_header(__func__, fd, "ZQ_DIST", hdr)) return 0;
    bool ok;
    size_t want;
    if (fmt == ZELOX_FRAME_SAVE_FLOAT32) {
        want = count * 4;
        ok = write_all(fd, dist, want) == static_cast<ssize_t>(want);
    } else if (fmt == ZELOX_FRAME_SAVE_UINT32) {
        want = count * 4;
        ok = put_samples<uint32_t>(fd, count, [dist](uint32_t *d, size_t first, size_t k) {
            zq_conv_f32_u32(d, dist + first, static_cast<int>(k), 1000.0f);
        });
    } else {
        want = count * 2;
        ok = put_samples<uint16_t>(fd, count, [dist](uint16_t *d, size_t first, size_t k) {
            zq_conv_f32_u16(d, dist + first, static_cast<int>(k), 1000.0f);
        });
    }
    if (!ok) {
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", dfmt, __func__, static_cast<int>(want));
        return 0;
    }
    return 1;
}

ZELOX_API bool zelox_frame_save_gray(int fd, zelox_frame_save_fmt_t fmt, const float *gray, int gray_len, int w,
                                     int h) {
    if (fd < 0 || !gray || gray_len <= 0 || !dims_ok(w, h, 1)) {
        ZQ_LOGE("[%s]wrong param: gray_len=%d, w=%d, h=%d\n", gray_len, w, h);
        return 0;
    }
    if (fmt != ZELOX_FRAME_SAVE_UINT16 && fmt != ZELOX_FRAME_SAVE_UINT8) {
        ZQ_LOGE("[%s]wrong gray save format: %d\n", static_cast<int>(fmt));
        return 0;
    }
    size_t count = static_cast<size_t>(gray_len);
    const size_t frame = static_cast<size_t>(w) * static_cast<size_t>(h);
    if (count > frame) count = frame;
    char hdr[kHeaderMax];
    snprintf(hdr, sizeof(hdr), fmt == ZELOX_FRAME_SAVE_UINT16 ? "ZQ_GRAY,U16,%d,%d\n" : "ZQ_GRAY,U8,%d,%d\n", w, h);
    if (!put_header(__func__, fd, "ZQ_GRAY", hdr)) return 0;
    if (fmt == ZELOX_FRAME_SAVE_UINT16) {
        if (!put_samples<uint16_t>(fd, count, [gray](uint16_t *d, size_t first, size_t k) {
                zq_conv_f32_u16(d, gray + first, static_cast<int>(k), 1.0f);
            })) {
            ZQ_LOGE("[%s]faile to save ZQ_GRAY U16 data: %d bytes\n", static_cast<int>(count * 2));
            return 0;
        }
    } else {
        if (!put_samples<uint8_t>(fd, count, [gray](uint8_t *d, size_t first, size_t k) {
                zq_conv_f32_u8(d, gray + first, static_cast<int>(k), 1.0f);
            })) {
            ZQ_LOGE("[%s]faile to save ZQ_GRAY U8 data: %d bytes\n", static_cast<int>(count));
            return 0;
        }
    }
    return 1;
}

ZELOX_API int zelox_frame_load_raw(int fd, uint16_t *raw, int raw_len, int *w, int *h, int *n, char *name,
                                   int name_size) {
    static const HeaderPattern pats[] = {{"ZQ_RAW,U32,", ST_U32}, {"ZQ_RAW,U16,", ST_U16}};
    if (fd < 0 || !raw || raw_len <= 0) return 0;
    bool fresh = false;
    size_t samples = load_header(__func__, fd, g_kept_raw, pats, 2, true, name, name_size, &fresh);
    if (!samples) return 0;
    KeptHeader k;
    {
        zq_locker g(&g_kept_lock);
        k = g_kept_raw;
    }
    std::vector<uint8_t> buf;
    if (!read_frame(__func__, fd, k.type, samples, buf)) return 0;
    size_t store = samples < static_cast<size_t>(raw_len) ? samples : static_cast<size_t>(raw_len);
    if (k.type == ST_U16) {
        memcpy(raw, buf.data(), store * 2);
    } else {
        for (size_t i = 0; i < store; i++) raw[i] = static_cast<uint16_t>(zq::get_le32(&buf[i * 4]));
    }
    report_dims(k, w, h, n);
    return static_cast<int>(store);
}

static int load_float_frame(const char *func, int fd, KeptHeader &kept, const HeaderPattern *pats, int n_pats,
                            float *dst, int dst_len, int *w, int *h, float int_scale) {
    if (fd < 0 || !dst || dst_len <= 0) return 0;
    bool fresh = false;
    size_t samples = load_header(func, fd, kept, pats, n_pats, false, nullptr, 0, &fresh);
    if (!samples) return 0;
    KeptHeader k;
    {
        zq_locker g(&g_kept_lock);
        k = kept;
    }
    std::vector<uint8_t> buf;
    if (!read_frame(func, fd, k.type, samples, buf)) return 0;
    size_t store = samples < static_cast<size_t>(dst_len) ? samples : static_cast<size_t>(dst_len);
    switch (k.type) {
    case ST_F32: memcpy(dst, buf.data(), store * 4); break;
    case ST_U32:
        for (size_t i = 0; i < store; i++) dst[i] = static_cast<float>(zq::get_le32(&buf[i * 4])) / int_scale;
        break;
    case ST_U16:
        for (size_t i = 0; i < store; i++) dst[i] = static_cast<float>(zq::get_le16(&buf[i * 2])) / int_scale;
        break;
    case ST_U8:
        for (size_t i = 0; i < store; i++) dst[i] = static_cast<float>(buf[i]) / int_scale;
        break;
    default: return 0;
    }
    report_dims(k, w, h, nullptr);
    return static_cast<int>(store);
}

ZELOX_API int zelox_frame_load_distance(int fd, float *dist, int dist_len, int *w, int *h) {
    static const HeaderPattern pats[] = {{"ZQ_DIST,F32,", ST_F32}, {"ZQ_DIST,U32,", ST_U32}, {"ZQ_DIST,U16,", ST_U16}};
    return load_float_frame(__func__, fd, g_kept_dist, pats, 3, dist, dist_len, w, h, 1000.0f);
}

ZELOX_API int zelox_frame_load_gray(int fd, float *gray, int gray_len, int *w, int *h) {
    static const HeaderPattern pats[] = {{"ZQ_GRAY,U8,", ST_U8}, {"ZQ_GRAY,U16,", ST_U16}};
    return load_float_frame(__func__, fd, g_kept_gray, pats, 2, gray, gray_len, w, h, 1.0f);
}

ZELOX_API bool zelox_frame_save_ply(int fd, const float *pcl, int pcl_len, zelox_pcl_format_e fmt, bool binary) {
    if (fd < 0 || !pcl || pcl_len <= 0 || static_cast<unsigned>(fmt) > 2) {
        ZQ_LOGE("[%s]wrong parameters\n");
        return 0;
    }
    const int stride = fmt == ZELOX_PCL_FORMAT_XYZ ? 3 : 4;
    if (pcl_len % stride != 0) {
        if (fmt == ZELOX_PCL_FORMAT_XYZ)
            ZQ_LOGE("[%s]wrong pcl_len: %d for ZELOX_PCL_FORMAT_XYZ\n", pcl_len);
        else
            ZQ_LOGE("[%s]wrong pcl_len: %d for ZELOX_PCL_FORMAT_XYZD/ZELOX_PCL_FORMAT_XYZI\n", pcl_len);
        return 0;
    }
    const int n_pcl = pcl_len / stride;
    CLocaleScope c_numbers;

    char line[256];
    auto put_line = [&](bool vertex_msg, const char *fmt_str, auto... args) -> bool {
        int k = snprintf(line, sizeof(line), fmt_str, args...);
        if (k < 0 || k >= static_cast<int>(sizeof(line)) || write_all(fd, line, static_cast<size_t>(k)) != k) {
            if (vertex_msg)
                ZQ_LOGE("[%s]write PLY vertex line failed: fd = %d\n", fd);
            else
                ZQ_LOGE("[%s]write PLY header failed: fd = %d\n", fd);
            return false;
        }
        return true;
    };
    if (!put_line(false, "ply\nformat %s 1.0\n", binary ? "binary_little_endian" : "ascii")) return 0;
    if (!put_line(true, "element vertex %d\nproperty float32 x\nproperty float32 y\nproperty float32 z\n", n_pcl))
        return 0;
    if (stride == 4 &&
        !put_line(true, "%s", "property   uint8   red\nproperty   uint8   green\nproperty   uint8   blue\n"))
        return 0;
    if (!put_line(false, "%s", "end_header\n")) return 0;

    if (binary && stride == 3) {
        size_t bytes = static_cast<size_t>(pcl_len) * 4;
        if (write_all(fd, pcl, bytes) != static_cast<ssize_t>(bytes)) {
            ZQ_LOGE("[%s]write PLY data %u bytes failed: fd = %d\n", static_cast<unsigned>(bytes), fd);
            return 0;
        }
        return 1;
    }

    // Points are formatted into a fixed chunk (no memory taken) and written
    // in large pieces; a point's text always fits the room past kChunk.
    constexpr size_t kChunk = 1 << 14;
    char out[kChunk + sizeof(line)];
    size_t used = 0;
    int chunk_first = 0;
    auto flush = [&](int next_point) -> bool {
        if (used == 0) return true;
        bool ok = write_all(fd, out, used) == static_cast<ssize_t>(used);
        used = 0;
        if (!ok) {
            if (binary)
                ZQ_LOGE("[%s]write PLY data failed: fd = %d, pcl_ofs=%d\n", fd, chunk_first * stride);
            else
                ZQ_LOGE("[%s]write PLY data failed: fd = %d, n_pcl=%d\n", fd, chunk_first);
            return false;
        }
        chunk_first = next_point;
        return true;
    };
    for (int i = 0; i < n_pcl; i++) {
        const float *p = pcl + static_cast<size_t>(i) * stride;
        if (binary) {
            char rec[15];
            memcpy(rec, p, 12);
            uint8_t rgb[3];
            point_colour(fmt, p[3], rgb);
            memcpy(rec + 12, rgb, 3);
            memcpy(out + used, rec, sizeof rec);
            used += sizeof rec;
        } else {
            int k;
            if (stride == 3) {
                k = snprintf(line, sizeof(line), "%f %f %f\n", p[0], p[1], p[2]);
            } else {
                uint8_t rgb[3];
                point_colour(fmt, p[3], rgb);
                k = snprintf(line, sizeof(line), "%f %f %f %d %d %d\n", p[0], p[1], p[2], rgb[0], rgb[1], rgb[2]);
            }
            if (k < 0 || k >= static_cast<int>(sizeof(line))) {
                flush(i);
                ZQ_LOGE("[%s]write PLY data failed: fd = %d, n_pcl=%d\n", fd, i);
                return 0;
            }
            memcpy(out + used, line, static_cast<size_t>(k));
            used += static_cast<size_t>(k);
        }
        if (used >= kChunk && !flush(i + 1)) return 0;
    }
    return flush(n_pcl) ? 1 : 0;
}

} // extern "C"
