// Calibration parameter files and lens files: files built by the fixture
// writer (from the format, not from the reader) are opened, verified and
// walked; broken variants are rows of tables.
#include "calib_writer.h"
#include "zq_calib_file.h"
#include "zq_fake.h"
#include "zq_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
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

// Builds the reference current-form file. The blocks go in the order DRNU, temperature vectors,
// temperature coefficients, lens. Tests index them by position, and they read each block's first
// byte as its type, so the order is part of what they check. sub_version defaults to 230; the edge
// case passes 141 to get the short DRNU headers instead.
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
    // Eight gain and eight offset values, one per pixel of the 4 x 2 DRNU grid set just above.
    std::vector<float> gain(8, 1.0f), off(8, 0.5f);
    s.blocks.push_back(zqfix::drnu_block(info, s.hdr, zqfix::drnu_table_payload({}, gain, off)));
    zqfix::TempHdr th;
    th.freq = 100000000;
    // Two temperature rows of five values each, written under the same 100 MHz frequency as the
    // DRNU block.
    s.blocks.push_back(zqfix::temp_vec_block(th, {{500, 10, 300, 310, 1000}, {500, 10, 400, 410, 1100}}));
    s.blocks.push_back(zqfix::temp_coef_block(th, {1, 2, 3, 4, 5}));
    zqfix::Lens lens;
    // A 4 x 2 lens with exactly width x height gradient values. The lens-block test relies on
    // this, expecting n_grad 8 and gradient 7 to read 8.0.
    lens.width = 4;
    lens.height = 2;
    lens.cx = 2;
    lens.grad = {1, 2, 3, 4, 5, 6, 7, 8};
    s.blocks.push_back(zqfix::lens_record(lens));
    return s;
}

// Writes the bytes into the temporary directory and returns the full path. A failed write is only
// a non-fatal expectation, so the caller goes on and meets the failure again at its open.
std::string put(const TmpDir &d, const std::string &name, const Bytes &b) {
    std::string p = (d / name).string();
    EXPECT_TRUE(zqfix::write_file(p, b));
    return p;
}

// A well-formed file opens, and each block can be found, sized and read back byte for byte from
// the offsets in the block table.
TEST(CalibFile, RoundTripIndexesEveryBlock) {
    TmpDir d("calibrt");
    Sample s = sample_file();
    const Bytes file = zqfix::param_file(s.hdr, s.blocks);
    const std::string p = put(d, "p.bin", file);

    zelox_param_file_t pf;
    {
        // The open reports the block time stamp (the one a package carries)
        // with the block table's totals.
        zqtest::LogCapture log("calibrt");
        // The capture is scoped to the open alone, so the expected line must come from
        // zelox_param_open_file itself.
        ASSERT_TRUE(zelox_param_open_file(&pf, p.c_str()));
        // The expected totals are rebuilt independently of the reader. The size is the plain sum
        // of the block sizes, and the checksum is one Fletcher-16 run across all blocks in file
        // order, each call seeded with the sum so far.
        size_t total = 0;
        uint16_t sum = 0;
        for (const Bytes &b : s.blocks) {
            total += b.size();
            sum = zqfix::fletcher16(b, sum);
        }
        char want[160];
        snprintf(want, sizeof want,
                 "[zelox_param_open_file]calib param : ver=150, ts=1700000001, blk cnt=4, size=%zu, cksum=0x%x\n",
                 total, sum);
        EXPECT_TRUE(log.has(want)) << log.text();
    }
    EXPECT_EQ(pf.opened, 1);
    EXPECT_EQ(pf.hdr.blk_cnt, 4u);
    // The header's own time stamp stays as written, while the log line above shows blk_ts instead.
    EXPECT_EQ(pf.hdr.ts, 1700000000u);
    // Blocks lie back to back from the end of the fixed header, so each expected offset is the
    // previous one plus the previous block's size.
    uint64_t ofs = zqfix::kHeaderSize;
    for (uint32_t i = 0; i < 4; i++) {
        zq::calib::BlockRef b;
        ASSERT_TRUE(zq::calib::block_at(&pf, i, &b));
        EXPECT_EQ(pf.blk_ofs[i], ofs);
        // The table counts each block with its own 5-byte header.
        EXPECT_EQ(pf.blks[i].size, s.blocks[i].size());
        EXPECT_EQ(pf.blks[i].type, s.blocks[i][0]);
        std::vector<uint8_t> got;
        // read_block returns the whole block, including its header byte, so it must equal the
        // fixture bytes exactly.
        ASSERT_EQ(zq::calib::read_block(&pf, b, got), Reason::ok);
        EXPECT_EQ(got, s.blocks[i]);
        ofs += s.blocks[i].size();
    }
    // Left positioned after the last block.
    EXPECT_EQ(static_cast<uint64_t>(ftello(pf.fp)), file.size());
    zelox_param_close(&pf);
    // Close clears both the flag and the stream, which is what lets the repeated close below do
    // nothing.
    EXPECT_EQ(pf.opened, 0);
    EXPECT_EQ(pf.fp, nullptr);
    zelox_param_close(&pf); // closing twice does nothing
    // A null handle is accepted by close as well.
    zelox_param_close(nullptr);
}

// Version 139 selects the old form. There each block is a DRNU unit whose own header gives its
// length, so the reader must walk the units rather than trust the header totals.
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
    // The two units differ in size (two references against one), so a reader that assumed equal
    // units would place the second at the wrong offset.
    const Bytes b0 = zqfix::drnu_block(info, h, zqfix::drnu_refs_payload({r, r}));
    const Bytes b1 = zqfix::drnu_block(info, h, zqfix::drnu_refs_payload({r}));
    // The old form has no block totals: deliberately wrong ones are ignored.
    h.blk_size = 12345;
    h.blk_cksum = 0xBEEF;
    const std::string p = put(d, "old.bin", zqfix::param_file(h, {b0, b1}));
    zelox_param_file_t pf;
    ASSERT_TRUE(zelox_param_open_file(&pf, p.c_str()));
    // Block types in the old form are assigned by the reader: the fit unit is indexed as type 1.
    EXPECT_EQ(pf.blks[0].type, 1);
    EXPECT_EQ(pf.blks[0].size, b0.size()); // payload + 42
    EXPECT_EQ(pf.blk_ofs[1], zqfix::kHeaderSize + b0.size());
    EXPECT_EQ(pf.blks[1].size, b1.size());
    zq::calib::BlockRef ref;
    ASSERT_TRUE(zq::calib::block_at(&pf, 1, &ref));
    // The block holding a single reference reports a 42-byte unit header and a 28-byte payload.
    EXPECT_EQ(ref.hdr_len, 42u);
    EXPECT_EQ(ref.payload(), 20u + 8u);
    zelox_param_close(&pf);
}

// Every verification and walking failure, each a variant of the sample.
TEST(CalibFile, BrokenFilesAreRefusedWithTheirReason) {
    // Each case starts from a fresh sample and its already-built file. It then either rebuilds the
    // file from a changed header or flips and trims bytes of the built file. In either case the
    // open must fail with exactly the reason listed.
    TmpDir d("calibbad");
    struct Case {
        const char *name;
        Reason want;
        void (*mutate)(Sample &s, Bytes &file);
    };
    const Case cases[] = {
        {"magic", Reason::magic,
         [](Sample &s, Bytes &f) {
             s.hdr.magic = 1000;
             f = zqfix::param_file(s.hdr, s.blocks);
         }},
        {"zqp1 magic in old version", Reason::magic,
         [](Sample &s, Bytes &f) {
             s.hdr.version = 139;
             s.hdr.magic = 0x3150515A;
             f = zqfix::param_file(s.hdr, {});
         }},
        {"header checksum", Reason::hdr_cksum, [](Sample &, Bytes &f) { f[600] ^= 1; }},
        {"stored header checksum", Reason::hdr_cksum,
         [](Sample &s, Bytes &f) {
             s.hdr.cksum = 0x1234;
             f = zqfix::param_file(s.hdr, s.blocks);
         }},
        {"cx 15.9", Reason::lens_range,
         [](Sample &s, Bytes &f) {
             // The edge cases show that cx 16 opens, so 15.9 lies just under the lowest centre the
             // range check accepts.
             s.hdr.cx = 15.9;
             f = zqfix::param_file(s.hdr, s.blocks);
         }},
        {"cy NaN", Reason::lens_range,
         [](Sample &s, Bytes &f) {
             // A NaN fails every comparison, so the range check must refuse it rather than let it
             // through.
             s.hdr.cy = NAN;
             f = zqfix::param_file(s.hdr, s.blocks);
         }},
        {"100 blocks", Reason::blk_count,
         [](Sample &s, Bytes &f) {
             // The edge case with 99 blocks opens, so 100 is the first refused count.
             s.hdr.blk_cnt = 100;
             f = zqfix::param_file(s.hdr, s.blocks);
         }},
        {"blk_size below 5 per block", Reason::blk_total,
         [](Sample &s, Bytes &f) {
             // Four blocks need at least 4 x 5 = 20 bytes, since each carries a 5-byte header, so
             // a stated total of 19 is impossible before any block is read.
             s.hdr.blk_size = 19;
             f = zqfix::param_file(s.hdr, s.blocks);
         }},
        {"blk_size above 2^30", Reason::blk_total,
         [](Sample &s, Bytes &f) {
             s.hdr.blk_size = (1u << 30) + 1;
             f = zqfix::param_file(s.hdr, s.blocks);
         }},
        {"blk_size differs from blocks", Reason::blk_size,
         [](Sample &s, Bytes &f) {
             // 1000 passes both bounds on the total but is not the real sum of the four blocks, so
             // the refusal comes from comparing against what was read.
             s.hdr.blk_size = 1000;
             f = zqfix::param_file(s.hdr, s.blocks);
         }},
        {"block checksum", Reason::blk_cksum, [](Sample &, Bytes &f) { f[zqfix::kHeaderSize + 60] ^= 0x40; }},
        {"stored block checksum", Reason::blk_cksum,
         [](Sample &s, Bytes &f) {
             s.hdr.blk_cksum = 0;
             f = zqfix::param_file(s.hdr, s.blocks);
         }},
        {"more blocks than present", Reason::short_read,
         [](Sample &s, Bytes &f) {
             // With no stated size, the total checks are skipped. The header then claims a fifth
             // block that the file does not hold, so the walk runs out of bytes.
             s.hdr.blk_cnt = 5;
             s.hdr.state_blk_size = false;
             f = zqfix::param_file(s.hdr, s.blocks);
         }},
        {"truncated header", Reason::short_read, [](Sample &, Bytes &f) { f.resize(1201); }},
        {"truncated last block", Reason::blk_past_end, [](Sample &, Bytes &f) { f.pop_back(); }},
        {"block size past the end", Reason::blk_past_end,
         [](Sample &s, Bytes &f) {
             // The second block states a size near 2^32 but carries only 30 bytes. With no stated
             // total, only the walk's own end-of-file check can catch it.
             s.blocks[1] = zqfix::block(zqfix::kTempVec, Bytes(30, 0), 0xFFFFFFF0u);
             s.hdr.state_blk_size = false;
             f = zqfix::param_file(s.hdr, s.blocks);
         }},
        {"old form unit type 3", Reason::blk_type,
         [](Sample &s, Bytes &f) {
             // The old form accepts fit units; a table-type unit there is refused by type, not by
             // size.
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
             // A single missing byte puts the unit's payload past the end of the file.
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
        // Filling the handle with a pattern means a failed open must actively clear opened and fp,
        // rather than leave whatever was in memory.
        memset(&pf, 0xA5, sizeof pf);
        // The streamed text opens the file a second time only to print the reason's name. gtest
        // evaluates it only when the expectation fails.
        EXPECT_EQ(zq::calib::open_file(&pf, p.c_str()), c.want)
            << zq::calib::reason_name(zq::calib::open_file(&pf, p.c_str()));
        EXPECT_EQ(pf.opened, 0);
        EXPECT_EQ(pf.fp, nullptr);
        zelox_param_close(&pf); // a failed open leaves nothing to close
        // The boolean entry point refuses the same file, after the failed open above left nothing
        // behind.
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
    // Each mutation changes the sample's header or blocks before the file is built, and every
    // variant must open with Reason::ok.
    const Case cases[] = {
        {"cx 16, cy 1024",
         [](Sample &s) {
             // These are the smallest cx and a large cy that still pass. Together with the cx 15.9
             // refusal they place the lower bound at 16, inclusive.
             s.hdr.cx = 16;
             s.hdr.cy = 1024;
         }},
        {"no lens name, any centre",
         [](Sample &s) {
             // With no lens name the centre is not range-checked at all, so a negative cx and a
             // NaN cy both open.
             s.hdr.lens_name.clear();
             s.hdr.cx = -5;
             s.hdr.cy = NAN;
         }},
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
        // The header's block count must match the blocks actually written in every variant,
        // including zero and 99.
        EXPECT_EQ(pf.hdr.blk_cnt, s.blocks.size());
        zelox_param_close(&pf);
    }
    // blk_cnt 0 with a stated size passes verification, then the total differs.
    Sample s = sample_file();
    // A total of 5 with no blocks passes the 5-per-block floor (0 x 5 = 0) and the 2^30 ceiling.
    // The walk then finds 0 bytes of blocks, so only the final comparison refuses the file.
    s.hdr.blk_size = 5;
    s.hdr.blk_cnt = 0;
    const std::string p = put(d, "zero.bin", zqfix::param_file(s.hdr, {}));
    zelox_param_file_t pf;
    EXPECT_EQ(zq::calib::open_file(&pf, p.c_str()), Reason::blk_size);
}

// The open has no path limit of its own: a path opens up to the system's
// PATH_MAX (4096 bytes with the terminator), past which open(2) refuses it.
TEST(CalibFile, PathsOpenUpToTheSystemsLimit) {
    TmpDir d("calibpath");
    Sample s = sample_file();
    const Bytes f = zqfix::param_file(s.hdr, s.blocks);
    // Lengths on either side of 128, 256 and 4096 would show any fixed buffer of those sizes
    // inside the open.
    for (size_t len : {127u, 128u, 255u, 256u, 4095u, 4096u}) {
        const std::string p = zqtest::path_of_length(d.path(), len);
        ASSERT_EQ(p.size(), len);
        // PATH_MAX counts the terminator, so 4095 characters is the longest path the system
        // accepts. At 4096 the fixture's write fails as well as the reader's open.
        const bool fits = len < 4096;
        EXPECT_EQ(zqfix::write_file(p, f), fits) << len;
        zelox_param_file_t pf;
        EXPECT_EQ(zelox_param_open_file(&pf, p.c_str()), fits) << len;
        // A refused path must still leave the handle marked as not open, so the close that follows
        // is harmless.
        EXPECT_EQ(pf.opened, fits ? 1 : 0) << len;
        if (fits) {
            EXPECT_EQ(pf.hdr.blk_cnt, s.blocks.size());
        }
        zelox_param_close(&pf);
        // verify_file reports the same limit as an open failure, not as a format reason.
        EXPECT_EQ(zq::calib::verify_file(p.c_str()), fits ? Reason::ok : Reason::open_failed) << len;
    }
}

// A missing file, a directory and a FIFO must each be refused as an open failure, not read as an
// empty or broken file.
TEST(CalibFile, MissingOrNotARegularFile) {
    TmpDir d("calibmiss");
    zelox_param_file_t pf;
    EXPECT_EQ(zq::calib::open_file(&pf, (d / "none.bin").c_str()), Reason::open_failed);
    EXPECT_EQ(zq::calib::open_file(&pf, d.path().c_str()), Reason::open_failed);
    const std::string fifo = (d / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO with no writer must not block the open.
    EXPECT_EQ(zq::calib::open_file(&pf, fifo.c_str()), Reason::open_failed);
    // A null handle and a null path are both refused, here against an existing path.
    EXPECT_FALSE(zelox_param_open_file(nullptr, fifo.c_str()));
    EXPECT_FALSE(zelox_param_open_file(&pf, nullptr));
}

} // namespace

// ---- lens files ---------------------------------------------------------------

namespace {

// Builds a lens record of w x h gradient values that rise by 0.001 per index. Every entry is
// distinct, so a mirrored row can be told from the original. Only distortion slots 0 and 4 are
// set, with n_dcoef 5, and two reflection values are added.
zqfix::Lens grid_lens(uint32_t w, uint32_t h) {
    zqfix::Lens l;
    l.cx = 160.5f;
    l.cy = 120.25f;
    l.fx = 210.75f;
    l.fy = 204.5f;
    l.dcoef[0] = -0.375f;
    l.dcoef[4] = 0.125f;
    l.n_dcoef = 5;
    l.width = w;
    l.height = h;
    for (uint32_t i = 0; i < w * h; i++) l.grad.push_back(1.0f + 0.001f * static_cast<float>(i));
    l.reflect = {7.0f, 8.0f};
    return l;
}

TEST(LensBin, LoadsRecordAndKeepsItsBytes) {
    TmpDir d("lensbin");
    const zqfix::Lens l = grid_lens(4, 3);
    const Bytes rec = zqfix::lens_record(l);
    const std::string p = put(d, "lens_param.bin", rec);
    // The loader returns a heap record that is released with zelox_param_len_unload.
    zelox_param_len_bin_t *r = zelox_param_len_load_bin_file(p.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(zq::calib::lens_record_bytes(r), rec.size());
    // The loaded record's memory is laid out exactly as the file bytes, so the two compare equal
    // over the record's full length.
    EXPECT_EQ(memcmp(r, rec.data(), rec.size()), 0);
    EXPECT_EQ(r->width, 4u);
    EXPECT_EQ(r->n_grad, 12u);
    EXPECT_EQ(r->n_reflect, 2u);
    EXPECT_FLOAT_EQ(r->cx, 160.5f);
    EXPECT_FLOAT_EQ(zq::calib::lens_grad(r, 11), l.grad[11]);
    // Index 12 is one past the 4 x 3 table, and the accessor answers 0 there.
    EXPECT_EQ(zq::calib::lens_grad(r, 12), 0.0f); // past the gradient table
    zq_calib_len_param_t lp;
    // lens_to_param widens the float record into the double parameter struct, copying the focal
    // lengths, the coefficients, their count and the image size.
    zq::calib::lens_to_param(r, &lp);
    EXPECT_DOUBLE_EQ(lp.fy, 204.5);
    EXPECT_DOUBLE_EQ(lp.dcoef[4], 0.125);
    EXPECT_EQ(lp.n_dcoef, 5);
    EXPECT_EQ(lp.height, 3u);
    ASSERT_TRUE(zq::calib::lens_has_grid(r));
    // Mirroring reverses each row in place. Afterwards column c of a row holds what column 3 - c
    // held, for example index 0 now reads the old index 3.
    ASSERT_TRUE(zq::calib::lens_mirror_grid(r));
    for (uint32_t row = 0; row < 3; row++)
        for (uint32_t c = 0; c < 4; c++)
            EXPECT_FLOAT_EQ(zq::calib::lens_grad(r, row * 4 + c), l.grad[row * 4 + (3 - c)]);
    zelox_param_len_unload(r);
    // Unloading a null record is accepted.
    zelox_param_len_unload(nullptr);
}

// Table limits: at most 2wh gradient and 4wh reflection values, sizes in
// 64-bit arithmetic, tables really present in the stream.
TEST(LensBin, LimitsAndSizes) {
    // With the 4 x 3 base lens, wh is 12. So 24 gradient and 48 reflection values are the largest
    // counts allowed, and one more is refused.
    TmpDir d("lenslim");
    struct Case {
        const char *name;
        bool loads;
        bool logs_size;
        void (*mutate)(zqfix::Lens &l, Bytes &rec);
    };
    const Case cases[] = {
        {"n_grad 2wh", true, false,
         [](zqfix::Lens &l, Bytes &r) {
             l.grad.resize(2 * 12, 0.5f);
             r = zqfix::lens_record(l);
         }},
        {"n_grad 2wh+1", false, false,
         [](zqfix::Lens &l, Bytes &r) {
             l.grad.resize(2 * 12 + 1, 0.5f);
             r = zqfix::lens_record(l);
         }},
        {"n_reflect 4wh", true, false,
         [](zqfix::Lens &l, Bytes &r) {
             l.reflect.resize(4 * 12, 0.5f);
             r = zqfix::lens_record(l);
         }},
        {"n_reflect 4wh+1", false, false,
         [](zqfix::Lens &l, Bytes &r) {
             l.reflect.resize(4 * 12 + 1, 0.5f);
             r = zqfix::lens_record(l);
         }},
        {"blk_size one more", false, true,
         [](zqfix::Lens &l, Bytes &r) {
             // blk_size must be 220 + 4 x (n_grad + n_reflect). For 12 gradient and 2 reflection
             // values that is 276, so 277 and 275 are each refused. They are the only cases that
             // log "sz wrong".
             l.blk_size = 220 + 4 * 14 + 1;
             r = zqfix::lens_record(l);
         }},
        {"blk_size one less", false, true,
         [](zqfix::Lens &l, Bytes &r) {
             l.blk_size = 220 + 4 * 14 - 1;
             r = zqfix::lens_record(l);
         }},
        // Within 32-bit products 4 x (n_grad + n_reflect) wraps to 0 and
        // blk_size 220 would match: 2^30 entries claimed, none present.
        {"table size wrapping 32 bits", false, false,
         [](zqfix::Lens &l, Bytes &r) {
             // Here wh = 2^28, so n_grad 2^29 = 2wh and n_reflect 2^29 <= 4wh both pass the count
             // limits. 4 x 2^30 = 2^32 wraps to 0 in 32 bits, and only 64-bit sizes refuse the
             // record.
             l.width = l.height = 16384;
             l.n_grad = 1u << 29;
             l.n_reflect = 1u << 29;
             l.blk_size = 220;
             r = zqfix::lens_record(l);
         }},
        {"huge width", false, false,
         [](zqfix::Lens &l, Bytes &r) {
             // A width of 2^31 times a height of 2 is 2^32, which wraps to 0 in 32-bit arithmetic.
             // The wide product must still refuse it.
             l.width = 0x80000000u;
             l.height = 2;
             r = zqfix::lens_record(l);
         }},
        {"tables cut short", false, false, [](zqfix::Lens &, Bytes &r) { r.resize(r.size() - 3); }},
        {"header cut short", false, false, [](zqfix::Lens &, Bytes &r) { r.resize(224); }},
        {"claims more than the file holds", false, false,
         [](zqfix::Lens &l, Bytes &r) {
             // 4096 x 4096 = 2^24, so n_grad 2^25 is exactly 2wh and passes the count limit. Only
             // the check that the tables are really present refuses it.
             l.width = l.height = 4096;
             l.n_grad = 2 * 4096 * 4096;
             r = zqfix::lens_record(l); // header says 128 MiB of tables, none follow
         }},
        {"zero size image, no tables", true, false,
         [](zqfix::Lens &l, Bytes &r) {
             // A zero-sized image with empty tables is accepted: every limit is 0 and so is every
             // table.
             l.width = l.height = 0;
             l.grad.clear();
             l.reflect.clear();
             r = zqfix::lens_record(l);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zqfix::Lens l = grid_lens(4, 3);
        Bytes rec = zqfix::lens_record(l);
        c.mutate(l, rec);
        const std::string p = put(d, "l.bin", rec);
        // Each case captures its own log, so the size message and the "skipped" message come from
        // this load alone.
        zqtest::LogCapture log("lenslim");
        zelox_param_len_bin_t *r = zelox_param_len_load_bin_file(p.c_str());
        EXPECT_EQ(r != nullptr, c.loads);
        EXPECT_EQ(log.has("sz wrong"), c.logs_size);
        // Every refused load logs "skipped", and no accepted load does.
        EXPECT_EQ(log.has("skipped"), !c.loads);
        // A stream without a file length (memory) gives the same answer.
        FILE *m = fmemopen(rec.data(), rec.size(), "rb");
        ASSERT_NE(m, nullptr);
        zelox_param_len_bin_t *rm = zelox_param_len_load_bin_fp(m);
        fclose(m);
        EXPECT_EQ(rm != nullptr, c.loads);
        if (r && rm) {
            // File and memory loads of the same bytes must give identical records, not just the
            // same accept or refuse answer.
            EXPECT_EQ(memcmp(r, rm, zq::calib::lens_record_bytes(r)), 0);
        }
        zelox_param_len_unload(r);
        zelox_param_len_unload(rm);
    }
    // A null stream is refused without a log check; a missing file logs both the open failure and
    // the skip.
    EXPECT_EQ(zelox_param_len_load_bin_fp(nullptr), nullptr);
    zqtest::LogCapture log("lensmiss");
    EXPECT_EQ(zelox_param_len_load_bin_file((d / "none.bin").c_str()), nullptr);
    EXPECT_TRUE(log.has("Open failed"));
    EXPECT_TRUE(log.has("skipped"));
}

// A gradient table shorter than width x height is loaded (the format
// allows it), but is not a per-pixel grid: nothing may index it as one.
TEST(LensBin, ShortGradientIsNoGrid) {
    zqfix::Lens l = grid_lens(4, 3);
    // Eleven gradient values against a 4 x 3 image: within the count limit, so the record loads,
    // but one short of a full grid.
    l.grad.resize(11);
    Bytes rec = zqfix::lens_record(l);
    FILE *m = fmemopen(rec.data(), rec.size(), "rb");
    zelox_param_len_bin_t *r = zelox_param_len_load_bin_fp(m);
    fclose(m);
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(zq::calib::lens_has_grid(r));
    EXPECT_FALSE(zq::calib::lens_mirror_grid(r));
    // Because there is no grid, the refused mirror leaves the record byte-identical to the file.
    EXPECT_EQ(memcmp(r, rec.data(), rec.size()), 0); // untouched
    zelox_param_len_unload(r);
}

// The lens block of a parameter file, read where its block table points.
TEST(LensBin, LensBlockOfAParameterFile) {
    TmpDir d("lensblk");
    Sample s = sample_file();
    const std::string p = put(d, "p.bin", zqfix::param_file(s.hdr, s.blocks));
    zelox_param_file_t pf;
    ASSERT_TRUE(zelox_param_open_file(&pf, p.c_str()));
    bool found = false;
    // Walks the block table by index to find the lens block, rather than assuming where it sits.
    for (uint32_t i = 0; i < zq::calib::block_count(&pf); i++) {
        zq::calib::BlockRef b;
        ASSERT_TRUE(zq::calib::block_at(&pf, i, &b));
        if (b.type != zq::calib::ZQ_BLK_LENS) continue;
        // After the seek, pf.fp stands at the start of the block. The lens loader then reads the
        // block's body as an ordinary lens record from the shared stream.
        ASSERT_EQ(zq::calib::seek_block(&pf, b), Reason::ok);
        zelox_param_len_bin_t *r = zelox_param_len_load_bin_fp(pf.fp);
        ASSERT_NE(r, nullptr);
        // The loaded record spans the whole block, so the block length and the record length
        // agree.
        EXPECT_EQ(zq::calib::lens_record_bytes(r), b.length);
        EXPECT_EQ(r->n_grad, 8u);
        EXPECT_FLOAT_EQ(zq::calib::lens_grad(r, 7), 8.0f);
        zelox_param_len_unload(r);
        found = true;
    }
    EXPECT_TRUE(found);
    // Reads never leave their block.
    zq::calib::BlockRef b0;
    ASSERT_TRUE(zq::calib::block_at(&pf, 0, &b0));
    uint8_t buf[8];
    // A read starting 4 bytes before the block's end cannot take 8 bytes, so it is refused rather
    // than run into the next block. The same read ending exactly at the end succeeds.
    EXPECT_EQ(zq::calib::read_block_bytes(&pf, b0, b0.length - 4, buf, 8), Reason::short_read);
    EXPECT_EQ(zq::calib::read_block_bytes(&pf, b0, b0.length - 8, buf, 8), Reason::ok);
    // Index 4 is one past the four blocks. After close, no index is valid at all.
    EXPECT_FALSE(zq::calib::block_at(&pf, 4, &b0));
    zelox_param_close(&pf);
    EXPECT_FALSE(zq::calib::block_at(&pf, 0, &b0));
}

// ---- lens text files ------------------------------------------------------------

struct TextCase {
    // Each row gives the file text, whether it loads, and, when it does, the expected coefficient
    // count and the image size.
    const char *name;
    const char *text;
    bool loads;
    int n_dcoef;
    uint32_t w, h;
};

// Writes the row's text to a file, loads it into a struct pre-filled with a 0x5A pattern, and
// checks the result. A refusal must leave every byte of the struct as it was; a success must give
// the fixed focal values, the listed coefficients (0.5, 1.5, ...) and zeros in every unused slot.
void check_text(const TmpDir &d, const TextCase &c) {
    SCOPED_TRACE(c.name);
    const std::string p = (d / "lens_param.txt").string();
    ASSERT_TRUE(zqfix::write_text(p, c.text));
    zq_calib_len_param_t out;
    memset(&out, 0x5A, sizeof out);
    zq_calib_len_param_t before = out;
    const bool ok = zelox_param_len_load_2d_file(&out, p.c_str());
    ASSERT_EQ(ok, c.loads);
    if (!ok) {
        EXPECT_EQ(memcmp(&out, &before, sizeof out), 0); // written only on success
        return;
    }
    EXPECT_DOUBLE_EQ(out.cx, 160.5);
    EXPECT_DOUBLE_EQ(out.fy, 204.25);
    EXPECT_EQ(out.n_dcoef, c.n_dcoef);
    EXPECT_EQ(out.width, c.w);
    EXPECT_EQ(out.height, c.h);
    for (int i = 0; i < c.n_dcoef; i++) EXPECT_DOUBLE_EQ(out.dcoef[i], 0.5 + i) << i;
    for (int i = c.n_dcoef; i < 16; i++) EXPECT_EQ(out.dcoef[i], 0.0) << i; // width/height slots cleared
}

// A file holds four fixed values, then the coefficients, then width and height last. Six numbers
// give 0 coefficients, and 20 give 14, the most kept; a 21st is ignored. Fewer than six are
// refused. Width and height must lie within 0.001 of a whole number from 1 to 8192.
const TextCase kTextCases[] = {
    {"six numbers", "160.5 120 210 204.25 320 240\n", true, 0, 320, 240},
    {"five numbers", "160.5 120 210 204.25 320\n", false, 0, 0, 0},
    {"four numbers", "160.5 120 210 204.25", false, 0, 0, 0},
    {"empty", "", false, 0, 0, 0},
    {"five coefficients", "160.5 120 210 204.25 0.5 1.5 2.5 3.5 4.5 640 480", true, 5, 640, 480},
    {"21 numbers, the last ignored",
     "160.5 120 210 204.25 0.5 1.5 2.5 3.5 4.5 5.5 6.5 7.5 8.5 9.5 10.5 11.5 12.5 13.5 320 240 99", true, 14, 320, 240},
    {"20 numbers", "160.5 120 210 204.25 0.5 1.5 2.5 3.5 4.5 5.5 6.5 7.5 8.5 9.5 10.5 11.5 12.5 13.5 320 240", true, 14,
     320, 240},
    {"CRLF line ends and tabs", "160.5\r\n120\t210\r\n204.25\r\n0.5\r\n320\r\n240\r\n", true, 1, 320, 240},
    // A width or height within 0.001 of a whole number is that number, from
    // either side; one further off is refused.
    {"width 320.0005", "160.5 120 210 204.25 320.0005 240", true, 0, 320, 240},
    {"width 639.9999", "160.5 120 210 204.25 639.9999 480", true, 0, 640, 480},
    {"width 640.0009", "160.5 120 210 204.25 640.0009 480", true, 0, 640, 480},
    {"height 479.9991", "160.5 120 210 204.25 640 479.9991", true, 0, 640, 480},
    {"width 639.9989", "160.5 120 210 204.25 639.9989 480", false, 0, 0, 0},
    {"width 640.0011", "160.5 120 210 204.25 640.0011 480", false, 0, 0, 0},
    {"width 320.01", "160.5 120 210 204.25 320.01 240", false, 0, 0, 0},
    {"width 319.99", "160.5 120 210 204.25 319.99 240", false, 0, 0, 0},
    {"height 0.9995 is 1", "160.5 120 210 204.25 320 0.9995", true, 0, 320, 1},
    {"height 0.9985", "160.5 120 210 204.25 320 0.9985", false, 0, 0, 0},
    {"width 8192.0005 is the largest", "160.5 120 210 204.25 8192.0005 240", true, 0, 8192, 240},
    {"width 8192.5", "160.5 120 210 204.25 8192.5 240", false, 0, 0, 0},
    {"width 8193", "160.5 120 210 204.25 8193 240", false, 0, 0, 0},
    {"width 8192.9995", "160.5 120 210 204.25 8192.9995 240", false, 0, 0, 0},
    {"height 0.5", "160.5 120 210 204.25 320 0.5", false, 0, 0, 0},
    {"negative width", "160.5 120 210 204.25 -320 240", false, 0, 0, 0},
    {"NaN width", "160.5 120 210 204.25 nan 240", false, 0, 0, 0},
    {"width beyond 32 bits", "160.5 120 210 204.25 1e20 240", false, 0, 0, 0},
    {"NaN focal length", "160.5 120 210 nan 320 240", false, 0, 0, 0},
    {"infinite coefficient", "160.5 120 210 204.25 inf 320 240", false, 0, 0, 0},
    // Beyond the double range "%lf" gives infinity, not 0.
    {"coefficient beyond double range", "160.5 120 210 204.25 1e400 320 240", false, 0, 0, 0},
    {"focal length below minus the double range", "160.5 120 -1e999 204.25 320 240", false, 0, 0, 0},
    {"exponent and plus sign", "1.605e2 +120 2.1E2 204.25 3.2e2 240", true, 0, 320, 240},
    // A word stops the scan where it stands: every later value reads 0.
    {"word among numbers", "160.5 120 210 204.25 abc 320 240", false, 0, 0, 0},
    {"comma decimal", "160,5 120 210 204.25 320 240", false, 0, 0, 0},
};

TEST(LensText, Cases) {
    TmpDir d("lenstxt");
    for (const TextCase &c : kTextCases) check_text(d, c);
    zqtest::LogCapture log("lenstxtmiss");
    // The struct starts zeroed only because a missing file leaves it untouched either way.
    zq_calib_len_param_t out{};
    EXPECT_FALSE(zelox_param_len_load_2d_file(&out, (d / "none.txt").c_str()));
    EXPECT_TRUE(log.has("Open failed"));
    // A null output struct is refused.
    EXPECT_FALSE(zelox_param_len_load_2d_file(nullptr, (d / "none.txt").c_str()));
}

// A number is read whole up to 512 characters: a longer token is not cut
// into another number but makes the file malformed (logged), wherever it
// stands.
TEST(LensText, TokensUpToTheReadersLength) {
    TmpDir d("lenstok");
    const std::string p = (d / "lens_param.txt").string();
    struct Row {
        // The width's leading zeros keep its value at 640 while lengthening the token, so only the
        // length decides the outcome.
        size_t zeros; // leading zeros of the width "640"
        int at;       // 0: the width, 1: cx, 2: a coefficient
        bool loads;
    } rows[] = {
        // 512 characters are read whole, 513 are not ("640", "160.5", "0.5" after the zeros).
        {0, 0, true},   {509, 0, true},  {510, 0, false}, {4096, 0, false},
        {507, 1, true}, {508, 1, false}, {509, 2, true},  {510, 2, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.zeros) + " zeros at " + std::to_string(r.at));
        const std::string num = std::string(r.zeros, '0');
        // Places the long token as cx (the first value), as the only coefficient, or as the width.
        // Each position must give the same length rule.
        const std::string text = r.at == 1   ? num + "160.5 120 210 204.25 640 480\n"
                                 : r.at == 2 ? "160.5 120 210 204.25 " + num + "0.5 640 480\n"
                                             : "160.5 120 210 204.25 " + num + "640 480\n";
        ASSERT_TRUE(zqfix::write_text(p, text));
        zqtest::LogCapture log("lenstok");
        zq_calib_len_param_t out{};
        EXPECT_EQ(zelox_param_len_load_2d_file(&out, p.c_str()), r.loads);
        if (r.loads) {
            EXPECT_EQ(out.width, 640u);
            EXPECT_DOUBLE_EQ(out.cx, 160.5);
        } else {
            // A refused row must name the reason in the log, not just fail.
            EXPECT_TRUE(log.has("a number longer than 512 characters"));
        }
    }
}

// A host process with a comma-decimal locale (as a Python host may set)
// must read the same numbers.
TEST(LensText, CommaLocaleDoesNotChangeTheNumbers) {
    TmpDir d("lensloc");
    // Compiles a German locale into the temporary directory. LOCPATH then makes setlocale look
    // there, so the test needs no locale installed on the system.
    const std::string cmd = "localedef -i de_DE -f UTF-8 " + (d / "de_DE.UTF-8").string() + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "cannot build a comma-decimal locale here";
    setenv("LOCPATH", d.path().c_str(), 1);
    const char *old = setlocale(LC_ALL, "de_DE.UTF-8");
    if (!old) {
        unsetenv("LOCPATH");
        GTEST_SKIP() << "comma-decimal locale not usable";
    }
    char probe[16];
    // Formatting 1.5 with one decimal shows whether the decimal point really became a comma.
    snprintf(probe, sizeof probe, "%.1f", 1.5);
    EXPECT_STREQ(probe, "1,5"); // the locale is really in force
    // Every text case must give the same answer under the comma locale. check_text's assertions
    // return only from check_text, so the restore below still runs.
    for (const TextCase &c : kTextCases) check_text(d, c);
    setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
}

} // namespace

// ---- file names under a long path prefix ----------------------------------------

namespace {

// With a 100-character prefix the 64-character buffer the drivers used
// would cut "zelox_param_<id>.bin" into the name of some other file, and
// the driver would run uncalibrated without a word. The drivers' name
// helpers refuse a buffer that is too small, and their buffer holds the
// whole name, which then opens.
TEST(CalibFileNames, HundredCharacterPrefix) {
    TmpDir d("calibname");
    // Pads the temporary directory with 'p' characters to a 99-character directory name ending in
    // '/', a 100-character prefix in all.
    std::string prefix = d.path().string() + "/";
    prefix += std::string(99 - prefix.size(), 'p') + "/";
    ASSERT_EQ(prefix.size(), 100u);
    fake::Env env;
    // The prefix set here is used by every name the device builds until it is reset at the end of
    // the test.
    ASSERT_EQ(zelox_path_set(prefix.c_str()), 0);
    zelox_dev_t dev{};
    ASSERT_EQ(zelox_dev_open(&dev), &dev);
    // The id the device reports is part of both the parameter and the binary lens file names, so
    // the expected names are built from it.
    const std::string id = std::to_string(zq_priv_get_param_id(&dev));
    const std::string param = prefix + "zelox_param_" + id + ".bin";
    const std::string lens_bin = prefix + "lens_param_" + id + ".bin";
    const std::string lens_txt = prefix + "lens_param.txt";

    // What the core's builders do with a 64-byte buffer: a cut name.
    char cut[64];
    // The core's builder succeeds even with 64 bytes, handing back the first 63 characters of the
    // full name and a terminator.
    ASSERT_NE(zq_priv_get_param_absolute_name(&dev, cut, sizeof cut), nullptr);
    EXPECT_EQ(std::string(cut), param.substr(0, 63));

    char small[64];
    // The 'Z' filling shows that a refused name leaves an empty string, not a partial one.
    memset(small, 'Z', sizeof small);
    EXPECT_FALSE(zq::calib::param_file_name(&dev, small, sizeof small));
    EXPECT_EQ(small[0], '\0');
    // The binary and text lens names are both refused in 64 bytes, as the parameter name is.
    EXPECT_FALSE(zq::calib::lens_file_name(&dev, small, sizeof small, true, true));
    EXPECT_FALSE(zq::calib::lens_file_name(&dev, small, sizeof small, false, false));

    char name[zq::calib::ZQ_NAME_LEN];
    ASSERT_TRUE(zq::calib::param_file_name(&dev, name, sizeof name));
    EXPECT_EQ(std::string(name), param);
    // Exactly as long as the buffer allows (name + terminator) still fits.
    std::vector<char> exact(param.size() + 1);
    EXPECT_TRUE(zq::calib::param_file_name(&dev, exact.data(), exact.size()));
    EXPECT_FALSE(zq::calib::param_file_name(&dev, exact.data(), exact.size() - 1));

    Sample s = sample_file();
    ASSERT_TRUE(zqfix::write_file(param, zqfix::param_file(s.hdr, s.blocks)));
    zelox_param_file_t pf;
    EXPECT_TRUE(zelox_param_open_file(&pf, name));
    zelox_param_close(&pf);

    // With both flags set the helper builds the per-id binary lens name; with both clear, the
    // shared text name.
    ASSERT_TRUE(zq::calib::lens_file_name(&dev, name, sizeof name, true, true));
    EXPECT_EQ(std::string(name), lens_bin);
    ASSERT_TRUE(zqfix::write_file(lens_bin, zqfix::lens_record(grid_lens(4, 3))));
    zelox_param_len_bin_t *r = zelox_param_len_load_bin_file(name);
    EXPECT_NE(r, nullptr);
    zelox_param_len_unload(r);

    ASSERT_TRUE(zq::calib::lens_file_name(&dev, name, sizeof name, false, false));
    EXPECT_EQ(std::string(name), lens_txt);
    ASSERT_TRUE(zqfix::write_text(lens_txt, "160.5 120 210 204.25 320 240\n"));
    zq_calib_len_param_t lp{};
    EXPECT_TRUE(zelox_param_len_load_2d_file(&lp, name));

    zelox_dev_close(&dev);
    // A closed device has no names.
    EXPECT_FALSE(zq::calib::lens_file_name(&dev, name, sizeof name, true, true));
    // Clearing the prefix keeps the long path from reaching any later test.
    zelox_path_set("");
}

} // namespace

namespace {

// Both Fletcher-16s (the writer's, the reader's over the library's) against
// published vectors, and a running sum continued from a seed.
TEST(CalibFile, Fletcher16Vectors) {
    // Both the fixture's and the library's Fletcher-16 are checked over the same eight letters at
    // several lengths.
    const auto *s = reinterpret_cast<const uint8_t *>("abcdefgh");
    EXPECT_EQ(zqfix::fletcher16(s, 5), 0xC8F0);
    EXPECT_EQ(zqfix::fletcher16(s, 6), 0x2057);
    EXPECT_EQ(zqfix::fletcher16(s, 8), 0x0627);
    EXPECT_EQ(zq::calib::fletcher16(s, 5), 0xC8F0);
    // Seeding the library's sum with the first two bytes and continuing over the other six must
    // equal the sum over all eight at once.
    EXPECT_EQ(zq::calib::fletcher16(s + 2, 6, zq::calib::fletcher16(s, 2)), 0x0627);
    // Long runs (past the library's reduction interval) agree with the
    // byte-at-a-time definition.
    std::vector<uint8_t> big(200000);
    // Bytes cycle through 255 down to 249, so the running sums grow fast and the library must
    // reduce them correctly over 200000 bytes.
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(255 - i % 7);
    EXPECT_EQ(zq::calib::fletcher16(big.data(), big.size()), zqfix::fletcher16(big));
}

// An unterminated 64-byte lens name is shown as at most its 64 bytes.
TEST(CalibFile, UnterminatedLensNameIsPrintedBounded) {
    TmpDir d("calibname64");
    Sample s = sample_file();
    s.hdr.lens_name = std::string(64, 'n');
    // cx 15 is below the accepted range, so the open fails and logs the header values. cy 240.25
    // printed with one decimal shows as 240.2.
    s.hdr.cx = 15;
    const std::string p = put(d, "p.bin", zqfix::param_file(s.hdr, s.blocks));
    zqtest::LogCapture log("calibname64");
    zelox_param_file_t pf;
    EXPECT_EQ(zq::calib::open_file(&pf, p.c_str()), Reason::lens_range);
    // The name appears as exactly 64 'n's followed by the line end, so the print stopped at the
    // field's edge.
    EXPECT_TRUE(log.has("cx/cy=15.0/240.2, name=" + std::string(64, 'n') + "\n")) << log.text();
    EXPECT_TRUE(log.has("_param_verify failed: " + p));
}

} // namespace
