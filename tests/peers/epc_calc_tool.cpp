// Runs one EPC distance worker (or the gray worker) on a raw frame, for the
// cross-check against the NumPy decode model (test_epc_decode.py).
//
//   epc_calc_tool <dir> worker=none|simple|drnu|gray mode=<int> w=<int> h=<int>
//       [dmax=] [freq=] [user=] [sys=coeff,offset] [T=] [path=scalar|simd]
//       [model=scale_um,offset_mm,amp,omega,pha,ofs]
//
// Reads <dir>/frame.bin (u16 samples), for drnu <dir>/gain.f32 and
// <dir>/offs.f32 (w x h each, sensor order), optionally <dir>/ambient.i16;
// writes <dir>/dist.u16 and <dir>/amp.i32 (or <dir>/gray.u16), in sensor
// order, and <dir>/ok.txt ("1" or "0").
//
//   epc_calc_tool <dir> worker=temp freq= tcb= tib= cal_cb= cal_ib= fps= cal_fps=
//
// writes the temperature correction (phase units, %.9g) of the built-in
// temperature model to <dir>/temp.txt.
#include "calc_tool_io.h"
#include "epc_calc.h"
#include "epc_priv.h"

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
    using namespace zq::epc;
    set_path(kv["path"] == "scalar" ? Path::Scalar : Path::Auto);
    const uint32_t w = static_cast<uint32_t>(num("w", 0)), h = static_cast<uint32_t>(num("h", 0));
    const uint32_t mode = static_cast<uint32_t>(num("mode", 4));
    const size_t n = static_cast<size_t>(w) * h;
    std::vector<uint16_t> frame = load<uint16_t>(dir + "/frame.bin");
    calc_ctx c;
    c.dmax_mm = static_cast<uint32_t>(num("dmax", 0));
    c.mod_freq = static_cast<uint32_t>(num("freq", 0));
    c.user_offset = static_cast<int32_t>(num("user", 0));
    if (kv.count("sys")) {
        float coeff = 1, off = 0;
        sscanf(kv["sys"].c_str(), "%f,%f", &coeff, &off);
        c.sys_gain = static_cast<int32_t>(coeff * 32768.0f);
        c.sys_offset = static_cast<int32_t>(off);
    }
    c.temp_phase = static_cast<float>(num("T", 0));
    if (kv.count("model")) {
        int s_um = 1000, o_mm = 0;
        float a = 0, om = 0, ph = 0, of = 0;
        sscanf(kv["model"].c_str(), "%d,%d,%f,%f,%f,%f", &s_um, &o_mm, &a, &om, &ph, &of);
        c.model.scale_um = s_um;
        c.model.offset_mm = o_mm;
        c.model.sfit_amp = a;
        c.model.sfit_omega = om;
        c.model.sfit_pha = ph;
        c.model.sfit_ofs = of;
    }
    std::vector<float> gain = load<float>(dir + "/gain.f32"), offs = load<float>(dir + "/offs.f32"), lut;
    if (gain.size() == n && offs.size() == n) {
        lut = gain;
        lut.insert(lut.end(), offs.begin(), offs.end());
        c.lut = lut.data();
        c.lut_plane = static_cast<uint32_t>(n);
    }
    std::vector<int16_t> amb = load<int16_t>(dir + "/ambient.i16");
    if (!amb.empty()) {
        c.ambient = amb.data();
        c.ambient_n = amb.size();
    }
    const std::string worker = kv["worker"];
    bool ok = false;
    if (worker == "temp") {
        Settings s;
        Mount m;
        install_default_temp_model(m.drnu);
        m.mod_freq = static_cast<uint32_t>(num("freq", 0));
        m.dmax_mm = dmax_of(m.mod_freq);
        s.temp_cb = static_cast<int16_t>(num("tcb", 0));
        s.temp_ib = static_cast<int16_t>(num("tib", 0));
        m.drnu.info.t_cal_cb = static_cast<int16_t>(num("cal_cb", 0));
        m.drnu.info.t_cal_ib = static_cast<int16_t>(num("cal_ib", 0));
        m.drnu.info.fps = static_cast<uint8_t>(num("cal_fps", 0));
        s.fps_set = static_cast<uint32_t>(num("fps", 0));
        FILE *f = fopen((dir + "/temp.txt").c_str(), "w");
        if (!f) return 1;
        fprintf(f, "%.9g", static_cast<double>(calc_get_temp_corr_phase(m, s)));
        fclose(f);
        return 0;
    }
    if (worker == "gray") {
        std::vector<uint16_t> g(n);
        ok = epc_calc_gray(g.data(), frame.data(), frame.size(), w, h, mode);
        save(dir + "/gray.u16", g);
    } else {
        std::vector<uint16_t> d(n);
        std::vector<int32_t> a(n);
        if (worker == "none")
            ok = epc_calc_dist_calib_none(c, d.data(), a.data(), frame.data(), frame.size(), w, h, mode);
        else if (worker == "simple")
            ok = epc_calc_dist_calib_simple(c, d.data(), a.data(), frame.data(), frame.size(), w, h, mode);
        else if (worker == "drnu")
            ok = calc_dist_calib_drnu_lut_4dcs_mbr(c, d.data(), a.data(), frame.data(), frame.size(), w, h, mode);
        save(dir + "/dist.u16", d);
        save(dir + "/amp.i32", a);
    }
    std::ofstream(dir + "/ok.txt") << (ok ? "1" : "0");
    return 0;
}
