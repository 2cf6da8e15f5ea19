// Frame assembler over arbitrary bytes cut into arbitrary blocks.
//
// Input: byte 0 = configuration (bits 0-2: max_ready - 1; bits 3-7: largest
// block, in units of 16 bytes), bytes 1-2 = seed of the block sizes, rest =
// the stream. The stream is fed whole to one assembler and in pieces to
// another; both must deliver the same frames and the same statistics, unless
// one of them took the stream for one with a lost block (where block
// boundaries are what tells a hole from a stream that goes on). A third pass
// interleaves fetches of every kind and resets with the pieces.
// Frame nodes above 2 MiB are refused, which also drives the allocation
// failure path.
#include "zelox.h"
#include "zq_stream_internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kMaxNode = (2u << 20) + 64;

void *limited_alloc(size_t n) { return n > kMaxNode ? nullptr : malloc(n); }

struct Out {
    std::vector<uint8_t> bytes; // headers and frames, back to back
    zq_stream_state_t st{};
    uint32_t gaps = 0;
};

Out finish(zq_stream_t *s) {
    Out o;
    zq_stream_get_state(s, &o.st);
    o.gaps = zq_stream_test_gaps(s);
    static std::vector<uint8_t> buf(kMaxNode);
    for (;;) {
        zq_frame_hdr_t h{};
        const int n = zq_stream_fetch_frames(s, buf.data(), int(buf.size()), 1, &h, 0);
        if (n == 0) break;
        if (n != 1 || h.frame_size > buf.size()) __builtin_trap();
        const auto *hb = reinterpret_cast<const uint8_t *>(&h);
        o.bytes.insert(o.bytes.end(), hb, hb + sizeof(h));
        o.bytes.insert(o.bytes.end(), buf.begin(), buf.begin() + h.frame_size);
    }
    zq_stream_destroy(s);
    return o;
}

struct Rng {
    uint32_t x;
    uint32_t next() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || size > (1u << 20)) return 0;
    zq_stream_test_set_alloc(limited_alloc);
    const uint32_t max_ready = 1 + (data[0] & 7);
    const uint32_t max_blk = 16 * (1 + (data[0] >> 3));
    const uint32_t seed = 0x9E3779B9u ^ (uint32_t(data[1]) | uint32_t(data[2]) << 8);
    const uint8_t *stream = data + 3;
    const size_t len = size - 3;
    zq_stream_cfg_t cfg{max_ready};

    zq_stream_t *whole = zq_stream_create(&cfg);
    zq_stream_feed_input(whole, stream, int(len));
    Out a = finish(whole);

    zq_stream_t *cut = zq_stream_create(&cfg);
    Rng rng{seed};
    for (size_t pos = 0; pos < len;) {
        size_t n = 1 + rng.next() % max_blk;
        if (n > len - pos) n = len - pos;
        zq_stream_feed_input(cut, stream + pos, int(n));
        pos += n;
    }
    Out b = finish(cut);

    if (a.gaps == 0 && b.gaps == 0 &&
        (a.bytes != b.bytes || a.st.idx != b.st.idx || a.st.total != b.st.total ||
         a.st.discard_cnt != b.st.discard_cnt || a.st.overflow_cnt != b.st.overflow_cnt ||
         a.st.rdy_in_buf != b.st.rdy_in_buf || a.st.discard_bytes != b.st.discard_bytes))
        __builtin_trap();
    if (b.st.rdy_in_buf > max_ready || b.st.reserved0 || b.st.reserved1) __builtin_trap();
    if (a.st.rdy_in_buf > max_ready || a.st.reserved0 || a.st.reserved1) __builtin_trap();

    // Fetches of every kind between the pieces, and the odd reset.
    zq_stream_t *busy = zq_stream_create(&cfg);
    rng.x = seed ^ 0x5bd1e995u;
    std::vector<uint8_t> small(64);
    for (size_t pos = 0; pos < len;) {
        size_t n = 1 + rng.next() % max_blk;
        if (n > len - pos) n = len - pos;
        zq_stream_feed_input(busy, stream + pos, int(n));
        pos += n;
        zq_frame_hdr_t h;
        switch (rng.next() % 6) {
        case 0: zq_stream_fetch_frames(busy, small.data(), int(small.size()), 2, &h, 1); break;
        case 1: zq_stream_fetch_frames(busy, small.data(), int(rng.next() % 65), 3, &h, 0); break;
        case 2: zq_stream_fetch_frames(busy, nullptr, 0, 1, nullptr, 0); break;
        case 3: {
            zq_stream_cfg_t c{1 + rng.next() % 4};
            zq_stream_set_cfg(busy, &c);
            break;
        }
        case 4:
            if (rng.next() % 16 == 0) zq_stream_reset(busy);
            break;
        default: break;
        }
    }
    finish(busy);
    zq_stream_test_set_alloc(nullptr);
    return 0;
}
