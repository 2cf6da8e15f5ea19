// Fuzzes the recording reader (open, frame reads, seeks, rewind) and the 16zT
// decoder. The input is served as a file through a memfd. The last 8 bytes
// of the input, when present, also steer the seeks and the read capacity.
//
// Seeds (fuzz/corpus/oni/): a small recording from our own writer laid out
// like a capture (device node, "ZQ_DEPTH", "ZQ_IR", "ZQ_REPLAY"), the same
// with the header and end record of an interrupted writer, a one-stream
// 16zT depth file, and two recordings made by the capture path from the
// simulated camera (tests/peers/rec_sim_tool: embedded calibration file,
// multi-frame batches, decoded images).
#include "oni.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

struct Sink {
    uint64_t sum = 0;
    uint32_t calls = 0;
};

// Touches every byte handed over, so an over-read shows up under ASan.
void on_prop(oni_reader_t *r, int kind, const char *name, const void *value, uint32_t size, void *user) {
    auto *s = static_cast<Sink *>(user);
    ++s->calls;
    s->sum += static_cast<uint64_t>(kind) + strlen(name);
    const uint8_t *v = static_cast<const uint8_t *>(value);
    for (uint32_t i = 0; i < size; ++i) s->sum += v[i];
    if (oni_istream_t *cur = oni_reader_cur_istream(r)) s->sum += oni_istream_node_id(cur);
}

int memfd_with(const uint8_t *data, size_t size) {
    int fd = memfd_create("fuzz_oni", 0);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            close(fd);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The decoder on its own, with a capacity taken from the first byte.
    if (size >= 1) {
        std::vector<uint8_t> out(static_cast<size_t>(data[0]) * 64 + 1);
        std::vector<uint8_t> in(data + 1, data + size);
        oni_16zt_decode(in.data(), in.size(), out.data(), out.size());
    }

    uint8_t knobs[8] = {};
    if (size >= 8) memcpy(knobs, data + size - 8, 8);
    int fd = memfd_with(data, size);
    if (fd < 0) return 0;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

    Sink sink;
    oni_reader_t *r = oni_reader_open(path, on_prop, &sink);
    if (r) {
        const uint32_t cap = 1u + static_cast<uint32_t>(knobs[0]) * 257u;
        std::vector<uint8_t> buf(cap);
        for (uint32_t node = 1; node <= ONI_MAX_STREAMS; ++node) {
            oni_istream_t *s = oni_reader_istream(r, node);
            if (!s) continue;
            (void)oni_istream_name(s);
            for (int i = 0; i < 8; ++i) {
                uint64_t ts = 0;
                uint32_t no = 0;
                int n = oni_istream_get_frame(s, buf.data(), cap, &ts, &no);
                if (n == 0) break;
                if (n > 0) sink.sum += buf[static_cast<size_t>(n) - 1];
            }
            oni_istream_seek_frame(s, static_cast<int8_t>(knobs[1]), knobs[2] % 4);
            oni_istream_get_frame(s, buf.data(), cap, nullptr, nullptr);
            oni_istream_seek_frame(s, static_cast<int8_t>(knobs[3]), knobs[4] % 4);
            oni_istream_get_frame(s, buf.data(), cap, nullptr, nullptr);
        }
        oni_reader_rewind(r);
        if (oni_istream_t *s = oni_reader_istream(r, 1 + knobs[5] % ONI_MAX_STREAMS)) {
            oni_istream_get_frame(s, buf.data(), cap, nullptr, nullptr);
            oni_istream_seek_frame(s, static_cast<int8_t>(knobs[6]), 2);
            oni_istream_get_frame(s, buf.data(), cap, nullptr, nullptr);
        }
        oni_reader_close(r);
    }
    close(fd);
    return 0;
}
