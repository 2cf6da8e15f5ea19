// The logger: console and file sinks, line prefix, colours, rotation, dumps.
#include "zq_files.h"
#include "zq_internal.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The mutex guards fp, the rotation fields and the file writes; is_tty is set once at init from
// stdout.
struct zq_log_priv_t {
    pthread_mutex_t mutex;
    uint8_t rotate_en;
    uint64_t rotate_size;
    char *rotate_path;
    uint8_t is_tty;
};

namespace {

// The static record starts zeroed, so inited is 0 and every call on the default logger writes
// nothing until zq_log_init(nullptr, ...) has run.
zq_log_t g_default_log;

// Indices into the record's level[] and flush[] arrays, and the sink numbers zq_log_cfg accepts.
enum { SINK_CON = 0, SINK_FILE = 1, SINK_3RD = 2 };
// snprintf cuts a longer prefix (a long tag or name) to 127 characters.
constexpr int kPrefixLen = 128;

// Levels above 6, ZQ_ASSERT_LEVEL 9999 among them, and negative levels take the default colour.
const char *level_colour(int level) {
    switch (level) {
    case 0: return "\x1b[36;1m";
    case 1: return "\x1b[37m";
    case 2: return "\x1b[37;1m";
    case 3: return "\x1b[30;1m";
    case 4: return "\x1b[35;1m";
    case 5: return "\x1b[33;1m";
    case 6: return "\x1b[31;1m";
    default: return "\x1b[31;1m";
    }
}
const char kColourReset[] = "\x1b[0m";

// A null record means the default logger, so every public call accepts nullptr.
zq_log_t *resolve(zq_log_t *log) { return log ? log : &g_default_log; }

// Gives NULL when malloc fails; callers check for it.
char *dup_str(const char *s) {
    size_t n = strlen(s) + 1;
    char *p = static_cast<char *>(malloc(n));
    if (p) memcpy(p, s, n);
    return p;
}

// Zeroing the record sets inited to 0, so later calls on it do nothing; the mutex is not destroyed
// here, and zq_log_uninit does that first.
void release(zq_log_t *log) {
    if (log->fp) fclose(log->fp);
    free(log->path);
    if (log->priv) {
        free(log->priv->rotate_path);
        free(log->priv);
    }
    memset(log, 0, sizeof(*log));
}

// Reopens the log file; the caller holds the mutex. When rotation is on and
// the file grew past the limit, the file first moves to the rotate path. If
// that move fails the file is reopened for appending so nothing is lost.
void reload_locked(zq_log_t *log, int truncate) {
    zq_log_priv_t *p = log->priv;
    if (!log->fp) return;
    // The position at close is taken as the file size for the rotation test.
    long pos = ftell(log->fp);
    fclose(log->fp);
    log->fp = nullptr;
    bool keep = false;
    // The test is strictly greater: with rotate_size 1000, a position of 1001 rotates and 1000
    // does not.
    if (p->rotate_en && p->rotate_path && pos >= 0 && static_cast<uint64_t>(pos) > p->rotate_size) {
        // Any older rotated file is removed first, so one earlier generation is kept.
        remove(p->rotate_path);
        int r = rename(log->path, p->rotate_path);
        if (r != 0) {
            fprintf(stdout, "rename log to %s failed: r=%d\n", p->rotate_path, r);
            // keep forces "ab" even when truncation was asked, so the lines still in the unmoved
            // file survive.
            keep = true;
        }
    }
    // The null tag sends a refusal to stderr rather than through a logger whose mutex the caller
    // already holds; if the reopen fails fp stays NULL and file output stops.
    log->fp = zq_fopen_file(nullptr, log->path, (truncate && !keep) ? "wb" : "ab");
    if (!log->fp) fprintf(stderr, "cannot reopen file %s for write\n", log->path);
}

void make_prefix(zq_log_t *log, const char *tag, char *out) {
    uint32_t tid = zq_thread_id();
    zq_timeval_t tv{};
    struct tm tmv {};
    bool ok;
    {
        // If localtime fails the zeroed tm prints as "19000100 00:00:00".
        zq_locker g(&log->priv->mutex);
        zq_gettimeofday(&tv, nullptr);
        int64_t sec = tv.tv_sec;
        ok = zq_localtime_r(&sec, &tmv) != nullptr;
    }
    if (!ok) memset(&tmv, 0, sizeof(tmv));
    // Layout YYYYMMDD HH:MM:SS.mmm[thread][tag], with milliseconds from tv_usec / 1000 and the
    // logger's name when no tag is given.
    snprintf(out, kPrefixLen, "%04u%02u%02u %02u:%02u:%02u.%03u[%u][%s]", static_cast<unsigned>(tmv.tm_year + 1900),
             static_cast<unsigned>(tmv.tm_mon + 1), static_cast<unsigned>(tmv.tm_mday),
             static_cast<unsigned>(tmv.tm_hour), static_cast<unsigned>(tmv.tm_min), static_cast<unsigned>(tmv.tm_sec),
             static_cast<unsigned>(tv.tv_usec / 1000), tid, tag ? tag : log->name);
}

void write_line(zq_log_t *log, int level, bool no_prefix, const char *tag, const char *fmt, va_list ap) {
    // A record that was never initialised, or has been uninitialised, logs nothing.
    if (!log->inited || !log->priv) return;
    if (!fmt) fmt = "";
    // The cast makes a negative level huge: -1 becomes 4294967295 and passes every threshold.
    const uint32_t lv = static_cast<uint32_t>(level);
    // A sink takes a line whose level is at least its own threshold; the defaults are console 5
    // and file 1.
    const bool to_con = lv >= log->level[SINK_CON];
    // The file pointer is only looked at under the mutex; here it is just a hint.
    const bool to_file = lv >= log->level[SINK_FILE];
    if (!to_con && !to_file) return;

    char prefix[kPrefixLen];
    prefix[0] = '\0';
    // One prefix serves both sinks; with no_prefix it stays empty.
    if (!no_prefix) make_prefix(log, tag, prefix);

    if (to_con) {
        va_list aq;
        // Each sink formats from its own va_copy, because vfprintf consumes the list it is given.
        va_copy(aq, ap);
        if (log->priv->is_tty) {
            fprintf(stdout, "%s%s", level_colour(level), prefix);
            vfprintf(stdout, fmt, aq);
            fputs(kColourReset, stdout);
        } else {
            fputs(prefix, stdout);
            vfprintf(stdout, fmt, aq);
        }
        va_end(aq);
        if (log->flush[SINK_CON]) fflush(stdout);
    }

    if (to_file) {
        zq_log_priv_t *p = log->priv;
        zq_locker g(&p->mutex);
        // fp and the level are checked again under the mutex, since a reload or zq_log_cfg may
        // have changed them since the unlocked test.
        if (log->fp && lv >= log->level[SINK_FILE]) {
            va_list aq;
            va_copy(aq, ap);
            fputs(prefix, log->fp);
            vfprintf(log->fp, fmt, aq);
            va_end(aq);
            if (log->flush[SINK_FILE]) fflush(log->fp);
            // The size is checked after every line; reload_locked with truncate 1 starts the new
            // file empty, unless the rename failed.
            if (p->rotate_en && p->rotate_path) {
                long pos = ftell(log->fp);
                if (pos >= 0 && static_cast<uint64_t>(pos) > p->rotate_size) reload_locked(log, 1);
            }
        }
    }
}

// Appends to a bounded text buffer; silently stops when it is full.
struct BoundedText {
    // buf must hold cap + 1 bytes, for the terminator written after each put.
    char *buf;
    size_t cap; // characters that fit, terminator excluded
    size_t len = 0;
    void put(const char *s, size_t n) {
        // Once full, later pieces are dropped, and the piece that crosses the limit is cut at it.
        if (len >= cap) return;
        size_t room = cap - len;
        if (n > room) n = room;
        memcpy(buf + len, s, n);
        len += n;
        buf[len] = '\0';
    }
    void puts(const char *s) { put(s, strlen(s)); }
};

} // namespace

extern "C" {

ZELOX_API zq_log_t *zq_log_default(void) { return &g_default_log; }

ZELOX_API zq_log_t *zq_log_init(zq_log_t *log, const char *path, const char *name) {
    log = resolve(log);
    // The record must not be initialised already: the memset overwrites its file and allocation
    // pointers without releasing them.
    memset(log, 0, sizeof(*log));
    log->level[SINK_CON] = 5;
    log->level[SINK_FILE] = 1;
    log->level[SINK_3RD] = 7;

    if (path) {
        // The file is opened for appending, so earlier content is kept; a non-regular path is
        // refused with a line on stderr.
        log->fp = zq_fopen_file(nullptr, path, "ab");
        if (!log->fp) {
            fprintf(stderr, "cannot open file %s for write\n", path);
            release(log);
            return nullptr;
        }
        log->path = dup_str(path);
        if (!log->path) {
            fprintf(stderr, "malloc failed\n");
            release(log);
            return nullptr;
        }
    } else {
        // Without a file the file threshold is 7, but nothing is written anyway, since fp is NULL.
        log->level[SINK_FILE] = 7;
    }

    if (name) {
        snprintf(log->name, sizeof(log->name), "%s", name);
    } else {
        snprintf(log->name, sizeof(log->name), "%s", "NONE");
    }

    log->priv = static_cast<zq_log_priv_t *>(calloc(1, sizeof(zq_log_priv_t)));
    if (!log->priv) {
        fprintf(stderr, "malloc failed\n");
        // A failed calloc ends the process with -3 instead of returning NULL.
        exit(-3);
    }
    // stdout is tested once, so redirecting it later does not change whether colours are used.
    log->priv->is_tty = isatty(1) ? 1 : 0;
    if (pthread_mutex_init(&log->priv->mutex, nullptr) != 0) {
        fprintf(stderr, "mutex create failed\n");
        release(log);
        return nullptr;
    }
    // inited is set last, so the other calls ignore the record until it is fully built.
    log->inited = 1;
    return log;
}

ZELOX_API void zq_log_uninit(zq_log_t *log) {
    log = resolve(log);
    // A record that zq_log_init did not finish (inited 0) owns nothing: its
    // other bytes may be anything (a record on the stack), so nothing it
    // points to is closed or freed.
    if (!log->inited) {
        memset(log, 0, sizeof(*log));
        return;
    }
    // No other thread may be logging through this record while its mutex is destroyed.
    if (log->priv) pthread_mutex_destroy(&log->priv->mutex);
    release(log);
}

// Returns 1 when the setting was taken. The console and third sinks always take it; the file sink
// takes its level only while a file is open, but its flush flag is stored either way.
ZELOX_API uint8_t zq_log_cfg(zq_log_t *log, int sink, int level, uint8_t flush) {
    log = resolve(log);
    switch (sink) {
    case SINK_CON:
    case SINK_3RD:
        log->flush[sink] = flush;
        log->level[sink] = static_cast<uint32_t>(level);
        return 1;
    case SINK_FILE: {
        log->flush[sink] = flush;
        bool open = false;
        if (log->inited && log->priv) {
            zq_locker g(&log->priv->mutex);
            open = log->fp != nullptr;
            if (open) log->level[sink] = static_cast<uint32_t>(level);
        }
        return open ? 1 : 0;
    }
    default: return 0;
    }
}

ZELOX_API void zq_log_rotate_enable(zq_log_t *log, const char *rotate_path, uint64_t size) {
    log = resolve(log);
    if (!log->inited || !log->priv) return;
    // The copy is made before the lock is taken; if it fails the path is NULL, and rotation stays
    // inactive because every rotation test also needs a path.
    char *copy = rotate_path ? dup_str(rotate_path) : nullptr;
    zq_locker g(&log->priv->mutex);
    free(log->priv->rotate_path);
    log->priv->rotate_path = copy;
    log->priv->rotate_size = size;
    // Rotation is switched on even when the path is NULL.
    log->priv->rotate_en = 1;
}

ZELOX_API void zq_log_rotate_disable(zq_log_t *log) {
    log = resolve(log);
    if (!log->inited || !log->priv) return;
    zq_locker g(&log->priv->mutex);
    // Disabling keeps the path and size; enabling again replaces both.
    log->priv->rotate_en = 0;
}

ZELOX_API void zq_log_reload(zq_log_t *log, int truncate) {
    log = resolve(log);
    if (!log->inited || !log->priv) return;
    zq_locker g(&log->priv->mutex);
    reload_locked(log, truncate);
}

ZELOX_API void zq_log_vfprintf(zq_log_t *log, int level, uint8_t no_prefix, const char *tag, const char *fmt,
                               va_list ap) {
    // write_line reads ap only through va_copy copies.
    write_line(resolve(log), level, no_prefix != 0, tag, fmt, ap);
}

ZELOX_API void zq_log(zq_log_t *log, int level, const char *tag, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write_line(resolve(log), level, false, tag, fmt, ap);
    va_end(ap);
}

ZELOX_API void zq_log_fprintf(zq_log_t *log, int level, uint8_t no_prefix, const char *tag, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write_line(resolve(log), level, no_prefix != 0, tag, fmt, ap);
    va_end(ap);
}

ZELOX_API void zq_log_raw(zq_log_t *log, int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // A raw line has neither a prefix nor a tag.
    write_line(resolve(log), level, true, nullptr, fmt, ap);
    va_end(ap);
}

ZELOX_API void zq_log_hex(zq_log_t *log, int level, const void *data, int len, uint8_t with_prefix) {
    if (!data || len < 1) return;
    const uint8_t *b = static_cast<const uint8_t *>(data);
    // A row needs at most 10 + 48 + 3 + 16 + 2 = 79 bytes, even with an 8-digit offset past
    // 0xFFFF.
    char line[16 * 4 + 32];
    for (int ofs = 0; ofs < len; ofs += 16) {
        // The last row may be short: with len 20 the second row shows 4 bytes, and the other 12
        // hex columns are padded with spaces.
        int n = len - ofs < 16 ? len - ofs : 16;
        int k = snprintf(line, sizeof(line), "%04X: ", static_cast<unsigned>(ofs));
        for (int i = 0; i < 16; i++) {
            if (i < n)
                k += snprintf(line + k, sizeof(line) - k, "%02X ", b[ofs + i]);
            else
                k += snprintf(line + k, sizeof(line) - k, "   ");
        }
        k += snprintf(line + k, sizeof(line) - k, "   ");
        for (int i = 0; i < 16; i++) {
            char c = ' ';
            if (i < n) {
                uint8_t v = b[ofs + i];
                c = (v >= 32 && v <= 126) ? static_cast<char>(v) : '.';
            }
            line[k++] = c;
        }
        line[k++] = '\n';
        line[k] = '\0';
        // The row goes in as a "%s" argument, so a '%' in the data is never read as a format.
        zq_log_fprintf(log, level, with_prefix ? 0 : 1, nullptr, "%s", line);
    }
}

ZELOX_API void zq_log_memstr(zq_log_t *log, int level, const void *data, uint32_t len, int buf_size,
                             uint8_t with_prefix) {
    // Null data, zero length or a non-positive buffer size logs nothing.
    if (!data || len == 0 || buf_size <= 0) return;
    char *buf = static_cast<char *>(malloc(static_cast<size_t>(buf_size)));
    if (!buf) return;
    buf[0] = '\0';
    // At most buf_size - 2 characters and the terminator; small buffers give
    // an empty text rather than an underflowing limit.
    BoundedText t{buf, buf_size > 2 ? static_cast<size_t>(buf_size) - 2 : 0};
    char tmp[48];
    snprintf(tmp, sizeof(tmp), "%p \"", data);
    t.puts(tmp);
    const uint8_t *b = static_cast<const uint8_t *>(data);
    bool all = true;
    for (uint32_t i = 0; i < len; i++) {
        // The first non-printable byte ends the copy with ..."(len=N) giving the full length:
        // bytes "ab", 0, "c" give "ab..."(len=4) after the address.
        if (b[i] < 32 || b[i] > 126) {
            snprintf(tmp, sizeof(tmp), "...\"(len=%u)", len);
            t.puts(tmp);
            all = false;
            break;
        }
        char c = static_cast<char>(b[i]);
        t.put(&c, 1);
    }
    // The closing quote is added only when every byte was printable; the cap may still cut it off.
    if (all) t.puts("\"");
    zq_log_fprintf(log, level, with_prefix ? 0 : 1, nullptr, "%s", buf);
    free(buf);
}

} // extern "C"

void zq_assert_fail(const char *func, int line) {
    // abort() does not flush stdio, so only stdout is flushed here; the file keeps the line only
    // when its flush flag is set.
    zq_log(nullptr, ZQ_ASSERT_LEVEL, "ASSERT FAIL", "[%s:%d]\n", func, line);
    fflush(stdout);
    abort();
}

void zq_die_nomem(const char *func, int code) {
    zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]malloc failed\n", func);
    fflush(stdout);
    exit(code);
}

void *zq_xmalloc(size_t size, const char *func, int code) {
    // A zero size asks for one byte, so a NULL from malloc(0) is never taken as failure; calloc
    // below does the same for either zero factor.
    void *p = malloc(size ? size : 1);
    if (!p) zq_die_nomem(func, code);
    return p;
}

void *zq_xcalloc(size_t n, size_t size, const char *func, int code) {
    void *p = calloc(n ? n : 1, size ? size : 1);
    if (!p) zq_die_nomem(func, code);
    return p;
}

#if defined(__SANITIZE_ADDRESS__)
#define ZQ_BIG_VIA_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZQ_BIG_VIA_MALLOC 1
#endif
#endif

void *zq_big_alloc(size_t size) {
#ifdef ZQ_BIG_VIA_MALLOC
    return malloc(size ? size : 1);
#else
    // A zero size maps one byte, that is one page, the same length zq_big_free passes to munmap
    // for a zero size.
    void *p = mmap(nullptr, size ? size : 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
#endif
}

void zq_big_free(void *p, size_t size) {
#ifdef ZQ_BIG_VIA_MALLOC
    (void)size;
    free(p);
#else
    // A NULL pointer is ignored; any other must come with the size given to zq_big_alloc.
    if (p) munmap(p, size ? size : 1);
#endif
}
