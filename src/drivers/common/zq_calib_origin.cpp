// Marks of replayed calibration files: see zq_calib_origin.h.
#include "zq_calib_origin.h"

#include "zq_bytes.h"
#include "zq_drv_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zq::calib {

namespace {

constexpr const char *kTagMark = "mark_replayed";
constexpr char kMagic[8] = {'Z', 'Q', 'R', 'E', 'P', 'C', 'A', 'L'};
constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

std::string mark_path(const char *param_path) { return std::string(param_path) + ZQ_REPLAYED_SUFFIX; }

// The mark's 24 bytes for the regular file at `path`; false when it does not
// open or read.
bool fingerprint(const char *path, uint8_t out[ZQ_REPLAYED_MARK_SIZE]) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    uint64_t h = kFnvBasis, size = 0;
    uint8_t buf[65536];
    while (ok) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) ok = false;
        if (r <= 0) break;
        for (ssize_t i = 0; i < r; i++) h = (h ^ buf[i]) * kFnvPrime;
        size += static_cast<uint64_t>(r);
    }
    close(fd);
    if (!ok) return false;
    memcpy(out, kMagic, sizeof kMagic);
    put_le64(out + 8, size);
    put_le64(out + 16, h);
    return true;
}

} // namespace

bool mark_replayed(const char *param_path, const char *copy) {
    if (!param_path || !copy) return false;
    uint8_t fp[ZQ_REPLAYED_MARK_SIZE];
    const std::string mark = mark_path(param_path);
    std::string tmp = mark + ".XXXXXX";
    if (!fingerprint(copy, fp)) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagMark, "[%s]cannot read %s\n", copy);
        return false;
    }
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagMark, "[%s]cannot create %s: %s\n", tmp.c_str(), strerror(errno));
        return false;
    }
    FILE *f = fdopen(fd, "wb");
    bool ok = f && fwrite(fp, 1, sizeof fp, f) == sizeof fp;
    ok = (f ? fclose(f) : close(fd)) == 0 && ok;
    ok = ok && chmod(tmp.c_str(), 0644) == 0 && rename(tmp.c_str(), mark.c_str()) == 0;
    if (!ok) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagMark, "[%s]cannot write %s\n", mark.c_str());
        unlink(tmp.c_str());
    }
    return ok;
}

bool is_replayed(const char *param_path) {
    if (!param_path) return false;
    const std::string mark = mark_path(param_path);
    int fd = open(mark.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // A mark is a regular file of exactly 24 bytes; anything else is no mark
    // of ours (and a FIFO there is never read).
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
    uint8_t want[ZQ_REPLAYED_MARK_SIZE];
    return n == ZQ_REPLAYED_MARK_SIZE && fingerprint(param_path, want) && memcmp(got, want, ZQ_REPLAYED_MARK_SIZE) == 0;
}

void unmark_replayed(const char *param_path) {
    if (param_path) unlink(mark_path(param_path).c_str());
}

bool replayed_not_own(const char *tag, const char *param_path, const zelox_param_val_u_cinfo &ci) {
    uint32_t dev_ts;
    memcpy(&dev_ts, &ci.timestamp, sizeof dev_ts);
    if (ci.valid != 1 || dev_ts == 0 || !is_replayed(param_path)) return false;
    ZQ_DRV_LOG(LOG_LEVEL_DEBUG, tag,
               "[%s]local param %s came from a replayed recording: not the camera's (dev ts=%u)\n", param_path, dev_ts);
    return true;
}

} // namespace zq::calib
