// Data-image transfer: CRC-16/XMODEM of a full chunk (the per-chunk work of
// a write besides the copy), beside memcpy of the same chunk.
#include "zq_xfer.h"

#include "bench_main.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> chunk_data() {
    std::vector<uint8_t> v(ZQ_XFER_CHUNK_USB);
    for (size_t i = 0; i < v.size(); i++) v[i] = uint8_t(i * 131u + 7u);
    return v;
}

void BM_Crc16Chunk(benchmark::State &st) {
    auto v = chunk_data();
    for (auto _ : st) benchmark::DoNotOptimize(zq_crc16_xmodem(v.data(), v.size()));
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(v.size()));
}
BENCHMARK(BM_Crc16Chunk);

void BM_MemcpyChunkBaseline(benchmark::State &st) {
    auto v = chunk_data();
    std::vector<uint8_t> d(v.size());
    for (auto _ : st) {
        memcpy(d.data(), v.data(), v.size());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(v.size()));
}
BENCHMARK(BM_MemcpyChunkBaseline);

} // namespace

ZQ_BENCH_REF("BM_Crc16Chunk", "BM_MemcpyChunkBaseline");

ZQ_BENCH_MAIN();
