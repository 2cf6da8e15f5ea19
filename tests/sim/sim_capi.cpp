// C entry points of the simulator, for programs and ctypes callers that
// cannot use the C++ classes.
#include "zsim.h"
#include "zsim_calib.h"
#include "zsim_persona.h"

#include "calib_writer.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

// C handles over the simulator's testbed: each handle pairs one simulated device with a testbed
// shared through a reference-counted pointer, so several cameras can sit on one bed.
// zsim_bed_create or zsim_bed_add makes a handle. zsim_set_persona applies options parsed from a
// word string and records them on the handle, and zsim_write_imx_calib later reads that record, so
// it fails until an imx persona has been set. The other entry points forward to the device's
// camera, clamping ids to a byte and copying into caller buffers, and report -1 on bad input.
struct zsim_bed {
    std::shared_ptr<zsim::Bed> bed; // shared by the cameras added to it
    // Points into the testbed held by bed, so it stays usable only while this handle keeps that
    // testbed alive.
    zsim::Device *dev = nullptr;
    bool persona = false;
    // Kept so later calls can derive file names and contents from the persona without parsing the
    // words again.
    zsim::PersonaOptions po; // the last persona set
};

extern "C" {

zsim_bed_t *zsim_bed_create(const char *product, int bus, int port, int address, int speed) {
    return zsim_bed_add(nullptr, product, bus, port, address, speed);
}

// With other null a new testbed is made; otherwise the new camera joins other's testbed.
// Non-positive bus, port and address and a negative speed leave the Config value as built.
zsim_bed_t *zsim_bed_add(zsim_bed_t *other, const char *product, int bus, int port, int address, int speed) {
    auto *b = new zsim_bed;
    b->bed = other ? other->bed : std::make_shared<zsim::Bed>();
    zsim::Config cfg;
    if (product) cfg.product = product;
    if (bus > 0) cfg.bus = uint8_t(bus);
    if (port > 0) cfg.port = uint8_t(port);
    if (address > 0) cfg.address = uint8_t(address);
    if (speed >= 0) cfg.speed = zsim::Speed(speed);
    b->dev = &b->bed->add(cfg);
    return b;
}

void zsim_bed_destroy(zsim_bed_t *bed) {
    // A camera of a testbed that other handles still use leaves it unplugged.
    if (bed && bed->bed.use_count() > 1 && bed->dev->connected()) bed->dev->unplug();
    // Dropping the handle releases its share of the testbed; the last handle's delete frees it
    // together with every device on it.
    delete bed;
}

long zsim_set_persona(zsim_bed_t *bed, const char *words) {
    if (!bed || !words) return -1;
    std::map<std::string, std::string> kv;
    zsim::PersonaOptions o;
    // Bad word syntax or scene keys reject the whole call before any option is applied.
    if (!zscene::parse_words(words, kv) || !zscene::scene_from_keys(kv, o.scene)) return -1;
    // Missing keys keep the given default; values are read with strtod and then truncated by the
    // casts below, so "f0=20.9" gives 20.
    auto num = [&](const char *k, double def) { return kv.count(k) ? strtod(kv[k].c_str(), nullptr) : def; };
    if (kv.count("family")) {
        // Only "imx" changes the family; "epc" keeps the PersonaOptions value and any other word
        // returns -1.
        if (kv["family"] == "imx")
            o.family = zsim::Family::Imx;
        else if (kv["family"] != "epc")
            return -1;
    }
    if (kv.count("model")) o.model = kv["model"];
    if (kv.count("product")) o.product = kv["product"];
    o.variant = uint32_t(num("variant", o.variant));
    o.frame_format = uint32_t(num("format", o.frame_format));
    o.mod_freq = uint32_t(num("f0", o.mod_freq));
    o.mod_freq1 = uint32_t(num("f1", o.mod_freq1));
    o.intg_us = uint16_t(num("intg", o.intg_us));
    o.fps = uint32_t(num("fps", o.fps));
    // These three default to 0 on each call rather than to the PersonaOptions value.
    o.calib_valid = num("calib_valid", 0) != 0;
    o.calib_ts = uint32_t(num("calib_ts", 0));
    o.tcb = int16_t(num("tcb", o.tcb));
    o.tib = int16_t(num("tib", o.tib));
    o.meta_size = uint32_t(num("meta", o.meta_size));
    o.meta_code = uint16_t(num("code", o.meta_code));
    o.ambient_every = uint32_t(num("ambient_every", 0));
    o.serial0 = uint32_t(num("serial0", o.serial0));
    o.sw_ver = uint16_t(num("sw_ver", o.sw_ver));
    zsim::Persona p(bed->dev->camera(), o);
    bed->persona = true;
    bed->po = o;
    // The frame for the power-up settings, made now: the first frames of a
    // capture need not wait for it.
    (void)p.current();
    return long(p.param_id());
}

int zsim_write_imx_calib(zsim_bed_t *bed, const char *prefix) {
    if (!bed || !prefix || !bed->persona || bed->po.family != zsim::Family::Imx) return -1;
    const zsim::PersonaOptions &o = bed->po;
    // The name the drivers open: the id the library derives from the serial
    // and sensor parameters the persona reports.
    const uint32_t id = o.serial0 ^ (uint32_t(o.chip_id) | uint32_t(o.wafer_id) << 16);
    // prefix is used as given, so a directory prefix needs its own trailing separator.
    const std::string path = std::string(prefix) + "zelox_param_" + std::to_string(id) + ".bin";
    return zqfix::write_file(path, zsim::imx_calib_file(o, o.calib_ts)) ? 0 : -1;
}

int zsim_set_param(zsim_bed_t *bed, int id, const void *val, int len) {
    // A value is 0 to 18 bytes and the id must fit a byte.
    if (!bed || !val || len < 0 || len > 18 || id < 0 || id > 255) return -1;
    bed->dev->camera().set_param(uint8_t(id), val, uint8_t(len));
    return 0;
}

void zsim_set_fps(zsim_bed_t *bed, double fps) {
    // Reading the current options first keeps every setting except fps unchanged.
    auto o = bed->dev->camera().stream_options();
    o.fps = fps;
    bed->dev->camera().set_stream_options(o);
}

void zsim_set_generated_frames(zsim_bed_t *bed, int format, int width, int height, unsigned bytes) {
    bed->dev->camera().set_generated_frames(uint16_t(format), uint16_t(width), uint16_t(height), bytes);
}

int zsim_set_fault(zsim_bed_t *bed, const char *name, long value) {
    if (!bed || !name) return -1;
    auto f = bed->dev->camera().faults();
    struct Entry {
        const char *name;
        int zsim::Faults::*field;
    };
    static const Entry ints[] = {
        {"status_busy", &zsim::Faults::status_busy},
        {"status_error", &zsim::Faults::status_error},
        {"wrong_echo", &zsim::Faults::wrong_echo},
        {"short_reply", &zsim::Faults::short_reply},
        {"control_stall", &zsim::Faults::control_stall},
        {"control_hang", &zsim::Faults::control_hang},
        {"control_discard_late", &zsim::Faults::control_discard_late},
        {"bulk_stall", &zsim::Faults::bulk_stall},
        {"bulk_timeout", &zsim::Faults::bulk_timeout},
        {"bulk_error", &zsim::Faults::bulk_error},
        {"corrupt_header", &zsim::Faults::corrupt_header},
        {"corrupt_payload", &zsim::Faults::corrupt_payload},
        {"oversize_frame", &zsim::Faults::oversize_frame},
        {"frame_idx_jump", &zsim::Faults::frame_idx_jump},
        {"seg_idx_jump", &zsim::Faults::seg_idx_jump},
        {"chunk_crc_fail", &zsim::Faults::chunk_crc_fail},
        {"repeat_ack", &zsim::Faults::repeat_ack},
        {"param_reply_wrong_id", &zsim::Faults::param_reply_wrong_id},
        {"param_reply_bad_len", &zsim::Faults::param_reply_bad_len},
    };
    // Integer faults are matched by name through member pointers; the remaining names below need
    // other types or a bool.
    for (const auto &e : ints) {
        if (strcmp(e.name, name) == 0) {
            f.f.*e.field = int(value);
            return 0;
        }
    }
    if (strcmp(name, "bulk_partial") == 0)
        f->bulk_partial = uint32_t(value);
    else if (strcmp(name, "noise_bytes") == 0)
        f->noise_bytes = uint32_t(value);
    else if (strcmp(name, "claim_busy") == 0)
        f->claim_busy = value != 0;
    else if (strcmp(name, "erase_busy_forever") == 0)
        f->erase_busy_forever = value != 0;
    else if (strcmp(name, "short_reply_request") == 0)
        f->short_reply_request = uint8_t(value);
    else if (strcmp(name, "short_reply_len") == 0)
        f->short_reply_len = uint16_t(value);
    else if (strcmp(name, "control_stall_request") == 0)
        f->control_stall_request = uint8_t(value);
    else if (strcmp(name, "control_hang_request") == 0)
        f->control_hang_request = uint8_t(value);
    else
        return -1;
    return 0;
}

void zsim_unplug(zsim_bed_t *bed) { bed->dev->unplug(); }

// Any non-positive address is passed as 0.
void zsim_replug(zsim_bed_t *bed, int new_address) { bed->dev->replug(uint8_t(new_address > 0 ? new_address : 0)); }

int zsim_transcript_count(zsim_bed_t *bed) { return int(bed->dev->camera().transcript().size()); }

unsigned zsim_frames_sent(zsim_bed_t *bed) { return bed->dev->camera().frames_sent(); }

long zsim_last_frame_before_pause(zsim_bed_t *bed, double pause_s) {
    // The negated test also rejects NaN; seconds become microseconds, so 0.25 is 250000.
    if (!bed || !(pause_s >= 0)) return -1;
    return bed->dev->camera().last_frame_before_pause(uint64_t(pause_s * 1e6));
}

void zsim_set_ti_scene(zsim_bed_t *bed) {
    if (bed) bed->dev->camera().set_ti_scene();
}

unsigned zsim_reg(zsim_bed_t *bed, int target, unsigned addr) { return bed->dev->camera().reg(uint8_t(target), addr); }

void zsim_set_reg(zsim_bed_t *bed, int target, unsigned addr, unsigned val) {
    bed->dev->camera().set_reg(uint8_t(target), addr, val);
}

int zsim_param(zsim_bed_t *bed, int id, void *out18) {
    if (!bed || !out18 || id < 0 || id > 255) return -1;
    std::vector<uint8_t> v = bed->dev->camera().param(uint8_t(id));
    // out18 must hold 18 bytes: it is zero-filled, at most 18 bytes are copied, and the full size
    // is returned so a result above 18 shows the copy was cut short.
    memset(out18, 0, 18);
    memcpy(out18, v.data(), v.size() < 18 ? v.size() : 18);
    return int(v.size());
}

int zsim_set_image(zsim_bed_t *bed, int type, int version, const void *data, unsigned len) {
    // data may be null only when len is 0, which stores an empty valid image.
    if (!bed || (!data && len) || type < 0 || type > 255) return -1;
    // The stored image is read first so fields not set here keep their values.
    zsim::Image img = bed->dev->camera().image(uint8_t(type));
    img.version = uint16_t(version);
    img.valid = true;
    const auto *b = static_cast<const uint8_t *>(data);
    img.data.assign(b, b + len);
    bed->dev->camera().set_image(uint8_t(type), img);
    return 0;
}

int zsim_image(zsim_bed_t *bed, int type, int *version, void *buf, unsigned cap) {
    if (!bed || type < 0 || type > 255) return -1;
    zsim::Image img = bed->dev->camera().image(uint8_t(type));
    if (!img.valid) return -1;
    if (version) *version = img.version;
    // At most cap bytes are copied; a null buf just asks for the size, which is returned whole
    // even when larger than cap.
    if (buf) memcpy(buf, img.data.data(), img.data.size() < cap ? img.data.size() : cap);
    return int(img.data.size());
}
}
