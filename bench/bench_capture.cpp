// Capture throughput from the simulated camera: 640x480 four-plane 16-bit
// frames (2457600 bytes) at 30 fps through the real libusb, the USB backend,
// the frame assembler and the fetch. Reports frames per second delivered,
// frames lost (assembler discards and ready-list overflows), and CPU time per
// frame on the fetching thread and on the transport's event thread, beside
// the simulator's own share of the process CPU and a memcpy of one frame.
//
// Runs under umockdev-wrapper (tests/sim/sim_wrap.sh):
//   tests/sim/sim_wrap.sh build/bench/bench_capture
// ZQ_BENCH_FRAMES sets the number of frames (default 1000, about 33 s).
#include "sim_libusb.h"
#include "zsim.h"

#include "common/zq_ids.h"
#include "zelox.h"
#include "zq_priv.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kW = 640, kH = 480, kFs = kW * kH * 2 * 4;

std::set<int> thread_ids() {
    std::set<int> ids;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] != '.') ids.insert(atoi(e->d_name));
        }
        closedir(d);
    }
    return ids;
}

// CPU seconds (user + system) of one thread of this process.
double thread_cpu_s(int tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t rp = s.rfind(')');
    if (rp == std::string::npos) return 0;
    // Fields after the command: state is field 3; utime 14, stime 15.
    const char *p = s.c_str() + rp + 2;
    unsigned long long ut = 0, st = 0;
    int field = 3;
    while (*p && field < 14) {
        if (*p == ' ') field++;
        p++;
    }
    if (sscanf(p, "%llu %llu", &ut, &st) != 2) return 0;
    return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double process_cpu_s() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

double this_thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

uint32_t frames_wanted() {
    const char *e = getenv("ZQ_BENCH_FRAMES");
    long n = e ? atol(e) : 1000;
    return n > 0 ? static_cast<uint32_t>(n) : 1000u;
}

// A simulated camera that streams generated frames at 30 frames per second.
zsim::Device &add_camera_30fps(zsim::Bed &bed) {
    zsim::Config c;
    c.product = "ZELOX-" ZQ_MODEL_ROW0 "-A";
    zsim::Device &cam = bed.add(c);
    cam.camera().set_generated_frames(2, kW, kH, kFs);
    zsim::StreamOptions o = cam.camera().stream_options();
    o.fps = 30;
    cam.camera().set_stream_options(o);
    return cam;
}

void BM_CaptureSim30fps(benchmark::State &state) {
    zelox_init("");
    zelox_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_NONE, LOG_LEVEL_NONE);
    zsim::Bed bed;
    add_camera_30fps(bed);

    const std::set<int> before = thread_ids();
    zelox_dev_t *dev = zelox_dev_open_by_uri("usb://1:3");
    if (!dev) {
        state.SkipWithError("cannot open the simulated camera");
        zelox_uninit();
        return;
    }
    std::vector<int> evt_threads;
    for (int t : thread_ids()) {
        if (!before.count(t)) evt_threads.push_back(t);
    }

    const uint32_t n = frames_wanted();
    std::vector<uint8_t> buf(kFs);
    uint64_t delivered = 0, bytes = 0;
    double secs = 0, fetch_cpu = 0, evt_cpu = 0, proc_cpu = 0;
    zq_stream_state_t st{};
    for (auto _ : state) {
        zelox_cap_cfg_t cfg{};
        cfg.cache_frames_cnt = 10;
        zelox_cap_config_set(dev, &cfg);
        double evt0 = 0;
        for (int t : evt_threads) evt0 += thread_cpu_s(t);
        const double p0 = process_cpu_s(), f0 = this_thread_cpu_s();
        auto t0 = std::chrono::steady_clock::now();
        if (!zelox_cap_start(dev)) {
            state.SkipWithError("capture start failed");
            break;
        }
        while (delivered < n) {
            zelox_frame_t fr;
            int r = zelox_cap_get_frames(dev, 1, buf.data(), kFs, &fr);
            if (r < 0) {
                state.SkipWithError("capture error");
                break;
            }
            delivered += static_cast<uint64_t>(r);
            bytes += static_cast<uint64_t>(r) * fr.frame_info.frame_size;
            benchmark::DoNotOptimize(buf.data());
        }
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        fetch_cpu = this_thread_cpu_s() - f0;
        proc_cpu = process_cpu_s() - p0;
        double evt1 = 0;
        for (int t : evt_threads) evt1 += thread_cpu_s(t);
        evt_cpu = evt1 - evt0;
        zq_stream_get_state(static_cast<zelox_dev_priv_t *>(dev->handler)->stream, &st);
        zelox_cap_stop(dev);
    }
    zelox_dev_close(dev);
    zelox_uninit();

    const double nf = delivered ? static_cast<double>(delivered) : 1.0;
    state.counters["frames"] = static_cast<double>(delivered);
    state.counters["fps"] = static_cast<double>(delivered) / secs;
    state.counters["MB/s"] = static_cast<double>(bytes) / secs / 1e6;
    state.counters["discarded"] = static_cast<double>(st.discard_cnt);
    state.counters["overflowed"] = static_cast<double>(st.overflow_cnt);
    state.counters["fetch_cpu_ms/frame"] = fetch_cpu * 1e3 / nf;
    state.counters["event_cpu_ms/frame"] = evt_cpu * 1e3 / nf;
    state.counters["host_cpu_ms/frame"] = (fetch_cpu + evt_cpu) * 1e3 / nf;
    state.counters["sim_cpu_ms/frame"] = (proc_cpu - fetch_cpu - evt_cpu) * 1e3 / nf;
}
BENCHMARK(BM_CaptureSim30fps)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the same stream read with plain libusb (16 transfers of 153600
// bytes in flight, data dropped), no library at all. Its CPU per frame is the
// cost of the transfers through the emulated usbdevfs.
void BM_PlainLibusbSim30fps(benchmark::State &state) {
    zsim::Bed bed;
    zsim::Device &cam = add_camera_30fps(bed);
    zsim_test::Usb usb;
    if (usb.open(cam.bus(), cam.address()) != 0) {
        state.SkipWithError("cannot open the simulated camera");
        return;
    }
    const uint64_t want = static_cast<uint64_t>(frames_wanted()) * kFs;
    double secs = 0, cpu = 0;
    uint64_t got = 0;
    for (auto _ : state) {
        zsim_test::BulkReader rd(usb, cam.camera().ep_in());
        rd.keep_data = false;
        const double c0 = this_thread_cpu_s();
        auto t0 = std::chrono::steady_clock::now();
        uint32_t loop = 0;
        usb.out(zsim::REQ_CAP, 4, &loop, 4);
        usb.status();
        rd.start();
        rd.run_until([&] { return rd.bytes >= want; }, 600000);
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu = this_thread_cpu_s() - c0;
        got = rd.bytes;
        rd.resubmit = false;
        usb.out(zsim::REQ_CAP, 5, &loop, 1);
        usb.status();
        rd.cancel_all();
    }
    const double nf = static_cast<double>(got) / kFs;
    state.counters["frames"] = nf;
    state.counters["MB/s"] = static_cast<double>(got) / secs / 1e6;
    state.counters["reader_cpu_ms/frame"] = nf > 0 ? cpu * 1e3 / nf : 0;
}
BENCHMARK(BM_PlainLibusbSim30fps)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: one copy of a frame, the least the fetch has to do per frame.
void BM_MemcpyFrame(benchmark::State &state) {
    std::vector<uint8_t> a(kFs, 1), b(kFs);
    for (auto _ : state) {
        memcpy(b.data(), a.data(), kFs);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFs);
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
