// Fuzzes the frame-file loaders: distance, gray and raw frames read one
// after another from the same descriptor until the file ends. The input is
// served as a file through a memfd; its first byte picks the loader and the
// caller's buffer length, the rest is the file.
//
// Seeds (fuzz/corpus/frame_file/): small files of every header form.
#include "fuzz_util.h"
#include "zelox.h"

#include <unistd.h>

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t sel = data[0];
    data++;
    size--;
    int fd = fuzz_memfd("fuzz_frame_file", data, size);
    if (fd < 0) return 0;
    lseek(fd, 0, SEEK_SET);
    // The buffer is exactly as long as the length given, so a write beyond
    // it is caught.
    const int len = 1 + (sel >> 2);
    std::vector<float> f(static_cast<size_t>(len));
    std::vector<uint16_t> r(static_cast<size_t>(len));
    char name[12];
    int w = 0, h = 0, n = 0;
    for (int k = 0; k < 64; k++) {
        int got;
        switch (sel & 3) {
        case 0: got = zelox_frame_load_distance(fd, f.data(), len, &w, &h); break;
        case 1: got = zelox_frame_load_gray(fd, f.data(), len, &w, &h); break;
        default: got = zelox_frame_load_raw(fd, r.data(), len, &w, &h, &n, name, static_cast<int>(sizeof name)); break;
        }
        if (got <= 0 || got > len) break;
    }
    close(fd);
    return 0;
}
