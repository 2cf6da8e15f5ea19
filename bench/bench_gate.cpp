// The cost of the call gate: a cheap call on an open device, which does
// little besides entering and leaving the gate, beside a plain library call
// that takes no gate and no lock.
//   BM_ErrorName        zelox_error_name: a switch on the code, no gate, no
//                       lock (the reference: what a call into the library
//                       costs at least)
//   BM_CapIsOngoing     zelox_cap_is_ongoing on an open device that does not
//                       capture: the gate and two reads of the record
//   BM_DevGetInfo       zelox_dev_get_info on an open device: the gate and a
//                       copy of the device information (about 900 bytes)
// The devices are replayed recordings (a small recording written to TMPDIR
// when first needed, opened by URI), so no camera is needed. The gated
// calls run with 1 device open and with 8 (the handle table then holds 8
// open handles; the call is made on the first one opened). Handles that
// earlier runs closed may stay in the table (the library keeps the handles
// it allocated for later opens by URI): "devices:1" is one open device, not
// a table of one entry. The difference of a gated call and the reference is
// the gate's cost; the ratio (ours / reference) is printed for each pair.
//
// For figures, pin the process to one core:
//   taskset -c 5 build/bench/bench_gate
#include "../tests/unit/replay_rec.h"
#include "zelox.h"

#include "bench_main.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kW = 16, kH = 8, kFs = kW * kH * 2 * 4;

// A plain buffer: the exit handler that removes the file runs after static
// objects are gone.
char g_uri[600];
char g_path[512];

const char *recording_uri() {
    if (!g_path[0]) {
        const char *dir = getenv("TMPDIR");
        snprintf(g_path, sizeof g_path, "%s/zq_bench_gate_%d.oni", dir ? dir : "/tmp", static_cast<int>(getpid()));
        rrec::Recipe sp;
        sp.depth_ir = false;
        for (uint32_t i = 1; i <= 2; i++) sp.frames.push_back(rrec::pattern_frame(i, kFs));
        if (!rrec::write(g_path, sp)) abort();
        atexit([] { unlink(g_path); });
        snprintf(g_uri, sizeof g_uri, "file://%s", g_path);
    }
    return g_uri;
}

// The library started and `n` replay devices opened for one run; closed and
// stopped again when the run ends.
class Devices {
public:
    Devices(benchmark::State &state, int n) {
        zelox_init("");
        zelox_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_NONE, LOG_LEVEL_NONE);
        const char *uri = recording_uri();
        for (int i = 0; i < n; i++) {
            zelox_dev_t *d = zelox_dev_open_by_uri(uri);
            if (!d) {
                state.SkipWithError("open failed");
                return;
            }
            devs_.push_back(d);
        }
    }
    ~Devices() {
        for (zelox_dev_t *d : devs_) zelox_dev_close(d);
        zelox_uninit();
    }
    Devices(const Devices &) = delete;
    Devices &operator=(const Devices &) = delete;

    // The device the calls are made on, or NULL when an open failed.
    zelox_dev_t *first(int n) const { return static_cast<int>(devs_.size()) == n ? devs_.front() : nullptr; }

private:
    std::vector<zelox_dev_t *> devs_;
};

void BM_ErrorName(benchmark::State &state) {
    int code = ZELOX_ERR_CAP_TIMEOUT;
    for (auto _ : state) {
        benchmark::DoNotOptimize(code);
        const char *s = zelox_error_name(code);
        benchmark::DoNotOptimize(s);
    }
}

void BM_CapIsOngoing(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    Devices devs(state, n);
    zelox_dev_t *dev = devs.first(n);
    if (!dev) return;
    for (auto _ : state) {
        benchmark::DoNotOptimize(dev);
        bool on = zelox_cap_is_ongoing(dev);
        benchmark::DoNotOptimize(on);
    }
}

void BM_DevGetInfo(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    Devices devs(state, n);
    zelox_dev_t *dev = devs.first(n);
    if (!dev) return;
    zelox_dev_info_t info;
    memset(&info, 0, sizeof info);
    if (!zelox_dev_get_info(dev, &info)) {
        state.SkipWithError("no device information");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(dev);
        zelox_dev_info_t *r = zelox_dev_get_info(dev, &info);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
}

} // namespace

BENCHMARK(BM_ErrorName);
BENCHMARK(BM_CapIsOngoing)->ArgName("devices")->Arg(1)->Arg(8);
BENCHMARK(BM_DevGetInfo)->ArgName("devices")->Arg(1)->Arg(8);

ZQ_BENCH_REF("BM_CapIsOngoing/devices:1", "BM_ErrorName", "(gated call, one device open)");
ZQ_BENCH_REF("BM_CapIsOngoing/devices:8", "BM_ErrorName", "(gated call, eight devices open)");
ZQ_BENCH_REF("BM_DevGetInfo/devices:1", "BM_ErrorName", "(gated call and a copy of the information, one device)");
ZQ_BENCH_REF("BM_DevGetInfo/devices:8", "BM_ErrorName", "(gated call and a copy of the information, eight devices)");
ZQ_BENCH_REF("BM_CapIsOngoing/devices:8", "BM_CapIsOngoing/devices:1", "(eight devices open against one)");
ZQ_BENCH_REF("BM_DevGetInfo/devices:8", "BM_DevGetInfo/devices:1", "(eight devices open against one)");

ZQ_BENCH_MAIN();
