// Frame assembler throughput against memcpy of the same bytes.
//
// The stream carries 640x480 four-plane frames (2457600 bytes) in segments of
// one USB transfer's payload (153564 bytes + 36-byte header, so 17 segments
// per frame) and is fed in 153600-byte blocks, the size of the USB backend's
// bulk transfers; headers therefore straddle blocks at shifting offsets.
//
// BM_Memcpy copies the stream's blocks into one frame-sized buffer, over and
// over: that buffer never leaves the cache and is never written back, a bound
// no frame store reaches. BM_MemcpyTwoFrames copies the same bytes into two
// frame buffers in turn, as any store must that keeps the last frame for its
// consumer while it fills the next; the assembler's nodes alternate the same
// way (freed frame memory is handed out again by malloc).
// BM_Assemble feeds the blocks and drains finished frames without copying
// them out (the assembler's own work: sync search, checks, one copy into the
// frame node, one allocation per frame). BM_AssembleFetch also copies every
// frame into the caller's buffer, as the capture engine does for frames
// that were queued with no fetch waiting. BM_AssembleIntoWaitingFetch feeds
// one segment per block, as the camera's transfers carry them (a frame's last
// segment is a short transfer), and offers the caller's buffer before each
// frame, as a waiting fetch does: frames are assembled in that buffer and
// the fetch copies nothing.
// Allocations are counted by wrapping malloc for the whole process.
// The summary gives medians over the repetitions (bench_main.h).
#include "zelox.h"
#include "zq_stream_internal.h"

#include "bench_main.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" void *__libc_malloc(size_t size);

namespace {
std::atomic<uint64_t> g_mallocs{0};
} // namespace

extern "C" void *malloc(size_t size) {
    g_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

namespace {

constexpr uint32_t kFrameSize = 640 * 480 * 4 * 2;
constexpr uint32_t kSegPayload = 153600 - 36;
constexpr size_t kBlock = 153600;
constexpr int kFrames = 4;

uint16_t fletcher16(const uint8_t *p, size_t n) {
    uint32_t a = 0, b = 0;
    for (size_t i = 0; i < n; i++) {
        a = (a + p[i]) % 255;
        b = (b + a) % 255;
    }
    return uint16_t(a | b << 8);
}

uint32_t word_sum(const uint8_t *p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i + 4 <= n; i += 4) {
        uint32_t w;
        memcpy(&w, p + i, 4);
        s += w;
    }
    return s;
}

std::vector<uint8_t> make_stream(bool cksum) {
    std::vector<uint8_t> out;
    out.reserve(size_t(kFrames) * (kFrameSize + 17 * 36));
    std::vector<uint8_t> frame(kFrameSize);
    uint32_t x = 12345;
    uint16_t seg_idx = 0;
    for (int f = 0; f < kFrames; f++) {
        for (auto &c : frame) {
            x = x * 1664525u + 1013904223u;
            c = uint8_t(x >> 24);
        }
        for (uint32_t ofs = 0; ofs < kFrameSize;) {
            const uint32_t len = std::min(kSegPayload, kFrameSize - ofs);
            zq_stream_hdr_t h{};
            h.sync = ZQ_STREAM_SYNC;
            h.idx = seg_idx++;
            h.len = len;
            h.frame.frame_size = kFrameSize;
            h.frame.frame_idx = uint16_t(f);
            h.frame.frame_format = 1;
            h.frame.width = 640;
            h.frame.height = 480;
            h.flags = ofs == 0 ? ZQ_STREAM_FLAG_FR_BOUND : 0;
            if (cksum) {
                h.opts = ZQ_STREAM_OPT_CKSUM_EN;
                h.frame.meta_size = word_sum(frame.data() + ofs, len);
            }
            h.hdr_cksum = fletcher16(reinterpret_cast<const uint8_t *>(&h), 34);
            const auto *hb = reinterpret_cast<const uint8_t *>(&h);
            out.insert(out.end(), hb, hb + 36);
            out.insert(out.end(), frame.begin() + ofs, frame.begin() + ofs + len);
            ofs += len;
        }
    }
    return out;
}

// Bytes of the stream fed per iteration (the same with and without checksums).
size_t g_stream_bytes = 0;

void report(benchmark::State &state, size_t stream_bytes) {
    g_stream_bytes = stream_bytes;
    state.SetBytesProcessed(int64_t(double(stream_bytes) * double(state.iterations())));
}

void run_memcpy(benchmark::State &state, int nbuf) {
    const auto stream = make_stream(false);
    std::vector<std::vector<uint8_t>> dst(nbuf, std::vector<uint8_t>(kFrameSize, 0));
    size_t ofs = 0;
    int cur = 0;
    for (auto _ : state) {
        for (size_t pos = 0; pos < stream.size(); pos += kBlock) {
            const size_t len = std::min(kBlock, stream.size() - pos);
            size_t done = 0;
            while (done < len) {
                const size_t c = std::min(len - done, kFrameSize - ofs);
                memcpy(dst[cur].data() + ofs, stream.data() + pos + done, c);
                done += c;
                ofs += c;
                if (ofs == kFrameSize) {
                    ofs = 0;
                    cur = (cur + 1) % nbuf;
                }
            }
            benchmark::DoNotOptimize(dst[cur].data());
            benchmark::ClobberMemory();
        }
    }
    report(state, stream.size());
}

void BM_Memcpy(benchmark::State &state) { run_memcpy(state, 1); }
void BM_MemcpyTwoFrames(benchmark::State &state) { run_memcpy(state, 2); }

void run_assembler(benchmark::State &state, bool fetch_out) {
    const bool cksum = state.range(0) != 0;
    const auto stream = make_stream(cksum);
    std::vector<uint8_t> dst(kFrameSize);
    memset(dst.data(), 0, dst.size());
    zq_stream_cfg_t cfg{10};
    zq_stream_t *s = zq_stream_create(&cfg);
    uint64_t frames = 0, blocks = 0;
    // Warm-up pass (the first frames' pages are new to the process).
    for (size_t pos = 0; pos < stream.size(); pos += kBlock) {
        zq_stream_feed_input(s, stream.data() + pos, int(std::min(kBlock, stream.size() - pos)));
        while (zq_stream_fetch_frames(s, nullptr, 0, 1, nullptr, 0) > 0) {}
    }
    const uint64_t m0 = g_mallocs.load();
    for (auto _ : state) {
        for (size_t pos = 0; pos < stream.size(); pos += kBlock) {
            blocks++;
            if (zq_stream_feed_input(s, stream.data() + pos, int(std::min(kBlock, stream.size() - pos)))) {
                zq_frame_hdr_t h;
                while (zq_stream_fetch_frames(s, fetch_out ? dst.data() : nullptr, int(dst.size()), 1, &h, 0) > 0)
                    frames++;
                benchmark::DoNotOptimize(dst.data());
            }
        }
    }
    const uint64_t mallocs = g_mallocs.load() - m0;
    zq_stream_state_t st{};
    zq_stream_get_state(s, &st);
    if (st.discard_cnt || st.overflow_cnt || frames != uint64_t(kFrames) * state.iterations())
        state.SkipWithError("frames lost");
    zq_stream_destroy(s);
    report(state, stream.size());
    state.counters["allocs_per_frame"] = frames ? double(mallocs) / double(frames) : 0;
    state.counters["blocks_per_frame"] = frames ? double(blocks) / double(frames) : 0;
}

// Block boundaries of the stream: one segment each.
std::vector<size_t> segment_ends(const std::vector<uint8_t> &stream) {
    std::vector<size_t> ends;
    for (size_t pos = 0; pos + 36 <= stream.size();) {
        uint32_t len;
        memcpy(&len, stream.data() + pos + 4, 4);
        pos += 36 + len;
        ends.push_back(pos);
    }
    return ends;
}

void BM_AssembleIntoWaitingFetch(benchmark::State &state) {
    const bool cksum = state.range(0) != 0;
    const auto stream = make_stream(cksum);
    const std::vector<size_t> ends = segment_ends(stream);
    std::vector<uint8_t> dst(kFrameSize);
    memset(dst.data(), 0, dst.size());
    zq_stream_cfg_t cfg{10};
    zq_stream_t *s = zq_stream_create(&cfg);
    uint64_t frames = 0;
    auto pass = [&] {
        size_t pos = 0;
        zq_stream_offer(s, dst.data(), kFrameSize);
        for (size_t end : ends) {
            if (zq_stream_feed_input(s, stream.data() + pos, int(end - pos))) {
                zq_frame_hdr_t h;
                while (zq_stream_fetch_frames(s, dst.data(), int(dst.size()), 1, &h, 0) > 0) frames++;
                zq_stream_offer(s, dst.data(), kFrameSize);
            }
            pos = end;
        }
    };
    pass(); // warm-up
    frames = 0;
    const uint64_t m0 = g_mallocs.load();
    for (auto _ : state) {
        pass();
        benchmark::DoNotOptimize(dst.data());
    }
    const uint64_t mallocs = g_mallocs.load() - m0;
    zq_stream_withdraw(s);
    zq_stream_state_t st{};
    zq_stream_get_state(s, &st);
    if (st.discard_cnt || st.overflow_cnt || frames != uint64_t(kFrames) * state.iterations())
        state.SkipWithError("frames lost");
    zq_stream_destroy(s);
    report(state, stream.size());
    state.counters["allocs_per_frame"] = frames ? double(mallocs) / double(frames) : 0;
}

void BM_Assemble(benchmark::State &state) { run_assembler(state, false); }
void BM_AssembleFetch(benchmark::State &state) { run_assembler(state, true); }

} // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyTwoFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Assemble)->ArgName("cksum")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssembleFetch)->ArgName("cksum")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssembleIntoWaitingFetch)->ArgName("cksum")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

ZQ_BENCH_REF("BM_Assemble/cksum:0", "BM_Memcpy", "(assembler alone)");
ZQ_BENCH_REF("BM_Assemble/cksum:1", "BM_Memcpy", "(assembler alone)");
ZQ_BENCH_REF("BM_AssembleFetch/cksum:0", "BM_Memcpy", "(assembler and fetch into the caller's buffer)");
ZQ_BENCH_REF("BM_AssembleFetch/cksum:1", "BM_Memcpy", "(assembler and fetch into the caller's buffer)");
ZQ_BENCH_REF("BM_AssembleIntoWaitingFetch/cksum:0", "BM_Memcpy", "(frames assembled in the waiting fetch's buffer)");
ZQ_BENCH_REF("BM_AssembleIntoWaitingFetch/cksum:1", "BM_Memcpy", "(frames assembled in the waiting fetch's buffer)");

namespace {

// Throughputs from the medians, beside memcpy into one and two buffers.
void summary(const zqbench::Medians &m) {
    const double one = m.ns("BM_Memcpy"), two = m.ns("BM_MemcpyTwoFrames");
    if (one <= 0 || two <= 0 || g_stream_bytes == 0) return;
    auto mbps = [](double ns) { return double(g_stream_bytes) / ns * 1e3; };
    printf("\nmemcpy of the stream into one frame buffer:   %6.0f MB/s\n", mbps(one));
    printf("memcpy of the stream into two frame buffers:  %6.0f MB/s\n", mbps(two));
    const char *names[2] = {"no checksum", "checksum"};
    auto line = [&](const char *what, const char *bench, int c) {
        const double t = m.ns(std::string(bench) + "/cksum:" + std::to_string(c));
        if (t <= 0) return;
        printf("%-18s %-12s %6.0f MB/s = %5.1f%% of memcpy (one buffer), %5.1f%% (two buffers)\n", what, names[c],
               mbps(t), 100.0 * one / t, 100.0 * two / t);
    };
    for (int c = 0; c < 2; c++) line("assembler", "BM_Assemble", c);
    for (int c = 0; c < 2; c++) line("assembler + fetch", "BM_AssembleFetch", c);
    for (int c = 0; c < 2; c++) line("into waiting fetch", "BM_AssembleIntoWaitingFetch", c);
}

} // namespace

int main(int argc, char **argv) { return zqbench::run_main(argc, argv, summary); }
