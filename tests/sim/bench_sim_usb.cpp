// Bulk IN throughput of the simulated camera: through plain libusb (the
// simulator's raw rate) and through the USB backend's capture event callback,
// in the same run, beside a memcpy of the same blocks.
// Run: tests/sim/sim_wrap.sh build/tests/sim/bench_sim_usb
#include "sim_libusb.h"
#include "zsim.h"

#include "core/transport/usb_ll.h"
#include "core/transport/zq_ll_backends.h"
#include "zelox.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// 640 * 480 * 2 * 4 = 2457600 bytes per frame.
constexpr uint32_t kFrameBytes = 640 * 480 * 2 * 4; // four u16 planes of 640x480
// 16 * 153600 = 2457600 bytes, the same as kFrameBytes, so each benchmark iteration moves exactly
// one frame's worth.
constexpr uint64_t kChunk = 16ull * 153600;         // one round of 16 transfers

// Frames of format 0 at 640x480, kFrameBytes each; fps 0 turns pacing off in the camera, so a
// frame is made whenever the host reads and nothing is queued.
void setup_camera(zsim::Device &dev) {
    dev.camera().set_generated_frames(0, 640, 480, kFrameBytes);
    auto o = dev.camera().stream_options();
    o.fps = 0; // as fast as the host reads
    dev.camera().set_stream_options(o);
}

// Baseline: one iteration copies the same 16 blocks of 153600 bytes that one round of transfers
// carries; DoNotOptimize and ClobberMemory keep the copies from being dropped.
void BM_Memcpy153600(benchmark::State &state) {
    std::vector<uint8_t> src(153600, 1), dst(153600);
    for (auto _ : state) {
        for (int i = 0; i < 16; ++i) memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
}
BENCHMARK(BM_Memcpy153600)->Unit(benchmark::kMillisecond);

// Plain libusb: 16 transfers of 153600 bytes resubmitted from their
// completion, events handled on a thread of their own (as the backend does).
void BM_SimRawBulk(benchmark::State &state) {
    zsim::Bed bed;
    zsim::Device &dev = bed.add();
    setup_camera(dev);
    zsim_test::Usb u;
    if (u.open(dev.bus(), dev.address()) != 0) {
        state.SkipWithError("open failed");
        return;
    }
    uint32_t loop = 0;
    // Capture start (REQ_CAP, value 4) with a 4-byte loop flag of 0, then the status read that
    // completes the command.
    u.out(zsim::REQ_CAP, 4, &loop, 4);
    u.status();
    struct Ctx {
        std::atomic<uint64_t> bytes{0};
        std::atomic<bool> stop{false};
        std::atomic<int> in_flight{0};
    } c;
    std::vector<std::vector<uint8_t>> bufs(16, std::vector<uint8_t>(153600));
    std::vector<libusb_transfer *> xfers;
    for (auto &b : bufs) {
        libusb_transfer *t = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(
            t, u.h, 0x81, b.data(), int(b.size()),
            [](libusb_transfer *tr) {
                // Counts the bytes received and resubmits the transfer; once stop is set or
                // resubmission fails, the transfer leaves the in-flight count, which is what lets
                // the event thread end.
                auto *cc = static_cast<Ctx *>(tr->user_data);
                cc->bytes += uint64_t(tr->actual_length);
                if (cc->stop.load() || libusb_submit_transfer(tr) != 0) cc->in_flight--;
            },
            &c, 8500);
        // Only transfers that were submitted count as in flight.
        if (libusb_submit_transfer(t) == 0) c.in_flight++;
        xfers.push_back(t);
    }
    // Runs until no transfer is in flight; the 200 ms event time-out makes it recheck the count
    // even when no event arrives.
    std::thread evt([&] {
        while (c.in_flight.load() > 0) {
            timeval tv{0, 200000};
            libusb_handle_events_timeout(u.ctx, &tv);
        }
    });
    for (auto _ : state) {
        // Each iteration waits, polling every 200 us, until another kChunk bytes have arrived.
        uint64_t target = c.bytes.load() + kChunk;
        while (c.bytes.load() < target) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
    // Because kChunk equals kFrameBytes, this rate is iterations per second, read as 640x480x4
    // frames per second.
    state.counters["fps_640x480x4"] = benchmark::Counter(double(state.iterations()) * double(kChunk) / kFrameBytes,
                                                         benchmark::Counter::kIsRate);
    // Setting stop before cancelling means the cancelled transfers complete without resubmitting,
    // so in_flight drops to zero and the join returns; transfers are freed only after it.
    c.stop = true;
    for (auto *t : xfers) libusb_cancel_transfer(t);
    evt.join();
    for (auto *t : xfers) libusb_free_transfer(t);
}
// Real time, since the timed thread mostly sleeps.
BENCHMARK(BM_SimRawBulk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UsbBackendCallback(benchmark::State &state) {
    zsim::Bed bed;
    zsim::Device &dev = bed.add();
    setup_camera(dev);
    zelox_ll_dev_t ll{};
    ll.if_info.type = DEV_IF_NONE;
    if (!usb_ll_ops.dev_open(&ll)) {
        state.SkipWithError("open failed");
        return;
    }
    std::atomic<uint64_t> bytes{0};
    auto cb = [](zelox_ll_dev_t *, int evt, const uint8_t *, uint32_t len, void *arg) {
        // Adds the length of event-0 callbacks to the atomic passed as arg; other events are
        // ignored.
        if (evt == 0) static_cast<std::atomic<uint64_t> *>(arg)->fetch_add(len);
    };
    // If capture cannot start, the opened device is closed before the benchmark is skipped.
    if (!usb_ll_ops.cap_start(&ll, 0, cb, &bytes)) {
        state.SkipWithError("start failed");
        usb_ll_ops.dev_close(&ll);
        return;
    }
    for (auto _ : state) {
        uint64_t target = bytes.load() + kChunk;
        while (bytes.load() < target) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
    state.counters["fps_640x480x4"] = benchmark::Counter(double(state.iterations()) * double(kChunk) / kFrameBytes,
                                                         benchmark::Counter::kIsRate);
    // Capture is stopped before the device is closed.
    usb_ll_ops.cap_stop(&ll);
    usb_ll_ops.dev_close(&ll);
}
BENCHMARK(BM_UsbBackendCallback)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
