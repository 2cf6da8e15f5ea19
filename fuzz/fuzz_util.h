// Helpers of the fuzz targets: the input served as a file.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

// A memfd named name holding the bytes (as many as write takes), its offset
// at the end; -1 where none could be made.
inline int fuzz_memfd(const char *name, const uint8_t *data, size_t size) {
    int fd = memfd_create(name, 0);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return fd;
}

// The path under which fd can be opened again.
inline std::string fuzz_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }
