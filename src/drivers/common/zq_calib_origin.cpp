// Marks of replayed calibration files: see zq_calib_origin.h.
#include "zq_calib_origin.h"

#include "zq_bytes.h"
#include "zq_calib_file.h"
#include "zq_drv_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zq::calib {

namespace {

constexpr const char *kTagMark = "mark_replayed";
constexpr char kMagic[8] = {'Z', 'Q', 'R', 'E', 'P', 'C', 'A', 'L'};
constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// The mark's path beside `param_path`, with room for mkstemp's suffix: a
// fixed buffer, so that no step here needs memory. Empty when it does not fit.
struct MarkPath {
    char s[PATH_MAX + sizeof ZQ_REPLAYED_SUFFIX + 8];
    explicit MarkPath(const char *param_path) {
        const int n = snprintf(s, sizeof s - 7, "%s%s", param_path, ZQ_REPLAYED_SUFFIX);
        if (n < 0 || static_cast<size_t>(n) >= sizeof s - 7) s[0] = '\0';
    }
    const char *c_str() const { return s; }
    bool ok() const { return s[0] != '\0'; }
};

// The mark's 24 bytes for the bytes of the open file `fd`, read from its
// start with pread (the descriptor's position is kept); false when they do
// not read.
bool fingerprint_fd(int fd, uint8_t out[ZQ_REPLAYED_MARK_SIZE]) {
    uint64_t h = kFnvBasis, size = 0;
    uint8_t buf[65536];
    for (;;) {
        ssize_t r = pread(fd, buf, sizeof buf, static_cast<off_t>(size));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        for (ssize_t i = 0; i < r; i++) h = (h ^ buf[i]) * kFnvPrime;
        size += static_cast<uint64_t>(r);
    }
    memcpy(out, kMagic, sizeof kMagic);
    put_le64(out + 8, size);
    put_le64(out + 16, h);
    return true;
}

// The same for the regular file at `path`; false when it does not open or
// read.
bool fingerprint(const char *path, uint8_t out[ZQ_REPLAYED_MARK_SIZE]) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fingerprint_fd(fd, out);
    close(fd);
    return ok;
}

// The 24 bytes of the mark beside `param_path`; false without one. A mark
// is a regular file of exactly 24 bytes; anything else is no mark of ours
// (and a FIFO there is never read).
bool read_mark(const char *param_path, uint8_t out[ZQ_REPLAYED_MARK_SIZE]) {
    const MarkPath mark(param_path);
    if (!mark.ok()) return false;
    int fd = open(mark.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    uint8_t got[ZQ_REPLAYED_MARK_SIZE + 1];
    size_t n = 0;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    while (regular && n < sizeof got) {
        ssize_t r = read(fd, got + n, sizeof got - n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        n += static_cast<size_t>(r);
    }
    close(fd);
    if (n != ZQ_REPLAYED_MARK_SIZE) return false;
    memcpy(out, got, ZQ_REPLAYED_MARK_SIZE);
    return true;
}

// True when the camera's calibration information reports a package of its
// own (valid 1, time stamp not 0): only then does a mark matter.
bool reports_own(const zelox_param_val_u_cinfo &ci, uint32_t *dev_ts) {
    memcpy(dev_ts, &ci.timestamp, sizeof *dev_ts);
    return ci.valid == 1 && *dev_ts != 0;
}

} // namespace

bool mark_replayed(const char *param_path, const char *copy) {
    if (!param_path || !copy) return false;
    uint8_t fp[ZQ_REPLAYED_MARK_SIZE];
    const MarkPath mark(param_path);
    if (!mark.ok()) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagMark, "[%s]mark name too long: %s\n", param_path);
        return false;
    }
    char tmp[sizeof mark.s];
    const size_t ml = strlen(mark.c_str());
    memcpy(tmp, mark.c_str(), ml);
    memcpy(tmp + ml, ".XXXXXX", 8); // MarkPath keeps the room
    if (!fingerprint(copy, fp)) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagMark, "[%s]cannot read %s\n", copy);
        return false;
    }
    int fd = mkstemp(tmp);
    if (fd < 0) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagMark, "[%s]cannot create %s: %s\n", tmp, strerror(errno));
        return false;
    }
    FILE *f = fdopen(fd, "wb");
    bool ok = f && fwrite(fp, 1, sizeof fp, f) == sizeof fp;
    ok = (f ? fclose(f) : close(fd)) == 0 && ok;
    ok = ok && chmod(tmp, 0644) == 0 && rename(tmp, mark.c_str()) == 0;
    if (!ok) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagMark, "[%s]cannot write %s\n", mark.c_str());
        unlink(tmp);
    }
    return ok;
}

bool is_replayed(const char *param_path) {
    if (!param_path) return false;
    uint8_t got[ZQ_REPLAYED_MARK_SIZE], want[ZQ_REPLAYED_MARK_SIZE];
    return read_mark(param_path, got) && fingerprint(param_path, want) && memcmp(got, want, sizeof got) == 0;
}

void unmark_replayed(const char *param_path) {
    if (!param_path) return;
    const MarkPath mark(param_path);
    if (mark.ok()) unlink(mark.c_str());
}

bool replayed_not_own(const char *tag, const char *param_path, const zelox_param_file_t &pf,
                      const zelox_param_val_u_cinfo &ci) {
    uint32_t dev_ts;
    if (!param_path || !pf.opened || !pf.fp || !reports_own(ci, &dev_ts)) return false;
    const int fd = fileno(pf.fp);
    // The mark is read after the file was opened. A replay writes it before
    // its file appears, and it goes only once another file took the name;
    // so while the name still leads to the open file, a mark for its bytes
    // is there to be read. That is asked last.
    uint8_t got[ZQ_REPLAYED_MARK_SIZE], want[ZQ_REPLAYED_MARK_SIZE];
    const bool marked = read_mark(param_path, got) && fingerprint_fd(fd, want) && memcmp(got, want, sizeof got) == 0;
    struct stat held, now;
    const bool same = fstat(fd, &held) == 0 && stat(param_path, &now) == 0 && held.st_dev == now.st_dev &&
                      held.st_ino == now.st_ino;
    if (marked) {
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag,
                   "[%s]local param %s came from a replayed recording: not the camera's (dev ts=%u)\n", param_path,
                   dev_ts);
        return true;
    }
    if (!same) {
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag, "[%s]local param %s was replaced while it was read: not used (dev ts=%u)\n",
                   param_path, dev_ts);
        return true;
    }
    return false;
}

void open_for_camera(zelox_param_file_t *pf, const char *tag, const char *param_path,
                     const zelox_param_val_u_cinfo &ci) {
    if (!pf) return;
    memset(pf, 0, sizeof *pf);
    if (!param_path || !param_path[0] || open_file(pf, param_path) != Reason::ok) return;
    if (replayed_not_own(tag, param_path, *pf, ci)) zelox_param_close(pf);
}

} // namespace zq::calib
