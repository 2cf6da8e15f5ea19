// Simulated camera for tests and the demo.
//
// Two layers:
//   * zsim::Camera, the camera model. It speaks the camera's side of the USB
//     protocol (class control requests on endpoint 0 with the status/echo
//     exchange, registers, parameters, capture start/stop, resets, the
//     data-image commands 0xCC with their bulk OUT chunks, and the bulk IN
//     stream of 36-byte segment headers and frames). It knows nothing about
//     umockdev and can be driven directly.
//   * zsim::Bed and zsim::Device, the umockdev adapter. A Bed is one umockdev
//     testbed; Bed::add() plugs a Camera in at a USB location, and from then
//     on the REAL libusb of this process enumerates it, opens it and runs
//     control and bulk transfers against it through the emulated usbdevfs.
//
// Programs that use the adapter must run under `umockdev-wrapper` (CTest
// registers sim_tests that way). With AddressSanitizer also set
// ASAN_OPTIONS=verify_asan_link_order=0.
//
// Typical test:
//
//     zsim::Bed bed;                               // one per test
//     zsim::Device &dev = bed.add();               // default camera @ 001:003, address 5
//     dev.camera().set_param_u32(PARAM_FRAME_RATE, 0);   // frames as fast as possible
//     dev.camera().faults().status_busy = 2;             // next two status reads answer busy
//     ... drive libusb or the library ...
//     auto tr = dev.camera().transcript();               // every setup packet and payload
//
// Everything in Camera is thread-safe (one internal mutex): the adapter runs
// the model on umockdev's worker thread while the test thread configures it.
// Fault switches are counters: each use consumes one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zsim {

// ---- wire constants (the camera's protocol) --------------------------------

constexpr uint8_t REQ_STATUS = 0xB0; // 60-byte status reply
constexpr uint8_t REQ_DEV = 0xC0;    // value 0 reset, 3 param set, 4 param get
constexpr uint8_t REQ_CAP = 0xC2;    // value 0 reg write, 1 reg read, 4 start, 5 stop
constexpr uint8_t REQ_DATA = 0xCC;   // data-image sub-commands in wValue
constexpr uint8_t STATUS_OK = 0x00;
constexpr uint8_t STATUS_BUSY = 0xFE;
constexpr uint8_t STATUS_ERROR = 0xFF;
constexpr uint32_t STATUS_LEN = 60;
constexpr uint32_t PARAM_ITEM_LEN = 20; // id, len, 18 value bytes
constexpr uint32_t SEG_HDR_LEN = 36;
constexpr uint32_t DEFAULT_SEG_PAYLOAD = 153564; // one segment fills one 153600-byte transfer

// libusb speed codes (also what the sysfs "speed" attribute is made from).
enum Speed : uint8_t { SPEED_UNKNOWN = 0, SPEED_LOW = 1, SPEED_FULL = 2, SPEED_HIGH = 3, SPEED_SUPER = 4 };

// Configuration descriptor variants, for the host's interface choice.
enum class Layout {
    Standard,       // interface 0: bulk IN 0x81 + bulk OUT 0x01
    UsableAtIndex1, // interface 0: two IN endpoints (0x81, 0x83); interface 1: 0x82 IN + 0x02 OUT
    ThreeEndpoints, // interface 0 only, with 0x81, 0x01 and interrupt IN 0x83: nothing usable
    TwoAltSettings, // interface 0 only, two alternate settings with 0x81/0x01: nothing usable
};

// ---- helpers the tests may use as independent oracles ----------------------

uint16_t fletcher16(const uint8_t *data, size_t len);    // sum1 | sum2 << 8, seeds 0
uint16_t crc16_xmodem(const uint8_t *data, size_t len);  // poly 0x1021, init 0
uint32_t payload_sum32(const uint8_t *data, size_t len); // sum of len/4 LE words
uint32_t pack_time(unsigned hour, unsigned min, unsigned sec, unsigned usec);

// One segment header, unpacked. pack()/unpack() use the wire layout.
struct SegHeader {
    uint16_t sync = 0x98FB;
    uint16_t idx = 0;
    uint32_t len = 0;
    uint32_t frame_size = 0;
    uint16_t frame_idx = 0;
    uint16_t frame_format = 0;
    uint16_t width = 0, height = 0;
    int16_t temp0 = 0, temp1 = 0;
    uint32_t time = 0;
    uint32_t meta_or_sum = 0; // metadata length (opts bit 1) or payload checksum (opts bit 0)
    uint8_t flags = 0;        // bit 0: frame bound
    uint8_t opts = 0;         // bit 0: payload checksum, bit 1: metadata length
    uint16_t hdr_cksum = 0;
    void pack(uint8_t out[SEG_HDR_LEN]) const; // writes hdr_cksum as given
    static SegHeader unpack(const uint8_t in[SEG_HDR_LEN]);
};

// ---- frames -----------------------------------------------------------------

struct Frame {
    uint16_t format = 0;
    uint16_t width = 0, height = 0;
    int16_t temp0 = 250, temp1 = 260; // 0.1 degC
    uint32_t meta_size = 0;           // > 0: sent as metadata length (opts bit 1)
    int32_t index = -1;               // >= 0: the frame index sent (later frames count on
                                      //   from it); < 0: the camera's own counter
    std::vector<uint8_t> data;        // the whole frame (frame_size = data.size())
    bool pending = false;             // no frame yet: the camera sends nothing and
                                      //   asks again at the host's next transfer
};

// Frame source: called with the frame number since capture start; fills the
// frame and returns true, or returns false when it has no more frames (the
// camera then sends nothing until the next capture start). A source that
// makes its frames elsewhere returns true with `pending` set while frame n
// is not made yet.
using FrameSource = std::function<bool(uint32_t n, Frame &out)>;

// ---- the calibration package (data-upload mode) ------------------------------

// While PARAM_DEV_MODE is 9 (data upload) a capture streams the calibration
// package instead of the frame source: by default the stored data image of
// type 3, cut into frames of format 171 and 153600 bytes each (the last one
// padded with 0x01), frame i carrying index i. Storing a type-3 image (by
// download or set_image) also makes PARAM_INFO_CALIB report the image's
// first 18 bytes, the package header.
constexpr uint16_t PKG_FRAME_FORMAT = 171;
constexpr uint32_t PKG_FRAME_BYTES = 153600;
constexpr uint8_t PKG_IMAGE_TYPE = 3;
constexpr uint8_t DEV_MODE_DATA_UPLOAD = 9;
// Frame n of a package (false past its end, or for an empty package).
bool package_frame(const std::vector<uint8_t> &pkg, uint32_t n, Frame &out);
// All frames of a package.
std::vector<Frame> package_frames(const std::vector<uint8_t> &pkg);

// ---- fault switches ---------------------------------------------------------

// Each counter > 0 makes the next matching event faulty and is decremented.
// "request" filters are 0 for "any class request".
struct Faults {
    // status replies (request 0xB0)
    int status_busy = 0;  // answer 0xFE this many times
    int status_error = 0; // answer 0xFF with error_text
    std::string error_text = "simulated failure";
    bool error_text_unterminated = false; // fill all 57 text bytes, no NUL
    int wrong_echo = 0;                   // echo a request code that was not the last one
    // control transfers
    int short_reply = 0;             // next IN data phase of short_reply_request returns
    uint8_t short_reply_request = 0; //   short_reply_len bytes (less than wLength)
    uint16_t short_reply_len = 0;
    int control_stall = 0; // next control transfer of control_stall_request stalls
    uint8_t control_stall_request = 0;
    int control_hang = 0;             // next control transfer of control_hang_request never
    uint8_t control_hang_request = 0; //   completes (until the host discards it)
    int control_discard_late = 0;     // next discard of a hung control transfer is accepted,
                                      //   but the transfer completes only when the host
                                      //   submits its next transfer
    // bulk IN
    int bulk_stall = 0;        // next bulk IN transfer: partial data, then stall;
                               //   the endpoint stays halted until CLEAR_HALT
    int bulk_timeout = 0;      // next bulk IN transfer: partial data, then nothing
                               //   until the host discards it (its timeout)
    int bulk_error = 0;        // next bulk IN transfer: partial data, then -EPROTO
    uint32_t bulk_partial = 0; // bytes delivered before any of the three above
    // parameter get replies
    int param_reply_wrong_id = 0; // the first reply item carries another id
    int param_reply_bad_len = 0;  // the first reply item's length byte is 0xFF
    // parameter set and get requests: one that carries this id (not 0) is
    // refused with an error status, and nothing of it is applied
    uint8_t param_refused_id = 0;
    // interface claim
    bool claim_busy = false; // every claim answers EBUSY while set
    // stream (applied to the next segments the camera builds)
    int corrupt_header = 0;   // wrong header checksum
    int corrupt_payload = 0;  // payload checksum option with a wrong sum
    int oversize_frame = 0;   // frame_size 0x8000000 in the header
    int frame_idx_jump = 0;   // add this to the next frame's index (once)
    int seg_idx_jump = 0;     // add this to the next segment counter (once)
    uint32_t noise_bytes = 0; // send this many noise bytes before the next segment
    // data-image transfer
    int chunk_crc_fail = 0;          // treat the next chunks as failing their CRC
    int repeat_ack = 0;              // the next acknowledgements repeat the previous number
    bool erase_busy_forever = false; // erase acknowledgements stay "busy"
};

// ---- transcript ---------------------------------------------------------------

struct Transfer {
    enum Kind { Control, BulkOut } kind = Control;
    uint8_t bmRequestType = 0, bRequest = 0;
    uint16_t wValue = 0, wIndex = 0, wLength = 0;
    std::vector<uint8_t> data; // OUT payload, or the IN reply actually sent
    int result = 0;            // bytes moved, or -errno (-EPIPE stall, -ENOENT hung then discarded)
    bool is_in() const { return (bmRequestType & 0x80) != 0; }
};

// ---- the camera model -----------------------------------------------------------

struct Config {
    uint16_t vid; // defaults: ZQ_USB_VID / ZQ_USB_PID
    uint16_t pid;
    std::string manufacturer = "ZELOX";
    std::string product = "ZELOX-ZQE60-A"; // USB iProduct and PARAM_INFO_PRODUCT
    std::string serial_string = "ZQSIM0001";
    uint8_t bus = 1, port = 3, address = 5;
    Speed speed = SPEED_HIGH;
    Layout layout = Layout::Standard;
    Config();
};

// Data image stored per type (0 firmware, 1, 2 calibration, 3 package).
struct Image {
    uint16_t version = 0;
    uint32_t addr = 0x08000000;
    bool valid = false;
    std::vector<uint8_t> data;
};

// Stream options of the camera.
struct StreamOptions {
    uint32_t seg_payload = DEFAULT_SEG_PAYLOAD; // most payload bytes per segment
    bool payload_cksum = false;                 // opts bit 0 on every segment
    uint32_t frames_per_segment = 1;            // > 1: whole small frames share a segment
    std::vector<uint32_t> chunking;             // empty: one USB transfer per segment;
                                                // else cut the byte stream into transfers
                                                // of these sizes, cyclically; a chunk the
                                                // stream has not filled 50 ms after its
                                                // first byte goes out cut short once the
                                                // host has nothing else to take
    double fps = -1;                            // < 0: PARAM_FRAME_RATE (30 when unset);
                                                // 0: as fast as the host reads
};

class Camera {
public:
    explicit Camera(const Config &cfg = Config());
    ~Camera();
    Camera(const Camera &) = delete;
    Camera &operator=(const Camera &) = delete;

    const Config &config() const { return cfg_; }
    void set_speed(Speed s);        // takes effect at the next (re)plug
    void set_address(uint8_t addr); // takes effect at the next (re)plug

    // Descriptors as they appear in sysfs "descriptors" (device + config).
    std::vector<uint8_t> descriptors() const;

    // Parameters: raw 18-byte values by parameter id. Identity parameters
    // (vendor, product, serial, version, sensor, capability, calibration
    // info) are preset from Config and may be overwritten.
    void set_param(uint8_t id, const void *val, uint8_t len);
    void set_param_u32(uint8_t id, uint32_t v) { set_param(id, &v, 4); }
    std::vector<uint8_t> param(uint8_t id) const; // len bytes in use
    // Observer of parameter values: called with (id, value, length) once for
    // every parameter present when it is installed, then at every change (by
    // the host or set_param). It runs under the camera's lock and must not
    // call into the Camera (frame sources that follow the camera's settings
    // keep their own copy through it).
    using ParamObserver = std::function<void(uint8_t id, const uint8_t *val, uint8_t len)>;
    void set_param_observer(ParamObserver obs);
    uint32_t param_u32(uint8_t id) const;

    // Registers by (target, address).
    void set_reg(uint8_t target, uint32_t addr, uint32_t val);
    uint32_t reg(uint8_t target, uint32_t addr) const;

    // Frames.
    void set_frame_source(FrameSource src);
    void set_frames(std::vector<Frame> frames, bool loop); // convenience source
    // Default source: frames of `bytes` bytes (0: width*height*2*4 from the
    // capability), format/width/height as given, filled with a pattern that
    // encodes the frame number: byte i = (n * 7 + i) & 0xFF.
    void set_generated_frames(uint16_t format, uint16_t width, uint16_t height, uint32_t bytes);
    void set_stream_options(const StreamOptions &o);
    StreamOptions stream_options() const;
    static uint8_t pattern_byte(uint32_t n, size_t i) { return uint8_t((n * 7u + i) & 0xFFu); }
    // A synthetic scene for the TI OP8241 family: 320x240 pixels of 32 bits,
    // gray (12 bits) in the low half and phase (12 bits, 4096 = 3.1228 m) in
    // the high half. A tilted back wall with a ball in front that moves a
    // little every frame; the gray falls off with the square of the distance.
    void set_ti_scene();
    // Distance in metres of pixel (x, y) of scene frame n (the ground truth).
    static double ti_scene_distance(uint32_t n, int x, int y);

    // Frames in data-upload mode; an empty source restores the default (the
    // stored package, see package_frame).
    void set_data_up_source(FrameSource src);

    // Data images.
    void set_image(uint8_t type, const Image &img);
    Image image(uint8_t type) const;
    void set_erase_busy_reads(int n); // "busy" acks after an erase (default 2)

    // Faults: lock, change, unlock. faults() returns a locked reference.
    struct FaultsRef {
        std::unique_lock<std::mutex> lk;
        Faults &f;
        Faults *operator->() { return &f; }
    };
    FaultsRef faults();

    // Observation.
    std::vector<Transfer> transcript() const;
    void clear_transcript();
    bool capturing() const;
    uint32_t frames_sent() const;       // frames fully queued since the last start
    uint64_t stream_bytes_sent() const; // bulk IN bytes handed to the host since the last start
    uint32_t start_count() const;
    uint32_t stop_count() const;
    uint32_t reset_count(uint8_t target) const;
    uint32_t last_loop_flag() const;
    // The index of the last frame queued, once the camera's next frame is
    // not due until pause_us after it (a rate lowered to a frame in many
    // seconds has taken effect: the frame already due at the old rate is
    // queued too); -1 while a frame is due sooner, before the first frame
    // and for an unpaced stream (fps 0).
    int32_t last_frame_before_pause(uint64_t pause_us) const;

    // ---- adapter interface (also usable directly) -----------------------------
    enum class Effect { None, Disconnect, Reenumerate };
    struct ControlResult {
        enum Kind { Ok, Stall, Hang } kind = Ok;
        uint32_t actual = 0; // IN: reply bytes written to data; OUT: bytes taken
        Effect effect = Effect::None;
    };
    // setup: 8 bytes; data: wLength bytes (OUT payload in, IN reply out).
    ControlResult control(const uint8_t setup[8], uint8_t *data);
    struct BulkResult {
        enum Kind { Pending, Ok, Stall, Error, Hang } kind = Pending;
        uint32_t actual = 0;
    };
    // A host bulk IN transfer of `cap` bytes on the stream endpoint. Pending:
    // nothing yet (ask again later). now_us: monotonic microseconds.
    BulkResult bulk_in(uint8_t *buf, uint32_t cap, uint64_t now_us);
    BulkResult bulk_out(const uint8_t *buf, uint32_t len);
    bool halted() const;
    void clear_halt();
    bool claim_busy();
    void on_disconnect(); // the link went down: capture stops, the stream is dropped
    // The host's bulk transfer that was hung (timeout fault) was discarded.
    void note_discard(uint32_t actual);
    // Records a control transfer that the host discarded while it hung.
    void note_control_discard(const uint8_t setup[8]);
    uint8_t ep_in() const;
    uint8_t ep_out() const;

private:
    struct Impl;
    Config cfg_;
    std::unique_ptr<Impl> d_;
};

// ---- the umockdev adapter ----------------------------------------------------------

class Bed;

// A camera plugged into a Bed. umockdev announces each plug (an "add"
// uevent) to the process's udev monitors and ends the program when one it has
// reached closes meanwhile; the simulator holds a libusb context of its own
// across the announcement, so that libusb's monitor (one for the process,
// closed with its last context) stays open, whatever else ends then.
class Device {
public:
    Camera &camera() { return *cam_; }
    uint8_t bus() const;
    uint8_t port() const;
    uint8_t address() const; // of the current (or last) enumeration
    bool connected() const;
    std::string devnode() const; // "/dev/bus/usb/BBB/DDD"

    // Hot-unplug now: pending transfers complete with "no device", later
    // ioctls answer ENODEV, the device leaves sysfs.
    void unplug();
    // Plug in again (same bus and port). new_address 0: next free address.
    void replug(uint8_t new_address = 0);
    // Unplug after `ms`, and when replug_ms >= 0 replug that long after.
    void unplug_after(int ms, int replug_ms = -1);
    // Delay before the camera comes back after a device or USB reset (ms,
    // default 50) and whether it keeps its address (default: a new one).
    void set_reenumerate(int delay_ms, bool keep_address = false);
    // Number of times the device enumerated (1 after add()).
    int enumerations() const;
    // Enumerations whose emulated device node is still held: the current
    // one, and a removed one only while a client still has it open (or a
    // connection to its node waits to be accepted, is being accepted, or is
    // open while umockdev has yet to announce its client or to close its
    // side).
    int enumerations_held() const;
    // Waits, at most wait_ms, until umockdev sees no client open on a removed
    // enumeration's node and none queued (it sees a close a moment after the
    // client's close returns), releases those enumerations at once, waits
    // (within the same wait_ms) until umockdev has closed the listening
    // sockets of the nodes let go (on its worker thread, a moment after) and
    // returns enumerations_held(). The simulator also releases them by
    // itself shortly after.
    int release_removed(int wait_ms);
    // Node sockets of removed enumerations that must close now (the device
    // is back at their address) and wait for umockdev to accept the
    // connections queued on them and announce their clients first.
    int closes_waiting() const;
    // Runs fn on umockdev's worker thread each time umockdev announces a
    // client of one of this device's nodes (it has accepted the connection),
    // before the simulator records the client; nullptr removes it. A test
    // holds umockdev there: meanwhile it serves no node of the testbed.
    void set_announce_hook(std::function<void()> fn);
    // Waits until connected() == want, at most ms; returns connected() == want.
    bool wait_connected(bool want, int ms);

    // Counters of the emulated usbdevfs.
    uint64_t urbs_submitted() const;
    uint64_t urbs_in_flight() const; // submitted, not yet reaped

    ~Device();

private:
    friend class Bed;
    struct Impl;
    Device(Bed &bed, std::unique_ptr<Camera> cam);
    std::unique_ptr<Camera> cam_;
    std::unique_ptr<Impl> d_;
};

class Bed {
public:
    Bed();  // creates the umockdev testbed; aborts the test program when not under umockdev-wrapper
    ~Bed(); // unplugs every device and removes the testbed
    Bed(const Bed &) = delete;
    Bed &operator=(const Bed &) = delete;

    Device &add(const Config &cfg = Config());
    std::vector<Device *> devices();
    static bool in_wrapper(); // true when running under umockdev-wrapper

    struct Impl;
    Impl &impl() { return *d_; }

private:
    std::unique_ptr<Impl> d_;
};

} // namespace zsim

// ---- C API (demo program, Python tests via ctypes) --------------------------------
// Also built as the shared library libzelox_sim_c.so for ctypes callers
// (which must run under umockdev-wrapper as well).
#define ZSIM_API __attribute__((visibility("default")))
extern "C" {
typedef struct zsim_bed zsim_bed_t;
// Creates a testbed with one camera at bus/port/address; product NULL = default.
ZSIM_API zsim_bed_t *zsim_bed_create(const char *product, int bus, int port, int address, int speed);
// Another camera on the testbed of `bed` (NULL: a new testbed, as
// zsim_bed_create). The cameras of one testbed share it: destroying a handle
// unplugs its camera, the testbed goes with the last handle.
ZSIM_API zsim_bed_t *zsim_bed_add(zsim_bed_t *bed, const char *product, int bus, int port, int address, int speed);
ZSIM_API void zsim_bed_destroy(zsim_bed_t *bed);
// Makes the camera an EPC or IMX persona (zsim_persona.h) from "key=value"
// words: family=epc|imx, model, product, variant, format, f0, f1, intg, fps,
// calib_valid, calib_ts, tcb, tib, meta, code, ambient_every, serial0, sw_ver,
// and the scene keys scene=wall|ramp|step|beyond, near, far, at, pattern, amp,
// sat, low, low_amp. Create the bed with the persona's product string
// ("ZELOX-<model>-A"). Returns the calibration file id (the name
// "zelox_param_<id>.bin" under the path prefix), -1 for a bad word.
ZSIM_API long zsim_set_persona(zsim_bed_t *bed, const char *words);
// Writes the calibration file of the bed's IMX persona under the path prefix
// ("<prefix>zelox_param_<id>.bin"): per-pixel tables of the use-case
// frequencies (120, 40, 20 MHz) that take away the scene's offset pattern,
// made at the persona's temperatures and frame rate. 0 on success.
ZSIM_API int zsim_write_imx_calib(zsim_bed_t *bed, const char *prefix);
// Raw parameter value (len <= 18). Returns 0 on success.
ZSIM_API int zsim_set_param(zsim_bed_t *bed, int id, const void *val, int len);
// Frame rate of the stream: < 0 from PARAM_FRAME_RATE, 0 as fast as read.
ZSIM_API void zsim_set_fps(zsim_bed_t *bed, double fps);
// Generated frames (see Camera::set_generated_frames).
ZSIM_API void zsim_set_generated_frames(zsim_bed_t *bed, int format, int width, int height, unsigned bytes);
// The TI scene of Camera::set_ti_scene.
ZSIM_API void zsim_set_ti_scene(zsim_bed_t *bed);
// Named fault counter ("status_busy", "bulk_stall", ...; the Faults fields). 0 on success.
ZSIM_API int zsim_set_fault(zsim_bed_t *bed, const char *name, long value);
ZSIM_API void zsim_unplug(zsim_bed_t *bed);
ZSIM_API void zsim_replug(zsim_bed_t *bed, int new_address);
ZSIM_API int zsim_transcript_count(zsim_bed_t *bed);
ZSIM_API unsigned zsim_frames_sent(zsim_bed_t *bed);
// Camera::last_frame_before_pause with the pause in seconds.
ZSIM_API long zsim_last_frame_before_pause(zsim_bed_t *bed, double pause_s);
// Registers of the camera by (target, address).
ZSIM_API unsigned zsim_reg(zsim_bed_t *bed, int target, unsigned addr);
ZSIM_API void zsim_set_reg(zsim_bed_t *bed, int target, unsigned addr, unsigned val);
// The camera's raw parameter value (18 bytes written to out); returns its length in use.
ZSIM_API int zsim_param(zsim_bed_t *bed, int id, void *out18);
// Data images by type: store one (valid), read one back. zsim_image returns
// the image size (copying at most cap bytes), or -1 when none is valid.
ZSIM_API int zsim_set_image(zsim_bed_t *bed, int type, int version, const void *data, unsigned len);
ZSIM_API int zsim_image(zsim_bed_t *bed, int type, int *version, void *buf, unsigned cap);
}
