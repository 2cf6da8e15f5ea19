// Calibration packages without a camera: building a package (raw and
// zipped), checked with Python's struct and zipfile, and unpacking captured
// package files, good and bad, into the parameter file. Parameter files come
// from the fixture writer; an unpacked file must open with the library's
// reader, and a failed unpack leaves the earlier file as it was.
#include "calib_writer.h"
#include "drivers/common/zq_calib_pkg.h"
#include "drivers/common/zq_zip.h"
#include "zq_test_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using zq::pkg::Reason;
using zqfix::Bytes;
using zqtest::TmpDir;
namespace fs = std::filesystem;

// A valid parameter file of exactly `size` bytes (one opaque block), with
// the given time stamps.
Bytes param_file(size_t size, uint32_t ts, uint32_t blk_ts, uint32_t seed = 1) {
    zqfix::Header h;
    h.ts = ts;
    h.blk_ts = blk_ts;
    Bytes payload(size - zqfix::kHeaderSize - 5);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = uint8_t(i % 251 < 200 ? i % 7 : rng());
    return zqfix::param_file(h, {zqfix::block(7, payload)});
}

std::string str(const Bytes &b) { return std::string(b.begin(), b.end()); }

bool opens(const fs::path &p) {
    zelox_param_file_t pf;
    bool ok = zelox_param_open_file(&pf, p.c_str());
    zelox_param_close(&pf);
    return ok;
}

// A package file by hand: header fields as given, then payload and padding.
Bytes package(uint8_t valid, uint8_t compressed, uint32_t ts, const Bytes &payload, int64_t fsize_delta = 0,
              int64_t dsize_delta = 0) {
    uint64_t fsize = zq::pkg::package_size(payload.size());
    Bytes b(fsize, 0x01);
    b[0] = valid;
    b[1] = compressed;
    auto put = [&](size_t off, uint32_t v) {
        for (int i = 0; i < 4; i++) b[off + i] = uint8_t(v >> (8 * i));
    };
    put(2, 0x01230007);
    put(6, ts);
    put(10, uint32_t(int64_t(fsize) + fsize_delta));
    put(14, uint32_t(int64_t(payload.size()) + dsize_delta));
    std::copy(payload.begin(), payload.end(), b.begin() + 18);
    return b;
}

// A zip archive made by Python with the given (name, content file) entries.
Bytes py_zip(const TmpDir &dir, const std::vector<std::pair<std::string, fs::path>> &entries) {
    std::string code = "import zipfile\nz = zipfile.ZipFile('" + (dir / "py.zip").string() +
                       "', 'w', zipfile.ZIP_DEFLATED)\n";
    for (auto &[name, file] : entries) code += "z.writestr(" + name + ", open('" + file.string() + "', 'rb').read())\n";
    code += "z.close()\n";
    zqtest::run_py3(dir / "mk.py", code);
    std::string s = zqtest::slurp(dir / "py.zip");
    return Bytes(s.begin(), s.end());
}

TEST(CalibPkg, HeaderAndSize) {
    TmpDir dir("zq_pkgh");
    zq::pkg::Header h;
    h.valid = 1;
    h.compressed = 1;
    h.version = 0x01230007;
    h.ts = 0xA1B2C3D4;
    h.fsize = 307200;
    h.dsize = 153583;
    uint8_t b[18];
    zq::pkg::encode_header(h, b);
    std::string hex;
    for (uint8_t c : b) {
        char x[3];
        snprintf(x, sizeof x, "%02x", c);
        hex += x;
    }
    EXPECT_EQ(
        zqtest::run_py3(dir / "h.py", "import struct\nprint(struct.unpack('<BBIIII', bytes.fromhex('" + hex + "')))\n"),
        "(1, 1, 19070983, 2712847316, 307200, 153583)\n");
    zq::pkg::Header d = zq::pkg::decode_header(b);
    EXPECT_EQ(d.version, h.version);
    EXPECT_EQ(d.ts, h.ts);
    EXPECT_EQ(d.fsize, h.fsize);
    EXPECT_EQ(d.dsize, h.dsize);
    // The camera reports the same bytes as its calibration information.
    zelox_param_val_u v;
    memcpy(v.raw, b, 18);
    EXPECT_EQ(zq::pkg::from_cinfo(v.cinfo).ts, h.ts);
    EXPECT_EQ(v.cinfo.datasize, h.dsize);

    struct {
        uint64_t dsize, fsize;
    } sizes[] = {{1, 153600}, {153582, 153600}, {153583, 307200}, {0, 153600}, {10485742, 10598400}};
    for (auto s : sizes) EXPECT_EQ(zq::pkg::package_size(s.dsize), s.fsize) << s.dsize;
}

// Builds packages and reads them back with Python: header, payload,
// padding; the zipped payload is an archive whose one entry is the source.
TEST(CalibPkg, BuildRawAndZipped) {
    TmpDir dir("zq_pkgb");
    struct Case {
        size_t size;
        uint8_t zip;
        const char *what;
    } cases[] = {
        {5000, 0, "raw, padded"},         {153582, 0, "raw, header and payload end on a frame: no padding"},
        {400000, 0, "raw, three frames"}, {5000, 1, "zipped"},
        {400000, 1, "zipped, larger"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::path src = dir / "sub" / "zelox_param_9.bin";
        fs::create_directories(src.parent_path());
        ASSERT_TRUE(zqfix::write_file(src, param_file(c.size, 11, 0x5eed1234)));
        fs::path pkg = dir / "out.pkg";
        ASSERT_TRUE(zq::pkg::encode_construct(src.c_str(), pkg.c_str(), 0x01230007, c.zip));
        std::string out = zqtest::run_py3(
            dir / "chk.py", "import struct, zipfile, io\n"
                            "d = open('" +
                                pkg.string() +
                                "', 'rb').read()\n"
                                "src = open('" +
                                src.string() +
                                "', 'rb').read()\n"
                                "v, c, ver, ts, fs, ds = struct.unpack_from('<BBIIII', d)\n"
                                "assert fs == len(d), (fs, len(d))\n"
                                "assert fs % 153600 == 0\n"
                                "pad = d[18 + ds:]\n"
                                "assert pad == b'\\x01' * len(pad)\n"
                                "assert len(pad) < 153600\n"
                                "p = d[18:18 + ds]\n"
                                "if c:\n"
                                "    z = zipfile.ZipFile(io.BytesIO(p))\n"
                                "    assert z.testzip() is None\n"
                                "    assert [i.filename for i in z.infolist()] == ['zelox_param_9.bin'], z.namelist()\n"
                                "    assert z.read('zelox_param_9.bin') == src\n"
                                "else:\n"
                                "    assert p == src\n"
                                "print(v, c, hex(ver), hex(ts), len(pad))\n");
        std::istringstream is(out);
        int valid = -1, comp = -1;
        std::string ver, ts;
        long pad = -1;
        is >> valid >> comp >> ver >> ts >> pad;
        EXPECT_EQ(valid, 1) << out;
        EXPECT_EQ(comp, c.zip);
        EXPECT_EQ(ver, "0x1230007");
        EXPECT_EQ(ts, "0x5eed1234");
        if (c.size == 153582) {
            EXPECT_EQ(pad, 0);
        }
        // Nothing left beside the package: the working folder is gone.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3)
            << "sub, out.pkg, chk.py";
        fs::remove(pkg);
    }

    // A source that is not a parameter file gets ts 0; a missing one fails.
    fs::path junk = dir / "junk.bin";
    ASSERT_TRUE(zqfix::write_text(junk, "not a calibration"));
    ASSERT_TRUE(zq::pkg::encode_construct(junk.c_str(), (dir / "j.pkg").c_str(), 1, 0));
    EXPECT_EQ(zqtest::run_py3(dir / "j.py", "import struct\nprint(struct.unpack_from('<BBIIII', open('" +
                                                (dir / "j.pkg").string() + "', 'rb').read())[3])\n"),
              "0\n");
    EXPECT_FALSE(zq::pkg::encode_construct((dir / "missing").c_str(), (dir / "m.pkg").c_str(), 1, 1));
    EXPECT_FALSE(fs::exists(dir / "m.pkg"));
    // An existing package of that name (even a link) is replaced, not written through.
    fs::create_symlink(dir / "victim", dir / "l.pkg");
    ASSERT_TRUE(zqfix::write_text(dir / "victim", "keep"));
    ASSERT_TRUE(zq::pkg::encode_construct(junk.c_str(), (dir / "l.pkg").c_str(), 1, 0));
    EXPECT_EQ(zqtest::slurp(dir / "victim"), "keep");
    EXPECT_FALSE(fs::is_symlink(dir / "l.pkg"));
}

// The package carries its source's block time stamp whatever the length of
// the source's path: a package with ts 0 would be refused by every pull,
// so a file under a long path prefix must not lose it.
TEST(CalibPkg, LongSourcePathKeepsTheTimeStamp) {
    TmpDir dir("zq_pkgl");
    const fs::path src = dir / std::string(150, 'd') / "zelox_param_9.bin";
    ASSERT_GT(src.string().size(), 127u);
    fs::create_directories(src.parent_path());
    ASSERT_TRUE(zqfix::write_file(src, param_file(5000, 11, 0x5eed4321)));
    for (uint8_t zip : {0, 1}) {
        SCOPED_TRACE(int(zip));
        const fs::path pkg = dir / "long.pkg";
        ASSERT_TRUE(zq::pkg::encode_construct(src.c_str(), pkg.c_str(), 1, zip));
        const std::string b = zqtest::slurp(pkg);
        ASSERT_GE(b.size(), 18u);
        uint32_t ts = 0;
        for (int i = 3; i >= 0; i--) ts = ts << 8 | uint8_t(b[6 + i]);
        EXPECT_EQ(ts, 0x5eed4321u);
        EXPECT_EQ(b[1], zip);
    }
}

// Unpacking captured package files: what becomes the parameter file, and
// what is refused with the earlier file left as it was.
TEST(CalibPkg, Unpack) {
    TmpDir dir("zq_pkgu");
    const fs::path param = dir / "zelox_param_9.bin";
    const Bytes old_file = param_file(3000, 1, 1, 7);
    const Bytes src = param_file(20000, 5, 9, 3); // blk_ts: the package's ts
    ASSERT_TRUE(zqfix::write_file(dir / "src.bin", src));
    ASSERT_TRUE(zqfix::write_text(dir / "junk.bin", "junk"));
    ASSERT_TRUE(zqfix::write_file(dir / "src2.bin", param_file(4000, 5, 2, 9)));
    const Bytes zip_one = py_zip(dir, {{"'deep/er/name.bin'", dir / "src.bin"}});
    const Bytes zip_two = py_zip(dir, {{"'a.bin'", dir / "src.bin"}, {"'b.bin'", dir / "src2.bin"}});
    const Bytes zip_slip = py_zip(dir, {{"'../../zelox_param_9.bin'", dir / "src.bin"}});
    const Bytes zip_junk = py_zip(dir, {{"'zelox_param_9.bin'", dir / "junk.bin"}});
    // An archive whose entry claims 1 GiB.
    Bytes zip_bomb = zip_one;
    {
        size_t cd = str(zip_bomb).rfind("PK\x01\x02");
        ASSERT_NE(cd, std::string::npos);
        for (size_t off : {size_t(22), cd + 24})
            for (int i = 0; i < 4; i++) zip_bomb[off + i] = uint8_t((1u << 30) >> (8 * i));
    }

    struct Case {
        const char *what;
        Bytes captured;
        Reason want;
    } cases[] = {
        {"raw", package(1, 0, 9, src), Reason::ok},
        {"zipped, entry in folders", package(1, 1, 9, zip_one), Reason::ok},
        {"short header", Bytes(10, 1), Reason::short_header},
        {"not valid", package(0, 0, 9, src), Reason::header},
        {"ts 0", package(1, 0, 0, src), Reason::header},
        {"fsize is not the file's size", package(1, 0, 9, src, 153600), Reason::header},
        {"dsize 0", package(1, 0, 9, src, 0, -int64_t(src.size())), Reason::header},
        {"dsize beyond fsize", package(1, 0, 9, src, 0, 153600), Reason::header},
        {"dsize near 4 GiB", package(1, 0, 9, src, 0, 0xFFFFFFF0ll - int64_t(src.size())), Reason::header},
        {"payload is no parameter file", package(1, 0, 9, Bytes(5000, 7)), Reason::not_param},
        {"the file's blk_ts is not the package's ts", package(1, 0, 10, src), Reason::file_ts},
        {"zipped: the file's blk_ts is not the package's ts", package(1, 1, 0xFFFFFFFF, zip_one), Reason::file_ts},
        {"zip with two files", package(1, 1, 9, zip_two), Reason::unzip_failed},
        {"zip entry climbing out", package(1, 1, 9, zip_slip), Reason::unzip_failed},
        {"zip entry claiming 1 GiB", package(1, 1, 9, zip_bomb), Reason::unzip_failed},
        {"zip of no parameter file", package(1, 1, 9, zip_junk), Reason::not_param},
        {"zip damaged", package(1, 1, 9, Bytes(zip_one.begin(), zip_one.begin() + 40)), Reason::unzip_failed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(zqfix::write_file(param, old_file));
        fs::path cap = dir / "calibration.bin";
        ASSERT_TRUE(zqfix::write_file(cap, c.captured));
        fs::path work = dir / "work";
        fs::create_directory(work);
        EXPECT_EQ(zq::pkg::unpack(cap.c_str(), param.c_str(), work.c_str()), c.want);
        if (c.want == Reason::ok) {
            EXPECT_TRUE(zqtest::slurp(param) == str(src));
            EXPECT_TRUE(opens(param));
        } else {
            EXPECT_TRUE(zqtest::slurp(param) == str(old_file));
        }
        EXPECT_FALSE(fs::exists(dir.path().parent_path() / "zelox_param_9.bin"));
        fs::remove_all(work);
    }
    EXPECT_EQ(zq::pkg::unpack((dir / "missing").c_str(), param.c_str(), dir.path().c_str()), Reason::open_failed);
    EXPECT_EQ(zq::pkg::unpack(nullptr, param.c_str(), dir.path().c_str()), Reason::open_failed);
}

} // namespace
