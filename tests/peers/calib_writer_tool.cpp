// Writes the C++ fixture writer's files for a few recipes into a directory,
// so test_calib_file.py can compare them byte for byte with the Python
// writer's (the two writers must describe one format).
#include "calib_writer.h"

#include <string>

// Builds three parameter files and a lone lens record from hand-set headers and blocks, and writes
// them into the directory named by the single argument. current.bin holds a table-type drnu block,
// temperature vector and coefficient blocks, a lens record and a raw block 9. sub141.bin and
// old.bin hold fit-type drnu blocks with reference samples under other header versions. Exit code
// is 2 for a wrong argument count, otherwise 0 only if every write succeeded, else 1.
int main(int argc, char **argv) {
    if (argc != 2) return 2;
    const std::string dir = std::string(argv[1]) + "/";
    using namespace zqfix;

    Header cur;
    cur.version = 150;
    cur.sub_version = 230;
    cur.ts = 11;
    cur.blk_ts = 12;
    cur.lens_name = "peer";
    cur.cx = 321.5;
    cur.cy = 239.25;
    cur.fx = 510;
    cur.fy = 511;
    cur.dcoef[0] = -0.25;
    cur.width = 640;
    cur.height = 480;
    DrnuInfo t3;
    t3.type = kDrnuTable;
    t3.freq = 100000000;
    t3.box_len = 50.5f;
    t3.intg = 500;
    t3.t_cal_cb = 350;
    t3.t_cal_ib = -20;
    t3.nref = 2;
    t3.fps = 15;
    t3.width = 2;
    t3.height = 2;
    DrnuModel m;
    m.offset_mm = -7;
    m.sfit_amp = 1.5f;
    TempHdr th;
    th.freq = 100000000;
    th.tenv = 251;
    th.fps = 30;
    th.roi[0] = 1;
    th.roi[1] = 2;
    th.roi[2] = 3;
    th.roi[3] = 4;
    th.intg = 600;
    Lens l;
    l.cx = 1.5f;
    l.fy = 2.5f;
    l.dcoef[15] = 3.5f;
    l.width = 2;
    l.height = 1;
    l.n_dcoef = 5;
    l.grad = {0.5f, 0.25f};
    l.reflect = {9.0f};
    const std::vector<Bytes> blocks = {
        drnu_block(t3, cur, drnu_table_payload(m, {1, 1, 1, 1}, {0, 1, 2, 3})),
        temp_vec_block(th, {{500, 10, 300, -5, 1000}, {600, 20, 310, 5, 70000}}),
        temp_coef_block(th, {3.0f, 0.0f, 2.5f, 0.6f, 0.2f}),
        lens_record(l),
        block(9, {1, 2, 3}),
    };
    bool ok = write_file(dir + "current.bin", param_file(cur, blocks));

    // Copies cur so that sub_version is the only header field that differs between current.bin and
    // sub141.bin.
    Header s141 = cur;
    s141.sub_version = 141;
    DrnuInfo t1;
    t1.type = kDrnuFit;
    t1.freq = 20000000;
    t1.width = 2;
    t1.height = 1;
    DrnuRef r0, r1;
    r0.dist_um = 1000000;
    r0.nc = 0;
    r0.samples = {100, 200};
    r1.dist_um = 1000000;
    r1.nc = 1;
    r1.ns = 2;
    r1.nf = 3;
    r1.samples = {300, 65535};
    // The write comes before && ok, so each later file is still written after an earlier failure;
    // ok && write_file(...) would skip them.
    ok = write_file(dir + "sub141.bin", param_file(s141, {drnu_block(t1, s141, drnu_refs_payload({r0, r1}))})) && ok;

    Header old;
    old.version = 139;
    old.sub_version = 100;
    // Only version and sub_version are set here; every other header field keeps its default.
    ok = write_file(dir + "old.bin", param_file(old, {drnu_block(t1, old, drnu_refs_payload({r0}))})) && ok;
    ok = write_file(dir + "lens.bin", lens_record(l)) && ok;
    return ok ? 0 : 1;
}
