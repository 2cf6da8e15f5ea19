// Frame assembler and segment header writer.
//
// Test streams are built by a writer of this file's own (byte by byte, with
// its own Fletcher-16 and word sum), never by zq_ostream_mkhdr, and fed cut
// at every byte position, in fixed-size chunks and at random cuts. Every way
// of cutting must give the same frames and the same statistics.
#include "zelox.h"
#include "zq_internal.h"
#include "zq_stream_internal.h"

#include "zq_test_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// ---- the test's own stream writer ------------------------------------------

uint16_t ref_fletcher16(const uint8_t *p, size_t n, uint16_t seed = 0) {
    uint32_t a = seed & 0xFF, b = seed >> 8;
    for (size_t i = 0; i < n; i++) {
        a = (a + p[i]) % 255;
        b = (b + a) % 255;
    }
    return static_cast<uint16_t>(a | (b << 8));
}

uint32_t ref_word_sum(const uint8_t *p, size_t len) {
    uint32_t s = 0;
    for (size_t i = 0; i + 4 <= len; i += 4)
        s += uint32_t(p[i]) | uint32_t(p[i + 1]) << 8 | uint32_t(p[i + 2]) << 16 | uint32_t(p[i + 3]) << 24;
    return s;
}

void put16(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Deterministic content of frame `fidx`.
Bytes frame_bytes(uint32_t fidx, uint32_t size) {
    Bytes b(size);
    uint32_t x = 0x9E3779B9u * (fidx + 1);
    for (auto &c : b) {
        x = x * 1664525u + 1013904223u;
        c = uint8_t(x >> 24);
    }
    return b;
}

struct Seg {
    uint16_t idx = 0;
    uint32_t frame_size = 0;
    uint16_t frame_idx = 0;
    uint16_t fmt = 0x21, width = 640, height = 480;
    int16_t t0 = 351, t1 = -42;
    uint32_t time = 13 | 45 << 5 | 7 << 11 | (123456u >> 6) << 17;
    bool bound = false;
    bool cksum = false;
    bool meta = false;
    uint32_t meta_len = 0;
    Bytes payload;
    // faults applied after the checksums were computed
    bool flip_payload = false;
    bool flip_hdr = false;
    int32_t len_override = -1;
};

Bytes encode(const Seg &s) {
    Bytes out(36 + s.payload.size());
    uint8_t *h = out.data();
    h[0] = 0xFB;
    h[1] = 0x98;
    put16(h + 2, s.idx);
    put32(h + 4, s.len_override >= 0 ? uint32_t(s.len_override) : uint32_t(s.payload.size()));
    put32(h + 8, s.frame_size);
    put16(h + 12, s.frame_idx);
    put16(h + 14, s.fmt);
    put16(h + 16, s.width);
    put16(h + 18, s.height);
    put16(h + 20, uint16_t(s.t0));
    put16(h + 22, uint16_t(s.t1));
    put32(h + 24, s.time);
    uint32_t word = 0xDEADBEEF; // ignored unless an opts bit says otherwise
    if (s.cksum) word = ref_word_sum(s.payload.data(), s.payload.size());
    if (s.meta) word = s.meta_len;
    put32(h + 28, word);
    h[32] = s.bound ? 1 : 0;
    h[33] = uint8_t((s.cksum ? 1 : 0) | (s.meta ? 2 : 0));
    put16(h + 34, ref_fletcher16(h, 34));
    std::copy(s.payload.begin(), s.payload.end(), out.begin() + 36);
    if (s.flip_payload) out[36 + s.payload.size() / 2] ^= 0x10;
    if (s.flip_hdr) h[14] ^= 0x01;
    return out;
}

struct Frame {
    zq_frame_hdr_t hdr{};
    Bytes data;
};

bool operator==(const Frame &a, const Frame &b) {
    return memcmp(&a.hdr, &b.hdr, sizeof(a.hdr)) == 0 && a.data == b.data;
}

std::ostream &operator<<(std::ostream &os, const Frame &f) {
    return os << "{fidx=" << f.hdr.frame_idx << " size=" << f.hdr.frame_size << " meta=" << f.hdr.meta_size
              << " bytes=" << f.data.size() << "}";
}

// A stream under construction, with the frames it should deliver.
struct Builder {
    Bytes out;
    std::vector<Frame> expect;
    uint16_t seg_idx = 100;
    size_t valid_hdrs = 0; // headers that come into force

    static Frame expected(const Seg &s, uint16_t fidx, Bytes data) {
        Frame f;
        f.hdr.frame_size = s.frame_size;
        f.hdr.frame_idx = fidx;
        f.hdr.frame_format = s.fmt;
        f.hdr.width = s.width;
        f.hdr.height = s.height;
        f.hdr.temp0 = s.t0;
        f.hdr.temp1 = s.t1;
        f.hdr.time = s.time;
        f.hdr.meta_size = s.meta ? s.meta_len : 0;
        f.data = std::move(data);
        return f;
    }
    // Segments of one frame with the given payload lengths (summing to size).
    std::vector<Seg> frame(uint16_t fidx, uint32_t size, std::vector<uint32_t> lens, bool cksum) {
        Bytes data = frame_bytes(fidx, size);
        std::vector<Seg> segs;
        uint32_t ofs = 0;
        for (size_t i = 0; i < lens.size(); i++) {
            Seg s;
            s.idx = seg_idx++;
            s.frame_size = size;
            s.frame_idx = fidx;
            s.bound = i == 0;
            s.cksum = cksum;
            s.payload.assign(data.begin() + ofs, data.begin() + ofs + lens[i]);
            ofs += lens[i];
            segs.push_back(std::move(s));
        }
        return segs;
    }
    // One bound segment that carries `count` whole frames.
    Seg multi(uint16_t base, uint32_t size, uint32_t count, bool cksum) {
        Seg s;
        s.idx = seg_idx++;
        s.frame_size = size;
        s.frame_idx = base;
        s.bound = true;
        s.cksum = cksum;
        for (uint32_t k = 0; k < count; k++) {
            Bytes d = frame_bytes(uint16_t(base + k), size);
            s.payload.insert(s.payload.end(), d.begin(), d.end());
        }
        return s;
    }
    void emit(const Seg &s, bool comes_in_force = true) {
        Bytes b = encode(s);
        out.insert(out.end(), b.begin(), b.end());
        if (comes_in_force) valid_hdrs++;
    }
    void emit(const std::vector<Seg> &segs) {
        for (auto &s : segs) emit(s);
    }
    // Emits a whole good frame and records it as expected.
    void good(uint16_t fidx, uint32_t size, std::vector<uint32_t> lens, bool cksum) {
        auto segs = frame(fidx, size, std::move(lens), cksum);
        emit(segs);
        expect.push_back(expected(segs[0], fidx, frame_bytes(fidx, size)));
    }
    void good_multi(uint16_t base, uint32_t size, uint32_t count, bool cksum) {
        Seg s = multi(base, size, count, cksum);
        emit(s);
        for (uint32_t k = 0; k < count; k++)
            expect.push_back(expected(s, uint16_t(base + k), frame_bytes(uint16_t(base + k), size)));
    }
    void noise(const Bytes &b) { out.insert(out.end(), b.begin(), b.end()); }
    size_t delivered_bytes() const {
        size_t n = 0;
        for (auto &f : expect) n += f.data.size();
        return n;
    }
};

// ---- running the assembler -------------------------------------------------

struct Outcome {
    std::vector<Frame> frames;
    zq_stream_state_t st{};
};

constexpr int kBufCap = 4 << 20;

std::vector<Frame> drain(zq_stream_t *s) {
    std::vector<Frame> got;
    static Bytes buf(kBufCap); // allocated once: the cut loops call this thousands of times
    for (;;) {
        zq_frame_hdr_t h{};
        int n = zq_stream_fetch_frames(s, buf.data(), kBufCap, 1, &h, 0);
        if (n == 0) break;
        EXPECT_EQ(n, 1);
        Frame f;
        f.hdr = h;
        f.data.assign(buf.begin(), buf.begin() + std::min<uint32_t>(h.frame_size, kBufCap));
        got.push_back(std::move(f));
    }
    return got;
}

// Feeds `bytes` cut at the given ascending positions.
Outcome run_cuts(const Bytes &bytes, const std::vector<size_t> &cuts, uint32_t max_ready = 64) {
    zq_stream_cfg_t cfg{max_ready};
    zq_stream_t *s = zq_stream_create(&cfg);
    Outcome r;
    if (!s) {
        ADD_FAILURE() << "create failed";
        return r;
    }
    size_t pos = 0;
    for (size_t c : cuts) {
        if (c > pos && c <= bytes.size()) {
            zq_stream_feed_input(s, bytes.data() + pos, int(c - pos));
            pos = c;
        }
    }
    if (pos < bytes.size()) zq_stream_feed_input(s, bytes.data() + pos, int(bytes.size() - pos));
    zq_stream_get_state(s, &r.st);
    r.frames = drain(s);
    zq_stream_destroy(s);
    return r;
}

Outcome run_chunks(const Bytes &bytes, size_t chunk, uint32_t max_ready = 64) {
    std::vector<size_t> cuts;
    for (size_t p = chunk; p < bytes.size(); p += chunk) cuts.push_back(p);
    return run_cuts(bytes, cuts, max_ready);
}

struct Want {
    std::vector<Frame> frames;
    uint32_t discard_cnt = 0;
    uint32_t discard_bytes = 0;
    uint32_t overflow_cnt = 0;
};

std::string describe_cut(const std::string &how) { return "cut: " + how; }

void check(const Outcome &r, const Want &w, const std::string &how) {
    SCOPED_TRACE(describe_cut(how));
    ASSERT_EQ(r.frames.size(), w.frames.size());
    for (size_t i = 0; i < w.frames.size(); i++) EXPECT_EQ(r.frames[i], w.frames[i]) << "frame " << i;
    EXPECT_EQ(r.st.discard_cnt, w.discard_cnt);
    EXPECT_EQ(r.st.discard_bytes, w.discard_bytes);
    EXPECT_EQ(r.st.overflow_cnt, w.overflow_cnt);
    EXPECT_EQ(r.st.idx, w.frames.size() + w.overflow_cnt);
    EXPECT_EQ(r.st.total, w.frames.size() + w.overflow_cnt);
    EXPECT_EQ(r.st.reserved0, 0u);
    EXPECT_EQ(r.st.reserved1, 0u);
}

// Every single cut, every fixed chunk size up to 40 bytes plus 1-byte
// feeding, and random multi-cuts.
void check_all_cuts(const Bytes &bytes, const Want &w, uint32_t max_ready = 64) {
    check(run_cuts(bytes, {}, max_ready), w, "none");
    for (size_t p = 1; p < bytes.size(); p++) {
        check(run_cuts(bytes, {p}, max_ready), w, "at " + std::to_string(p));
        if (::testing::Test::HasFailure()) return;
    }
    for (size_t c = 1; c <= 40; c++) {
        check(run_chunks(bytes, c, max_ready), w, "chunks of " + std::to_string(c));
        if (::testing::Test::HasFailure()) return;
    }
    std::mt19937 rng(77);
    for (int t = 0; t < 200; t++) {
        std::vector<size_t> cuts;
        size_t ncut = 1 + rng() % 12;
        for (size_t i = 0; i < ncut; i++) cuts.push_back(rng() % bytes.size());
        std::sort(cuts.begin(), cuts.end());
        check(run_cuts(bytes, cuts, max_ready), w, "random #" + std::to_string(t));
        if (::testing::Test::HasFailure()) return;
    }
}

// ---- log capture -------------------------------------------------------------

// Sends the default logger's lines of every level to a file, console quiet.
struct LogCapture : zqtest::LogCapture {
    LogCapture() : zqtest::LogCapture("zq_stream_", "ZQ") {}
};

} // namespace

// ---- checksums ----------------------------------------------------------------

TEST(StreamHash, PublishedFletcher16Vectors) {
    EXPECT_EQ(zq_stream_hash16("abcde", 5, 0), 0xC8F0);
    EXPECT_EQ(zq_stream_hash16("abcdef", 6, 0), 0x2057);
    EXPECT_EQ(zq_stream_hash16("abcdefgh", 8, 0), 0x0627);
    EXPECT_EQ(zq_stream_hash16("", 0, 0x1234), 0x1234);
    EXPECT_EQ(zq_stream_hash16("abc", -1, 0x1234), 0x1234);
    EXPECT_EQ(zq_stream_hash16(nullptr, 10, 0x4321), 0x4321);
}

TEST(StreamHash, LongInputsAndSeedsMatchByteByByteDefinition) {
    std::mt19937 rng(5);
    Bytes data(40000);
    for (auto &c : data) c = uint8_t(rng());
    Bytes ff(40000, 0xFF);
    for (uint16_t seed : {0x0000, 0x1234, 0xFEFE, 0xFFFF, 0x00FF, 0xFF00}) {
        for (size_t n : {1u, 2u, 34u, 5801u, 5802u, 5803u, 11604u, 40000u}) {
            EXPECT_EQ(zq_stream_hash16(data.data(), int(n), seed), ref_fletcher16(data.data(), n, seed))
                << n << " " << seed;
            EXPECT_EQ(zq_stream_hash16(ff.data(), int(n), seed), ref_fletcher16(ff.data(), n, seed));
        }
    }
}

TEST(StreamHash, WordSumVectorAndPlainAgree) {
    std::mt19937 rng(9);
    Bytes data(70000);
    for (auto &c : data) c = uint8_t(rng());
    using CopySum = uint32_t (*)(uint8_t *, const uint8_t *, size_t);
    std::vector<std::pair<const char *, CopySum>> forms = {{"chosen", zq_stream_copy_sum},
                                                           {"plain", zq_stream_copy_sum_ref}};
    forms.push_back({"chosen, streaming", zq_stream_copy_sum_nt});
#if defined(__SSE2__)
    forms.push_back({"sse2", zq_stream_copy_sum_sse2});
    forms.push_back({"sse2, streaming", zq_stream_copy_sum_sse2_nt});
#endif
#if ZQ_STREAM_HAVE_AVX2
    if (__builtin_cpu_supports("avx2")) {
        forms.push_back({"avx2", zq_stream_copy_sum_avx2});
        forms.push_back({"avx2, streaming", zq_stream_copy_sum_avx2_nt});
    }
#endif
    Bytes dst(70200);
    for (size_t off = 0; off < 16; off++) {
        for (size_t w : {0u, 1u, 3u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 1000u, 17000u}) {
            SCOPED_TRACE(std::to_string(off) + "/" + std::to_string(w));
            const uint8_t *src = data.data() + off;
            uint32_t want = ref_word_sum(src, w * 4);
            EXPECT_EQ(zq_stream_word_sum(src, w), want);
            EXPECT_EQ(zq_stream_word_sum_ref(src, w), want);
            for (auto &[name, fn] : forms) {
                std::fill(dst.begin(), dst.end(), 0xA5);
                const size_t doff = (off * 7) % 40; // word-aligned or not, any vector alignment
                EXPECT_EQ(fn(dst.data() + doff, src, w), want) << name;
                EXPECT_TRUE(std::equal(src, src + w * 4, dst.begin() + doff)) << name;
                EXPECT_EQ(dst[doff + w * 4], 0xA5) << name; // nothing past the end
                if (doff) {
                    EXPECT_EQ(dst[doff - 1], 0xA5) << name;
                }
            }
        }
    }
}

// ---- header writer ----------------------------------------------------------

namespace {
zq_frame_hdr_t fhdr(uint32_t size, uint16_t idx) {
    zq_frame_hdr_t f{};
    f.frame_size = size;
    f.frame_idx = idx;
    f.frame_format = 3;
    f.width = 320;
    f.height = 240;
    f.temp0 = -5;
    f.temp1 = 700;
    f.time = 0xABCDEF01;
    f.meta_size = 0x55555555;
    return f;
}
} // namespace

TEST(StreamWriter, SegmentsOfOneFrameAndForcedBound) {
    LogCapture log;
    zq_ostream_t *os = zq_ostream_create();
    ASSERT_NE(os, nullptr);
    zq_frame_hdr_t f = fhdr(1000, 7);
    Bytes payload = frame_bytes(7, 1000);
    uint8_t h[4][36];
    const int lens[4] = {400, 400, 200, 50};
    int ofs = 0;
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(zq_ostream_mkhdr(os, h[i], &f, payload.data() + (ofs % 1000), lens[i], 0), lens[i]);
        ofs += lens[i];
    }
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(h[i][0], 0xFB);
        EXPECT_EQ(h[i][1], 0x98);
        EXPECT_EQ(h[i][2] | h[i][3] << 8, i); // segment counter from 0
        EXPECT_EQ(get32(h[i] + 4), uint32_t(lens[i]));
        EXPECT_EQ(0, memcmp(h[i] + 8, &f, 20)); // frame header as given up to `time`
        EXPECT_EQ(get32(h[i] + 28), 0x55555555u);
        EXPECT_EQ(h[i][32], (i == 0 || i == 3) ? 1 : 0);
        EXPECT_EQ(h[i][33], 0);
        EXPECT_EQ(h[i][34] | h[i][35] << 8, ref_fletcher16(h[i], 34));
    }
    EXPECT_EQ(log.count("WRN", "zq_ostream: ofs 1000 >= frame size 1000, force fr_bound\n"), 1);

    // A new frame index starts a new frame; reset restarts the counters.
    zq_frame_hdr_t g = fhdr(10, 8);
    uint8_t hb[36];
    ASSERT_EQ(zq_ostream_mkhdr(os, hb, &g, payload.data(), 10, 0), 10);
    EXPECT_EQ(hb[32], 1);
    EXPECT_EQ(hb[2], 4);
    zq_ostream_reset(os);
    ASSERT_EQ(zq_ostream_mkhdr(os, hb, &g, payload.data(), 5, 0), 5);
    EXPECT_EQ(hb[32], 1); // frame_idx forgotten by reset
    EXPECT_EQ(hb[2] | hb[3] << 8, 0);
    ASSERT_EQ(zq_ostream_mkhdr(os, hb, &g, payload.data(), 5, 0), 5);
    EXPECT_EQ(hb[32], 0);
    zq_ostream_destroy(os);
}

TEST(StreamWriter, ChecksumMetadataAndRefusals) {
    LogCapture log;
    zq_ostream_t *os = zq_ostream_create();
    ASSERT_NE(os, nullptr);
    zq_ostream_cfg_t cfg{1}, back{0};
    zq_ostream_set_cfg(os, &cfg);
    zq_ostream_get_cfg(os, &back);
    EXPECT_EQ(back.cksum_en, 1);
    zq_frame_hdr_t f = fhdr(1003, 1);
    Bytes payload = frame_bytes(1, 1003);
    uint8_t h[36];
    ASSERT_EQ(zq_ostream_mkhdr(os, h, &f, payload.data(), 1003, 0), 1003);
    EXPECT_EQ(h[33], 1);
    EXPECT_EQ(get32(h + 28), ref_word_sum(payload.data(), 1003)); // 250 whole words
    EXPECT_EQ(h[34] | h[35] << 8, ref_fletcher16(h, 34));
    EXPECT_EQ(log.count("WRN", "zq_ostream: stream meta data not support if data cksum is enabled\n"), 0);

    // Asked for both: the metadata length is sent.
    f.frame_idx = 2;
    ASSERT_EQ(zq_ostream_mkhdr(os, h, &f, payload.data(), 100, 77), 100);
    EXPECT_EQ(h[33], 2);
    EXPECT_EQ(get32(h + 28), 77u);
    EXPECT_EQ(log.count("WRN", "zq_ostream: stream meta data not support if data cksum is enabled\n"), 1);

    cfg.cksum_en = 0;
    zq_ostream_set_cfg(os, &cfg);
    f.frame_idx = 3;
    ASSERT_EQ(zq_ostream_mkhdr(os, h, &f, nullptr, 0, 12), 0);
    EXPECT_EQ(h[33], 2);
    EXPECT_EQ(get32(h + 28), 12u);

    EXPECT_EQ(zq_ostream_mkhdr(os, nullptr, &f, payload.data(), 10, 0), -1);
    EXPECT_EQ(zq_ostream_mkhdr(os, h, nullptr, payload.data(), 10, 0), -1);
    EXPECT_EQ(zq_ostream_mkhdr(os, h, &f, payload.data(), -1, 0), -1);
    EXPECT_EQ(zq_ostream_mkhdr(nullptr, h, &f, payload.data(), 10, 0), -1);
    cfg.cksum_en = 1;
    zq_ostream_set_cfg(os, &cfg);
    EXPECT_EQ(zq_ostream_mkhdr(os, h, &f, nullptr, 10, 0), -1); // nothing to sum
    zq_ostream_destroy(os);
}

TEST(StreamWriter, HeadersFeedTheAssembler) {
    zq_ostream_t *os = zq_ostream_create();
    zq_ostream_cfg_t cfg{1};
    zq_ostream_set_cfg(os, &cfg);
    Bytes stream;
    for (uint16_t fi = 0; fi < 3; fi++) {
        Bytes data = frame_bytes(fi, 2501);
        zq_frame_hdr_t f = fhdr(2501, fi);
        for (int ofs = 0; ofs < 2501; ofs += 999) {
            int n = std::min(999, 2501 - ofs);
            uint8_t h[36];
            ASSERT_EQ(zq_ostream_mkhdr(os, h, &f, data.data() + ofs, n, 0), n);
            stream.insert(stream.end(), h, h + 36);
            stream.insert(stream.end(), data.begin() + ofs, data.begin() + ofs + n);
        }
    }
    zq_ostream_destroy(os);
    Outcome r = run_chunks(stream, 1000);
    ASSERT_EQ(r.frames.size(), 3u);
    for (uint16_t fi = 0; fi < 3; fi++) {
        EXPECT_EQ(r.frames[fi].hdr.frame_idx, fi);
        EXPECT_EQ(r.frames[fi].hdr.meta_size, 0u); // the checksum word is not metadata
        EXPECT_EQ(r.frames[fi].data, frame_bytes(fi, 2501));
    }
    EXPECT_EQ(r.st.discard_cnt, 0u);
}

// ---- assembling good streams ---------------------------------------------------

TEST(StreamAssembler, GoodStreamAtEveryCut) {
    Builder b;
    b.noise({0x00, 0xFB, 0x11, 0xFB});                    // stray FB just before a header
    b.good(10, 700, {301, 249, 150}, true);               // odd lengths: checksum words cross cuts
    b.noise({0xFB, 0x98, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}); // sync pair 12 bytes before a real header
    b.good(11, 500, {500}, false);
    b.noise({0xFB});
    b.good_multi(12, 100, 3, true); // three frames in one segment
    b.good(15, 333, {200, 133}, true);
    {
        // Metadata length travels into the frame header.
        auto segs = b.frame(16, 64, {64}, false);
        segs[0].meta = true;
        segs[0].meta_len = 48;
        b.emit(segs);
        b.expect.push_back(Builder::expected(segs[0], 16, frame_bytes(16, 64)));
    }
    b.noise({0x98, 0xFB, 0xFB, 0x98, 0xFB});
    b.good(17, 257, {1, 255, 1}, true);
    Want w;
    w.frames = b.expect;
    w.discard_bytes = uint32_t(b.out.size() - 36 * b.valid_hdrs - b.delivered_bytes());
    EXPECT_EQ(w.discard_bytes, 4u + 12u + 1u + 5u);
    check_all_cuts(b.out, w);
}

TEST(StreamAssembler, FrameOfTwoSegmentsKeepsFirstHeader) {
    Builder b;
    auto segs = b.frame(500, 300000, {153564, 146436}, false);
    segs[1].t0 = 999; // the continuation's header does not describe the frame
    b.emit(segs);
    for (size_t blk : {153600u, 4096u, 300072u}) {
        Outcome r = run_chunks(b.out, blk);
        ASSERT_EQ(r.frames.size(), 1u);
        EXPECT_EQ(r.frames[0], Builder::expected(segs[0], 500, frame_bytes(500, 300000)));
    }
}

TEST(StreamAssembler, FourFramesInOneSegmentThenNoMissingFrame) {
    LogCapture log;
    Builder b;
    b.good_multi(65534, 38400, 4, false); // indices wrap: 65534, 65535, 0, 1
    b.good(2, 1000, {1000}, false);
    b.good(5, 1000, {1000}, false); // three frames missing
    Outcome r = run_chunks(b.out, 153600);
    ASSERT_EQ(r.frames.size(), 6u);
    const uint16_t want[] = {65534, 65535, 0, 1, 2, 5};
    for (size_t i = 0; i < 6; i++) {
        EXPECT_EQ(r.frames[i], b.expect[i]);
        EXPECT_EQ(r.frames[i].hdr.frame_idx, want[i]);
    }
    EXPECT_EQ(log.count("TRC", "missing frame: jumpping frame idx (prev=3, cur=5)\n"), 1);
    EXPECT_EQ(log.text().find("missing frame: jumpping frame idx (prev=2"), std::string::npos);
}

// ---- faults in the stream ---------------------------------------------------------

TEST(StreamAssembler, DamagedStreamAtEveryCut) {
    Builder b;
    Want w;
    size_t discarded_payload = 0; // payload of frames that are dropped, all of it counted
    b.good(1, 400, {200, 200}, true);
    {
        // Bit flip in the middle segment's payload: the frame goes, its last
        // segment is skipped.
        auto segs = b.frame(2, 600, {200, 201, 199}, true);
        segs[1].flip_payload = true;
        b.emit(segs);
        w.discard_cnt += 1;
        discarded_payload += 600;
    }
    {
        // Bit flip in the second of three frames in one segment: all three go,
        // including the first, completed before the checksum could be checked.
        Seg s = b.multi(3, 64, 3, true);
        s.flip_payload = true; // in the second frame
        b.emit(s);
        w.discard_cnt += 3;
        discarded_payload += 192;
    }
    b.good(6, 300, {150, 150}, true);
    {
        // A frame whose second segment never arrived.
        auto segs = b.frame(7, 300, {100, 200}, false);
        b.emit(segs[0]);
        w.discard_cnt += 1;
        discarded_payload += 100;
    }
    b.good(8, 90, {90}, false);
    {
        // Segment counter jumps inside a frame: the middle segment was lost.
        auto segs = b.frame(9, 300, {100, 100, 100}, true);
        b.emit(segs[0]);
        b.emit(segs[2]);
        w.discard_cnt += 1;
        discarded_payload += 200; // first stored, last skipped
    }
    b.good(10, 120, {60, 60}, false);
    {
        // Damaged header of a frame's first segment: that header is noise and
        // its continuations have no frame to continue. The frame is lost and
        // counted as discarded.
        auto segs = b.frame(11, 200, {100, 100}, false);
        segs[0].flip_hdr = true;
        b.emit(segs[0], false);
        b.emit(segs[1]);
        w.discard_cnt += 1;
        discarded_payload += 36 + 200;
    }
    b.good(12, 50, {50}, true);
    {
        // A continuation of another frame after an incomplete one: both
        // frames are lost.
        auto a = b.frame(13, 200, {100, 100}, false);
        auto c = b.frame(14, 200, {100, 100}, false);
        b.emit(a[0]);
        b.emit(c[1]);
        w.discard_cnt += 2;
        discarded_payload += 200;
    }
    b.good(15, 80, {80}, true);
    {
        // Noise, then a continuation of another frame with the next segment
        // counter: when a block of the noise holds no header the sequence is
        // forgotten, and only the frame under assembly tells that this
        // segment does not belong to it.
        auto x = b.frame(20, 200, {100, 100}, false);
        auto y = b.frame(21, 200, {100, 100}, false);
        y[1].idx = uint16_t(x[0].idx + 1);
        b.emit(x[0]);
        b.noise(Bytes(50, 0x33));
        b.emit(y[1]);
        w.discard_cnt += 2; // frame 20, and frame 21 whose start is missing
        discarded_payload += 100 + 50 + 100;
        // The same with the frame's own third segment after its second was lost.
        auto z = b.frame(22, 300, {100, 100, 100}, false);
        b.emit(z[0]);
        b.noise(Bytes(50, 0x44));
        b.emit(z[2]);
        w.discard_cnt += 1;
        discarded_payload += 100 + 50 + 100;
    }
    b.good(23, 80, {80}, false);
    {
        // Invalid headers: bad checksum, len 0, len 0xA00000, frame_size 0 and
        // frame_size 2^27. Each is skipped whole, with its bytes counted.
        Seg bad;
        bad.idx = 1;
        bad.bound = true;
        bad.frame_size = 10;
        bad.payload = Bytes(10, 0x5A);
        Bytes e = encode(bad);
        e[34] ^= 1;
        b.noise(e);
        for (uint32_t len : {0u, 0xA00000u}) {
            Seg z = bad;
            z.len_override = int32_t(len);
            b.noise(encode(z));
        }
        for (uint32_t fs : {0u, 1u << 27}) {
            Seg z = bad;
            z.frame_size = fs;
            b.noise(encode(z));
        }
        discarded_payload += 5 * 46;
    }
    b.good(16, 99, {33, 33, 33}, true);
    w.frames = b.expect;
    w.discard_bytes = uint32_t(b.out.size() - 36 * b.valid_hdrs - b.delivered_bytes());
    EXPECT_EQ(w.discard_bytes, discarded_payload);
    check_all_cuts(b.out, w);
}

// A block lost whole (a transfer that never reached the assembler) at every
// position of the first part of a stream: no frame that is delivered may
// differ from what was sent, a frame is lost only with a discard counted,
// frames away from the hole all arrive, and nothing is counted twice.
TEST(StreamAssembler, BlockLostWholeNeverDeliversASplicedFrame) {
    struct Kind {
        const char *name;
        std::function<void(Builder &, uint16_t)> add; // one unit of the stream
    };
    const Kind kinds[] = {
        {"one segment per frame", [](Builder &b, uint16_t f) { b.good(f, 700, {700}, false); }},
        {"two segments per frame",
         [](Builder &b, uint16_t f) {
             b.good(f, 1000, {400, 600}, false);
         }},
        {"four frames per segment",
         [](Builder &b, uint16_t f) { b.good_multi(static_cast<uint16_t>(f * 4), 100, 4, false); }},
        {"checksummed",
         [](Builder &b, uint16_t f) {
             b.good(f, 1000, {400, 600}, true);
         }},
        {"mixed",
         [](Builder &b, uint16_t f) {
             if (f % 3 == 0) {
                 b.good(f, 1500, {100, 1300, 100}, false);
             } else {
                 b.good(f, 333 + f, {333u + f}, false);
             }
         }},
    };
    for (const Kind &k : kinds) {
        Builder b;
        // Where each frame lies in the stream: the bytes of the segments
        // that carry it (whole segments: four frames of one share them).
        std::vector<std::pair<size_t, size_t>> span;
        for (uint16_t f = 0; f < 24; f++) {
            const size_t from = b.out.size();
            k.add(b, f);
            span.resize(b.expect.size(), {from, b.out.size()});
        }
        std::vector<size_t> hdrs; // where every segment header lies
        for (size_t off = 0; off + 36 <= b.out.size(); off += 36 + get32(&b.out[off + 4])) hdrs.push_back(off);
        for (size_t blk : {256u, 997u, 1500u}) {
            const size_t region = b.out.size() * 6 / 10;
            for (size_t lost = 1; (lost + 1) * blk <= region; lost++) {
                SCOPED_TRACE(std::string(k.name) + ", blocks of " + std::to_string(blk) + ", block " +
                             std::to_string(lost) + " lost");
                const size_t l0 = lost * blk, l1 = l0 + blk;
                // The segment in force when the hole begins takes the place
                // of its lost bytes from after the hole: headers up to that
                // far past its end may be swallowed as payload.
                size_t reach = l1;
                for (size_t h : hdrs) {
                    const size_t end = h + 36 + get32(&b.out[h + 4]);
                    if (h + 36 <= l0 && end > l0) reach = std::max(reach, end + blk);
                }
                zq_stream_cfg_t cfg{256};
                zq_stream_t *s = zq_stream_create(&cfg);
                ASSERT_NE(s, nullptr);
                for (size_t p = 0; p < b.out.size(); p += blk) {
                    if (p == l0) continue;
                    zq_stream_feed_input(s, b.out.data() + p, int(std::min(blk, b.out.size() - p)));
                }
                zq_stream_state_t st{};
                zq_stream_get_state(s, &st);
                const std::vector<Frame> got = drain(s);
                zq_stream_destroy(s);

                std::vector<bool> delivered(b.expect.size(), false);
                int last = -1;
                for (const Frame &f : got) {
                    size_t i = 0;
                    while (i < b.expect.size() && b.expect[i].hdr.frame_idx != f.hdr.frame_idx) i++;
                    ASSERT_LT(i, b.expect.size()) << f;
                    EXPECT_EQ(f, b.expect[i]) << "spliced frame delivered";
                    EXPECT_GT(int(i), last) << "out of order or twice";
                    last = int(i);
                    delivered[i] = true;
                }
                // The lost block touches frames [first_hit, last_hit]; the frame
                // after those may lose its header to the hole as well.
                size_t not_delivered = 0, outside = 0;
                for (size_t i = 0; i < b.expect.size(); i++) {
                    const bool before = span[i].second <= l0;
                    const bool after = span[i].first >= reach;
                    if (!delivered[i]) not_delivered++;
                    if ((before || after) && !delivered[i]) outside++;
                }
                EXPECT_EQ(outside, 0u) << "a frame away from the hole was lost";
                EXPECT_LE(st.discard_cnt, not_delivered);
                EXPECT_EQ(st.overflow_cnt, 0u);
                // A frame with a segment header the assembler certainly read
                // (before the hole, or beyond what may be swallowed)
                // is known to it: if it is not delivered, its loss is counted.
                // Frames whose headers were all lost or swallowed are missing,
                // which the next frame index shows.
                size_t known_lost = 0;
                for (size_t i = 0; i < b.expect.size(); i++) {
                    if (delivered[i]) continue;
                    bool known = false;
                    for (size_t h : hdrs) {
                        if (h >= span[i].first && h < span[i].second && (h + 36 <= l0 || h >= reach)) known = true;
                    }
                    known_lost += known;
                }
                EXPECT_GE(st.discard_cnt, known_lost) << "frames lost without a discard";
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

// Blocks of unequal sizes (a transfer that times out part-way is short), and
// bytes lost in one place: every whole block in turn, and holes placed
// against segment ends (the size of the next segment, so that the segment
// counted on across the hole ends on a later header; the unchecked last
// bytes of a checksummed payload). Told of the hole, as the capture engine
// tells it after a transfer failed, the assembler delivers no frame that
// differs from what was sent, counts every frame it read a header of and
// does not deliver, counts nothing twice, and delivers every frame that lies
// before or after the hole. Not told, it still delivers no spliced frame,
// unless the segment the hole falls into, counted on across it, ends exactly
// where a later block ends: nothing it sees then tells the hole from the
// segment's true end.
TEST(StreamAssembler, UnequalBlocksOneHoleToldAndUntold) {
    struct Kind {
        const char *name;
        std::function<void(Builder &, uint16_t)> add; // one unit of the stream
    };
    const Kind kinds[] = {
        {"one segment per frame", [](Builder &b, uint16_t f) { b.good(f, 150u + 7u * f, {150u + 7u * f}, false); }},
        {"three segments per frame",
         [](Builder &b, uint16_t f) {
             b.good(f, 900, {250, 50, 600}, false);
         }},
        {"four frames per segment",
         [](Builder &b, uint16_t f) { b.good_multi(static_cast<uint16_t>(f * 4), 130, 4, false); }},
        // Payload lengths that are not whole words: the checksum leaves the
        // last bytes of each segment unchecked.
        {"checksummed, odd lengths",
         [](Builder &b, uint16_t f) {
             b.good(f, 1001, {401, 600}, true);
         }},
        {"checksummed, frames per segment",
         [](Builder &b, uint16_t f) { b.good_multi(static_cast<uint16_t>(f * 3), 99, 3, true); }},
    };
    const std::vector<size_t> sizes = {331, 1500, 57, 997, 36, 1203, 5};
    for (const Kind &k : kinds) {
        Builder b;
        std::vector<std::pair<size_t, size_t>> span; // segments carrying each frame
        for (uint16_t f = 0; f < 30; f++) {
            const size_t from = b.out.size();
            k.add(b, f);
            span.resize(b.expect.size(), {from, b.out.size()});
        }
        std::vector<size_t> hdrs;
        for (size_t off = 0; off + 36 <= b.out.size(); off += 36 + get32(&b.out[off + 4])) hdrs.push_back(off);
        auto seg_end = [&](size_t h) { return h + 36 + get32(&b.out[h + 4]); };
        // From after the first frame (a capture that joins a stream in the
        // middle of a frame does not count that frame) to 70 % of the stream.
        const size_t lo = span[0].second, hi = b.out.size() * 7 / 10;

        // Blocks of the cycle of sizes from `phase` on, the hole [l0, l1)
        // cut out of them.
        auto run = [&](size_t l0, size_t l1, size_t phase, bool told) {
            SCOPED_TRACE(std::string(k.name) + ", phase " + std::to_string(phase) + ", bytes " + std::to_string(l0) +
                         ".." + std::to_string(l1) + " lost, " + (told ? "told" : "untold"));
            std::vector<std::pair<size_t, size_t>> blocks;
            for (size_t p = 0, i = phase; p < b.out.size(); i++) {
                size_t n = std::min(sizes[i % sizes.size()], b.out.size() - p);
                if (p < l0) n = std::min(n, l0 - p);
                if (p == l0) n = l1 - l0;
                blocks.push_back({p, p + n});
                p += n;
            }
            zq_stream_cfg_t cfg{256};
            zq_stream_t *s = zq_stream_create(&cfg);
            ASSERT_NE(s, nullptr);
            for (auto &blk : blocks) {
                if (blk.first == l0) {
                    if (told) zq_stream_feed_gap(s);
                    continue;
                }
                zq_stream_feed_input(s, b.out.data() + blk.first, int(blk.second - blk.first));
            }
            zq_stream_state_t st{};
            zq_stream_get_state(s, &st);
            const std::vector<Frame> got = drain(s);
            zq_stream_destroy(s);

            // Untold, the segment whose payload the hole cuts ends, counted
            // on across the hole, where a block ends.
            bool blind = false;
            for (size_t h : hdrs) {
                if (h + 36 > l0 || seg_end(h) <= l0) continue;
                for (auto &blk : blocks) blind |= blk.second == seg_end(h) + (l1 - l0);
            }
            std::vector<bool> delivered(b.expect.size(), false);
            int last = -1;
            for (const Frame &f : got) {
                size_t i = 0;
                while (i < b.expect.size() && b.expect[i].hdr.frame_idx != f.hdr.frame_idx) i++;
                ASSERT_LT(i, b.expect.size()) << f;
                if (told || !blind) {
                    EXPECT_EQ(f, b.expect[i]) << "spliced frame delivered";
                }
                EXPECT_GT(int(i), last) << "out of order or twice";
                last = int(i);
                delivered[i] = true;
            }
            size_t not_delivered = 0, away_lost = 0, known_lost = 0;
            for (size_t i = 0; i < b.expect.size(); i++) {
                if (delivered[i]) continue;
                not_delivered++;
                away_lost += span[i].second <= l0 || span[i].first >= l1;
                for (size_t h : hdrs) {
                    if (h >= span[i].first && h < span[i].second && (h + 36 <= l0 || h >= l1)) {
                        known_lost++;
                        break;
                    }
                }
            }
            EXPECT_LE(st.discard_cnt, not_delivered) << "counted twice";
            EXPECT_EQ(st.overflow_cnt, 0u);
            if (told) {
                EXPECT_EQ(away_lost, 0u) << "a frame away from the hole was lost";
                EXPECT_GE(st.discard_cnt, known_lost) << "frames lost without a discard";
            }
        };

        for (size_t phase = 0; phase < sizes.size(); phase++) {
            for (bool told : {true, false}) {
                // Every whole block in turn.
                for (size_t p = 0, i = phase; p + sizes[i % sizes.size()] <= hi; p += sizes[i++ % sizes.size()]) {
                    if (p >= lo) run(p, p + sizes[i % sizes.size()], phase, told);
                    if (::testing::Test::HasFailure()) return;
                }
                // Against the end of every segment.
                for (size_t j = 0; j + 2 < hdrs.size(); j++) {
                    const size_t e = seg_end(hdrs[j]);
                    if (hdrs[j] < lo || e > hi) continue;
                    const size_t next = seg_end(hdrs[j + 1]) - hdrs[j + 1];
                    for (size_t back : {1u, 2u, 3u, 20u}) {
                        if (e - back < hdrs[j] + 36) continue;
                        for (size_t n : {next, size_t(40), size_t(1)}) run(e - back, e - back + n, phase, told);
                        if (::testing::Test::HasFailure()) return;
                    }
                }
            }
        }
    }
}

TEST(StreamAssembler, ResetWaitsForFrameBoundAndLogs) {
    LogCapture log;
    Builder b;
    auto first = b.frame(1, 300, {100, 100, 100}, false);
    b.emit(first[1]); // continuations without their start
    b.emit(first[2]);
    b.good(2, 100, {100}, false);
    Outcome r = run_chunks(b.out, 7);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0], b.expect[0]);
    EXPECT_EQ(r.st.discard_cnt, 0u);
    EXPECT_EQ(r.st.discard_bytes, 200u);
    EXPECT_EQ(log.count("TRC", "HDR skip: no fr-bound @ 1/7 \n"), 1);
    EXPECT_GE(log.count("TRC", "---- raw bytes: 7 -----\n"), 1);
    EXPECT_EQ(log.count("TRC", " stream reset\n"), 2); // create and destroy
}

TEST(StreamAssembler, DiscardMessagesAndLevels) {
    LogCapture log;
    Builder b;
    {
        auto segs = b.frame(4, 300, {100, 100, 100}, true);
        segs[1].flip_payload = true;
        b.emit(segs);
    }
    {
        auto segs = b.frame(5, 300, {100, 100, 100}, false);
        b.emit(segs[0]);
        b.emit(segs[2]);
    }
    {
        auto segs = b.frame(6, 300, {100, 200}, false);
        b.emit(segs[0]);
    }
    b.good(7, 10, {10}, false);
    Outcome r = run_cuts(b.out, {});
    EXPECT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.st.discard_cnt, 3u);
    EXPECT_EQ(log.count("DBG", "discard frame: verify data checksum failed: sidx=101\n"), 1);
    EXPECT_EQ(log.count("DBG", "discard frame: stream hdr idx not correct (prev=103, cur=105)\n"), 1);
    EXPECT_EQ(log.count("DBG", "discard frame: frame bound met, prev not complete\n"), 1);
    EXPECT_EQ(log.count("DBG", "discard frame: idx = 4\n"), 1);
    EXPECT_EQ(log.count("DBG", "discard frame: idx = 5\n"), 1);
    EXPECT_EQ(log.count("DBG", "discard frame: idx = 6\n"), 1);
    EXPECT_EQ(log.count("TRC", "HDR found: idx/len=100/100 (frlen=300,idx=4,fmt=33,b=1,e=1,mlen=0)\n"), 1);
    EXPECT_EQ(log.count("TRC", "assembly 1 frames to ready list\n"), 1);
}

TEST(StreamAssembler, SplitHeaderLogsCompletedForm) {
    LogCapture log;
    Builder b;
    auto segs = b.frame(9, 40, {40}, false);
    segs[0].meta = true;
    segs[0].meta_len = 8;
    b.emit(segs);
    b.noise({0xFB, 0x98, 101, 0}); // the start of the next segment's header
    Outcome r = run_cuts(b.out, {20});
    EXPECT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(log.count("TRC", "partial hdr found: 20/36.\n"), 1);
    EXPECT_EQ(log.count("TRC", "HDR found : idx/len=100/40 (frlen=40,idx=9,fmt=33,b=1,e=0,mlen=8)\n"), 1);
    EXPECT_EQ(log.count("TRC", "partial hdr found: 4/36.\n"), 1);
}

TEST(StreamAssembler, NoiseOnlyBlocks) {
    std::mt19937 rng(3);
    Builder b;
    Bytes n1(5000), n2(777);
    for (auto &c : n1) c = uint8_t(rng() % 0xFA); // no sync byte at all ...
    for (auto &c : n2) c = uint8_t(rng());        // ... and plenty here
    b.noise(n1);
    b.good(1, 1000, {500, 500}, true);
    b.noise(n2);
    b.good(2, 1000, {1000}, true);
    Want w;
    w.frames = b.expect;
    w.discard_bytes = 5777;
    for (size_t blk : {1u, 13u, 512u, 4999u, 5000u, 5001u, 100000u})
        check(run_chunks(b.out, blk), w, std::to_string(blk));
}

// ---- ready list --------------------------------------------------------------

TEST(StreamAssembler, OverflowKeepsNewest) {
    LogCapture log;
    Builder b;
    for (uint16_t i = 0; i < 5; i++) b.good(i, 1000, {600, 400}, true);
    Want w;
    w.frames = {b.expect[3], b.expect[4]};
    w.overflow_cnt = 3;
    w.discard_bytes = 3000;
    check(run_chunks(b.out, 153600, 2), w, "whole");
    check(run_chunks(b.out, 333, 2), w, "333");
    EXPECT_GE(log.count("DBG", "discard frames: frame buffer is full (1/1)\n"), 1);
}

TEST(StreamAssembler, OverflowOfManyFramesInOneSegment) {
    // Many small frames in one checksummed segment: the same outcome however
    // it is cut, with no more frames held at a time than the list may keep.
    Builder m;
    m.good_multi(0, 8, 200, true);
    Want wm;
    wm.frames.assign(m.expect.end() - 3, m.expect.end());
    wm.overflow_cnt = 197;
    wm.discard_bytes = 197 * 8;
    check(run_cuts(m.out, {}, 3), wm, "one block");
    check(run_chunks(m.out, 1000, 3), wm, "1000");
    check_all_cuts(m.out, wm, 3);
}

TEST(StreamAssembler, FetchPeekCutAndCount) {
    Builder b;
    for (uint16_t i = 0; i < 3; i++) b.good(i, 100, {100}, false);
    zq_stream_cfg_t cfg{10};
    zq_stream_t *s = zq_stream_create(&cfg);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(zq_stream_feed_input(s, b.out.data(), int(b.out.size())));
    Bytes buf(1000, 0xEE);
    zq_frame_hdr_t h{};
    EXPECT_EQ(zq_stream_fetch_frames(s, nullptr, 0, 5, &h, 1), 3); // peek, no destination: count only
    EXPECT_EQ(zq_stream_fetch_frames(s, buf.data(), 1000, 1, &h, 1), 1);
    EXPECT_EQ(h.frame_idx, 0);
    Bytes first(buf.begin(), buf.begin() + 100);
    EXPECT_EQ(first, b.expect[0].data);
    memset(&h, 0, sizeof(h));
    EXPECT_EQ(zq_stream_fetch_frames(s, buf.data(), 1000, 2, &h, 1), 2); // still there, packed
    EXPECT_EQ(h.frame_idx, 0);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 100), b.expect[0].data);
    EXPECT_EQ(Bytes(buf.begin() + 100, buf.begin() + 200), b.expect[1].data);
    // Too small: first part copied, frames removed anyway, only the first header.
    std::fill(buf.begin(), buf.end(), 0xEE);
    EXPECT_EQ(zq_stream_fetch_frames(s, buf.data(), 150, 2, &h, 0), 2);
    EXPECT_EQ(h.frame_idx, 0);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 100), b.expect[0].data);
    EXPECT_EQ(Bytes(buf.begin() + 100, buf.begin() + 150),
              Bytes(b.expect[1].data.begin(), b.expect[1].data.begin() + 50));
    EXPECT_EQ(buf[150], 0xEE);
    zq_stream_state_t st{};
    EXPECT_EQ(zq_stream_get_state(s, &st), &st);
    EXPECT_EQ(st.rdy_in_buf, 1u);
    EXPECT_EQ(st.rdy_max_wl, 3u);
    EXPECT_EQ(zq_stream_fetch_frames(s, buf.data(), -5, 0, &h, 0), 0);   // zero asked
    EXPECT_EQ(zq_stream_fetch_frames(s, nullptr, 0, 10, nullptr, 0), 1); // drain
    EXPECT_EQ(zq_stream_fetch_frames(s, nullptr, 0, 10, nullptr, 0), 0);
    EXPECT_FALSE(zq_stream_feed_input(s, nullptr, 10));
    zq_stream_destroy(s);
}

TEST(StreamAssembler, ResetFreesReadyFramesAndConfigRoundTrips) {
    Builder b;
    for (uint16_t i = 0; i < 4; i++) b.good(i, 5000, {5000}, false);
    zq_stream_cfg_t cfg{10}, back{};
    zq_stream_t *s = zq_stream_create(&cfg);
    ASSERT_NE(s, nullptr);
    zq_stream_get_cfg(s, &back);
    EXPECT_EQ(back.max_ready, 10u);
    cfg.max_ready = 3;
    zq_stream_set_cfg(s, &cfg);
    zq_stream_get_cfg(s, &back);
    EXPECT_EQ(back.max_ready, 3u);
    zq_stream_feed_input(s, b.out.data(), int(b.out.size() - 100)); // last frame under assembly
    zq_stream_state_t st{};
    zq_stream_get_state(s, &st);
    EXPECT_EQ(st.rdy_in_buf, 3u);
    uint32_t before_sec = st.reset_sec;
    zq_stream_reset(s);
    zq_stream_get_state(s, &st);
    EXPECT_EQ(st.rdy_in_buf, 0u);
    EXPECT_EQ(st.total, 0u);
    EXPECT_EQ(st.idx, 0u);
    EXPECT_GE(st.reset_sec, before_sec);
    EXPECT_LT(st.reset_usec, 1000000u);
    EXPECT_EQ(zq_stream_fetch_frames(s, nullptr, 0, 10, nullptr, 0), 0);
    // The tail of the interrupted frame is not a frame; the next bound one is.
    Builder c;
    c.seg_idx = 50;
    c.good(9, 10, {10}, false);
    Bytes tail(b.out.end() - 100, b.out.end());
    tail.insert(tail.end(), c.out.begin(), c.out.end());
    zq_stream_feed_input(s, tail.data(), int(tail.size()));
    auto got = drain(s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.expect[0]);
    zq_stream_feed_input(s, b.out.data(), int(b.out.size()));
    zq_stream_destroy(s); // frees the ready frames (leak check under ASan)
}

// ---- allocation ---------------------------------------------------------------

namespace {
std::atomic<int> g_allocs{0};
std::atomic<int> g_fail_at{-1};
std::atomic<int> g_small_allocs{0}; // nodes whose bytes are elsewhere
void *test_alloc(size_t n) {
    int k = g_allocs.fetch_add(1);
    if (n <= 64) g_small_allocs++;
    if (k == g_fail_at.load()) return nullptr;
    return malloc(n);
}
struct AllocHook {
    AllocHook(int fail_at) {
        g_allocs = 0;
        g_small_allocs = 0;
        g_fail_at = fail_at;
        zq_stream_test_set_alloc(test_alloc);
    }
    ~AllocHook() { zq_stream_test_set_alloc(nullptr); }
};
} // namespace

TEST(StreamAssembler, OneAllocationPerFrameNoneMorePerBlock) {
    // 640x480, four planes of 16-bit samples, in segments of one USB transfer;
    // large frames take the copy that bypasses the cache, odd lengths the
    // cached copy.
    const uint32_t fs = 640 * 480 * 4 * 2;
    Builder b;
    std::vector<uint32_t> lens;
    for (uint32_t left = fs; left;) {
        lens.push_back(std::min<uint32_t>(left, 153564));
        left -= lens.back();
    }
    for (uint16_t i = 0; i < 3; i++) b.good(i, fs, lens, true);
    b.good(3, fs, lens, false);
    b.good(4, 1200003, {400001, 1, 400001, 400000}, true);
    b.good(5, 1200003, {400001, 1, 400001, 400000}, false);
    AllocHook hook(-1);
    Outcome r = run_chunks(b.out, 153600);
    EXPECT_EQ(g_allocs.load(), 6);
    ASSERT_EQ(r.frames.size(), 6u);
    for (int i = 0; i < 6; i++) EXPECT_TRUE(r.frames[i] == b.expect[i]) << i;
    EXPECT_EQ(r.st.discard_cnt, 0u);
}

TEST(StreamAssembler, FailedNodeAllocationDropsThatFrameOnly) {
    LogCapture log;
    Builder b;
    b.good(1, 1000, {400, 600}, false);
    b.good(2, 1000, {400, 600}, false);
    b.good(3, 1000, {400, 600}, true);
    b.good_multi(4, 100, 4, true);
    const auto &e = b.expect;
    struct Case {
        int fail_at; // allocation that fails, counted from 0
        size_t blk;
        std::vector<Frame> want;
        uint32_t discard_cnt;
    };
    const Case cases[] = {
        // Frame 2 cannot be stored: it and its continuation are dropped.
        {1, 1000000, {e[0], e[2], e[3], e[4], e[5], e[6]}, 1},
        {1, 100, {e[0], e[2], e[3], e[4], e[5], e[6]}, 1},
        // The second of four small frames in a checksummed segment: the first
        // one, held until the checksum is known, goes with it, and the rest
        // of the segment is skipped.
        {4, 1000000, {e[0], e[1], e[2]}, 2},
        {4, 100, {e[0], e[1], e[2]}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.fail_at) + "/" + std::to_string(c.blk));
        AllocHook hook(c.fail_at);
        Outcome r = run_chunks(b.out, c.blk);
        ASSERT_EQ(r.frames.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); i++) EXPECT_EQ(r.frames[i], c.want[i]) << i;
        EXPECT_EQ(r.st.discard_cnt, c.discard_cnt);
    }
    EXPECT_EQ(log.count("ERR", "malloc failed: " + std::to_string(1000 + 48) + " bytes\n"), 2);
    EXPECT_EQ(log.count("ERR", "malloc failed: " + std::to_string(100 + 48) + " bytes\n"), 2);
}

TEST(StreamAssembler, LargestFrameSizeFromTheWireDoesNotExit) {
    LogCapture log;
    Builder b;
    Seg big;
    big.idx = 1;
    big.bound = true;
    big.frame_size = 134217727;
    big.frame_idx = 1;
    big.payload = Bytes(1000, 1);
    b.emit(big);
    Seg cont = big;
    cont.idx = 2;
    cont.bound = false;
    b.emit(cont);
    b.good(2, 10, {10}, false);
    AllocHook hook(0); // refuse the 128 MiB node
    Outcome r = run_chunks(b.out, 500);
    EXPECT_EQ(g_allocs.load(), 2);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0], b.expect[0]);
    EXPECT_EQ(r.st.discard_cnt, 1u);
    EXPECT_EQ(log.count("ERR", "malloc failed: " + std::to_string(134217727 + 48) + " bytes\n"), 1);
}

// ---- threads ------------------------------------------------------------------

// ---- frames assembled where a fetch waits ---------------------------------------

namespace {

// An assembler fed piece by piece, with a place a fetch may offer.
struct Landing {
    zq_stream_t *s;
    Bytes place;
    explicit Landing(uint32_t max_ready = 8) : place(1000, 0xEE) {
        zq_stream_cfg_t cfg{max_ready};
        s = zq_stream_create(&cfg);
    }
    ~Landing() { zq_stream_destroy(s); }
    void feed(const Bytes &b, size_t from, size_t to, size_t blk = 100) {
        for (size_t p = from; p < to; p += blk) zq_stream_feed_input(s, b.data() + p, int(std::min(blk, to - p)));
    }
    void offer(uint32_t room = 1000) { zq_stream_offer(s, place.data(), room); }
    bool place_untouched() const { return std::count(place.begin(), place.end(), 0xEE) == 1000; }
    void clobber() { std::fill(place.begin(), place.end(), 0xEE); }
    Frame take_into(uint8_t *dst) {
        Frame f;
        EXPECT_EQ(zq_stream_fetch_frames(s, dst, 1000, 1, &f.hdr, 0), 1);
        f.data.assign(dst, dst + std::min<uint32_t>(f.hdr.frame_size, 1000));
        return f;
    }
    Frame take() {
        Bytes other(1000);
        return take_into(other.data());
    }
    zq_stream_state_t state() {
        zq_stream_state_t st{};
        zq_stream_get_state(s, &st);
        return st;
    }
};

} // namespace

// A frame that begins while the fetch waits with room for it is assembled in
// the fetch's place (it is there before the fetch takes it) and handed over
// where it already is; blocks of any size.
TEST(StreamLanding, FrameBeginningWhileAFetchWaitsIsAssembledInItsPlace) {
    Builder b;
    b.good(1, 1000, {400, 600}, false);
    b.good(2, 1000, {500, 500}, true);
    const size_t f2 = 36 + 400 + 36 + 600;
    for (size_t blk : {size_t(1), size_t(37), size_t(100), size_t(5000)}) {
        SCOPED_TRACE(blk);
        Landing l;
        l.offer();
        l.feed(b.out, 0, f2, blk);
        EXPECT_EQ(l.place, b.expect[0].data); // before the fetch
        EXPECT_EQ(l.take_into(l.place.data()), b.expect[0]);
        l.offer();
        l.feed(b.out, f2, b.out.size(), blk);
        EXPECT_EQ(l.place, b.expect[1].data);
        EXPECT_EQ(l.take_into(l.place.data()), b.expect[1]);
        EXPECT_EQ(l.state().discard_cnt, 0u);
        EXPECT_EQ(l.state().idx, 2u);
    }
}

// Everything else comes out as without an offer: the offered place keeps
// nothing of a frame that did not stay there, and the frames and counts of
// the whole stream are those of a run without offers.
TEST(StreamLanding, FramesThatCannotStayInThePlaceComeOutWhole) {
    Builder b;
    b.good(1, 1000, {400, 600}, false);
    b.good(2, 1000, {500, 500}, true);
    Seg bad = b.frame(3, 1000, {1000}, true)[0];
    bad.flip_payload = true; // fails its checksum
    b.emit(bad);
    b.good(4, 1000, {1000}, false);
    const Bytes &out = b.out;
    const size_t f2 = 36 + 400 + 36 + 600, f3 = f2 + 2 * (36 + 500), f4 = f3 + 36 + 1000;
    struct Case {
        const char *what;
        // Feeds part of the stream, takes frames into got; returns the
        // stream position fed up to.
        std::function<size_t(Landing &, std::vector<Frame> &)> run;
    };
    const Case cases[] = {
        {"room too small",
         [&](Landing &l, std::vector<Frame> &got) {
             l.offer(999);
             l.feed(out, 0, f2);
             EXPECT_TRUE(l.place_untouched());
             got.push_back(l.take());
             return f2;
         }},
        {"a frame in assembly when offered, and the next one behind it",
         [&](Landing &l, std::vector<Frame> &) {
             l.feed(out, 0, 436);
             l.offer();
             l.feed(out, 436, f3);
             EXPECT_TRUE(l.place_untouched());
             return f3;
         }},
        {"a take leaves the offer stale",
         [&](Landing &l, std::vector<Frame> &got) {
             l.feed(out, 0, f2);
             l.offer();
             got.push_back(l.take_into(l.place.data()));
             l.feed(out, f2, f3);
             EXPECT_EQ(l.place, got.back().data); // the taken frame stays where it was taken to
             return f3;
         }},
        {"withdrawn in the middle of a frame",
         [&](Landing &l, std::vector<Frame> &) {
             l.offer();
             l.feed(out, 0, 436);
             zq_stream_withdraw(l.s);
             l.clobber();
             l.feed(out, 436, f2);
             EXPECT_TRUE(l.place_untouched());
             return f2;
         }},
        {"withdrawn when complete and not taken",
         [&](Landing &l, std::vector<Frame> &) {
             l.offer();
             l.feed(out, 0, f2);
             zq_stream_withdraw(l.s);
             l.clobber();
             return f2;
         }},
        {"the frame in the place fails its checksum",
         [&](Landing &l, std::vector<Frame> &got) {
             l.feed(out, 0, f3);
             got.push_back(l.take());
             got.push_back(l.take());
             l.offer();
             l.feed(out, f3, f4);
             l.clobber();
             l.feed(out, f4, out.size()); // the offer went with the dropped frame
             EXPECT_TRUE(l.place_untouched());
             return out.size();
         }},
    };
    const Outcome plain = run_cuts(out, {});
    ASSERT_EQ(plain.frames.size(), 3u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Landing l;
        std::vector<Frame> got;
        const size_t fed = c.run(l, got);
        l.feed(out, fed, out.size());
        for (Frame &f : drain(l.s)) got.push_back(std::move(f));
        EXPECT_EQ(got, plain.frames);
        const zq_stream_state_t st = l.state();
        EXPECT_EQ(st.idx, plain.st.idx);
        EXPECT_EQ(st.total, plain.st.total);
        EXPECT_EQ(st.discard_cnt, plain.st.discard_cnt);
        EXPECT_EQ(st.discard_bytes, plain.st.discard_bytes);
    }
}

// Ending an offer says whether a frame may still be in the place (the
// fetch must then hold off the feed and withdraw); when it says no, the
// place is free and stays untouched by whatever is fed after.
TEST(StreamLanding, EndingAnOfferSaysWhetherAFrameIsStillThere) {
    Builder b;
    b.good(1, 1000, {400, 600}, false);
    b.good(2, 1000, {1000}, false);
    const size_t f2 = 36 + 400 + 36 + 600;
    struct Case {
        const char *what;
        size_t fed_before_offer, fed_with_offer;
        bool take_into_place, still_there;
    };
    const Case cases[] = {
        {"nothing fed", 0, 0, false, false},
        {"a frame in assembly when offered", 436, f2, false, false},
        {"landed and taken", 0, f2, true, false},
        {"landed, in assembly", 0, 436, false, true},
        {"landed, complete, not taken", 0, f2, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Landing l;
        std::vector<Frame> got;
        l.feed(b.out, 0, c.fed_before_offer);
        l.offer();
        l.feed(b.out, c.fed_before_offer, c.fed_with_offer);
        if (c.take_into_place) got.push_back(l.take_into(l.place.data()));
        EXPECT_EQ(zq_stream_offer_end(l.s), c.still_there);
        if (c.still_there) zq_stream_withdraw(l.s);
        EXPECT_FALSE(zq_stream_offer_end(l.s)); // nothing there any more
        l.clobber();
        l.feed(b.out, std::max(c.fed_before_offer, c.fed_with_offer), b.out.size());
        EXPECT_TRUE(l.place_untouched());
        for (Frame &f : drain(l.s)) got.push_back(std::move(f));
        EXPECT_EQ(got, b.expect);
    }
}

// Withdrawing needs memory for the frame; without it the frame is dropped
// as discarded and the stream goes on.
TEST(StreamLanding, WithdrawalWithoutMemoryDropsTheFrame) {
    Builder b;
    b.good(1, 1000, {400, 600}, false);
    b.good(2, 1000, {1000}, false);
    const size_t f2 = 36 + 400 + 36 + 600;
    for (size_t stop : {size_t(436), f2}) {
        SCOPED_TRACE(stop);
        Landing l;
        AllocHook hook(1); // the node in the place is allocation 0
        l.offer();
        l.feed(b.out, 0, stop);
        zq_stream_withdraw(l.s);
        l.feed(b.out, stop, b.out.size());
        EXPECT_EQ(l.take(), b.expect[1]);
        EXPECT_EQ(zq_stream_fetch_frames(l.s, nullptr, 0, 1, nullptr, 1), 0);
        EXPECT_EQ(l.state().discard_cnt, 1u);
    }
}

// Taking one frame with its place chosen once the frame is taken: the
// place sees that frame's own header, gets at most the limit it names (a
// longer frame is cut, the bytes after untouched), or nothing for no place;
// a frame that went to an offered place is handed over there; no call
// without a frame.
namespace {
struct Chooser {
    uint8_t *dst = nullptr;
    uint32_t lim = 0;
    std::vector<zq_frame_hdr_t> seen;
    static uint8_t *place(void *arg, const zq_frame_hdr_t *hdr, uint32_t *lim) {
        auto *c = static_cast<Chooser *>(arg);
        c->seen.push_back(*hdr);
        *lim = c->lim;
        return c->dst;
    }
};
} // namespace

TEST(StreamLanding, TakeChoosesThePlaceForTheFrameTaken) {
    Builder b;
    b.good(1, 1000, {400, 600}, false);
    b.good(2, 600, {600}, true);
    b.good(3, 1000, {1000}, false);
    b.good(4, 800, {800}, false);
    const size_t f3 = 36 + 400 + 36 + 600 + 36 + 600 + 36 + 1000;
    Landing l;
    l.feed(b.out, 0, f3);
    Chooser c;
    c.dst = l.place.data();
    c.lim = 700;
    zq_frame_hdr_t hdr{};
    ASSERT_TRUE(zq_stream_take_frame(l.s, &hdr, Chooser::place, &c));
    EXPECT_EQ(memcmp(&hdr, &b.expect[0].hdr, sizeof(hdr)), 0);
    EXPECT_EQ(Bytes(l.place.begin(), l.place.begin() + 700),
              Bytes(b.expect[0].data.begin(), b.expect[0].data.begin() + 700));
    EXPECT_EQ(std::count(l.place.begin() + 700, l.place.end(), 0xEE), 300); // cut to the limit
    l.clobber();
    ASSERT_TRUE(zq_stream_take_frame(l.s, &hdr, Chooser::place, &c));
    EXPECT_EQ(Bytes(l.place.begin(), l.place.begin() + 600), b.expect[1].data); // whole
    EXPECT_EQ(std::count(l.place.begin() + 600, l.place.end(), 0xEE), 400);
    l.clobber();
    c.dst = nullptr;
    ASSERT_TRUE(zq_stream_take_frame(l.s, nullptr, Chooser::place, &c)); // taken, copied nowhere
    EXPECT_TRUE(l.place_untouched());
    EXPECT_FALSE(zq_stream_take_frame(l.s, &hdr, Chooser::place, &c));
    ASSERT_EQ(c.seen.size(), 3u);
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(memcmp(&c.seen[i], &b.expect[i].hdr, sizeof(hdr)), 0) << i;
    // A frame assembled in the offered place is handed over where it is.
    l.offer();
    l.feed(b.out, f3, b.out.size());
    EXPECT_EQ(Bytes(l.place.begin(), l.place.begin() + 800), b.expect[3].data);
    c.dst = l.place.data();
    c.lim = 1000;
    ASSERT_TRUE(zq_stream_take_frame(l.s, &hdr, Chooser::place, &c));
    EXPECT_EQ(Bytes(l.place.begin(), l.place.begin() + 800), b.expect[3].data);
    EXPECT_FALSE(zq_stream_offer_end(l.s)); // nothing left in the place
    EXPECT_EQ(l.state().rdy_in_buf, 0u);
    EXPECT_EQ(l.state().discard_cnt, 0u);
}

// Whole segments handed over in place (as a replay reads them) against the
// same bytes fed: the same frames and counts, whatever came before them.
TEST(StreamWhole, InPlaceEqualsFeedingTheBytes) {
    // Events: raw bytes, or a segment that carries one whole frame.
    struct Ev {
        Bytes raw;
        Bytes hdr, payload; // a whole segment when hdr is not empty
    };
    auto whole = [](Builder &b, uint16_t fidx, uint32_t size, bool meta = false, bool cksum = false) {
        Seg sg = b.frame(fidx, size, {size}, cksum)[0];
        sg.meta = meta;
        sg.meta_len = meta ? 7 : 0;
        Bytes e = encode(sg);
        return Ev{{}, Bytes(e.begin(), e.begin() + 36), Bytes(e.begin() + 36, e.end())};
    };
    auto raw = [](Bytes b) { return Ev{std::move(b), {}, {}}; };
    struct Case {
        const char *what;
        std::vector<Ev> evs;
    };
    std::vector<Case> cases;
    {
        Builder b;
        cases.push_back({"frames of changing sizes, with metadata",
                         {whole(b, 1, 1000), whole(b, 2, 1000, true), whole(b, 3, 64), whole(b, 4, 3000)}});
    }
    {
        Builder b;
        Ev first = whole(b, 1, 1000);
        Ev second = whole(b, 2, 1000);
        Bytes half(first.hdr.begin(), first.hdr.begin() + 20);
        cases.push_back(
            {"a header cut short before, then noise", {raw(half), second, raw(Bytes(50, 0x5A)), whole(b, 3, 1000)}});
    }
    {
        Builder b;
        Ev a = whole(b, 1, 1000), c = whole(b, 2, 1000), d = whole(b, 3, 1000);
        cases.push_back({"a header whose payload never came",
                         {raw(a.hdr), c, raw(Bytes(c.payload.begin(), c.payload.begin() + 300)), d}});
    }
    {
        Builder b;
        Ev a = whole(b, 1, 1000, false, true), c = whole(b, 2, 1000);
        std::vector<Seg> two = b.frame(3, 2000, {1000, 1000}, false);
        Bytes segs;
        for (auto &sg : two) {
            Bytes e = encode(sg);
            segs.insert(segs.end(), e.begin(), e.end());
        }
        cases.push_back({"checksummed and two-segment frames between", {a, raw(segs), c, whole(b, 4, 500)}});
    }
    {
        Builder b;
        Ev a = whole(b, 1, 1000), c = whole(b, 2, 1000);
        b.seg_idx += 3; // a jump in the segment counter
        cases.push_back({"segments lost between", {a, c, whole(b, 3, 1000), whole(b, 4, 1000)}});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (bool offers : {false, true}) {
            SCOPED_TRACE(offers ? "with offers" : "without offers");
            zq_stream_cfg_t cfg{16};
            zq_stream_t *bytes = zq_stream_create(&cfg);
            zq_stream_t *inplace = zq_stream_create(&cfg);
            std::vector<Frame> got_b, got_i;
            Bytes place(4000, 0xEE);
            int direct = 0;
            for (const Ev &e : c.evs) {
                if (e.hdr.empty()) {
                    zq_stream_feed_input(bytes, e.raw.data(), int(e.raw.size()));
                    zq_stream_feed_input(inplace, e.raw.data(), int(e.raw.size()));
                } else {
                    zq_stream_feed_input(bytes, e.hdr.data(), 36);
                    zq_stream_feed_input(bytes, e.payload.data(), int(e.payload.size()));
                    if (offers) zq_stream_offer(inplace, place.data(), uint32_t(place.size()));
                    if (uint8_t *at = zq_stream_whole_begin(inplace, e.hdr.data())) {
                        memcpy(at, e.payload.data(), e.payload.size());
                        zq_stream_whole_end(inplace, true);
                        direct++;
                    } else {
                        zq_stream_feed_input(inplace, e.hdr.data(), 36);
                        zq_stream_feed_input(inplace, e.payload.data(), int(e.payload.size()));
                    }
                }
                for (Frame &f : drain(bytes)) got_b.push_back(std::move(f));
                for (Frame &f : drain(inplace)) got_i.push_back(std::move(f));
                zq_stream_withdraw(inplace);
            }
            EXPECT_GT(direct, 0);
            EXPECT_EQ(got_i, got_b);
            zq_stream_state_t sb{}, si{};
            zq_stream_get_state(bytes, &sb);
            zq_stream_get_state(inplace, &si);
            EXPECT_EQ(si.idx, sb.idx);
            EXPECT_EQ(si.total, sb.total);
            EXPECT_EQ(si.discard_cnt, sb.discard_cnt);
            EXPECT_EQ(si.discard_bytes, sb.discard_bytes);
            EXPECT_EQ(zq_stream_test_gaps(inplace), zq_stream_test_gaps(bytes));
            zq_stream_destroy(bytes);
            zq_stream_destroy(inplace);
        }
    }
}

// A payload that could not be read abandons its segment; what follows comes
// through.
TEST(StreamWhole, UnreadPayloadAbandonsTheSegment) {
    Builder b;
    b.good(1, 1000, {1000}, false);
    b.good(2, 1000, {1000}, false);
    zq_stream_cfg_t cfg{8};
    zq_stream_t *s = zq_stream_create(&cfg);
    ASSERT_NE(zq_stream_whole_begin(s, b.out.data()), nullptr);
    EXPECT_FALSE(zq_stream_whole_end(s, false));
    uint8_t *at = zq_stream_whole_begin(s, b.out.data() + 1036);
    ASSERT_NE(at, nullptr);
    memcpy(at, b.out.data() + 1036 + 36, 1000);
    EXPECT_TRUE(zq_stream_whole_end(s, true));
    std::vector<Frame> got = drain(s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], b.expect[1]);
    zq_stream_destroy(s);
}

TEST(StreamThreaded, FeederAgainstFetcher) {
    Builder b;
    const int kFrames = 400;
    for (int i = 0; i < kFrames; i++) {
        uint32_t size = 3000 + uint32_t(i % 7) * 111;
        b.good(uint16_t(i), size, {size / 3, size / 3, size - 2 * (size / 3)}, i % 2 == 0);
    }
    zq_stream_cfg_t cfg{4};
    zq_stream_t *s = zq_stream_create(&cfg);
    ASSERT_NE(s, nullptr);
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        std::mt19937 rng(1);
        size_t pos = 0;
        while (pos < b.out.size()) {
            size_t n = std::min<size_t>(1 + rng() % 5000, b.out.size() - pos);
            zq_stream_feed_input(s, b.out.data() + pos, int(n));
            pos += n;
            if (rng() % 8 == 0) std::this_thread::yield();
        }
        done = true;
    });
    int fetched = 0, last = -1;
    uint64_t fetched_bytes = 0;
    bool bytes_ok = true;
    std::thread fetcher([&] {
        Bytes buf(8000);
        zq_stream_cfg_t c{};
        for (;;) {
            bool fin = done.load();
            zq_frame_hdr_t h;
            memset(&h, 0xFF, sizeof(h));
            int n = zq_stream_fetch_frames(s, buf.data(), int(buf.size()), 1, &h, 0);
            if (n == 1) {
                if (h.frame_idx <= last && last >= 0) bytes_ok = false;
                last = h.frame_idx;
                bytes_ok &= Bytes(buf.begin(), buf.begin() + h.frame_size) == frame_bytes(h.frame_idx, h.frame_size);
                fetched++;
                fetched_bytes += h.frame_size;
            } else if (fin) {
                break;
            }
            zq_stream_state_t st;
            zq_stream_get_state(s, &st);
            zq_stream_get_cfg(s, &c);
            c.max_ready = 3 + uint32_t(fetched % 3);
            zq_stream_set_cfg(s, &c);
        }
    });
    feeder.join();
    fetcher.join();
    zq_stream_state_t st{};
    zq_stream_get_state(s, &st);
    EXPECT_TRUE(bytes_ok);
    EXPECT_EQ(st.discard_cnt, 0u);
    uint64_t all_bytes = 0;
    for (auto &f : b.expect) all_bytes += f.data.size();
    EXPECT_EQ(st.discard_bytes, all_bytes - fetched_bytes);
    EXPECT_EQ(uint32_t(fetched) + st.overflow_cnt, uint32_t(kFrames));
    EXPECT_EQ(st.total, uint32_t(kFrames));
    zq_stream_destroy(s);
}

// A fetcher that offers its buffer whenever it finds nothing ready, as the
// capture engine does, against a feeder (under a lock it shares with the
// withdrawal): every frame comes out whole and in order, some of them
// assembled in the fetcher's buffer.
TEST(StreamThreaded, FetcherOffersItsBufferWhileTheFeederRuns) {
    Builder b;
    const int kFrames = 300;
    std::vector<size_t> ends;
    for (int i = 0; i < kFrames; i++) {
        uint32_t size = 3000 + uint32_t(i % 5) * 97;
        b.good(uint16_t(i), size, {size / 2, size - size / 2}, i % 3 == 0);
        ends.push_back(b.out.size());
    }
    zq_stream_cfg_t cfg{uint32_t(kFrames)};
    zq_stream_t *s = zq_stream_create(&cfg);
    ASSERT_NE(s, nullptr);
    AllocHook hook(-1);
    std::mutex feed_lock;
    std::atomic<int> taken{0};
    std::thread feeder([&] {
        std::mt19937 rng(3);
        size_t pos = 0;
        for (int i = 0; i < kFrames; i++) {
            // Every other frame waits until the fetcher took the one before.
            for (int spin = 0; i % 2 == 0 && taken.load() < i && spin < 100000; spin++) std::this_thread::yield();
            while (pos < ends[i]) {
                size_t n = std::min<size_t>(1 + rng() % 2000, ends[i] - pos);
                std::lock_guard<std::mutex> g(feed_lock);
                zq_stream_feed_input(s, b.out.data() + pos, int(n));
                pos += n;
            }
        }
    });
    Bytes buf(4000);
    bool ok = true;
    int last = -1;
    while (taken.load() < kFrames) {
        zq_frame_hdr_t h{};
        if (zq_stream_fetch_frames(s, buf.data(), int(buf.size()), 1, &h, 0) == 1) {
            ok &= h.frame_idx == last + 1;
            last = h.frame_idx;
            ok &= Bytes(buf.begin(), buf.begin() + h.frame_size) == frame_bytes(h.frame_idx, h.frame_size);
            taken++;
        } else {
            zq_stream_offer(s, buf.data(), uint32_t(buf.size()));
            std::this_thread::yield();
        }
    }
    feeder.join();
    {
        std::lock_guard<std::mutex> g(feed_lock);
        zq_stream_withdraw(s);
    }
    EXPECT_TRUE(ok);
    EXPECT_GT(g_small_allocs.load(), 0);
    zq_stream_state_t st{};
    zq_stream_get_state(s, &st);
    EXPECT_EQ(st.discard_cnt, 0u);
    EXPECT_EQ(st.total, uint32_t(kFrames));
    zq_stream_destroy(s);
}

TEST(StreamThreaded, TwoFetchersCountOnlyWhatTheyTake) {
    Builder b;
    const int kFrames = 3000;
    for (int i = 0; i < kFrames; i++) b.good(uint16_t(i), 64, {64}, false);
    zq_stream_cfg_t cfg{100000};
    zq_stream_t *s = zq_stream_create(&cfg);
    ASSERT_NE(s, nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> counted{0}, real{0};
    auto fetch = [&] {
        for (;;) {
            bool fin = done.load();
            zq_frame_hdr_t h;
            memset(&h, 0xFF, sizeof(h));
            int n = zq_stream_fetch_frames(s, nullptr, 0, 1, &h, 0);
            counted += n;
            if (h.frame_size == 64) real++;
            if (n == 0 && fin) break;
        }
    };
    std::thread f1(fetch), f2(fetch);
    for (size_t pos = 0; pos < b.out.size(); pos += 100)
        zq_stream_feed_input(s, b.out.data() + pos, int(std::min<size_t>(100, b.out.size() - pos)));
    done = true;
    f1.join();
    f2.join();
    EXPECT_EQ(counted.load(), kFrames);
    EXPECT_EQ(real.load(), kFrames);
    zq_stream_destroy(s);
}
