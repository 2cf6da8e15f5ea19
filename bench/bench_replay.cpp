// Replay throughput: raw frames of 640x480 with four 16-bit planes
// (2457600 bytes) played back from a recording, looping, without pacing.
// Baselines in the same run: the recording reader alone (what the pump must
// at least spend), memcpy of the same bytes from one frame that stays in
// the cache, and memcpy from as many distinct frames as the recording
// holds, in turn (the footprint a replay's reads have: a recording does not
// stay in the cache between two passes).
//   BM_ReplayPump     the backend's pump into a capture callback that only
//                     counts bytes (header building, hand-over)
//   BM_ReplayCapture  the whole path: pump, frame assembler, fetch into the
//                     caller's buffer, one frame per fetch; the pump runs
//                     free (frames the fetch does not keep up with are
//                     dropped by the ready list, and cost their reading)
//   BM_ReplayCaptureSync  the same in sync mode: the pump reads a frame when
//                     a fetch waits for it, straight into its buffer
#include "../tests/unit/replay_rec.h"
#include "file_ll.h"
#include "oni.h"
#include "zelox.h"

#include "bench_main.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kW = 640, kH = 480, kFs = kW * kH * 2 * 4;
constexpr uint32_t kFrames = 8;

// A plain buffer: the exit handler that removes the file runs after static
// objects are gone.
char g_path[512];

const char *recording() {
    if (!g_path[0]) {
        const char *dir = getenv("TMPDIR");
        snprintf(g_path, sizeof g_path, "%s/zq_bench_replay_%d.oni", dir ? dir : "/tmp", static_cast<int>(getpid()));
        rrec::Recipe sp;
        sp.width = kW;
        sp.height = kH;
        sp.fps = 5000; // a period of 0 ms: no pacing
        sp.depth_ir = false;
        for (uint32_t i = 1; i <= kFrames; i++) sp.frames.push_back(rrec::pattern_frame(i, kFs));
        if (!rrec::write(g_path, sp)) abort();
        atexit([] { unlink(g_path); });
    }
    return g_path;
}

void BM_Memcpy(benchmark::State &state) {
    std::vector<uint8_t> src = rrec::pattern_frame(1, kFs), dst(kFs);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), kFs);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFs);
}

void BM_MemcpyRotating(benchmark::State &state) {
    std::vector<std::vector<uint8_t>> src;
    for (uint32_t i = 1; i <= kFrames; i++) src.push_back(rrec::pattern_frame(i, kFs));
    std::vector<uint8_t> dst(kFs);
    uint32_t k = 0;
    for (auto _ : state) {
        memcpy(dst.data(), src[k].data(), kFs);
        k = (k + 1) % kFrames;
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFs);
}

void BM_ReaderOnly(benchmark::State &state) {
    oni_reader_t *r = oni_reader_open(recording(), nullptr, nullptr);
    oni_istream_t *s = nullptr;
    for (uint32_t id = 1; id <= ONI_MAX_STREAMS && !s; id++) {
        oni_istream_t *c = oni_reader_istream(r, id);
        if (c && strcmp(oni_istream_name(c), "ZQ_REPLAY") == 0) s = c;
    }
    if (!s) {
        state.SkipWithError("no replay stream");
        oni_reader_close(r);
        return;
    }
    std::vector<uint8_t> buf(kFs + 1);
    for (auto _ : state) {
        int n = oni_istream_get_frame(s, buf.data(), kFs + 1, nullptr, nullptr);
        if (n == 0) {
            oni_istream_seek_frame(s, 0, 0);
            n = oni_istream_get_frame(s, buf.data(), kFs + 1, nullptr, nullptr);
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFs);
    oni_reader_close(r);
}

struct Counter {
    std::mutex m;
    std::condition_variable cv;
    uint64_t bytes = 0;
    uint64_t frames = 0;
};

void count(zelox_ll_dev_t *, int event, const uint8_t *, uint32_t len, void *arg) {
    auto *c = static_cast<Counter *>(arg);
    std::lock_guard<std::mutex> g(c->m);
    if (event != 0) return;
    c->bytes += len;
    if (len == kFs) {
        c->frames++;
        c->cv.notify_all();
    }
}

void BM_ReplayPump(benchmark::State &state) {
    std::string name = recording();
    zelox_ll_dev_t ll{};
    ll.if_info.type = DEV_IF_FILE;
    ll.if_info.info.fil.fname = name.data();
    if (!zelox_ll_dev_open(&ll)) {
        state.SkipWithError("open failed");
        return;
    }
    Counter c;
    zelox_ll_cap_start(&ll, 1, count, &c);
    uint64_t want = 0;
    for (auto _ : state) {
        std::unique_lock<std::mutex> lk(c.m);
        want = c.frames + 1;
        c.cv.wait(lk, [&] { return c.frames >= want; });
    }
    zelox_ll_cap_stop(&ll);
    zelox_ll_dev_close(&ll);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFs);
}

void replay_capture(benchmark::State &state, bool sync) {
    zelox_init("");
    zelox_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_NONE, LOG_LEVEL_NONE);
    zelox_dev_t *dev = zelox_dev_open_by_uri(recording());
    if (!dev) {
        state.SkipWithError("open failed");
        zelox_uninit();
        return;
    }
    zelox_cap_cfg_t cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.cache_frames_cnt = 4;
    cfg.en_fdev_rewind = 1;
    zelox_cap_config_set(dev, &cfg);
    if (sync) {
        zelox_param_item_t it;
        memset(&it, 0, sizeof it);
        it.param_id = PARAM_FRAME_RATE; // 0: sync mode
        it.param_val_len = 4;
        zelox_param_batch_set(dev, &it, 1);
    }
    zelox_cap_start(dev);
    std::vector<uint8_t> buf(kFs);
    uint64_t got = 0;
    for (auto _ : state) {
        if (zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr) == 1) got++;
    }
    zelox_cap_stop(dev);
    zelox_dev_close(dev);
    zelox_uninit();
    state.SetBytesProcessed(static_cast<int64_t>(got) * kFs);
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(got), benchmark::Counter::kIsRate);
}

void BM_ReplayCapture(benchmark::State &state) { replay_capture(state, false); }
void BM_ReplayCaptureSync(benchmark::State &state) { replay_capture(state, true); }

} // namespace

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_MemcpyRotating);
BENCHMARK(BM_ReaderOnly)->UseRealTime();
BENCHMARK(BM_ReplayPump)->UseRealTime();
BENCHMARK(BM_ReplayCapture)->UseRealTime();
BENCHMARK(BM_ReplayCaptureSync)->UseRealTime();

ZQ_BENCH_REF("BM_ReaderOnly", "BM_Memcpy", "(recording reader, one frame)");
ZQ_BENCH_REF("BM_ReplayPump", "BM_Memcpy", "(backend pump, one frame)");
ZQ_BENCH_REF("BM_ReplayCapture", "BM_Memcpy", "(whole capture path, one frame, pump running free)");
ZQ_BENCH_REF("BM_ReplayCaptureSync", "BM_Memcpy", "(whole capture path, one frame, sync replay)");
ZQ_BENCH_REF("BM_MemcpyRotating", "BM_Memcpy", "(memcpy from the recording's footprint)");
ZQ_BENCH_REF("BM_ReaderOnly", "BM_MemcpyRotating", "(recording reader, against memcpy from as many frames)");
ZQ_BENCH_REF("BM_ReplayCapture", "BM_MemcpyRotating", "(whole capture path, pump running free, likewise)");
ZQ_BENCH_REF("BM_ReplayCaptureSync", "BM_MemcpyRotating", "(whole capture path, sync replay, likewise)");

ZQ_BENCH_MAIN();
