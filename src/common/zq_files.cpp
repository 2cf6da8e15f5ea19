// Files opened by a caller's name (see zq_files.h).
#include "zq_files.h"

#include "zq_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The refusal's line: through the logger for a tag, on stderr without one
// (the logger's own file).
void log_refused(const char *func, const char *path) {
    if (func)
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]%s is not a regular file\n", func, path);
    else
        fprintf(stderr, "%s is not a regular file\n", path);
}

} // namespace

int zq_open_flags(const char *mode) {
    // A null or empty mode gives -1 like an unknown first letter; zq_fopen_file turns that -1 into
    // EINVAL.
    if (!mode || !mode[0]) return -1;
    // The plus may stand anywhere in the mode, so "r+b" and "rb+" both give O_RDWR.
    const bool plus = strchr(mode, '+') != nullptr;
    int flags;
    switch (mode[0]) {
    case 'r': flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: return -1;
    }
    // Exclusive creation is honoured only with "w": "wbx" gives O_WRONLY|O_CREAT|O_TRUNC|O_EXCL,
    // while "ax" gets no O_EXCL.
    if (mode[0] == 'w' && strchr(mode, 'x')) flags |= O_EXCL;
    return flags;
}

int zq_open_file(const char *func, const char *path, int flags, mode_t mode) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    const int fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        // errno is kept across the logging, which may itself change it.
        const int err = errno;
        if (err == ENXIO) log_refused(func, path); // a FIFO without a reader
        errno = err;
        return -1;
    }
    struct stat st {};
    // A character device passes only for write-only opens, so reading /dev/null or opening a
    // terminal with "r+" is refused.
    const bool write_only = (flags & O_ACCMODE) == O_WRONLY;
    const bool ok = fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || (write_only && S_ISCHR(st.st_mode)));
    if (!ok) {
        ::close(fd);
        log_refused(func, path);
        errno = EINVAL;
        return -1;
    }
    // A caller that asked for O_NONBLOCK itself keeps it; otherwise the flag added above is
    // cleared, and if F_GETFL fails the descriptor stays non-blocking.
    if (!(flags & O_NONBLOCK)) {
        const int fl = fcntl(fd, F_GETFL);
        if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    return fd;
}

FILE *zq_fopen_file(const char *func, const char *path, const char *mode) {
    const int flags = zq_open_flags(mode);
    if (flags < 0) {
        errno = EINVAL;
        return nullptr;
    }
    const int fd = zq_open_file(func, path, flags);
    if (fd < 0) return nullptr;
    // fdopen() takes the mode without the letters open(2) already applied.
    char m[4] = {mode[0], 0, 0, 0};
    if (strchr(mode, '+')) m[1] = '+';
    FILE *f = fdopen(fd, m);
    // On failure the descriptor is closed here, and fdopen's errno is restored after close().
    if (!f) {
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return f;
}
