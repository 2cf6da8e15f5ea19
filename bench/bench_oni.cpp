// Recording container throughput: writing and reading raw frames of the
// largest sensor format (640x480, eight 16-bit planes, 4915200 bytes), and
// decoding a 640x480 16zT depth frame, beside memcpy of the same bytes.
#include "oni.h"

#include "bench_main.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Bytes of one raw frame: 640 * 480 * 2 * 8 = 4915200, moved once per iteration by the write, read
// and memcpy benchmarks.
constexpr uint32_t kRawFrame = 640 * 480 * 2 * 8;
constexpr int kW = 640, kH = 480;

// Under TMPDIR, or /tmp when unset; the tag and the process id keep the write and read files, and
// concurrent benchmark processes, apart.
std::string tmp_path(const char *tag) {
    const char *dir = getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/zq_bench_oni_" + tag + "_" + std::to_string(getpid()) + ".oni";
}

// Fixed seed, so every call returns the same bytes; each byte is the low 8 bits of one generator
// output.
std::vector<uint8_t> noise(size_t n) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(1);
    for (auto &c : v) c = static_cast<uint8_t>(rng());
    return v;
}

void BM_Memcpy(benchmark::State &state) {
    std::vector<uint8_t> src = noise(kRawFrame), dst(kRawFrame);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), kRawFrame);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRawFrame);
}
BENCHMARK(BM_Memcpy);

// memcpy from 16 different frames in turn, as many bytes as the read
// benchmark's file holds: the source is no more in the cache than the
// file's pages are.
void BM_MemcpyFrom16Frames(benchmark::State &state) {
    // Sixteen separate buffers of the same noise, 16 * 4915200 = 78643200 bytes, the payload of
    // the file BM_OniReadFrame reads.
    std::vector<std::vector<uint8_t>> src(16, noise(kRawFrame));
    std::vector<uint8_t> dst(kRawFrame);
    size_t k = 0;
    for (auto _ : state) {
        memcpy(dst.data(), src[k].data(), kRawFrame);
        k = (k + 1) % src.size();
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRawFrame);
}
BENCHMARK(BM_MemcpyFrom16Frames)->Unit(benchmark::kMillisecond);

// Frames go to a fresh file every 16 frames, so the file stays small.
void BM_OniWriteFrame(benchmark::State &state) {
    std::vector<uint8_t> frame = noise(kRawFrame);
    const std::string path = tmp_path("w");
    oni_stream_info_t info{ONI_NODE_DEPTH, "ZQ_REPLAY", 101, 4096, 640, 480, 2, 30};
    oni_writer_t *w = nullptr;
    oni_ostream_t *s = nullptr;
    int in_file = 0;
    for (auto _ : state) {
        // On the first iteration and after every 16 frames the writer is closed and the same path
        // reopened, with timing paused so only frame saving is measured.
        if (!w || in_file == 16) {
            state.PauseTiming();
            oni_writer_close(w);
            w = oni_writer_open(path.c_str());
            s = oni_ostream_new(w, &info);
            in_file = 0;
            state.ResumeTiming();
        }
        if (oni_ostream_save_frame(s, frame.data(), kRawFrame, 1000) != 0) state.SkipWithError("write");
        ++in_file;
    }
    oni_writer_close(w);
    remove(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRawFrame);
}
BENCHMARK(BM_OniWriteFrame)->Unit(benchmark::kMillisecond);

void BM_OniReadFrame(benchmark::State &state) {
    std::vector<uint8_t> frame = noise(kRawFrame), dst(kRawFrame);
    const std::string path = tmp_path("r");
    oni_stream_info_t info{ONI_NODE_DEPTH, "ZQ_REPLAY", 101, 4096, 640, 480, 2, 30};
    oni_writer_t *w = oni_writer_open(path.c_str());
    oni_ostream_t *s = oni_ostream_new(w, &info);
    // Sixteen frames with timestamps 1000 to 16000 are written before timing; stream id 1 is the
    // only stream this writer creates.
    for (int i = 0; i < 16; ++i) oni_ostream_save_frame(s, frame.data(), kRawFrame, 1000 * (i + 1));
    oni_writer_close(w);
    oni_reader_t *r = oni_reader_open(path.c_str(), nullptr, nullptr);
    oni_istream_t *is = r ? oni_reader_istream(r, 1) : nullptr;
    if (!is) {
        state.SkipWithError("open");
        return;
    }
    for (auto _ : state) {
        int n = oni_istream_get_frame(is, dst.data(), kRawFrame, nullptr, nullptr);
        // A return of 0 is taken as the end of the file: the stream is rewound to frame 0 untimed
        // and read again, so each iteration reads one frame.
        if (n == 0) {
            state.PauseTiming();
            oni_istream_seek_frame(is, 0, 0);
            state.ResumeTiming();
            n = oni_istream_get_frame(is, dst.data(), kRawFrame, nullptr, nullptr);
        }
        // Any length other than a whole raw frame fails the run.
        if (n != static_cast<int>(kRawFrame)) state.SkipWithError("read");
    }
    oni_reader_close(r);
    remove(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRawFrame);
}
BENCHMARK(BM_OniReadFrame)->Unit(benchmark::kMillisecond);

// A 16zT frame of a smooth depth ramp with noise: mostly two-nibble bytes,
// some escapes and runs. Built by a small encoder here and checked by
// decoding once.
std::vector<uint8_t> encode_16zt(const std::vector<uint16_t> &samples) {
    // Output layout: little-endian count of distinct values, the sorted distinct values, the first
    // sample's index, then a byte stream over indices, p being the previous index.
    std::vector<uint16_t> table(samples);
    std::sort(table.begin(), table.end());
    table.erase(std::unique(table.begin(), table.end()), table.end());
    std::vector<int> idx(samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        idx[i] = static_cast<int>(std::lower_bound(table.begin(), table.end(), samples[i]) - table.begin());
    std::vector<uint8_t> out;
    auto u16 = [&](uint16_t v) {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
    };
    u16(static_cast<uint16_t>(table.size()));
    for (uint16_t v : table) u16(v);
    u16(static_cast<uint16_t>(idx[0]));
    int p = idx[0];
    size_t i = 1;
    // Writes q as one byte d + 192 when d = p - q lies in -64..63 (p=100, q=90 gives 202), else as
    // two bytes, high byte first (p=10, q=1000 gives 0x03, 0xE8).
    auto escape = [&](int q) {
        int d = p - q;
        if (d >= -64 && d <= 63) {
            out.push_back(static_cast<uint8_t>(d + 192));
        } else {
            out.push_back(static_cast<uint8_t>(q >> 8));
            out.push_back(static_cast<uint8_t>(q));
        }
        p = q;
    };
    // High steps reach at most 13, so pair bytes stay at or below 0xDF, apart from the run bytes
    // 0xE1..0xFE and the 0xFF marker.
    while (i < idx.size()) {
        size_t run = 0;
        while (i + run < idx.size() && idx[i + run] == p && run < 60) ++run;
        // Runs are capped at 60 and rounded down to even: a run of 5 emits 0xE2 for 4 samples, and
        // the fifth takes the step path with step 0 (nibble 6).
        if (run >= 2) {
            run &= ~size_t{1};
            out.push_back(static_cast<uint8_t>(0xE0 + run / 2));
            i += run;
            continue;
        }
        // Steps are stored as p - next + 6, so differences -6..7 fit the high nibble; p=50 with
        // next 48 gives 8.
        int hv = p - idx[i] + 6;
        if (hv < 0 || hv > 13) {
            out.push_back(0xFF);
            escape(idx[i++]);
            continue;
        }
        p = idx[i++];
        if (i == idx.size()) {
            // The last sample has no partner; low nibble 0xD ends the stream, which is why 13 is
            // excluded as a low step.
            out.push_back(static_cast<uint8_t>(hv << 4 | 0xD));
            break;
        }
        int lv = p - idx[i] + 6;
        // Continuing the example, p=48 with next 49 gives 5, so with high step 8 the byte is 0x85;
        // otherwise low nibble 0xF says an escaped index follows.
        if (lv >= 0 && lv <= 14 && lv != 13) {
            out.push_back(static_cast<uint8_t>(hv << 4 | lv));
            p = idx[i++];
        } else {
            out.push_back(static_cast<uint8_t>(hv << 4 | 0xF));
            escape(idx[i++]);
        }
    }
    return out;
}

void BM_16zTDecode(benchmark::State &state) {
    std::vector<uint16_t> depth(kW * kH);
    std::mt19937 rng(2);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            // Ramp of 800 + 3x + 2y plus 0..4 of noise; about one sample in 97 becomes a value
            // 0..3999, and the first 40 columns are 0.
            int v = 800 + 3 * x + 2 * y + static_cast<int>(rng() % 5);
            if (rng() % 97 == 0) v = static_cast<int>(rng() % 4000); // flying pixels
            if (x < 40) v = 0;                                       // no return
            depth[static_cast<size_t>(y) * kW + x] = static_cast<uint16_t>(v);
        }
    std::vector<uint8_t> code = encode_16zt(depth);
    std::vector<uint8_t> out(depth.size() * 2);
    // Decoded once before timing and compared with the samples' in-memory bytes; a wrong length or
    // any differing byte skips the benchmark.
    if (oni_16zt_decode(code.data(), code.size(), out.data(), out.size()) != static_cast<int64_t>(out.size()) ||
        memcmp(out.data(), depth.data(), out.size()) != 0) {
        state.SkipWithError("encoder and decoder disagree");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(oni_16zt_decode(code.data(), code.size(), out.data(), out.size()));
        benchmark::ClobberMemory();
    }
    state.counters["code_bytes"] = static_cast<double>(code.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_16zTDecode);

} // namespace

// The read benchmark gets two references: one cached frame, and a source as large as its file.
ZQ_BENCH_REF("BM_OniWriteFrame", "BM_Memcpy", "(page cache)");
ZQ_BENCH_REF("BM_OniReadFrame", "BM_Memcpy", "(page cache; memcpy of one cached frame)");
ZQ_BENCH_REF("BM_OniReadFrame", "BM_MemcpyFrom16Frames", "(page cache; memcpy from as many bytes as the file holds)");

ZQ_BENCH_MAIN();
