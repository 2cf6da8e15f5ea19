// Runs the IMX distance dispatchers (or the gray worker, or the temperature
// correction) on a raw frame with a driver state built from words, for the
// cross-check against the NumPy decode model (test_imx_decode.py). The
// state goes through the driver's own preparation of the workers'
// parameters: gains, offsets, the user offset and scale, the temperature
// correction and the system stage.
//
//   imx_calc_tool <dir> grade=none|sincor|drnu|gray mode=<int> w= h= m=
//       f0= [f1=] [path=scalar|auto]
//       [offset=offset_mm,scale]            OFFSET switched on
//       [simple=scale0,offset0,scale1,offset1]
//       [sfit0=amp,omega,pha,ofs] [sfit1=...]
//       [sys=coeff,offset]                  system calibration switched on
//       [temp=0|1] tcb= tib= cal_cb= cal_ib= cal_fps= [cal_cb1= cal_ib1= cal_fps1=]
//       fps= intg=
//
// Reads <dir>/frame.bin and, for drnu, <dir>/lut0.f32 and <dir>/lut1.f32
// (gain plane then offset plane, w x h each); writes <dir>/dist.u16,
// <dir>/amp.i32 (or <dir>/gray.u16) and <dir>/ok.txt ("1" or "0").
//
//   imx_calc_tool <dir> grade=temp k= f0= [f1=] tcb= ... (as above)
//
// writes the correction of frequency k (phase units, %.9g) to <dir>/temp.txt.
#include "calc_tool_io.h"
#include "imx/imx_dist.h"
#include "imx/imx_drv.h"
#include "imx/imx_temp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using calc_tool::load;
using calc_tool::save;

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    const std::string dir = argv[1];
    std::map<std::string, std::string> kv;
    if (!calc_tool::parse_words(argc, argv, 2, kv)) return 2;
    auto num = [&](const char *k, double def) { return kv.count(k) ? atof(kv[k].c_str()) : def; };
    using namespace zq::imx;
    set_path(kv["path"] == "scalar" ? Path::Scalar : Path::Auto);
    const uint32_t w = static_cast<uint32_t>(num("w", 0)), h = static_cast<uint32_t>(num("h", 0));
    const uint32_t m = static_cast<uint32_t>(num("m", 0));
    const uint32_t mode = static_cast<uint32_t>(num("mode", 0x602));
    const size_t n = static_cast<size_t>(w) * h;

    auto mount = std::make_shared<Mount>();
    imx_calc_ctx_t &ctx = mount->calc;
    FrameSettings s;
    s.mod_freq[0] = static_cast<uint32_t>(num("f0", 0));
    s.mod_freq[1] = static_cast<uint32_t>(num("f1", 0));
    s.dmax_mm = range_of(s.mod_freq[0]);
    if (s.mod_freq[1]) {
        s.dmax_dual[0] = range_of(s.mod_freq[0]);
        s.dmax_dual[1] = range_of(s.mod_freq[1]);
    }
    if (kv.count("offset")) {
        int ofs = 0;
        float sc = 1.0f;
        sscanf(kv["offset"].c_str(), "%d,%f", &ofs, &sc);
        s.offset_on = true;
        s.offset_mm = ofs;
        s.scale = sc;
    }
    if (kv.count("simple")) {
        int a = 1000, b = 0, c = 1000, d = 0;
        sscanf(kv["simple"].c_str(), "%d,%d,%d,%d", &a, &b, &c, &d);
        ctx.simple_scale[0] = a;
        ctx.simple_offset[0] = b;
        ctx.simple_scale[1] = c;
        ctx.simple_offset[1] = d;
    }
    for (int k = 0; k < 2; k++) {
        const std::string key = "sfit" + std::to_string(k);
        if (kv.count(key))
            sscanf(kv[key].c_str(), "%f,%f,%f,%f", &ctx.sfit_amp[k], &ctx.sfit_omega[k], &ctx.sfit_pha[k],
                   &ctx.sfit_ofs[k]);
    }
    if (kv.count("sys")) {
        sscanf(kv["sys"].c_str(), "%f,%f", &s.sys_coeff, &s.sys_offset);
        s.sys_calib = true;
    }
    // The mount's default temperature model, the full form.
    for (int k = 0; k < 2; k++)
        for (int i = 0; i < 10; i++) ctx.tcoef[k][i] = kTcoefDefault[i];
    mount->tcoef_full = 1;
    s.temp_calib = num("temp", 1) != 0;
    s.temp_cb = static_cast<int16_t>(num("tcb", 0));
    s.temp_ib = static_cast<int16_t>(num("tib", 0));
    // Each frequency's block has its own calibration temperatures and rate
    // (cal_cb1, cal_ib1, cal_fps1 for f1; those of f0 when not given).
    for (int k = 0; k < 2; k++) {
        auto cal = [&](const char *key, const char *key1) { return num(k && kv.count(key1) ? key1 : key, 0); };
        ctx.t_cal_cb[k] = static_cast<int16_t>(cal("cal_cb", "cal_cb1"));
        ctx.t_cal_ib[k] = static_cast<int16_t>(cal("cal_ib", "cal_ib1"));
        ctx.cal_fps[k] = static_cast<uint8_t>(cal("cal_fps", "cal_fps1"));
    }
    s.fps_set = static_cast<uint32_t>(num("fps", 0));
    s.intg_us = static_cast<uint32_t>(num("intg", 0));
    s.mount = mount;

    const std::string grade = kv["grade"];
    if (grade == "temp") {
        FILE *f = fopen((dir + "/temp.txt").c_str(), "w");
        if (!f) return 1;
        fprintf(f, "%.9g", static_cast<double>(calc_get_temp_corr_phase(*mount, s, static_cast<int>(num("k", 0)))));
        fclose(f);
        return 0;
    }

    std::vector<uint8_t> frame = load<uint8_t>(dir + "/frame.bin");
    std::vector<float> lut[2];
    for (int k = 0; k < 2; k++) {
        lut[k] = load<float>(dir + "/lut" + std::to_string(k) + ".f32");
        if (lut[k].size() == 2 * n) {
            ctx.drnu_lut[k] = lut[k].data();
            ctx.lut_pixels[k] = static_cast<uint32_t>(n);
        }
    }
    bool ok = false;
    if (grade == "gray") {
        std::vector<uint16_t> g(n);
        ok = imx_calc_gray(g.data(), frame.data(), frame.size(), m, w, h, 4, static_cast<int>(num("variant", 2))) ==
             Why::Ok;
        save(dir + "/gray.u16", g);
    } else {
        std::vector<uint16_t> d(n);
        std::vector<int32_t> a(n);
        if (grade == "none")
            ok = imx_calc_dist_calib_none(s, d.data(), a.data(), frame.data(), frame.size(), m, w, h, mode) == Why::Ok;
        else if (grade == "sincor")
            ok = imx_calc_dist_calib_simple_sincor(s, d.data(), a.data(), frame.data(), frame.size(), m, w, h, mode) ==
                 Why::Ok;
        else if (grade == "drnu")
            ok = imx_calc_dist_calib_drnu(s, d.data(), a.data(), frame.data(), frame.size(), m, w, h, mode) == Why::Ok;
        save(dir + "/dist.u16", d);
        save(dir + "/amp.i32", a);
    }
    // The tables belong to this program, not to the record.
    ctx.drnu_lut[0] = ctx.drnu_lut[1] = nullptr;
    std::ofstream(dir + "/ok.txt") << (ok ? "1" : "0");
    return 0;
}
