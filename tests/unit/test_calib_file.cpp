// Calibration parameter files and lens files: files built by the fixture
// writer (from the format, not from the reader) are opened, verified and
// walked; broken variants are rows of tables.
#include "calib_writer.h"
#include "zq_calib_file.h"
#include "zq_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using zq::calib::Reason;
using zqfix::Bytes;
using zqtest::TmpDir;

// A small current-form file: a type-3 DRNU block (90-byte header), a
// type-5 and a type-6 temperature block and a type-4 lens block.
struct Sample {
    zqfix::Header hdr;
    std::vector<Bytes> blocks;
};

Sample sample_file(uint8_t sub_version = 230) {
    Sample s;
    s.hdr.sub_version = sub_version;
    s.hdr.ts = 1700000000;
    s.hdr.blk_ts = 1700000001;
    s.hdr.lens_name = "wide";
    s.hdr.cx = 320.5;
    s.hdr.cy = 240.25;
    s.hdr.fx = 500;
    s.hdr.fy = 501;
    s.hdr.width = 640;
    s.hdr.height = 480;
    zqfix::DrnuInfo info;
    info.type = zqfix::kDrnuTable;
    info.freq = 100000000;
    info.width = 4;
    info.height = 2;
    std::vector<float> gain(8, 1.0f), off(8, 0.5f);
    s.blocks.push_back(zqfix::drnu_block(info, s.hdr, zqfix::drnu_table_payload({}, gain, off)));
    zqfix::TempHdr th;
    th.freq = 100000000;
    s.blocks.push_back(zqfix::temp_vec_block(th, {{500, 10, 300, 310, 1000}, {500, 10, 400, 410, 1100}}));
    s.blocks.push_back(zqfix::temp_coef_block(th, {1, 2, 3, 4, 5}));
    zqfix::Lens lens;
    lens.width = 4;
    lens.height = 2;
    lens.cx = 2;
    lens.grad = {1, 2, 3, 4, 5, 6, 7, 8};
    s.blocks.push_back(zqfix::lens_record(lens));
    return s;
}

std::string put(const TmpDir &d, const std::string &name, const Bytes &b) {
    std::string p = (d / name).string();
    EXPECT_TRUE(zqfix::write_file(p, b));
    return p;
}

TEST(CalibFile, RoundTripIndexesEveryBlock) {
    TmpDir d("calibrt");
    Sample s = sample_file();
    const Bytes file = zqfix::param_file(s.hdr, s.blocks);
    const std::string p = put(d, "p.bin", file);

    zelox_param_file_t pf;
    ASSERT_TRUE(zelox_param_open_file(&pf, p.c_str()));
    EXPECT_EQ(pf.opened, 1);
    EXPECT_EQ(pf.hdr.blk_cnt, 4u);
    EXPECT_EQ(pf.hdr.ts, 1700000000u);
    uint64_t ofs = zqfix::kHeaderSize;
    for (uint32_t i = 0; i < 4; i++) {
        zq::calib::BlockRef b;
        ASSERT_TRUE(zq::calib::block_at(&pf, i, &b));
        EXPECT_EQ(pf.blk_ofs[i], ofs);
        // The table counts each block with its own 5-byte header.
        EXPECT_EQ(pf.blks[i].size, s.blocks[i].size());
        EXPECT_EQ(pf.blks[i].type, s.blocks[i][0]);
        std::vector<uint8_t> got;
        ASSERT_EQ(zq::calib::read_block(&pf, b, got), Reason::ok);
        EXPECT_EQ(got, s.blocks[i]);
        ofs += s.blocks[i].size();
    }
    // Left positioned after the last block.
    EXPECT_EQ(static_cast<uint64_t>(ftello(pf.fp)), file.size());
    zelox_param_close(&pf);
    EXPECT_EQ(pf.opened, 0);
    EXPECT_EQ(pf.fp, nullptr);
    zelox_param_close(&pf); // closing twice does nothing
    zelox_param_close(nullptr);
}

TEST(CalibFile, OldFormIndexesUnitHeaders) {
    TmpDir d("calibold");
    zqfix::Header h;
    h.version = 139;
    zqfix::DrnuInfo info;
    info.type = zqfix::kDrnuFit;
    info.width = 2;
    info.height = 2;
    zqfix::DrnuRef r;
    r.samples = {1, 2, 3, 4};
    const Bytes b0 = zqfix::drnu_block(info, h, zqfix::drnu_refs_payload({r, r}));
    const Bytes b1 = zqfix::drnu_block(info, h, zqfix::drnu_refs_payload({r}));
    // The old form has no block totals: deliberately wrong ones are ignored.
    h.blk_size = 12345;
    h.blk_cksum = 0xBEEF;
    const std::string p = put(d, "old.bin", zqfix::param_file(h, {b0, b1}));
    zelox_param_file_t pf;
    ASSERT_TRUE(zelox_param_open_file(&pf, p.c_str()));
    EXPECT_EQ(pf.blks[0].type, 1);
    EXPECT_EQ(pf.blks[0].size, b0.size()); // payload + 42
    EXPECT_EQ(pf.blk_ofs[1], zqfix::kHeaderSize + b0.size());
    EXPECT_EQ(pf.blks[1].size, b1.size());
    zq::calib::BlockRef ref;
    ASSERT_TRUE(zq::calib::block_at(&pf, 1, &ref));
    EXPECT_EQ(ref.hdr_len, 42u);
    EXPECT_EQ(ref.payload(), 20u + 8u);
    zelox_param_close(&pf);
}

// Every verification and walking failure, each a variant of the sample.
TEST(CalibFile, BrokenFilesAreRefusedWithTheirReason) {
    TmpDir d("calibbad");
    struct Case {
        const char *name;
        Reason want;
        void (*mutate)(Sample &s, Bytes &file);
    };
    const Case cases[] = {
        {"magic", Reason::magic, [](Sample &s, Bytes &f) { s.hdr.magic = 1000; f = zqfix::param_file(s.hdr, s.blocks); }},
        {"zqp1 magic in old version", Reason::magic,
         [](Sample &s, Bytes &f) { s.hdr.version = 139; s.hdr.magic = 0x3150515A; f = zqfix::param_file(s.hdr, {}); }},
        {"header checksum", Reason::hdr_cksum, [](Sample &, Bytes &f) { f[600] ^= 1; }},
        {"stored header checksum", Reason::hdr_cksum,
         [](Sample &s, Bytes &f) { s.hdr.cksum = 0x1234; f = zqfix::param_file(s.hdr, s.blocks); }},
        {"cx 15.9", Reason::lens_range, [](Sample &s, Bytes &f) { s.hdr.cx = 15.9; f = zqfix::param_file(s.hdr, s.blocks); }},
        {"cy NaN", Reason::lens_range, [](Sample &s, Bytes &f) { s.hdr.cy = NAN; f = zqfix::param_file(s.hdr, s.blocks); }},
        {"100 blocks", Reason::blk_count, [](Sample &s, Bytes &f) { s.hdr.blk_cnt = 100; f = zqfix::param_file(s.hdr, s.blocks); }},
        {"blk_size below 5 per block", Reason::blk_total,
         [](Sample &s, Bytes &f) { s.hdr.blk_size = 19; f = zqfix::param_file(s.hdr, s.blocks); }},
        {"blk_size above 2^30", Reason::blk_total,
         [](Sample &s, Bytes &f) { s.hdr.blk_size = (1u << 30) + 1; f = zqfix::param_file(s.hdr, s.blocks); }},
        {"blk_size differs from blocks", Reason::blk_size,
         [](Sample &s, Bytes &f) { s.hdr.blk_size = 1000; f = zqfix::param_file(s.hdr, s.blocks); }},
        {"block checksum", Reason::blk_cksum, [](Sample &, Bytes &f) { f[zqfix::kHeaderSize + 60] ^= 0x40; }},
        {"stored block checksum", Reason::blk_cksum,
         [](Sample &s, Bytes &f) { s.hdr.blk_cksum = 0; f = zqfix::param_file(s.hdr, s.blocks); }},
        {"more blocks than present", Reason::short_read,
         [](Sample &s, Bytes &f) { s.hdr.blk_cnt = 5; s.hdr.state_blk_size = false; f = zqfix::param_file(s.hdr, s.blocks); }},
        {"truncated header", Reason::short_read, [](Sample &, Bytes &f) { f.resize(1201); }},
        {"truncated last block", Reason::blk_past_end, [](Sample &, Bytes &f) { f.pop_back(); }},
        {"block size past the end", Reason::blk_past_end,
         [](Sample &s, Bytes &f) {
             s.blocks[1] = zqfix::block(zqfix::kTempVec, Bytes(30, 0), 0xFFFFFFF0u);
             s.hdr.state_blk_size = false;
             f = zqfix::param_file(s.hdr, s.blocks);
         }},
        {"old form unit type 3", Reason::blk_type,
         [](Sample &s, Bytes &f) {
             s.hdr.version = 139;
             zqfix::DrnuInfo i;
             i.type = zqfix::kDrnuTable;
             f = zqfix::param_file(s.hdr, {zqfix::drnu_block(i, s.hdr, Bytes(8, 0))});
         }},
        {"old form payload past the end", Reason::blk_past_end,
         [](Sample &s, Bytes &f) {
             s.hdr.version = 139;
             zqfix::DrnuInfo i;
             i.type = zqfix::kDrnuFit;
             f = zqfix::param_file(s.hdr, {zqfix::drnu_block(i, s.hdr, Bytes(8, 0))});
             f.resize(f.size() - 1);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sample s = sample_file();
        Bytes f = zqfix::param_file(s.hdr, s.blocks);
        c.mutate(s, f);
        const std::string p = put(d, "bad.bin", f);
        zelox_param_file_t pf;
        memset(&pf, 0xA5, sizeof pf);
        EXPECT_EQ(zq::calib::open_file(&pf, p.c_str()), c.want) << zq::calib::reason_name(zq::calib::open_file(&pf, p.c_str()));
        EXPECT_EQ(pf.opened, 0);
        EXPECT_EQ(pf.fp, nullptr);
        zelox_param_close(&pf); // a failed open leaves nothing to close
        EXPECT_FALSE(zelox_param_open_file(&pf, p.c_str()));
    }
}

// Values at the edges of what the format allows still open.
TEST(CalibFile, EdgesThatOpen) {
    TmpDir d("calibedge");
    struct Case {
        const char *name;
        void (*mutate)(Sample &s);
    };
    const Case cases[] = {
        {"cx 16, cy 1024", [](Sample &s) { s.hdr.cx = 16; s.hdr.cy = 1024; }},
        {"no lens name, any centre", [](Sample &s) { s.hdr.lens_name.clear(); s.hdr.cx = -5; s.hdr.cy = NAN; }},
        {"blk_size not given", [](Sample &s) { s.hdr.state_blk_size = false; }},
        {"no blocks", [](Sample &s) { s.blocks.clear(); }},
        {"99 empty blocks", [](Sample &s) { s.blocks.assign(99, zqfix::block(7, {})); }},
        {"unterminated 64-byte lens name", [](Sample &s) { s.hdr.lens_name = std::string(64, 'n'); }},
        {"short DRNU headers (sub_version 141)", [](Sample &s) { s = sample_file(141); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sample s = sample_file();
        c.mutate(s);
        const std::string p = put(d, "ok.bin", zqfix::param_file(s.hdr, s.blocks));
        zelox_param_file_t pf;
        ASSERT_EQ(zq::calib::open_file(&pf, p.c_str()), Reason::ok);
        EXPECT_EQ(pf.hdr.blk_cnt, s.blocks.size());
        zelox_param_close(&pf);
    }
    // blk_cnt 0 with a stated size passes verification, then the total differs.
    Sample s = sample_file();
    s.hdr.blk_size = 5;
    s.hdr.blk_cnt = 0;
    const std::string p = put(d, "zero.bin", zqfix::param_file(s.hdr, {}));
    zelox_param_file_t pf;
    EXPECT_EQ(zq::calib::open_file(&pf, p.c_str()), Reason::blk_size);
}

TEST(CalibFile, PathOf127CharactersOpensAnd128DoesNot) {
    TmpDir d("calibpath");
    Sample s = sample_file();
    const Bytes f = zqfix::param_file(s.hdr, s.blocks);
    const std::string dir = d.path().string() + "/";
    for (size_t len : {127u, 128u}) {
        const std::string p = dir + std::string(len - dir.size(), 'x');
        ASSERT_EQ(p.size(), len);
        zqfix::write_file(p, f);
        zelox_param_file_t pf;
        EXPECT_EQ(zq::calib::open_file(&pf, p.c_str()), len == 127 ? Reason::ok : Reason::path_too_long);
        zelox_param_close(&pf);
        zq::calib::OpenOptions no_limit;
        no_limit.limit_path = false;
        EXPECT_EQ(zq::calib::verify_file(p.c_str(), no_limit), Reason::ok);
    }
}

TEST(CalibFile, MissingOrNotARegularFile) {
    TmpDir d("calibmiss");
    zelox_param_file_t pf;
    EXPECT_EQ(zq::calib::open_file(&pf, (d / "none.bin").c_str()), Reason::open_failed);
    EXPECT_EQ(zq::calib::open_file(&pf, d.path().c_str()), Reason::open_failed);
    const std::string fifo = (d / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO with no writer must not block the open.
    EXPECT_EQ(zq::calib::open_file(&pf, fifo.c_str()), Reason::open_failed);
    EXPECT_FALSE(zelox_param_open_file(nullptr, fifo.c_str()));
    EXPECT_FALSE(zelox_param_open_file(&pf, nullptr));
}

} // namespace
