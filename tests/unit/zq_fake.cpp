// The fake transport table and the fake sensor driver of the unit tests.
#include "zq_fake.h"

#include <cstdlib>

namespace fake {

namespace {

// Heap objects, so reset_cam and reset_drv can swap in fresh state; cam() and drv() always read
// the current pointer.
Cam *g_cam = new Cam;
Drv *g_drv = new Drv;

bool f_init() { return true; }
void f_uninit() {}

zelox_ll_dev_t *f_dev_open(zelox_ll_dev_t *ll) {
    // Every request and its file name are recorded under the lock before anything is decided, so
    // refused and failed opens appear in the logs too.
    Cam &c = cam();
    {
        std::lock_guard<std::mutex> g(c.m);
        c.open_requests.push_back(ll->if_info);
        const char *fn = ll->if_info.type == DEV_IF_FILE ? ll->if_info.info.fil.fname : nullptr;
        // Requests without a file name get an empty string, so open_names stays aligned with
        // open_requests.
        c.open_names.push_back(fn ? fn : "");
        if (c.fail_open) return nullptr;
    }
    const bool file = ll->if_info.type == DEV_IF_FILE && c.open_files;
    // Only USB and NONE are taken, plus FILE when open_files is set; other types fail without
    // counting an open.
    if (ll->if_info.type != DEV_IF_USB && ll->if_info.type != DEV_IF_NONE && !file) return nullptr;
    c.opens++;
    ll->priv = &c.backend_token;
    ll->ops = &ops;
    ll->init_flag = 1;
    // A file open keeps its interface info; every other accepted open is reported as USB bus 1,
    // port 2, address 3.
    if (file) return ll;
    ll->if_info.type = DEV_IF_USB;
    ll->if_info.info.usb.usb_bus_num = 1;
    ll->if_info.info.usb.usb_port_num = 2;
    ll->if_info.info.usb.usb_dev_addr = 3;
    std::lock_guard<std::mutex> g(c.m);
    // Each of the next slow_opens opens reports speed 2; after that, opens report usb_speed.
    if (c.slow_opens > 0) {
        c.slow_opens--;
        ll->if_info.info.usb.usb_speed = 2;
    } else {
        ll->if_info.info.usb.usb_speed = c.usb_speed;
    }
    return ll;
}

void f_dev_close(zelox_ll_dev_t *ll) {
    cam().closes++;
    // The callback is cleared only when the device being closed is the one capturing, so closing
    // another device does not stop its frames.
    if (cam().cap_ll.load() == ll) {
        cam().cb = nullptr;
        cam().cap_ll = nullptr;
    }
    ll->priv = nullptr;
}

// Copies at most cap listed devices and returns how many were copied.
int f_dev_list(zelox_ll_dev_t *list, int cap) {
    Cam &c = cam();
    std::lock_guard<std::mutex> g(c.m);
    int n = 0;
    for (auto &e : c.listed) {
        if (n >= cap) break;
        list[n++] = e;
    }
    return n;
}

void f_cap_abort(zelox_ll_dev_t *) { cam().aborts++; }
void f_cap_wait(zelox_ll_dev_t *, int) {
    Cam &c = cam();
    c.waits++;
    // on_wait lets a test act while the core waits, for example to deliver frames or stop capture.
    if (c.on_wait) c.on_wait();
}

bool f_cap_start(zelox_ll_dev_t *ll, int, zelox_ll_cap_evt_f cb, void *arg) {
    Cam &c = cam();
    c.cap_starts++;
    // The hook runs before the failure check, so it fires on failed starts too. Only a successful
    // start stores the callback and marks streaming.
    if (c.on_start) c.on_start();
    if (c.fail_cap_start) return false;
    c.cap_ll = ll;
    c.cb_arg = arg;
    c.cb = cb;
    c.streaming = true;
    return true;
}

bool f_cap_stop(zelox_ll_dev_t *) {
    Cam &c = cam();
    c.cap_stops++;
    if (c.on_stop) c.on_stop();
    // On a failed stop, streaming stays true.
    if (c.fail_cap_stop) return false;
    c.streaming = false;
    return true;
}

// Folds both arguments into the result so a test can check them: pos 3 with origin 1 gives 31.
int f_cap_seek(zelox_ll_dev_t *, int pos, int origin) { return pos * 10 + origin; }

bool f_dev_reset(zelox_ll_dev_t *, uint8_t target) {
    Cam &c = cam();
    std::lock_guard<std::mutex> g(c.m);
    c.resets.push_back(target);
    // The target is logged even when reset_result is false.
    return c.reset_result;
}

// One function fills both register slots of the table; it logs each call's count.
bool f_reg(zelox_ll_dev_t *, uint8_t, uint32_t, uint32_t *vals, uint16_t cnt) {
    Cam &c = cam();
    std::lock_guard<std::mutex> g(c.m);
    c.reg_counts.push_back(cnt);
    for (uint16_t i = 0; i < cnt; i++) vals[i] = vals[i];
    return true;
}

// Copies all 18 value bytes of every item, whatever its len, so tests see the full buffer that was
// sent.
std::vector<SentParam> record(const zelox_ll_param_item_t *items, int cnt) {
    std::vector<SentParam> v;
    for (int i = 0; i < cnt; i++) {
        SentParam s;
        s.id = items[i].id;
        s.len = items[i].len;
        memcpy(s.value, items[i].value, 18);
        v.push_back(s);
    }
    return v;
}

bool f_param_set(zelox_ll_dev_t *, zelox_ll_param_item_t *items, int cnt) {
    Cam &c = cam();
    std::lock_guard<std::mutex> g(c.m);
    // The call is logged even when it fails; values are stored only on success, and a later set of
    // the same id replaces the earlier one.
    c.param_sets.push_back(record(items, cnt));
    if (c.fail_param_set) return false;
    for (int i = 0; i < cnt; i++) {
        c.values[items[i].id].assign(items[i].value, items[i].value + 18);
    }
    return true;
}

bool f_param_get(zelox_ll_dev_t *, zelox_ll_param_item_t *items, int cnt) {
    Cam &c = cam();
    // It waits on block_m, not c.m, so other operations go on while a get is held until released
    // is set; in_param_get tells the test it has arrived.
    if (c.block_param_get) {
        c.in_param_get = true;
        std::unique_lock<std::mutex> g(c.block_m);
        c.block_cv.wait(g, [&] { return c.released; });
        c.in_param_get = false;
    }
    std::lock_guard<std::mutex> g(c.m);
    c.param_gets.push_back(record(items, cnt));
    if (c.fail_param_get) return false;
    for (int i = 0; i < cnt; i++) {
        auto it = c.values.find(items[i].id);
        // An unknown id reads back as 18 zero bytes. A known one copies at most 18 stored bytes,
        // and len is the reply_len set for the id, or 18.
        memset(items[i].value, 0, 18);
        if (it != c.values.end()) {
            memcpy(items[i].value, it->second.data(), it->second.size() < 18 ? it->second.size() : 18);
        }
        auto l = c.reply_len.find(items[i].id);
        items[i].len = l != c.reply_len.end() ? l->second : 18;
    }
    return true;
}

// The second backend: opening always fails and listing finds nothing.
zelox_ll_dev_t *f_open_none(zelox_ll_dev_t *) { return nullptr; }
int f_list_none(zelox_ll_dev_t *, int) { return 0; }

// ---- driver -------------------------------------------------------------

bool d_init(zelox_drv_t *row, zelox_dev_t *dev) {
    // inits and init_devs record the call even when fail_init makes it fail.
    Drv &d = drv();
    d.inits++;
    {
        std::lock_guard<std::mutex> g(d.m);
        d.init_devs.push_back(dev);
    }
    if (d.fail_init) return false;
    row->dev = dev;
    row->priv = malloc(16); // per-instance state, freed by uninit
    return true;
}

void d_uninit(zelox_drv_t *row) {
    drv().uninits++;
    // Frees the state made by d_init and nulls it, so the row holds no stale pointer.
    free(row->priv);
    row->priv = nullptr;
}

bool d_frame_get_info(zelox_drv_t *, zelox_frame_info_t *fi, const zq_frame_hdr_t *h, const void *data, uint32_t len) {
    // Only the five header fields are copied; the rest of the info stays zero. Each call's data
    // pointer, length and frame_size are logged for the tests.
    memset(fi, 0, sizeof(*fi));
    fi->frame_size = h->frame_size;
    fi->frame_idx = h->frame_idx;
    fi->frame_format = h->frame_format;
    fi->width = h->width;
    fi->height = h->height;
    Drv &d = drv();
    std::lock_guard<std::mutex> g(d.m);
    d.frames_seen.push_back({data, len, h->frame_size});
    return true;
}

int d_frame_decode(zelox_drv_t *, uint16_t *, uint32_t, int, const void *, uint32_t, zelox_frame_info_t *) { return 0; }

int d_need_data(zelox_drv_t *, void *buf, uint32_t n, zelox_frame_info_t *fi) {
    Drv &d = drv();
    d.need_data_calls++;
    // need_data_frames only gates the call; it is not decremented here. When it is positive, buf
    // must hold n * 64 bytes, and the call reports n frames of 64 bytes.
    if (d.need_data_frames <= 0) return 0;
    // Writes n frames of the last size it was told about (64 bytes here).
    memset(buf, 0xAB, static_cast<size_t>(n) * 64u);
    fi->frame_size = 64;
    return static_cast<int>(n);
}

int d_frame_raw_proc(zelox_drv_t *, void *, int n, zelox_frame_info_t *) {
    // consume_batches is read before the hook runs, so a hook that changes it takes effect on the
    // next batch.
    const bool consume = drv().consume_batches;
    if (drv().on_raw_proc) drv().on_raw_proc();
    return (consume && n >= 1) ? ZELOX_DRV_CONSUMED : 0;
}

bool d_lens_param_get(zelox_drv_t *, zq_calib_len_param_t *lp, uint32_t w, uint32_t h) {
    Drv &d = drv();
    {
        std::lock_guard<std::mutex> g(d.m);
        d.lens_sizes.push_back(w);
        d.lens_sizes.push_back(h);
    }
    // The centre is half the size, for example 320 and 240 for 640 by 480; the five distortion
    // terms are 0.01 to 0.05.
    lp->cx = w / 2.0;
    lp->cy = h / 2.0;
    lp->fx = 200.5;
    lp->fy = 201.25;
    for (int i = 0; i < 5; i++) lp->dcoef[i] = 0.01 * (i + 1);
    lp->n_dcoef = 5;
    return true;
}

int d_calib_load(zelox_drv_t *, int a, int, int) {
    drv().calib_loads++;
    // Returns its first argument so a test can see which value arrived.
    return a;
}

int d_use_case_list(zelox_drv_t *, zelox_use_case_info_t *list, uint8_t cap) {
    Drv &d = drv();
    // At most cap entries. Entry i has uid i, a first frequency of 60000000 + i, and a second of
    // 100000000 for odd i or 0 for even i.
    int n = d.n_use_cases < cap ? d.n_use_cases : cap;
    for (int i = 0; i < n; i++) {
        memset(&list[i], 0, sizeof(list[i]));
        list[i].uid = i;
        list[i].name = "case";
        list[i].mod_freqs[0] = 60000000u + static_cast<uint32_t>(i);
        list[i].mod_freqs[1] = (i % 2) ? 100000000u : 0u;
    }
    return n;
}

int d_use_case_set_uid(zelox_drv_t *, int uid) {
    drv().set_uid_calls++;
    // uid + 100 shows that the driver's answer, not the requested uid, travels back.
    return uid + 100;
}

void d_on_cap_state(zelox_drv_t *, uint8_t on) {
    if (on) {
        drv().cap_state_on++;
    } else {
        drv().cap_state_off++;
    }
}

void d_on_update_fps(zelox_drv_t *, int fps) {
    std::lock_guard<std::mutex> g(drv().m);
    drv().fps_updates.push_back(fps);
}

void d_on_update_intg(zelox_drv_t *, uint32_t v, int idx) {
    std::lock_guard<std::mutex> g(drv().m);
    drv().intg_updates.push_back({v, idx});
}

void d_on_update_mod_freq(zelox_drv_t *, uint32_t f0, uint32_t f1, int) {
    std::lock_guard<std::mutex> g(drv().m);
    drv().freq_updates.push_back({f0, f1});
}

// Only filter id 2 is supported; every other id fails both calls.
bool d_filter_enable(zelox_drv_t *, zelox_filter_id_e id, zelox_filter_args_u *) { return id == 2; }
bool d_filter_disable(zelox_drv_t *, zelox_filter_id_e id) { return id == 2; }

// One operations table and row per combination of the driver's switches,
// each built once: tests that open devices on several threads at once read
// them while other opens look them up.
struct DrvRow {
    std::once_flag once;
    zelox_drv_ops_t ops;
    zelox_drv_t row;
};
// Three switches give 2^3 = 8 combinations, one row each.
DrvRow g_rows[8];

} // namespace

// Positional initialisers follow the member order of zelox_ll_ops_t; f_reg fills both register
// slots, and the null slots are operations the fake lacks.
const zelox_ll_ops_t ops = {f_init,      f_uninit, nullptr,     f_dev_open,  nullptr,     f_dev_close, f_dev_list,
                            nullptr,     nullptr,  f_cap_abort, f_cap_wait,  f_cap_start, f_cap_stop,  f_cap_seek,
                            f_dev_reset, f_reg,    f_reg,       f_param_set, f_param_get};
const zelox_ll_ops_t ops_none = {f_init,  f_uninit, nullptr, f_open_none, nullptr, nullptr, f_list_none,
                                 nullptr, nullptr,  nullptr, nullptr,     nullptr, nullptr, nullptr,
                                 nullptr, nullptr,  nullptr, nullptr,     nullptr};

Cam &cam() { return *g_cam; }
Drv &drv() { return *g_drv; }

// Destroys the old state, so any reference taken from cam() before the call must not be used
// afterwards; call it only while no thread touches the fake.
void reset_cam() {
    delete g_cam;
    g_cam = new Cam;
}

void reset_drv() {
    delete g_drv;
    g_drv = new Drv;
}

zelox_drv_t *lookup(zelox_dev_t *) {
    const Drv &d = drv();
    // Bit 1 is mod_freq, bit 2 use cases and bit 4 filters; use cases with filters select row 6. A
    // row is built on first use and kept, even across reset_drv.
    DrvRow &r = g_rows[(d.with_mod_freq ? 1 : 0) | (d.with_use_cases ? 2 : 0) | (d.with_filters ? 4 : 0)];
    std::call_once(r.once, [&] {
        zelox_drv_ops_t &o = r.ops;
        // Zeroing first leaves every hook that is not set below null, which is how a missing
        // capability is expressed.
        memset(&o, 0, sizeof(o));
        o.init = d_init;
        o.uninit = d_uninit;
        o.frame_get_info = d_frame_get_info;
        o.frame_decode = d_frame_decode;
        o.need_data = d_need_data;
        o.frame_raw_proc = d_frame_raw_proc;
        o.lens_param_get = d_lens_param_get;
        o.calib_load = d_calib_load;
        o.on_cap_state = d_on_cap_state;
        o.on_update_fps = d_on_update_fps;
        o.on_update_intg_time = d_on_update_intg;
        if (d.with_mod_freq) o.on_update_mod_freq = d_on_update_mod_freq;
        if (d.with_use_cases) {
            o.use_case_list = d_use_case_list;
            o.use_case_set_uid = d_use_case_set_uid;
        }
        if (d.with_filters) {
            o.filter_enable = d_filter_enable;
            o.filter_disable = d_filter_disable;
        }
        r.row.name = "FAKE test sensor driver";
        r.row.model = "ZQT41";
        r.row.ops = &o;
        r.row.dev = nullptr;
        r.row.priv = nullptr;
    });
    return &r.row;
}

zelox_drv_t *lookup_none(zelox_dev_t *) { return nullptr; }

void set_u32(uint8_t id, uint32_t v, uint8_t len) {
    // v goes into the first 4 of 18 zeroed bytes in host byte order, and len is the reply length
    // param_get reports for the id.
    std::vector<uint8_t> b(18, 0);
    memcpy(b.data(), &v, 4);
    cam().values[id] = b;
    cam().reply_len[id] = len;
}

void set_identity(const char *vendor, const char *product, uint32_t s0, uint32_t s1, uint32_t s2, uint16_t part_ver,
                  uint16_t chip_id, uint16_t wafer_id, uint16_t w, uint16_t h) {
    Cam &c = cam();
    std::vector<uint8_t> b(18, 0);
    // Vendor and product take at most 18 bytes; an 18-byte name has no terminator in the value.
    memcpy(b.data(), vendor, strnlen(vendor, 18));
    c.values[PARAM_INFO_VENDOR] = b;
    b.assign(18, 0);
    memcpy(b.data(), product, strnlen(product, 18));
    c.values[PARAM_INFO_PRODUCT] = b;
    b.assign(18, 0);
    uint32_t s[3] = {s0, s1, s2};
    memcpy(b.data(), s, 12);
    c.values[PARAM_INFO_SERIAL] = b;
    b.assign(18, 0);
    uint16_t ver[4] = {0x0102, 0x0304, 0x0506, 0x0708};
    memcpy(b.data(), ver, 8);
    c.values[PARAM_INFO_VERSION] = b;
    // Only the version gets a shorter reply length (8); every other id set here keeps the default
    // of 18.
    c.reply_len[PARAM_INFO_VERSION] = 8;
    b.assign(18, 0);
    uint16_t sen[3] = {part_ver, chip_id, wafer_id};
    memcpy(b.data(), sen, 6);
    c.values[PARAM_INFO_SENSOR] = b;
    b.assign(18, 0);
    uint16_t capv[5] = {w, h, 0, 30, 1000};
    memcpy(b.data(), capv, 10);
    c.values[PARAM_INFO_CAPABILITY] = b;
    b.assign(18, 0);
    uint8_t ci[18] = {1, 7, 0x11, 0, 0, 0, 0x22, 0, 0, 0, 0x33, 0, 0, 0, 0x44, 0, 0, 0};
    memcpy(b.data(), ci, 18);
    c.values[PARAM_INFO_CALIB] = b;
}

// Both sums are taken modulo 255; a is the low byte and b the high byte. The bytes 1 and 2 give a
// = 3 and b = 4, so 0x0403.
uint16_t fletcher16(const uint8_t *d, size_t n) {
    uint32_t a = 0, b = 0;
    for (size_t i = 0; i < n; i++) {
        a = (a + d[i]) % 255u;
        b = (b + a) % 255u;
    }
    return static_cast<uint16_t>(a | (b << 8));
}

std::vector<uint8_t> frame_bytes(uint16_t frame_idx, uint32_t size, uint32_t stamp, uint32_t seg, uint16_t width,
                                 uint16_t height) {
    // The segment counter is shared by all calls and wraps at 65536, so successive frames get
    // consecutive segment numbers.
    static uint16_t seg_counter = 0;
    std::vector<uint8_t> payload(size);
    // Each whole 4-byte word holds stamp; the last size % 4 bytes stay zero.
    for (uint32_t i = 0; i + 4 <= size; i += 4) memcpy(&payload[i], &stamp, 4);
    std::vector<uint8_t> out;
    // seg must be above zero, or off never advances. Size 100 with seg 64 gives segments of 64 and
    // 36 bytes, 172 bytes in all with the two 36-byte headers.
    for (uint32_t off = 0; off < size; off += seg) {
        uint32_t n = size - off < seg ? size - off : seg;
        uint8_t h[36] = {0};
        h[0] = 0xFB;
        h[1] = 0x98;
        uint16_t idx = seg_counter++;
        memcpy(h + 2, &idx, 2);
        memcpy(h + 4, &n, 4);
        memcpy(h + 8, &size, 4);
        memcpy(h + 12, &frame_idx, 2);
        uint16_t fmt = 2;
        memcpy(h + 14, &fmt, 2);
        memcpy(h + 16, &width, 2);
        memcpy(h + 18, &height, 2);
        // Byte 32 marks the first segment of a frame; the checksum at 34 covers the 34 bytes
        // before it.
        h[32] = off == 0 ? 1 : 0;
        uint16_t ck = fletcher16(h, 34);
        memcpy(h + 34, &ck, 2);
        out.insert(out.end(), h, h + 36);
        out.insert(out.end(), payload.begin() + off, payload.begin() + off + n);
    }
    return out;
}

// Checks each whole 4-byte word against stamp; trailing bytes are not checked, and a size below 4
// always matches.
bool frame_is(const uint8_t *p, uint32_t size, uint32_t stamp) {
    for (uint32_t i = 0; i + 4 <= size; i += 4) {
        uint32_t v;
        memcpy(&v, p + i, 4);
        if (v != stamp) return false;
    }
    return true;
}

Env::Env() {
    // Fresh state comes before the hooks are installed, so an open during setup never sees the
    // previous test's settings.
    reset_cam();
    reset_drv();
    zq_ll_test_set_backends(&ops, &ops_none);
    zq_dev_test_set_drv_lookup(lookup);
    zq_core_timing_t t = {2, 10, 0, 40, 0, 40};
    zq_core_test_set_timing(&t);
    set_identity("ZELOX", "ZELOX-ZQT41-A", 0x11111111u, 0x22222222u, 0x44444444u, 0x12, 0x0304, 0x0506);
    set_u32(PARAM_FRAME_RATE, 30);
    set_u32(PARAM_MOD_FREQ, 60000000u);
    set_u32(PARAM_FRAME_FORMAT, 2);
    // The integration time replies with 4 bytes and the HDR one with 2.
    set_u32(PARAM_INTG_TIME, 500, 4);
    set_u32(PARAM_HDR_INTG_TIME, 0, 2);
}

Env::~Env() {
    // Only the hooks are removed; the Cam and Drv state stays in place until the next Env replaces
    // it.
    zq_ll_test_set_backends(nullptr, nullptr);
    zq_dev_test_set_drv_lookup(nullptr);
    zq_core_test_set_timing(nullptr);
}

// The device's private state, as a test sees it through dev->handler.
zelox_dev_priv_t *priv(zelox_dev_t *dev) { return static_cast<zelox_dev_priv_t *>(dev->handler); }

} // namespace fake
