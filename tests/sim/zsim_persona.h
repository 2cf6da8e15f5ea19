// The simulated camera as an EPC or IMX camera with a synthetic scene in
// front of it.
//
// A persona sets what the drivers read when they open a camera of a model
// code (product string, sensor variant register, capability, modulation
// frequencies, calibration information and time stamp, system calibration
// coefficients, the IMX lens parameters, firmware version) and serves frames
// generated from a scene (tests/fixtures/zscene.h) for the camera's CURRENT
// settings: frame format, frequency or frequencies, integration times (HDR),
// binning. Setting a parameter through the library (a use case, a frequency
// change, an HDR switch, a region of interest) changes the next frames the
// way the camera would. A binned frame sees what a binning sensor sees:
// every pixel the mean of its block of the scene at the sensor's full size
// (scene() gives that binned truth). The frames are made on a thread of the
// persona's own: the camera answers commands while a frame for new settings
// is being made, and sends nothing until it is there.
//
//     zsim::PersonaOptions po;                       // EPC, model ZQE60, 12 MHz, format 2
//     po.scene = zscene::with_offset_pattern(zscene::flat_wall(1500));
//     zsim::Bed bed;
//     zsim::Device &dev = bed.add(zsim::persona_config(po));
//     zsim::Persona cam(dev.camera(), po);
//     cam.write_calib_file(prefix, bytes);           // "<prefix>zelox_param_<id>.bin"
//     ... zelox_path_set(prefix), open, capture, get distance ...
//     zscene::Generated truth = cam.current();       // what the camera sends now
//
// IMX: po.family = zsim::Family::Imx; po.model = ZQ_MODEL_ROW4 (or ROW7 with
// po.product = "IMX570-ZQS70-A" and po.sw_ver = 220 for a mirrored camera);
// po.mod_freq = 120000000, po.mod_freq1 = 40000000, po.frame_format = 0x11.
//
// Calibration files are written by the calibration fixture writer
// (tests/fixtures/calib_writer.h); a persona only knows where the driver
// looks: the id the library derives from the serial and sensor parameters.
#pragma once

#include "zscene.h"
#include "zsim.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zsim {

Frame to_frame(const zscene::RawFrame &f);
// A frame source calling `gen` for frame n (under the camera's lock).
FrameSource scene_source(std::function<zscene::RawFrame(uint32_t n)> gen);
// A frame source repeating one generated frame.
FrameSource scene_source(const zscene::RawFrame &f);

enum class Family { Epc, Imx };

struct PersonaOptions {
    Family family = Family::Epc;
    std::string model = "ZQE60";   // model code: second field of the product string
    std::string product;           // empty: "ZELOX-<model>-A"
    uint32_t serial0 = 0x5A510001; // first serial word (changes the calibration file id)
    uint16_t chip_id = 0x123, wafer_id = 7;
    uint16_t sw_ver = 182;     // firmware version (IMX570 mirroring needs > 219)
    uint32_t variant = 2;      // EPC sensor variant in register 18 (4: 160x60)
    uint32_t frame_format = 2; // PARAM_FRAME_FORMAT at power-up
    uint32_t mod_freq = 0;     // f0 in Hz; 0: 12 MHz for EPC, 120 MHz for IMX
    uint32_t mod_freq1 = 0;    // IMX second frequency (PARAM_DUAL_MOD_FREQ)
    uint16_t intg_us = 500;    // PARAM_INTG_TIME
    uint32_t fps = 30;         // PARAM_FRAME_RATE
    // PARAM_INFO_CALIB: valid flag and the device's calibration time stamp.
    bool calib_valid = false;
    uint32_t calib_ts = 0;
    // PARAM_SYS_CALIB_COEFF.
    bool sys_calib_valid = false;
    float sys_coeff = 1.0f, sys_offset = 0.0f;
    // IMX lens in the camera (PARAM_INFO_LENS, 86, 87); all zero: none.
    float lens[4] = {0, 0, 0, 0}; // cx, cy, fx, fy
    float dcoef[5] = {0, 0, 0, 0, 0};
    int16_t tcb = 400, tib = 350; // frame header temperatures, 0.1 degC
    zscene::SceneSpec scene = zscene::flat_wall(1500);
    uint32_t meta_size = 0;        // IMX metadata block before every plane
    uint16_t meta_code = 0x456;    // integration-time code written into it
    bool amp_follows_intg = false; // amplitude x intg / intg_us (auto integration tests)
    uint32_t ambient_every = 0;    // every n-th frame (n-1, 2n-1, ...) an ambient frame (format 11)
    uint32_t ambient_first = 0;    // the first n frames of each capture are ambient frames too
    bool sport_hits = false;       // EPC format 2: hit the sport pair's phase instead
};

// The Config to plug the persona's camera in with (product string).
Config persona_config(const PersonaOptions &o, Config base = Config());

// A family's usual persona: EPC as PersonaOptions has it; IMX model ZQ_MODEL_ROW4
// at 120 MHz, frame format 0x11.
PersonaOptions family_options(Family f);

struct PersonaState;

class Persona {
public:
    // Sets the camera's parameters and registers and installs the frame
    // source; the camera keeps serving the persona's frames after this
    // object is gone.
    Persona(Camera &cam, const PersonaOptions &o);

    // Id in the calibration file name the drivers open: "zelox_param_<id>.bin".
    uint32_t param_id() const;
    std::string calib_path(const std::string &prefix) const;
    // Writes the bytes to calib_path(prefix); false on an I/O error.
    bool write_calib_file(const std::string &prefix, const std::vector<uint8_t> &bytes) const;

    void set_scene(const zscene::SceneSpec &s);
    void set_temps(int16_t tcb, int16_t tib);
    // From now on every n-th frame an ambient frame (0: none).
    void set_ambient_every(uint32_t n);
    // From the next capture on its first n frames are ambient frames.
    void set_ambient_first(uint32_t n);
    // While on, no frame is made (one being made is finished): the camera
    // as it is while the frame for new settings takes long to make.
    // current() waits until it is off again.
    void hold(bool on);

    struct Settings {
        uint32_t format = 0, f0 = 0, f1 = 0;
        uint32_t intg_us = 0, hdr_intg_us = 0, binning = 0;
        int width = 0, height = 0;
    };
    // The camera's settings as the frames follow them now.
    Settings settings() const;
    // The frame the camera sends for its current settings, with its truth
    // (waits while it is being made).
    zscene::Generated current() const;
    // The scene rendered at the current frame size (the ground truth).
    zscene::Scene scene() const;
    // Called with every new frame the camera makes for its settings, the
    // frames of settings passed through on the way to others included (one
    // library call can change several parameters); a frame whose settings
    // changed while it was being made is never sent, nor reported. Runs on
    // the persona's own thread under its lock: it must not call back into
    // the persona.
    void on_frame_made(std::function<void(const zscene::RawFrame &)> f);
    // The same for every ambient frame (format 11) the camera makes; these
    // never reach on_frame_made.
    void on_ambient_made(std::function<void(const zscene::RawFrame &)> f);

private:
    std::shared_ptr<PersonaState> st_;
};

} // namespace zsim
