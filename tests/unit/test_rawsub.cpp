// Raw sub-frame unpacking, checked with plain arithmetic on the words.
#include "zq_rawsub.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// Reference decoding keeps bits 4 to 14 of the word and sign-extends them from 11 bits, so bit 15
// and the low nibble are ignored; e.g. 0x8010 gives 1, and 0x7FF0 gives 2047 - 2048 = -1.
int expect_sample(uint16_t x) {
    int v = (x >> 4) & 0x7FF;
    return v >= 1024 ? v - 2048 : v;
}

struct Frame {
    zelox_frame_info_t info{};
    std::vector<uint8_t> bytes;
};

// Lays four sub-frames back to back, each meta bytes of metadata followed by two bytes per sample,
// and fills them with seeded pseudo-random bytes so every run sees the same data.
Frame make_frame(int fmt, uint32_t w, uint32_t h, uint32_t meta, uint32_t seed) {
    Frame f;
    f.info.frame_format = static_cast<uint16_t>(fmt);
    f.info.width = w;
    f.info.height = h;
    f.info.meta_size = meta;
    // Format 37 carries two samples per pixel, so its rows are twice as wide.
    size_t words = static_cast<size_t>(w) * h * (fmt == 37 ? 2 : 1);
    // e.g. format 2, 320x240, meta 588: 4 * (588 + 2 * 76800) = 616752 bytes.
    f.bytes.resize(4 * (meta + 2 * words));
    std::mt19937 rng(seed);
    for (auto &b : f.bytes) b = static_cast<uint8_t>(rng());
    return f;
}

} // namespace

TEST(RawSub, SampleWords) {
    struct {
        uint16_t word;
        int value;
    } cases[] = {{0x3FF0, 1023}, {0x7FF0, -1}, {0x8010, 1}, {0x4000, -1024}, {0x000F, 0}, {0xFFFF, -1}};
    for (auto c : cases) EXPECT_EQ(zq_raw_sample(c.word), c.value) << std::hex << c.word;
}

TEST(RawSub, BothFormatsAgainstArithmetic) {
    for (int fmt : {2, 37}) {
        const uint32_t w = fmt == 2 ? 195 : 97, h = 5, meta = 600; // w*h*k not a multiple of 4
        Frame f = make_frame(fmt, w, h, meta, 42 + fmt);
        const size_t W = fmt == 37 ? 2 * w : w;
        // Output is a 4-byte header, then per sub-frame h sample rows plus three metadata rows of
        // W 16-bit values; for w 195, h 5: 4 + 8 * 8 * 195 = 12484.
        const size_t size = 4 + 8 * (h + 3) * W;
        // Three spare bytes preset to 0xEE catch any write past the returned size.
        std::vector<uint8_t> out(size + 3, 0xEE);
        ASSERT_EQ(zq_raw_subframes_unpack(out.data(), static_cast<uint32_t>(out.size()), f.bytes.data(), f.bytes.size(),
                                          &f.info),
                  static_cast<int>(size));
        EXPECT_EQ(out[size], 0xEE); // nothing beyond the image
        uint16_t hdr[2];
        memcpy(hdr, out.data(), 4);
        EXPECT_EQ(hdr[0], W);
        // The second header word counts every output row: four sub-frames of h + 3 rows each.
        EXPECT_EQ(hdr[1], 4 * h + 12);
        const size_t sub = meta + 2 * W * h;
        for (size_t k = 0; k < 4; k++) {
            const uint8_t *s = f.bytes.data() + k * sub;
            const uint8_t *blk = out.data() + 4 + k * 2 * W * (h + 3);
            for (size_t i = 0; i < W * h; i++) {
                // Source samples are read big-endian, high byte first.
                uint16_t x = static_cast<uint16_t>(s[meta + 2 * i] << 8 | s[meta + 2 * i + 1]);
                int16_t got;
                memcpy(&got, blk + 2 * i, 2);
                ASSERT_EQ(got, expect_sample(x)) << "fmt " << fmt << " k " << k << " i " << i;
            }
            for (size_t r = 0; r < 3; r++)
                for (size_t i = 0; i < W; i++) {
                    uint16_t got;
                    memcpy(&got, blk + 2 * (W * h + r * W + i), 2);
                    // Metadata row r takes 192 bytes from the r-th 196-byte chunk, skipping its
                    // first four, one byte per 16-bit value; columns past 192 stay zero.
                    uint16_t want = i < 192 ? s[r * 196 + 4 + i] : 0;
                    ASSERT_EQ(got, want) << "meta k " << k << " r " << r << " i " << i;
                }
        }
    }
}

TEST(RawSub, RefusesWhatDoesNotFit) {
    Frame f = make_frame(2, 320, 240, 588, 1);
    // 240 image rows plus three metadata rows per sub-frame, exactly the size needed.
    const uint32_t size = 4 + 8 * 243 * 320;
    std::vector<uint8_t> out(size);
    EXPECT_EQ(zq_raw_subframes_unpack(out.data(), size, f.bytes.data(), f.bytes.size(), &f.info),
              static_cast<int>(size));
    // One byte short of room, or of source, gives 0 rather than a partial unpack.
    EXPECT_EQ(zq_raw_subframes_unpack(out.data(), size - 1, f.bytes.data(), f.bytes.size(), &f.info), 0);
    // Source shorter than four sub-frames.
    EXPECT_EQ(zq_raw_subframes_unpack(out.data(), size, f.bytes.data(), f.bytes.size() - 1, &f.info), 0);
    // Metadata shorter than three chunks, and images narrower than 192 samples.
    Frame shortmeta = make_frame(2, 320, 240, 587, 2);
    // 587 bytes is one short of three 196-byte chunks.
    EXPECT_EQ(
        zq_raw_subframes_unpack(out.data(), size, shortmeta.bytes.data(), shortmeta.bytes.size(), &shortmeta.info), 0);
    Frame narrow = make_frame(2, 191, 4, 588, 3);
    std::vector<uint8_t> out2(4 + 8 * 7 * 191);
    EXPECT_EQ(zq_raw_subframes_unpack(out2.data(), static_cast<uint32_t>(out2.size()), narrow.bytes.data(),
                                      narrow.bytes.size(), &narrow.info),
              0);
    Frame ab = make_frame(37, 96, 4, 588, 4); // 2 x 96 = 192 samples: fits
    std::vector<uint8_t> out3(4 + 8 * 7 * 192);
    EXPECT_GT(zq_raw_subframes_unpack(out3.data(), static_cast<uint32_t>(out3.size()), ab.bytes.data(), ab.bytes.size(),
                                      &ab.info),
              0);
    // Formats other than 2 and 37 give -1, which stays distinct from the 0 returned for inputs
    // that do not fit.
    for (int fmt : {0, 1, 171}) {
        f.info.frame_format = static_cast<uint16_t>(fmt);
        EXPECT_EQ(zq_raw_subframes_unpack(out.data(), size, f.bytes.data(), f.bytes.size(), &f.info), -1);
    }
}
