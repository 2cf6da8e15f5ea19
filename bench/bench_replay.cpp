// Replay throughput: raw frames of 640x480 with four 16-bit planes
// (2457600 bytes) played back from a recording of 8 frames (19.6 MB),
// looping. The recording says 30 fps; sim-mode pacing is taken out with the
// backend's timing hook, and sync mode ignores a recorded rate below 1000
// (a recorded rate of 1000 or more would switch a looping sync replay back
// to sim mode each time the loop passes the recorded settings again).
// Baselines in the same run:
//   BM_Memcpy         memcpy of one frame that stays in the cache
//   BM_MemcpyRotating memcpy from as many distinct frames as the recording
//                     holds, in turn (the footprint a replay's reads have: a
//                     recording does not stay in the cache between passes)
//   BM_PreadRecording pread of the recorded frames from the recording, in
//                     turn, into one buffer: the one copy a replay makes,
//                     done by the kernel from the page cache, and as cold.
//                     The like-for-like reference of the replay paths: the
//                     kernel's copy loses more to a source that left the
//                     cache than a user-space memcpy does, and how much
//                     depends on where the page cache put the file.
//   BM_ReaderOnly     the recording reader alone (container parsing and the
//                     payload reads: what the pump must at least spend)
// The replay paths:
//   BM_ReplayPump     the backend's pump into a capture callback that only
//                     counts bytes (header building, hand-over)
//   BM_ReplayCapture  the whole path: pump, frame assembler, fetch into the
//                     caller's buffer, one frame per fetch; the pump runs
//                     free (frames the fetch does not keep up with are
//                     dropped by the ready list, and cost their reading)
//   BM_ReplayCaptureSync  the same in sync mode: the pump reads a frame when
//                     a fetch waits for it, straight into its buffer; two
//                     thread switches per frame (fetch to pump, pump back)
// The capture paths also count thread switches and page faults per frame
// (whole process).
#include "../tests/unit/replay_rec.h"
#include "file_ll.h"
#include "oni.h"
#include "zelox.h"

#include "bench_main.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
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
        sp.fps = 30;
        sp.depth_ir = false;
        for (uint32_t i = 1; i <= kFrames; i++) sp.frames.push_back(rrec::pattern_frame(i, kFs));
        if (!rrec::write(g_path, sp)) abort();
        atexit([] { unlink(g_path); });
        // Sim mode without pacing: every period comes out as 0 ms.
        file_ll_timing_t t = file_ll_timing_default();
        t.pace_div = UINT32_MAX;
        file_ll_test_set_timing(&t);
    }
    return g_path;
}

// The replay stream of an open reader, or NULL.
oni_istream_t *replay_stream(oni_reader_t *r) {
    for (uint32_t id = 1; r && id <= ONI_MAX_STREAMS; id++) {
        oni_istream_t *c = oni_reader_istream(r, id);
        if (c && strcmp(oni_istream_name(c), "ZQ_REPLAY") == 0) return c;
    }
    return nullptr;
}

// Thread switches and page faults of the whole process per frame, from
// here to done().
struct PerFrame {
    struct rusage r0 {};
    PerFrame() { getrusage(RUSAGE_SELF, &r0); }
    void done(benchmark::State &state, uint64_t frames) const {
        struct rusage r1 {};
        getrusage(RUSAGE_SELF, &r1);
        const double n = frames ? static_cast<double>(frames) : 1.0;
        state.counters["switches/frame"] = static_cast<double>((r1.ru_nvcsw - r0.ru_nvcsw) +
                                                               (r1.ru_nivcsw - r0.ru_nivcsw)) /
                                           n;
        state.counters["faults/frame"] = static_cast<double>(r1.ru_minflt - r0.ru_minflt) / n;
    }
};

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

void BM_PreadRecording(benchmark::State &state) {
    // Where the frames' bytes lie in the file.
    std::vector<off_t> at;
    oni_reader_t *r = oni_reader_open(recording(), nullptr, nullptr);
    if (oni_istream_t *s = replay_stream(r)) {
        oni_frame_ref_t ref{};
        while (oni_istream_next_frame(s, &ref) > 0 && ref.len == kFs) at.push_back(static_cast<off_t>(ref.pos));
    }
    oni_reader_close(r);
    const int fd = open(recording(), O_RDONLY | O_CLOEXEC);
    if (at.size() != kFrames || fd < 0) {
        state.SkipWithError("recording not as written");
        if (fd >= 0) close(fd);
        return;
    }
    std::vector<uint8_t> dst(kFs);
    uint32_t k = 0;
    for (auto _ : state) {
        if (pread(fd, dst.data(), kFs, at[k]) != static_cast<ssize_t>(kFs)) {
            state.SkipWithError("short read");
            break;
        }
        k = (k + 1) % kFrames;
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFs);
}

void BM_ReaderOnly(benchmark::State &state) {
    oni_reader_t *r = oni_reader_open(recording(), nullptr, nullptr);
    oni_istream_t *s = replay_stream(r);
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
    PerFrame pf;
    for (auto _ : state) {
        std::unique_lock<std::mutex> lk(c.m);
        want = c.frames + 1;
        c.cv.wait(lk, [&] { return c.frames >= want; });
    }
    pf.done(state, state.iterations());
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
    PerFrame pf;
    for (auto _ : state) {
        if (zelox_cap_get_frames(dev, 1, buf.data(), kFs, nullptr) == 1) got++;
    }
    pf.done(state, got);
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
BENCHMARK(BM_PreadRecording)->UseRealTime();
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
ZQ_BENCH_REF("BM_PreadRecording", "BM_MemcpyRotating", "(the kernel's copy from the page cache, against memcpy)");
ZQ_BENCH_REF("BM_ReaderOnly", "BM_PreadRecording", "(recording reader, against pread of the same frames)");
ZQ_BENCH_REF("BM_ReplayCapture", "BM_PreadRecording", "(whole capture path, pump running free, likewise)");
ZQ_BENCH_REF("BM_ReplayCaptureSync", "BM_PreadRecording", "(whole capture path, sync replay, likewise)");

ZQ_BENCH_MAIN();
