// Files the library opens by a name that its caller gave: frame and PLY
// files, calibration and lens files, recordings, data and firmware images,
// calibration package sources, log files.
//
// One rule for all of them, kept here:
//  - the open never waits: it is made with O_NONBLOCK, so a FIFO without a
//    peer cannot hold it (the flag is cleared again on what is kept);
//  - what it opens must be a regular file. A file opened for writing only
//    (O_WRONLY, stdio "w" or "a" without "+") may also be a character device
//    (a terminal, /dev/null, /dev/full), which is written like a file.
//    Anything else (a FIFO, socket, directory or block device) is closed
//    again and refused: errno EINVAL, and the line
//    "[%s]%s is not a regular file\n" with the caller's tag (on stderr
//    without the tag for the logger's own file). A FIFO opened for writing
//    without a reader is refused by open(2) itself (ENXIO), with the same
//    line.
// Files the library makes for itself (temporary and working files, created
// with O_EXCL) and directories are not opened through here.
#pragma once

#include <sys/types.h>

#include <cstdio>

// Opens `path` with the open(2) `flags` (O_CLOEXEC is added) and, when it
// creates the file, `mode` less the umask. `func` tags the refusal's log
// line; NULL writes it on stderr (the logger opening its own file). The
// descriptor, or -1 with errno.
int zq_open_file(const char *func, const char *path, int flags, mode_t mode = 0666);

// The same as a stdio stream: `mode` as fopen()'s ("rb", "wb+", "ab", ...;
// "b" is ignored). NULL with errno, EINVAL also for a mode fopen() has not.
FILE *zq_fopen_file(const char *func, const char *path, const char *mode);

// The open(2) flags of an fopen() mode string by its first character: "r"
// read, "w" write (create, truncate), "a" append (create); "+" adds the other
// direction, "x" with "w" adds O_EXCL. -1 for NULL, an empty mode or another
// first character.
int zq_open_flags(const char *mode);
