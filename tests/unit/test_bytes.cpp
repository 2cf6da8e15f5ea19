// The library's byte-order helpers (zq_bytes.h). The expected bytes are
// Python's struct.pack output ("<" little-endian, ">" big-endian), written
// out here, and every field is read at an odd address as well, as packed
// records put them.
#include "zq_bytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Bytes from a hex string such as "000030c0".
std::vector<uint8_t> hex(const char *s) {
    std::vector<uint8_t> out;
    for (size_t i = 0; s[i] && s[i + 1]; i += 2) {
        auto nib = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
        out.push_back(static_cast<uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
    }
    return out;
}

// The same bytes placed at an odd offset of a larger buffer.
std::vector<uint8_t> at_odd(const std::vector<uint8_t> &b) {
    std::vector<uint8_t> out(b.size() + 3, 0xAA);
    std::memcpy(out.data() + 1, b.data(), b.size());
    return out;
}

struct IntCase {
    const char *name;
    const char *bytes; // struct.pack output
    uint64_t (*get)(const void *);
    void (*put)(void *, uint64_t); // null for read-only forms
    uint64_t value;
};

const IntCase kIntCases[] = {
    {"le16", "c7cf", [](const void *p) -> uint64_t { return zq::get_le16(p); },
     [](void *p, uint64_t v) { zq::put_le16(p, static_cast<uint16_t>(v)); }, 0xCFC7},
    {"le32", "eb32a4f8", [](const void *p) -> uint64_t { return zq::get_le32(p); },
     [](void *p, uint64_t v) { zq::put_le32(p, static_cast<uint32_t>(v)); }, 0xF8A432EB},
    {"le64", "efcdab8967452301", [](const void *p) -> uint64_t { return zq::get_le64(p); },
     [](void *p, uint64_t v) { zq::put_le64(p, v); }, 0x0123456789ABCDEFull},
    {"be16", "c7cf", [](const void *p) -> uint64_t { return zq::get_be16(p); },
     [](void *p, uint64_t v) { zq::put_be16(p, static_cast<uint16_t>(v)); }, 0xC7CF},
    {"be32", "deadbeef", [](const void *p) -> uint64_t { return zq::get_be32(p); }, nullptr, 0xDEADBEEF},
    // Signed forms: struct.pack("<h", -12345), ("<i", -123456789), ("<q", -2).
    {"le16s", "c7cf", [](const void *p) -> uint64_t { return static_cast<uint64_t>(zq::get_le16s(p)); }, nullptr,
     static_cast<uint64_t>(int64_t{-12345})},
    {"le32s", "eb32a4f8", [](const void *p) -> uint64_t { return static_cast<uint64_t>(zq::get_le32s(p)); }, nullptr,
     static_cast<uint64_t>(int64_t{-123456789})},
    {"le64s", "feffffffffffffff", [](const void *p) -> uint64_t { return static_cast<uint64_t>(zq::get_le64s(p)); },
     nullptr, static_cast<uint64_t>(int64_t{-2})},
};

TEST(Bytes, IntegersReadAndWriteTheWireBytes) {
    for (const IntCase &c : kIntCases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> b = hex(c.bytes);
        EXPECT_EQ(c.get(b.data()), c.value);
        const std::vector<uint8_t> odd = at_odd(b);
        EXPECT_EQ(c.get(odd.data() + 1), c.value);
        if (!c.put) continue;
        // A write touches exactly its own bytes.
        std::vector<uint8_t> w(b.size() + 2, 0x55);
        c.put(w.data() + 1, c.value);
        EXPECT_EQ(std::vector<uint8_t>(w.begin() + 1, w.end() - 1), b);
        EXPECT_EQ(w.front(), 0x55);
        EXPECT_EQ(w.back(), 0x55);
    }
}

TEST(Bytes, FloatsKeepEveryBit) {
    // struct.pack("<f", -2.75), ("<d", 3.5), ("<d", 1e-300).
    const std::vector<uint8_t> f = hex("000030c0");
    EXPECT_EQ(zq::get_le_f32(at_odd(f).data() + 1), -2.75f);
    const std::vector<uint8_t> d = hex("0000000000000c40");
    EXPECT_EQ(zq::get_le_f64(at_odd(d).data() + 1), 3.5);
    const std::vector<uint8_t> tiny = hex("59f3f8c21f6ea501");
    EXPECT_EQ(zq::get_le_f64(tiny.data()), 1e-300);

    uint8_t w[8];
    zq::put_le_f32(w, -2.75f);
    EXPECT_EQ(std::vector<uint8_t>(w, w + 4), f);
    zq::put_le_f64(w, 1e-300);
    EXPECT_EQ(std::vector<uint8_t>(w, w + 8), tiny);

    // A NaN with a payload and a negative zero travel unchanged.
    const std::vector<uint8_t> nan = hex("0100c0ff");
    zq::put_le_f32(w, zq::get_le_f32(nan.data()));
    EXPECT_EQ(std::vector<uint8_t>(w, w + 4), nan);
    EXPECT_TRUE(std::isnan(zq::get_le_f32(nan.data())));
    zq::put_le_f64(w, -0.0);
    EXPECT_EQ(std::vector<uint8_t>(w, w + 8), hex("0000000000000080"));
}

} // namespace
