// EPC and IMX personas of the simulated camera (see zsim_persona.h).
#include "zsim_persona.h"

#include "common/zq_ids.h"
#include "zelox.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

namespace zsim {

// Copies the fields a camera frame shares with a raw frame, one by one; pending is not touched
// here and keeps Frame's default.
Frame to_frame(const zscene::RawFrame &f) {
    Frame out;
    out.format = f.format;
    out.width = f.width;
    out.height = f.height;
    out.temp0 = f.temp0;
    out.temp1 = f.temp1;
    out.meta_size = f.meta_size;
    out.data = f.data;
    return out;
}

FrameSource scene_source(std::function<zscene::RawFrame(uint32_t n)> gen) {
    // gen is moved into the source. A generated frame with no data makes the source report false
    // for frame n.
    return [gen = std::move(gen)](uint32_t n, Frame &out) {
        out = to_frame(gen(n));
        return !out.data.empty();
    };
}

FrameSource scene_source(const zscene::RawFrame &f) {
    // The frame is converted once and shared by every copy of the returned source, so each call
    // only copies the stored Frame into out.
    auto frame = std::make_shared<Frame>(to_frame(f));
    return [frame](uint32_t, Frame &out) {
        out = *frame;
        return true;
    };
}

Config persona_config(const PersonaOptions &o, Config base) {
    // For example, model ZQE60 with no product gives "ZELOX-ZQE60-A".
    base.product = o.product.empty() ? "ZELOX-" + o.model + "-A" : o.product;
    return base;
}

namespace {

// Little-endian writers into the parameter buffers; p needs room for 2 bytes here and 4 bytes in
// put32 and putf.
void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void putf(uint8_t *p, float f) {
    uint32_t v;
    memcpy(&v, &f, 4);
    put32(p, v);
}
// The readers return 0 when the value would run past len, so a short parameter reads as zero
// instead of being read beyond its bytes.
uint16_t get16(const uint8_t *p, uint8_t len, size_t off) {
    return off + 2 <= len ? uint16_t(p[off] | p[off + 1] << 8) : 0;
}
uint32_t get32(const uint8_t *p, uint8_t len, size_t off) {
    // For example, a 4-byte PARAM_DUAL_MOD_FREQ value read at offset 4 gives f1 = 0.
    if (off + 4 > len) return 0;
    return uint32_t(p[off]) | uint32_t(p[off + 1]) << 8 | uint32_t(p[off + 2]) << 16 | uint32_t(p[off + 3]) << 24;
}

} // namespace

// The frames of a persona are made on a thread of their own: making one (a
// 640x480 two-frequency IMX frame takes seconds in a sanitizer build on a
// busy machine) must never hold up the camera, which answers the host's
// commands while it streams, as a real camera does. The camera takes a
// frame only when it was made for the settings in force; until then it
// sends nothing. A frame whose settings changed while it was made is
// dropped, and the one for the new settings made next.
struct PersonaState {
    using Key = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, int16_t, int16_t>;

    // Guards every field below, the callbacks included; the maker thread holds it except while it
    // is generating frames.
    std::mutex mu;
    std::condition_variable cv; // a frame is wanted, made, or the maker is to stop
    // Copied in at construction; set_scene, set_temps and the ambient setters change it later.
    PersonaOptions o;
    // Filled only by observe and the constructor; width and height always follow from binning.
    Persona::Settings s;
    // Bumped by set_scene, so a new scene changes the key even though the SceneSpec itself is
    // never compared.
    uint32_t scene_version = 0;
    // The last frame and ambient frame made and the settings they were made for.
    Key key{}, ambient_key{};
    bool have = false, have_ambient = false;
    zscene::Generated gen;
    zscene::RawFrame ambient;
    // Frames asked for that are not there yet.
    bool want = false, want_ambient = false;
    // held only pauses new generation (hold); stop, set only by the destructor, ends the maker.
    bool stop = false, held = false;
    // Started lazily by the first ask and joined by the destructor.
    std::thread maker;
    std::function<void(const zscene::RawFrame &)> made, made_ambient;

    ~PersonaState() {
        {
            std::lock_guard<std::mutex> g(mu);
            // stop is set under the lock so the maker's wait predicate cannot miss it. The join
            // then waits for any frame being generated, because the thread uses this object.
            stop = true;
        }
        cv.notify_all();
        if (maker.joinable()) maker.join();
    }

    // Frame size for the sensor and the current binning.
    void size_for(int &w, int &h) const { size_at(o, s.binning, w, h); }
    // Frame size for the sensor and a binning.
    static void size_at(const PersonaOptions &o, uint32_t binning, int &w, int &h) {
        // EPC variant 4 is 160 x 60 whatever the binning.
        if (o.family == Family::Epc) {
            if (o.variant == 4) {
                w = 160;
                h = 60;
                return;
            }
            // Right shifts of 320 and 240 per binning. For example, binning 4 gives 160 x 60 and
            // binning 1 gives 160 x 120; out-of-range values fall back to full size.
            static const int shifts[5][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {1, 2}};
            uint32_t b = binning < 5 ? binning : 0;
            w = 320 >> shifts[b][0];
            h = 240 >> shifts[b][1];
        } else {
            uint32_t b = binning < 4 ? binning : 0;
            // IMX halves both sides per binning step: binning 2 gives 160 x 120, and binning 4 or
            // more gives 640 x 480.
            w = 640 >> b;
            h = 480 >> b;
        }
    }

    // Installed as the camera's parameter observer by the constructor. It records only the
    // parameters the frames depend on and ignores the rest.
    void observe(uint8_t id, const uint8_t *v, uint8_t len) {
        std::lock_guard<std::mutex> g(mu);
        switch (id) {
        case PARAM_FRAME_FORMAT: s.format = get32(v, len, 0); break;
        case PARAM_MOD_FREQ: s.f0 = get32(v, len, 0); break;
        case PARAM_DUAL_MOD_FREQ:
            // The dual-frequency parameter also sets f0, so the last of PARAM_MOD_FREQ and
            // PARAM_DUAL_MOD_FREQ to arrive decides f0.
            s.f0 = get32(v, len, 0);
            s.f1 = get32(v, len, 4);
            break;
        case PARAM_INTG_TIME: {
            uint16_t us = get16(v, len, 0);
            if (us != 0xFFFF && us != 0xFFFE) s.intg_us = us; // camera's own control: keep the last
            break;
        }
        case PARAM_HDR_INTG_TIME: s.hdr_intg_us = get16(v, len, 0); break;
        // Binning is the ninth byte of the ROI value; an ROI of 8 bytes or fewer means binning 0.
        case PARAM_ROI: s.binning = len > 8 ? v[8] : 0; break;
        default: break;
        }
        // Recomputed after every parameter, including unrelated ones, so width and height never
        // lag behind binning.
        size_for(s.width, s.height);
    }

    // What the frames depend on (under the lock).
    Key key_now() const {
        // The temperatures are part of the key, so set_temps leads to new frames. Width and height
        // are left out because binning determines them.
        return std::make_tuple(s.format, s.f0, s.f1, s.intg_us, s.hdr_intg_us, s.binning, scene_version, o.tcb, o.tib);
    }
    bool frame_ready() const { return have && key == key_now(); }
    bool ambient_ready() const { return have_ambient && ambient_key == key_now(); }

    // The scene at the current frame size. Binned frames gather blocks of
    // the sensor's pixels: the scene at the full size, averaged per block
    // (so a per-pixel pattern binned matches a calibration table binned).
    static zscene::Scene scene_for(const PersonaOptions &o, const Persona::Settings &s) {
        int fw = 0, fh = 0;
        // Full sensor size is the size at binning 0. For example, IMX at binning 1 renders 640 x
        // 480 and bins it down to 320 x 240.
        size_at(o, 0, fw, fh);
        if (fw == s.width && fh == s.height) return zscene::render(o.scene, s.width, s.height);
        return zscene::bin(zscene::render(o.scene, fw, fh), s.width, s.height);
    }

    static zscene::Generated frame_for(const PersonaOptions &o, const Persona::Settings &s) {
        zscene::Scene sc = scene_for(o, s);
        zscene::Generated gen;
        // With no configured integration time, the reference is 500. For example, s.intg_us 1000
        // against ref 500 doubles every amplitude.
        double ref = o.intg_us ? o.intg_us : 500;
        if (o.amp_follows_intg && s.intg_us)
            for (zscene::Pixel &p : sc.px) p.amp *= s.intg_us / ref;
        // For example, HDR time 125 with integration time 500 gives 0.25; with no integration time
        // the ratio defaults to 0.25.
        double hdr_ratio = s.intg_us ? double(s.hdr_intg_us) / s.intg_us : 0.25;
        if (o.family == Family::Epc) {
            zscene::EpcFrameOpts eo;
            eo.format = uint16_t(s.format & 0xFF);
            if (eo.format != 1 && eo.format != 2 && eo.format != 4 && eo.format != 10 && eo.format != 11) eo.format = 2;
            eo.freq_hz = s.f0;
            eo.variant = o.variant;
            eo.sport = o.sport_hits;
            // HDR applies only to format 2, and only while an HDR integration time is set.
            eo.hdr = eo.format == 2 && s.hdr_intg_us != 0;
            eo.hdr_ratio = hdr_ratio;
            eo.tcb = o.tcb;
            eo.tib = o.tib;
            gen = zscene::epc_frame(sc, eo);
            gen.frame.format = uint16_t(s.format);
        } else {
            zscene::ImxFrameOpts io;
            io.format = uint16_t(s.format);
            // Only the low 7 bits are checked, so 0x11 passes as 17 and any higher bits stay in
            // io.format.
            uint16_t f7 = io.format & 0x7F;
            if (f7 != 2 && f7 != 11 && f7 != 15 && f7 != 16 && f7 != 17) io.format = 2;
            io.f0_hz = s.f0;
            io.f1_hz = s.f1;
            io.hdr_ratio = hdr_ratio;
            io.meta_size = o.meta_size;
            io.meta_code = o.meta_code;
            io.intg_us = s.intg_us;
            io.tcb = o.tcb;
            io.tib = o.tib;
            gen = zscene::imx_frame(sc, io);
            gen.frame.format = uint16_t(s.format);
        }
        return gen;
    }

    static zscene::RawFrame ambient_for(const PersonaOptions &o, const Persona::Settings &s) {
        zscene::Targets t;
        t.width = s.width;
        t.height = s.height;
        size_t n = size_t(s.width) * size_t(s.height);
        // All-zero phase, amplitude and saturation targets at the current size, generated as
        // format 11.
        t.phase.assign(n, 0);
        t.amp.assign(n, 0);
        t.sat.assign(n, 0);
        if (o.family == Family::Epc) {
            zscene::EpcFrameOpts eo;
            eo.format = 11;
            eo.variant = o.variant;
            eo.tcb = o.tcb;
            eo.tib = o.tib;
            return zscene::epc_frame(t, eo).frame;
        }
        zscene::ImxFrameOpts io;
        io.format = 11;
        io.tcb = o.tcb;
        io.tib = o.tib;
        return zscene::imx_frame(t, nullptr, io).frame;
    }

    // Asks the maker for the frame of the settings in force (the ambient
    // one or the other); under the lock.
    void ask(bool for_ambient) {
        (for_ambient ? want_ambient : want) = true;
        // Because the thread starts only here, a persona that is never asked for a frame runs no
        // maker.
        if (!maker.joinable()) maker = std::thread([this] { make_loop(); });
        cv.notify_all();
    }

    // There is work when a requested frame is missing or stale for the current key.
    bool work() const { return (want && !frame_ready()) || (want_ambient && !ambient_ready()); }

    void make_loop() {
        std::unique_lock<std::mutex> lk(mu);
        for (;;) {
            // While held, no new work starts, but stop still wakes the loop.
            cv.wait(lk, [this] { return stop || (!held && work()); });
            if (stop) return;
            // The key, options and settings are copied under the lock. Generation then runs
            // unlocked, so observe and serve go on while a frame takes seconds.
            const Key k = key_now();
            const PersonaOptions opts = o;
            const Persona::Settings set = s;
            // One pass can make both the normal and the ambient frame for the same snapshot.
            const bool frame = want && !frame_ready(), amb = want_ambient && !ambient_ready();
            lk.unlock();
            zscene::Generated g;
            zscene::RawFrame a;
            if (frame) g = frame_for(opts, set);
            if (amb) a = ambient_for(opts, set);
            lk.lock();
            if (key_now() != k) continue; // the settings changed meanwhile: make the frames for the new ones
            if (frame) {
                gen = std::move(g);
                key = k;
                have = true;
                want = false;
                if (made) made(gen.frame);
            }
            if (amb) {
                ambient = std::move(a);
                ambient_key = k;
                have_ambient = true;
                want_ambient = false;
                if (made_ambient) made_ambient(ambient);
            }
            // Wakes current(), whose wait ends once the frame is ready or want is cleared.
            cv.notify_all();
        }
    }

    // Frame n for the camera (under the camera's lock): the persona's frame
    // for the settings in force, or none yet.
    bool serve(uint32_t n, Frame &out) {
        std::lock_guard<std::mutex> g(mu);
        uint32_t every = o.ambient_every;
        // For example, with every = 3, frames 2, 5 and 8 are ambient; with ambient_first = 2,
        // frames 0 and 1 are ambient too.
        const bool amb = n < o.ambient_first || (every && n % every == every - 1);
        // If the wanted frame is missing or stale, the maker is asked and a pending empty frame is
        // returned, so the camera sends nothing yet.
        if (amb ? !ambient_ready() : !frame_ready()) {
            ask(amb);
            out = Frame();
            out.pending = true;
            return true;
        }
        out = to_frame(amb ? ambient : gen.frame);
        return true;
    }

    // The frame for the settings in force, waiting for the maker.
    zscene::Generated current() {
        std::unique_lock<std::mutex> lk(mu);
        // The loop asks again when want was cleared by a frame whose settings changed before this
        // thread woke. While held, it keeps waiting.
        while (!frame_ready()) {
            ask(false);
            cv.wait(lk, [this] { return frame_ready() || !want; });
        }
        return gen;
    }
};

PersonaOptions family_options(Family f) {
    PersonaOptions o;
    o.family = f;
    if (f == Family::Imx) {
        o.model = ZQ_MODEL_ROW4;
        o.mod_freq = 120000000;
        o.frame_format = 0x11;
    }
    return o;
}

Persona::Persona(Camera &cam, const PersonaOptions &opts) : st_(std::make_shared<PersonaState>()) {
    PersonaOptions o = opts;
    bool epc = o.family == Family::Epc;
    // For example, EPC with mod_freq 0 gets 12 MHz and IMX gets 120 MHz.
    if (o.mod_freq == 0) o.mod_freq = epc ? 12000000 : 120000000;
    st_->o = o;

    std::string product = persona_config(o).product;
    uint8_t b[18];
    memset(b, 0, sizeof b);
    // The product is cut to 17 bytes plus a terminating zero. For example, "ZELOX-ZQE60-A" is sent
    // as 14 bytes.
    memcpy(b, product.data(), product.size() < 17 ? product.size() : 17);
    cam.set_param(PARAM_INFO_PRODUCT, b, uint8_t(product.size() + 1 < 18 ? product.size() + 1 : 18));
    memset(b, 0, sizeof b);
    put32(b, o.serial0);
    put32(b + 4, 2);
    put32(b + 8, 3);
    cam.set_param(PARAM_INFO_SERIAL, b, 12);
    memset(b, 0, sizeof b);
    put16(b, 1);
    put16(b + 2, o.sw_ver);
    put16(b + 4, 7);
    cam.set_param(PARAM_INFO_VERSION, b, 8);
    memset(b, 0, sizeof b);
    put16(b, 1);
    put16(b + 2, o.chip_id);
    put16(b + 4, o.wafer_id);
    cam.set_param(PARAM_INFO_SENSOR, b, 6);
    memset(b, 0, sizeof b);
    // The same full size that size_at gives at binning 0.
    int w = epc ? (o.variant == 4 ? 160 : 320) : 640, h = epc ? (o.variant == 4 ? 60 : 240) : 480;
    put16(b, uint16_t(w));
    put16(b + 2, uint16_t(h));
    put16(b + 4, 8);
    put16(b + 6, 30);
    put16(b + 8, 2000);
    b[10] = 1;
    b[11] = 1;
    cam.set_param(PARAM_INFO_CAPABILITY, b, 12);
    memset(b, 0, sizeof b);
    b[0] = o.calib_valid ? 1 : 0;
    // The valid flag is byte 0 and the time stamp is bytes 6 to 9 of the 18-byte value.
    put32(b + 6, o.calib_ts);
    cam.set_param(PARAM_INFO_CALIB, b, 18);
    memset(b, 0, sizeof b);
    put32(b, o.mod_freq);
    putf(b + 4, o.sys_offset);
    putf(b + 8, o.sys_coeff);
    b[16] = o.sys_calib_valid ? 1 : 0;
    // Only the low byte of the power-up frame format is stored, at byte 17.
    b[17] = uint8_t(o.frame_format);
    cam.set_param(PARAM_SYS_CALIB_COEFF, b, 18);
    // Lens intrinsics and distortion coefficients are set only for IMX.
    if (!epc) {
        memset(b, 0, sizeof b);
        for (int i = 0; i < 4; ++i) putf(b + 4 * i, o.lens[i]);
        cam.set_param(PARAM_INFO_LENS, b, 16);
        memset(b, 0, sizeof b);
        for (int i = 0; i < 4; ++i) putf(b + 4 * i, o.dcoef[i]);
        cam.set_param(PARAM_INFO_LENS_DCOEF0, b, 16);
        memset(b, 0, sizeof b);
        putf(b, o.dcoef[4]);
        cam.set_param(PARAM_INFO_LENS_DCOEF1, b, 4);
    }
    // Sensor variant: the driver writes 250 to register 17, then reads 18.
    cam.set_reg(1, 18, o.variant);
    cam.set_param_u32(PARAM_FRAME_RATE, o.fps);
    cam.set_param_u32(PARAM_FRAME_FORMAT, o.frame_format);
    cam.set_param_u32(PARAM_MOD_FREQ, o.mod_freq);
    memset(b, 0, sizeof b);
    put32(b, o.mod_freq);
    // EPC reports no second frequency.
    put32(b + 4, epc ? 0 : o.mod_freq1);
    cam.set_param(PARAM_DUAL_MOD_FREQ, b, 8);
    memset(b, 0, sizeof b);
    put16(b, o.intg_us);
    cam.set_param(PARAM_INTG_TIME, b, 4);
    memset(b, 0, sizeof b);
    cam.set_param(PARAM_HDR_INTG_TIME, b, 2);
    memset(b, 0, sizeof b);
    // An all-zero 13-byte ROI, so binning byte 8 starts at 0.
    cam.set_param(PARAM_ROI, b, 13);

    // The camera's callbacks hold the state by shared_ptr, so it outlives this Persona for as long
    // as the camera keeps them.
    std::shared_ptr<PersonaState> st = st_;
    cam.set_param_observer([st](uint8_t id, const uint8_t *v, uint8_t len) { st->observe(id, v, len); });
    // The observer saw PARAM_MOD_FREQ after PARAM_DUAL_MOD_FREQ: restore f1.
    {
        std::lock_guard<std::mutex> g(st->mu);
        st->s.f0 = o.mod_freq;
        st->s.f1 = epc ? 0 : o.mod_freq1;
    }
    cam.set_frame_source([st](uint32_t n, Frame &out) { return st->serve(n, out); });
}

uint32_t Persona::param_id() const {
    std::lock_guard<std::mutex> g(st_->mu);
    // For example, serial0 0x5A510001 XOR (0x123 | 7 << 16 = 0x00070123) gives 0x5A560122.
    return st_->o.serial0 ^ (uint32_t(st_->o.chip_id) | uint32_t(st_->o.wafer_id) << 16);
}

std::string Persona::calib_path(const std::string &prefix) const {
    // The id is written in decimal by std::to_string.
    return prefix + "zelox_param_" + std::to_string(param_id()) + ".bin";
}

bool Persona::write_calib_file(const std::string &prefix, const std::vector<uint8_t> &bytes) const {
    std::string path = calib_path(prefix);
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    // The file is closed even after a short write; success needs both a full write and a clean
    // fclose.
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

void Persona::set_scene(const zscene::SceneSpec &s) {
    std::lock_guard<std::mutex> g(st_->mu);
    st_->o.scene = s;
    // Only the version bump makes existing frames stale, since the key does not hold the scene.
    ++st_->scene_version;
}

void Persona::set_temps(int16_t tcb, int16_t tib) {
    std::lock_guard<std::mutex> g(st_->mu);
    // Both temperatures are in the key, so the next serve asks for frames made at the new
    // temperatures.
    st_->o.tcb = tcb;
    st_->o.tib = tib;
}

void Persona::hold(bool on) {
    {
        std::lock_guard<std::mutex> g(st_->mu);
        st_->held = on;
    }
    // Turning hold off wakes the maker to resume any pending work.
    st_->cv.notify_all();
}

void Persona::set_ambient_every(uint32_t n) {
    std::lock_guard<std::mutex> g(st_->mu);
    // Not part of the key: this changes only which frame serve picks for each n, never how frames
    // are made.
    st_->o.ambient_every = n;
}

void Persona::set_ambient_first(uint32_t n) {
    std::lock_guard<std::mutex> g(st_->mu);
    st_->o.ambient_first = n;
}

Persona::Settings Persona::settings() const {
    std::lock_guard<std::mutex> g(st_->mu);
    return st_->s;
}

zscene::Generated Persona::current() const { return st_->current(); }

void Persona::on_frame_made(std::function<void(const zscene::RawFrame &)> f) {
    std::lock_guard<std::mutex> g(st_->mu);
    st_->made = std::move(f);
}

void Persona::on_ambient_made(std::function<void(const zscene::RawFrame &)> f) {
    std::lock_guard<std::mutex> g(st_->mu);
    st_->made_ambient = std::move(f);
}

zscene::Scene Persona::scene() const {
    PersonaOptions o;
    Settings s;
    {
        std::lock_guard<std::mutex> g(st_->mu);
        // Options and settings are copied under the lock, so the possibly slow render runs without
        // holding it.
        o = st_->o;
        s = st_->s;
    }
    return PersonaState::scene_for(o, s);
}

} // namespace zsim
