// Frame files (one text header line, then little-endian samples) and PLY
// point clouds, on plain OS file descriptors.
#include "zq_bytes.h"
#include "zq_internal.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
// `func`, when the header cannot be written.
bool put_header(const char *func, int fd, const char *kind, const char *text) {
    if (!at_file_start(fd)) return true;
    size_t len = strlen(text);
    if (write_all(fd, text, len) == static_cast<ssize_t>(len)) return true;
    zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]faile to save %s header\n", func, kind);
    return false;
}

bool dims_ok(int w, int h, int n) {
    return w > 0 && h > 0 && n > 0 && w <= kMaxDim && h <= kMaxDim && n <= kMaxSubFrames &&
           static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(n) <= kMaxFrameSamples;
}

// A raw frame's name travels in the comma-separated header line: it must not
// contain separators or blanks and must fit the loader's 32 characters.
bool name_ok(const char *name) {
    size_t len = strlen(name);
    if (len > kNameMax) return false;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == ',' || c <= ' ' || c == 0x7F) return false;
    }
    return true;
}

// Reads and parses the header at position 0, or checks the kept one.
// Returns the frame's sample count (0 = nothing to read).
struct HeaderPattern {
    const char *fmt;
    SampleType type;
};

size_t load_header(const char *func, int fd, KeptHeader &kept, const HeaderPattern *pats, int n_pats, bool raw,
                   char *name_out, int name_size, bool *read_header) {
    *read_header = false;
    off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos == 0) {
        char hdr[kHeaderMax + 1];
        ssize_t got = read_all(fd, hdr, kHeaderMax);
        if (got <= 0) {
            zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]faile to load ZQ file header\n", func);
            return 0;
        }
        hdr[got] = '\0';
        size_t hlen = static_cast<size_t>(got);
        if (const char *nl = static_cast<const char *>(memchr(hdr, '\n', hlen))) {
            hlen = static_cast<size_t>(nl - hdr) + 1;
        }
        hdr[hlen] = '\0';
        KeptHeader h;
        char name[kNameMax + 1] = {0};
        bool matched = false;
        for (int i = 0; i < n_pats && !matched; i++) {
            int w = 0, hh = 0, n = 1;
            int r;
            if (raw) {
                r = sscanf(hdr, pats[i].fmt, &w, &hh, &n, name);
                // A raw header with an empty name has only three fields.
                matched = r >= 3;
                if (r == 3) name[0] = '\0';
            } else {
                r = sscanf(hdr, pats[i].fmt, &w, &hh);
                matched = r == 2;
            }
            if (matched) {
                h.width = w;
                h.height = hh;
                h.n = raw ? n : 1;
                h.type = pats[i].type;
            }
        }
        if (!matched || !dims_ok(h.width, h.height, h.n)) {
            zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]faile to load ZQ file header\n", func);
            zq_locker g(&g_kept_lock);
            kept.width = 0;
            kept.height = 0;
            kept.n = 0;
            kept.type = ST_NONE;
            return 0;
        }
        if (lseek(fd, static_cast<off_t>(hlen), SEEK_SET) < 0) return 0;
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
    bool plus = strchr(mode, '+') != nullptr;
    int flags;
    switch (mode[0]) {
    case 'r': flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: return -1;
    }
    if (strchr(mode, 'x') && mode[0] == 'w') flags |= O_EXCL;
    flags |= O_CLOEXEC;
    return ::open(path, flags, 0644);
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
    std::vector<uint32_t> wide(count);
    zq_conv_u16_u32(wide.data(), raw, raw_len, 1);
    size_t bytes = count * 4;
    if (write_all(fd, wide.data(), bytes) != static_cast<ssize_t>(bytes)) {
        ZQ_LOGE("[%s]faile to save ZQ_RAW U32 data: %d bytes\n", static_cast<int>(bytes));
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
    const int n = static_cast<int>(count);
    ssize_t want;
    ssize_t got;
    if (fmt == ZELOX_FRAME_SAVE_FLOAT32) {
        want = static_cast<ssize_t>(count * 4);
        got = write_all(fd, dist, count * 4);
    } else if (fmt == ZELOX_FRAME_SAVE_UINT32) {
        std::vector<uint32_t> v(count);
        zq_conv_f32_u32(v.data(), dist, n, 1000.0f);
        want = static_cast<ssize_t>(count * 4);
        got = write_all(fd, v.data(), count * 4);
    } else {
        std::vector<uint16_t> v(count);
        zq_conv_f32_u16(v.data(), dist, n, 1000.0f);
        want = static_cast<ssize_t>(count * 2);
        got = write_all(fd, v.data(), count * 2);
    }
    if (got != want) {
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
    const int n = static_cast<int>(count);
    if (fmt == ZELOX_FRAME_SAVE_UINT16) {
        std::vector<uint16_t> v(count);
        zq_conv_f32_u16(v.data(), gray, n, 1.0f);
        if (write_all(fd, v.data(), count * 2) != static_cast<ssize_t>(count * 2)) {
            ZQ_LOGE("[%s]faile to save ZQ_GRAY U16 data: %d bytes\n", static_cast<int>(count * 2));
            return 0;
        }
    } else {
        std::vector<uint8_t> v(count);
        zq_conv_f32_u8(v.data(), gray, n, 1.0f);
        if (write_all(fd, v.data(), count) != static_cast<ssize_t>(count)) {
            ZQ_LOGE("[%s]faile to save ZQ_GRAY U8 data: %d bytes\n", static_cast<int>(count));
            return 0;
        }
    }
    return 1;
}

ZELOX_API int zelox_frame_load_raw(int fd, uint16_t *raw, int raw_len, int *w, int *h, int *n, char *name,
                                   int name_size) {
    static const HeaderPattern pats[] = {{"ZQ_RAW,U32,%d,%d,%d,%32s", ST_U32}, {"ZQ_RAW,U16,%d,%d,%d,%32s", ST_U16}};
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
    static const HeaderPattern pats[] = {
        {"ZQ_DIST,F32,%d,%d", ST_F32}, {"ZQ_DIST,U32,%d,%d", ST_U32}, {"ZQ_DIST,U16,%d,%d", ST_U16}};
    return load_float_frame(__func__, fd, g_kept_dist, pats, 3, dist, dist_len, w, h, 1000.0f);
}

ZELOX_API int zelox_frame_load_gray(int fd, float *gray, int gray_len, int *w, int *h) {
    static const HeaderPattern pats[] = {{"ZQ_GRAY,U8,%d,%d", ST_U8}, {"ZQ_GRAY,U16,%d,%d", ST_U16}};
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

    // Points are formatted into a chunk and written in large pieces.
    constexpr size_t kChunk = 1 << 16;
    std::vector<char> out;
    out.reserve(kChunk + 256);
    int chunk_first = 0;
    auto flush = [&](int next_point) -> bool {
        if (out.empty()) return true;
        bool ok = write_all(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
        out.clear();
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
            out.insert(out.end(), rec, rec + 15);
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
            out.insert(out.end(), line, line + k);
        }
        if (out.size() >= kChunk && !flush(i + 1)) return 0;
    }
    return flush(n_pcl) ? 1 : 0;
}

} // extern "C"
