// Library state, the device list, device URIs, open and close, and the
// accessors the drivers use. The handle's states, the call gate and the
// thread's binding are in zq_handle.cpp.
#include "file_ll.h"
#include "zq_bytes.h"
#include "zq_drv.h"
#include "zq_handle.h"
#include "zq_kept.h"
#include "zq_ll_backends.h"
#include "zq_priv.h"
#include "zq_rec.h"
#include "zq_tele.h"

#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// ---- process-wide state ---------------------------------------------------

bool g_inited = false;
char g_path[ZQ_PATH_BUF_LEN];
zelox_dev_t g_default_dev;
// Colour map used by the colour-map entry points (lookup size 30000).
constexpr int kCmapLookupSize = 30000;
zq_cmap_t g_cmap;
// Default key of the "eth" token derivation; a setting, not a secret.
constexpr uint32_t kEthTokenKeyDefault = 0x5A3C96E1u;
std::atomic<uint32_t> g_eth_token_key{kEthTokenKeyDefault};

constexpr zq_core_timing_t kTimingDefault = {100, 200, 100, 2000, 1000, 31536000};
// The timing in force: closes and fetches read it while a test may replace it.
zq::KeptSetting<zq_core_timing_t> g_timing{&kTimingDefault};

zelox_drv_t *(*g_drv_lookup)(zelox_dev_t *) = zelox_drv_find;
std::atomic<void (*)(zq::CloseStep)> g_close_step{nullptr};

void free_api_lock(pthread_rwlock_t *lock) {
    if (!lock) return;
    pthread_rwlock_destroy(lock);
    free(lock);
}

// ---- URI parsing ----------------------------------------------------------

// Decimal number at *s, at most `max`; advances *s. False when there is no
// digit or the value is out of range.
bool parse_uint(const char **s, uint32_t max, uint32_t *out) {
    const char *c = *s;
    if (*c < '0' || *c > '9') return false;
    uint64_t v = 0;
    while (*c >= '0' && *c <= '9') {
        v = v * 10u + static_cast<uint64_t>(*c - '0');
        if (v > max) return false;
        c++;
    }
    *out = static_cast<uint32_t>(v);
    *s = c;
    return true;
}

// Copies the URI for logging with the token of an "eth" URI masked.
void redact_uri(const char *uri, char *out, size_t out_len) {
    snprintf(out, out_len, "%s", uri);
    const char *sep = strstr(uri, "://");
    if (!sep || sep - uri != 3 || strncasecmp(uri, "eth", 3) != 0) return;
    const char *body = sep + 3;
    const char *at = strchr(body, '@');
    const char *colon = strchr(body, ':');
    if (!colon || (at && colon > at)) return;
    size_t head = static_cast<size_t>(colon - uri) + 1;
    if (head >= out_len) return;
    snprintf(out + head, out_len - head, "***%s", at ? at : "");
}

// Parses the text after the scheme's "://" of a usb URI: "bus:port" (any
// address, 255) or "bus:port:addr", each a number up to 255 and nothing
// after the last one. Anything else names no camera and is refused, so that
// a bad address is never taken for "any".
bool parse_usb(const char *s, zelox_dev_if_info_t *ifi) {
    uint32_t bus = 0, port = 0, addr = 255;
    if (!parse_uint(&s, 255, &bus) || *s++ != ':' || !parse_uint(&s, 255, &port)) return false;
    if (*s == ':') {
        ++s;
        if (!parse_uint(&s, 255, &addr)) return false;
    }
    if (*s != '\0') return false;
    ifi->type = DEV_IF_USB;
    ifi->info.usb.usb_bus_num = static_cast<uint8_t>(bus);
    ifi->info.usb.usb_port_num = static_cast<uint8_t>(port);
    ifi->info.usb.usb_dev_addr = static_cast<uint8_t>(addr);
    return true;
}

// Address text after '@': non-blank characters, at most 15 (the field keeps
// its terminator).
bool parse_eth_addr(const char *s, zelox_dev_if_info_t *ifi) {
    size_t n = 0;
    while (s[n] && s[n] != ' ' && s[n] != '\t' && s[n] != '\n' && s[n] != '\r') n++;
    if (n == 0 || n >= sizeof(ifi->info.eth.addr)) return false;
    memset(ifi->info.eth.addr, 0, sizeof(ifi->info.eth.addr));
    memcpy(ifi->info.eth.addr, s, n);
    return true;
}

bool parse_eth(const char *s, zelox_dev_if_info_t *ifi) {
    uint32_t cid = 0, token = 0;
    ifi->type = DEV_IF_ETH;
    if (!parse_uint(&s, UINT32_MAX, &cid)) return false;
    if (*s == '@') {
        if (!parse_eth_addr(s + 1, ifi)) return false;
        ifi->info.eth.cid = cid;
        ifi->info.eth.token = cid ^ g_eth_token_key.load();
        return true;
    }
    if (*s++ != ':' || !parse_uint(&s, UINT32_MAX, &token) || *s != '@') return false;
    if (!parse_eth_addr(s + 1, ifi)) return false;
    ifi->info.eth.cid = cid;
    ifi->info.eth.token = token;
    return true;
}

// ---- open helpers ---------------------------------------------------------

// Destroys the condition variable and mutexes that make_sync created.
void destroy_sync(zelox_dev_priv_t *p) {
    pthread_cond_destroy(&p->frame_cond);
    pthread_cond_destroy(&p->fetch_cv);
    pthread_mutex_destroy(&p->frame_lock);
    pthread_mutex_destroy(&p->replay_lock);
    pthread_mutex_destroy(&p->cfg_lock);
    pthread_mutex_destroy(&p->feed_lock);
    pthread_mutex_destroy(&p->err_lock);
    pthread_mutex_destroy(&p->ctrl_lock);
}

// Releases what a failed open created and leaves the handle closed (its
// file name freed, and a handle of the library's given back).
void open_fail(zelox_dev_priv_t *p) {
    pthread_rwlock_t *lock;
    {
        zq_locker g(zq::gate());
        p->opened = 0;
        p->closing = 1;
        lock = zq::handle_open_failed_locked(p);
    }
    free_api_lock(lock);
    if (p->sync_ready) destroy_sync(p);
    if (p->stream) zq_stream_destroy(p->stream);
    zq_drv_instance_free(p->drv);
    free(p->uri_buf);
    free(p->freq_list);
    delete p;
}

bool make_sync(zelox_dev_priv_t *p) {
    if (!zq_cond_init_monotonic(&p->frame_cond)) {
        ZQ_LOGE("[%s]pthread_cond_init failed\n");
        return false;
    }
    if (!zq_cond_init_monotonic(&p->fetch_cv)) {
        ZQ_LOGE("[%s]pthread_cond_init failed\n");
        pthread_cond_destroy(&p->frame_cond);
        return false;
    }
    pthread_mutex_t *m[] = {&p->frame_lock, &p->replay_lock, &p->cfg_lock, &p->feed_lock, &p->err_lock, &p->ctrl_lock};
    for (size_t i = 0; i < sizeof(m) / sizeof(m[0]); i++) {
        if (pthread_mutex_init(m[i], nullptr) != 0) {
            ZQ_LOGE("[%s]pthread_mutex_init failed\n");
            for (size_t j = 0; j < i; j++) pthread_mutex_destroy(m[j]);
            pthread_cond_destroy(&p->frame_cond);
            pthread_cond_destroy(&p->fetch_cv);
            return false;
        }
    }
    p->sync_ready = 1;
    return true;
}

} // namespace

// Names with a leading underscore keep the function names the log lines
// carry; they live in a namespace of their own.
namespace zqdev {

// Reads the identity of the device and fills the handle and the record.
bool _zelox_get_info(zelox_dev_t *dev, zelox_dev_priv_t *p) {
    static const zelox_dev_param_e ids[7] = {PARAM_INFO_VENDOR,  PARAM_INFO_PRODUCT, PARAM_INFO_SERIAL,
                                             PARAM_INFO_VERSION, PARAM_INFO_SENSOR,  PARAM_INFO_CAPABILITY,
                                             PARAM_INFO_CALIB};
    zelox_param_item_t items[7];
    memset(items, 0, sizeof(items));
    for (int i = 0; i < 7; i++) items[i].param_id = ids[i];
    if (!zq_param_batch_get_locked(p, items, 7)) return false;

    const zelox_param_val_u &ven = items[0].param_val;
    const zelox_param_val_u &pro = items[1].param_val;
    const zelox_param_val_u &ser = items[2].param_val;
    const zelox_param_val_u &ver = items[3].param_val;
    const zelox_param_val_u &sen = items[4].param_val;
    const zelox_param_val_u &cap = items[5].param_val;
    const zelox_param_val_u &cal = items[6].param_val;

    memset(dev->vendor, 0, sizeof(dev->vendor));
    memset(dev->product, 0, sizeof(dev->product));
    memcpy(dev->vendor, ven.info_vendor, strnlen(ven.info_vendor, sizeof(ven.info_vendor)));
    memcpy(dev->product, pro.info_product, strnlen(pro.info_product, sizeof(pro.info_product)));

    uint32_t s[3];
    memcpy(s, ser.info_serial.serial, sizeof(s));
    snprintf(dev->serial, sizeof(dev->serial), "%08X%08X%08X", s[0], s[1], s[2]);
    memcpy(p->info.id.serial, s, sizeof(s));

    size_t vlen = items[3].param_val_len < 8 ? items[3].param_val_len : 8;
    memset(&dev->version, 0, sizeof(dev->version));
    memcpy(&dev->version, ver.raw, vlen);
    memcpy(&p->info.ver, ver.raw, vlen);

    const uint16_t part_ver = zq::get_le16(sen.raw), chip_id = zq::get_le16(sen.raw + 2),
                   wafer_id = zq::get_le16(sen.raw + 4);
    uint32_t lo = (static_cast<uint32_t>(part_ver) << 24) | (static_cast<uint32_t>(wafer_id) << 16) |
                  static_cast<uint32_t>(chip_id);
    uint64_t dev_id = (static_cast<uint64_t>(s[0] ^ s[1] ^ s[2]) << 32) | lo;
    dev->dev_id = dev_id;
    p->info.id.dev_id = dev_id;
    p->param_id = s[0] ^ (static_cast<uint32_t>(chip_id) | (static_cast<uint32_t>(wafer_id) << 16));
    p->info.chip.uniq_id = p->param_id;

    zelox_param_cap_t c;
    memcpy(&c, &cap.info_capability, sizeof(c));
    p->info.cap.max_frame_width = c.max_frame_width;
    p->info.cap.max_frame_height = c.max_frame_height;
    p->info.cap.max_fps = c.max_fps;
    p->info.cap.max_intg_us = c.max_intg_us;
    p->width = c.max_frame_width;
    p->max_width = c.max_frame_width;
    p->height = c.max_frame_height;
    p->max_height = c.max_frame_height;

    zelox_param_val_u_cinfo ci;
    memcpy(&ci, &cal.cinfo, sizeof(ci));
    p->info.calib.flag = ci.flag;
    p->info.calib.timestamp = ci.timestamp;
    p->info.calib.fsize = ci.fsize;
    p->info.calib.datasize = ci.datasize;
    p->info.calib.data_fpath = g_path;

    ZQ_LOGD("[%s]SENSOR: p/w/cid=%d/%d/%d. HWID=0x%016llX\n", part_ver, wafer_id, chip_id,
            static_cast<unsigned long long>(dev_id));
    return true;
}

} // namespace zqdev

// ---- timing and test hooks ------------------------------------------------

const zq_core_timing_t *zq_core_timing(void) { return &g_timing.get(); }

void zq_core_test_set_timing(const zq_core_timing_t *t) { g_timing.set(t, __func__); }

void zq_dev_test_set_drv_lookup(zelox_drv_t *(*fn)(zelox_dev_t *dev)) { g_drv_lookup = fn ? fn : zelox_drv_find; }

void zq_dev_test_set_close_step(void (*fn)(zq::CloseStep)) { g_close_step = fn; }

char *zq_path_buf(void) { return g_path; }

zq_cmap_t *zq_priv_cmap(void) { return &g_cmap; }

// ---- library state --------------------------------------------------------

ZELOX_API void zelox_init(char const *log_fname) {
    if (g_inited) return;
    g_inited = true;
    memset(g_path, 0, sizeof(g_path));

    char dated[64];
    const char *path = log_fname;
    if (!log_fname) {
        zq_timeval_t tv{};
        zq_gettimeofday(&tv, nullptr);
        int64_t sec = tv.tv_sec;
        struct tm t {};
        zq_localtime_r(&sec, &t);
        snprintf(dated, sizeof(dated), "zelox_%04u%02u%02u.log", static_cast<unsigned>(t.tm_year + 1900),
                 static_cast<unsigned>(t.tm_mon + 1), static_cast<unsigned>(t.tm_mday));
        path = dated;
    } else if (log_fname[0] == '\0') {
        path = nullptr;
    }
    if (!zq_log_init(zq_log_default(), path, "ZQ")) {
        // Nothing else was set up: a later zelox_init tries again and
        // zelox_uninit has nothing to undo.
        g_inited = false;
        return;
    }
    zq_log_cfg(nullptr, 0, LOG_LEVEL_WARN, 0);
    zq_log_cfg(nullptr, 1, LOG_LEVEL_DEBUG, 1);
    zq_log_raw(nullptr, LOG_LEVEL_INFO, "\n---- %s %s(compile at %s %s) log start -----\n", ZQ_NAME, ZQ_VERSION_STR,
               __DATE__, __TIME__);
    zelox_ll_init();
    zq_cmap_init(&g_cmap, kCmapLookupSize);
    zqtele_init();
}

ZELOX_API void zelox_uninit(void) {
    if (!g_inited) return;
    g_inited = false;
    zqtele_uninit();
    zq_cmap_uninit(&g_cmap);
    zelox_ll_uninit();
    zq_log_raw(nullptr, LOG_LEVEL_INFO, "---- ZELOX log END ----\n\n");
    zq_log_uninit(nullptr);
}

ZELOX_API void zelox_log_cfg(zelox_log_level_e console, zelox_log_level_e file, zelox_log_level_e transport) {
    zq_log_cfg(nullptr, 0, console, 0);
    zq_log_cfg(nullptr, 1, file, 1);
    zelox_ll_set_debug(transport);
}

ZELOX_API int zelox_path_set(char const *prefix) {
    if (!prefix) return -1;
    // A prefix cut short would name other directories and files.
    const size_t len = strlen(prefix);
    if (len >= sizeof(g_path)) {
        ZQ_LOGE("[%s]path prefix longer than %d characters: %.64s...\n", static_cast<int>(sizeof(g_path) - 1), prefix);
        return -1;
    }
    memcpy(g_path, prefix, len + 1);
    ZQ_LOGD("[%s]PATH_PREIFX: %s\n", g_path);

    char work[ZQ_PATH_BUF_LEN];
    snprintf(work, sizeof(work), "%s", g_path);
    size_t n = strlen(work);
    if (n > 0 && (work[n - 1] == '/' || work[n - 1] == '\\')) work[--n] = '\0';
    if (n == 0) return 0;
    struct stat st;
    for (size_t i = 1; i < n; i++) {
        if (work[i] != '/' && work[i] != '\\') continue;
        work[i] = '\0';
        if (stat(work, &st) != 0) mkdir(work, 0777);
        work[i] = '/';
    }
    if (stat(work, &st) != 0) return mkdir(work, 0777);
    if (!S_ISDIR(st.st_mode)) {
        ZQ_LOGE("[%s]%s is not a directory\n", work);
        return -1;
    }
    return 0;
}

ZELOX_API char const *zelox_path_get(void) { return g_path; }

ZELOX_API char const *zelox_error_name(int code) {
    switch (code) {
    case 0: return "OK";
    case ZELOX_ERR_CAP_FRAME_DISCARD: return "ZELOX_ERR_CAP_FRAME_DISCARD";
    case ZELOX_ERR_CAP_WRONG_STATE: return "ZELOX_ERR_CAP_WRONG_STATE";
    case ZELOX_ERR_CAP_CANCEL: return "ZELOX_ERR_CAP_CANCEL";
    case ZELOX_ERR_CAP_TIMEOUT: return "ZELOX_ERR_CAP_TIMEOUT";
    case ZELOX_ERR_CAP_STALL: return "ZELOX_ERR_CAP_STALL";
    case ZELOX_ERR_CAP_ERROR: return "ZELOX_ERR_CAP_ERROR";
    case ZELOX_ERR_CAP_EOF: return "ZELOX_ERR_CAP_EOF";
    case ZELOX_ERR_CAP_UNKNOWN: return "ZELOX_ERR_CAP_UNKNOWN";
    default: return "**UNKNOWN**";
    }
}

ZELOX_API void zelox_eth_token_key_set(uint32_t key) { g_eth_token_key = key; }
ZELOX_API uint32_t zelox_eth_token_key_get(void) { return g_eth_token_key.load(); }

// ---- devices --------------------------------------------------------------

ZELOX_API int zelox_dev_list(zelox_dev_t *dev_list, int dev_list_num) {
    if (!dev_list || dev_list_num <= 0) {
        ZQ_LOGE("[%s]  wrong params: dev_list=%p, dev_list_num=%d \n", static_cast<void *>(dev_list), dev_list_num);
        return 0;
    }
    memset(dev_list, 0, sizeof(zelox_dev_t) * static_cast<size_t>(dev_list_num));
    auto *ll = static_cast<zelox_ll_dev_t *>(calloc(static_cast<size_t>(dev_list_num), sizeof(zelox_ll_dev_t)));
    if (!ll) return 0;
    int n = zelox_ll_dev_list(ll, dev_list_num);
    if (n < 0) n = 0;
    if (n > dev_list_num) n = dev_list_num;
    for (int i = 0; i < n; i++) {
        dev_list[i].if_info = ll[i].if_info;
        dev_list[i].init_flag = ll[i].init_flag;
    }
    free(ll);
    return n;
}

bool zq_uri_parse(const char *uri, zelox_dev_if_info_t *ifi) {
    if (!uri || !ifi) return false;
    char scheme[9] = {0};
    if (sscanf(uri, "%8[^:]://", scheme) != 1) return false;
    const char *sep = strstr(uri, "://");
    const char *body = sep ? sep + 3 : nullptr;
    // The "://" must follow the scheme directly.
    if (sep && static_cast<size_t>(sep - uri) != strlen(scheme)) body = nullptr;
    if (strcasecmp(scheme, "usb") == 0) return body && parse_usb(body, ifi);
    if (strcasecmp(scheme, "eth") == 0) return body && parse_eth(body, ifi);
    // The whole rest is the path, spaces included; a path longer than the
    // buffer would name another file, so it is refused.
    const char *src = strcasecmp(scheme, "file") == 0 ? body : uri;
    if (!src || src[0] == '\0' || strlen(src) > 256) return false;
    char *name = static_cast<char *>(ZQ_XCALLOC(1, 257, -3));
    memcpy(name, src, strlen(src) + 1);
    ifi->type = DEV_IF_FILE;
    ifi->info.fil.fname = name;
    return true;
}

void zq_uri_redact(const char *uri, char *out, size_t out_len) { redact_uri(uri, out, out_len); }

namespace {

// zelox_dev_open; `fresh`: the handle is a new one of open by URI, which
// nobody else knows yet and which is released whenever the open fails.
zelox_dev_t *open_handle(zelox_dev_t *dev, bool fresh) {
    using zq::Claim;
    auto *p = new (std::nothrow) zelox_dev_priv_t();
    for (int round = 0;; round++) {
        Claim c = Claim::busy;
        bool default_open = false;
        if (p) {
            zq_locker g(zq::gate());
            if (!dev && zq::handle_state_locked(&g_default_dev) != zq::HandleState::closed) {
                default_open = true;
            } else {
                if (!dev) {
                    dev = &g_default_dev;
                    memset(dev, 0, sizeof(*dev));
                    dev->if_info.type = DEV_IF_NONE;
                }
                c = zq::handle_claim_locked(dev, p);
            }
        }
        if (c == Claim::ok) break;
        if (!p) {
            ZQ_LOGE("[%s]malloc failed\n");
        } else if (default_open) {
            ZQ_LOGE("[%s]default device may not close properly!\n");
        } else if (c == Claim::freed) {
            ZQ_LOGE("[%s]device handle %p was freed by its close\n", static_cast<void *>(dev));
        } else if (c == Claim::open && round == 0) {
            ZQ_LOGW("[%s]device not close correctly. close it..\n");
            zq_dev_close_internal(dev, true);
            continue;
        } else {
            ZQ_LOGW("[%s]device is being opened or closed on another thread: not opened\n");
        }
        // A new handle of open by URI, which only this open could claim, goes
        // back to the pool.
        if (fresh) {
            zq_locker g(zq::gate());
            zq::handle_untake_locked(dev);
        }
        delete p;
        return nullptr;
    }
    zq::open_binding bound(p, dev);

    p->ll.if_info = dev->if_info;
    p->uri_buf = static_cast<char *>(ZQ_XCALLOC(1, ZQ_URI_BUF_LEN, -3));
    p->freq_list = static_cast<uint32_t *>(ZQ_XCALLOC(ZQ_FREQ_LIST_MAX, sizeof(uint32_t), -3));
    p->ll.init_flag = dev->init_flag;
    p->dev_cap_mode = 0;
    p->lens_calib_cfg = {1, 1, 0};
    p->info.id.uri = p->uri_buf;
    p->info.calib.freq_list = p->freq_list;
    p->info.desc.vendor = dev->vendor;
    p->info.desc.product = dev->product;
    p->info.desc.serial = dev->serial;

    auto *lock = static_cast<pthread_rwlock_t *>(ZQ_XMALLOC(sizeof(pthread_rwlock_t), -3));
    if (pthread_rwlock_init(lock, nullptr) != 0) {
        free(lock);
        open_fail(p);
        return nullptr;
    }
    {
        zq_locker g(zq::gate());
        dev->lock = lock;
        dev->api_flag = 0;
    }

    // A USB link below high speed is reset and opened again; the reset of a
    // device that keeps coming back slow is tried a bounded number of times.
    constexpr int kMaxSlowResets = 3;
    for (int attempt = 0;; attempt++) {
        ZQ_LOGN1("[%s]-- open zelox device @ %p\n", static_cast<void *>(dev));
        if (!zelox_ll_dev_open(&p->ll)) {
            ZQ_LOGE("[%s]open device failed!\n");
            open_fail(p);
            return nullptr;
        }
        if (p->ll.if_info.type != DEV_IF_USB || p->ll.if_info.info.usb.usb_speed >= 3) break;
        p->opened = 1;
        ZQ_LOGW("[%s]USB in low speed mode, reset usb\n");
        bool reset_ok = attempt < kMaxSlowResets && zq_dev_reset_locked(p, DEV_RST_USB);
        p->opened = 0;
        zelox_ll_dev_close(&p->ll);
        if (!reset_ok) {
            open_fail(p);
            return nullptr;
        }
    }

    {
        zq_locker g(zq::gate());
        dev->if_info = p->ll.if_info;
        dev->init_flag = p->ll.init_flag;
        dev->expath = g_path;
    }
    p->opened = 1;

    if (!zqdev::_zelox_get_info(dev, p)) {
        ZQ_LOGW("[%s] cannot get info of device\n");
        zelox_ll_dev_close(&p->ll);
        open_fail(p);
        return nullptr;
    }

    zelox_drv_t *row = g_drv_lookup(dev);
    if (!row || !row->ops) {
        ZQ_LOGE("[%s]cannot find driver for device: product=%s\n", dev->product);
        zelox_ll_dev_close(&p->ll);
        open_fail(p);
        return nullptr;
    }
    // The device works on its own instance of the registry row.
    p->drv = zq_drv_instance_new(row);

    if (!make_sync(p)) {
        zelox_ll_dev_close(&p->ll);
        open_fail(p);
        return nullptr;
    }
    p->cap_cfg.cache_frames_cnt = 10;
    zq_stream_cfg_t scfg{10};
    p->stream = zq_stream_create(&scfg);
    if (!p->stream) {
        ZQ_LOGE("[%s]zq_stream_create failed\n");
        zelox_ll_dev_close(&p->ll);
        open_fail(p);
        return nullptr;
    }

    p->capturing = 255;
    p->cap_stop_req = 1;
    if (!p->drv->ops->init || !p->drv->ops->init(p->drv, dev)) {
        ZQ_LOGE("[%s]Driver init failed\n");
        zelox_ll_dev_close(&p->ll);
        open_fail(p);
        return nullptr;
    }

    p->dev_mode = 0;
    if (p->drv->ops->calib_load && p->drv->ops->calib_load(p->drv, 0, 0, 2) < 0) {
        ZQ_LOGE("[%s]Load calibration data failed\n");
    }
    zelox_dev_get_uri(dev, p->uri_buf, ZQ_URI_BUF_LEN);
    if (p->drv->ops->calib_freq_list_get) {
        // The count goes in as the list's capacity and comes back as the
        // number of frequencies written.
        p->info.calib.n_freq = ZQ_FREQ_LIST_MAX;
        p->drv->ops->calib_freq_list_get(p->drv, p->freq_list, &p->info.calib.n_freq);
        if (p->info.calib.n_freq > ZQ_FREQ_LIST_MAX) p->info.calib.n_freq = ZQ_FREQ_LIST_MAX;
    }
    zelox_len_param_t lens;
    memset(&lens, 0, sizeof(lens));
    if (zelox_lens_param_get(dev, &lens, 0)) p->info.lens = lens;
    memset(p->info.chip.name, 0, sizeof(p->info.chip.name));
    if (p->drv->name) {
        snprintf(p->info.chip.name, sizeof(p->info.chip.name), "%s", p->drv->name);
    }
    {
        zq_locker g(zq::gate());
        zq::handle_opened_locked(p);
    }
    ZQ_LOGN1("[%s]-- open zelox device OK\n");
    return dev;
}

} // namespace

ZELOX_API zelox_dev_t *zelox_dev_open(zelox_dev_t *dev) { return open_handle(dev, false); }

ZELOX_API zelox_dev_t *zelox_dev_open_by_uri(char const *uri) {
    if (!uri) return nullptr;
    char shown[600];
    redact_uri(uri, shown, sizeof(shown));
    zelox_dev_if_info_t ifi;
    memset(&ifi, 0, sizeof(ifi));
    if (!zq_uri_parse(uri, &ifi)) {
        ZQ_LOGD("[%s]wrong URI: %s\n", shown);
        return nullptr;
    }
    ZQ_LOGD("[%s]open URI = %s\n", shown);
    return open_handle(zq::handle_take(ifi), true);
}

ZELOX_API zelox_dev_t *zelox_dev_open_by_fd(int fd) {
    (void)fd;
    ZQ_LOGE("[%s]zelox_dev_open_by_fd currently only support in android!\n");
    return nullptr;
}

ZELOX_API char *zelox_dev_get_uri(zelox_dev_t *dev, char *buf, int len) {
    if (!dev || !buf || len <= 0) return nullptr;
    // Read under the gate: an open handle through its record, a closed one
    // as it is (close frees a file name and gives a handle of the library's
    // back under the gate too); a handle being opened on another thread or
    // being closed, and one the library has taken back, are not read.
    zq_locker g(zq::gate());
    zelox_dev_if_info_t ifi;
    uint8_t init_flag;
    bool foreign;
    if (const zelox_dev_priv_t *p = zq::resolve_locked(dev, &foreign)) {
        if (p->closing || foreign) {
            ZQ_LOGE("[%s]get uri failed : device is being opened or closed\n");
            return nullptr;
        }
        ifi = p->ll.if_info;
        init_flag = p->ll.init_flag;
    } else if (const zq::HandleState st = zq::handle_state_locked(dev); st != zq::HandleState::closed) {
        if (st == zq::HandleState::taken) {
            ZQ_LOGE("[%s]get uri failed : device is being opened or closed\n");
        } else {
            ZQ_LOGE("[%s]get uri failed : device handle was freed by its close\n");
        }
        return nullptr;
    } else {
        ifi = dev->if_info;
        init_flag = dev->init_flag;
    }
    if (!init_flag) {
        ZQ_LOGE("[%s]get uri failed : device not inited\n");
        return nullptr;
    }
    const size_t n = static_cast<size_t>(len);
    switch (ifi.type) {
    case DEV_IF_USB:
        snprintf(buf, n, "usb://%03u:%03u:%03u", ifi.info.usb.usb_bus_num, ifi.info.usb.usb_port_num,
                 ifi.info.usb.usb_dev_addr);
        return buf;
    case DEV_IF_ETH: {
        char addr[sizeof(ifi.info.eth.addr) + 1] = {0};
        memcpy(addr, ifi.info.eth.addr, sizeof(ifi.info.eth.addr));
        snprintf(buf, n, "eth://%u:%u@%s", ifi.info.eth.cid, ifi.info.eth.token, addr);
        return buf;
    }
    case DEV_IF_FILE: snprintf(buf, n, "file://%s", ifi.info.fil.fname ? ifi.info.fil.fname : ""); return buf;
    default: ZQ_LOGE("[%s]unknown device type: %u\n", static_cast<unsigned>(ifi.type)); return nullptr;
    }
}

ZELOX_API zelox_dev_info_t *zelox_dev_get_info(zelox_dev_t *dev, zelox_dev_info_t *info) {
    if (!info) return nullptr;
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p) return nullptr;
    memcpy(info, &p->info, sizeof(*info));
    return info;
}

// Frees the record and everything hanging from it; the transport thread is
// joined first, so no capture event can arrive afterwards. The record then
// lets go of its handle (zq::handle_let_go_locked): `keep_handle` keeps the
// handle and its file name for an open that closed it to open it again.
void zq_dev_teardown(zelox_dev_priv_t *p, bool keep_handle) {
    zelox_ll_dev_close(&p->ll);
    bool attached;
    {
        zq_locker g(zq::gate());
        attached = p->held != nullptr;
    }
    // A record that close left to its last call no longer has the
    // application's handle: close has returned, and the handle may already
    // hold a new record (opened again) or be the application's memory
    // again. The driver's uninit must not reach it through drv->dev.
    if (p->drv && !attached) p->drv->dev = nullptr;
    if (p->drv && p->drv->ops && p->drv->ops->uninit) p->drv->ops->uninit(p->drv);
    // The lens map is the record's (drivers build it through
    // zq_priv_get_len_calib_handle, which a detached record no longer
    // answers): released here whatever uninit could reach.
    zq_calib_len_uninit_map(&p->len_map);
    zq_drv_instance_free(p->drv);
    p->drv = nullptr;
    if (p->stream) zq_stream_destroy(p->stream);
    p->stream = nullptr;
    free(p->cap_cfg.fname_replay);
    memset(&p->cap_cfg, 0, sizeof(p->cap_cfg));
    zqrec::_zelox_cap_replay_close(p);

    pthread_rwlock_t *lock;
    {
        zq_locker g(zq::gate());
        lock = zq::handle_let_go_locked(p, keep_handle);
    }
    free_api_lock(lock);
    destroy_sync(p);
    free(p->uri_buf);
    free(p->freq_list);
    free(p->free_fname);
    delete p;
}

void zq_dev_close_internal(zelox_dev_t *dev, bool keep_handle) {
    zelox_dev_priv_t *p;
    int own;
    {
        // A close or reopen of the handle under way on another thread is
        // waited for: until it lets go, it may still write the handle.
        zq_locker g(zq::gate());
        for (;;) {
            const zq::CloseStart s = zq::handle_close_begin_locked(dev, &p);
            if (s == zq::CloseStart::none) return;
            if (s == zq::CloseStart::begun) break;
            zq::close_wait_locked(g.mutex());
        }
        own = zq::own_calls(p);
    }
    // A fetch waiting for its turn behind a running one gives up now (that
    // one may be this close's own caller, in a callback), and so does one
    // waiting for frames or for a start that runs on another thread.
    zq_cap_wake_fetches(p);
    if (auto step = g_close_step.load()) step(zq::CloseStep::marked);

    // A start admitted before the mark either ran before this stop, or finds
    // the mark under ctrl_lock and starts nothing (zq_priv.h).
    {
        zq_locker ctrl(&p->ctrl_lock);
        if (p->capturing != 0) {
            if (zq_cap_stop_internal(p)) {
                p->capturing = 0;
            } else {
                ZQ_LOGE("[%s]stop capture failed!\n");
            }
        }
    }
    if (auto step = g_close_step.load()) step(zq::CloseStep::stopped);
    p->opened = 0;

    // Wait for the calls in flight (other than this thread's own, when close
    // runs inside a callback of one of them).
    const zq_core_timing_t t = *zq_core_timing();
    {
        zq_locker g(zq::gate());
        const uint64_t limit_ms = static_cast<uint64_t>(t.close_wait_step_ms) * t.close_wait_steps;
        const struct timespec until = zq_deadline_in_ms(limit_ms);
        auto done = [&] { return p->inflight <= static_cast<uint32_t>(own); };
        bool drained = done();
        while (!drained) {
            const int rc = pthread_cond_timedwait(zq::gate_cv(), g.mutex(), &until);
            drained = done();
            if (rc == ETIMEDOUT) break;
        }
        if (!drained) ZQ_LOGW("[%s] api wait timeout\n");
        if (p->inflight > 0) {
            // A call still runs on the record: it is torn down when the last
            // one returns, and the handle is left to it or the caller's
            // again (zq_handle.h).
            pthread_rwlock_t *lock = zq::handle_leave_to_calls_locked(p, keep_handle);
            g.unlock();
            // The rwlock belongs to the handle; no call in flight uses it.
            free_api_lock(lock);
            return;
        }
    }
    zq_dev_teardown(p, keep_handle);
}

ZELOX_API void zelox_dev_close(zelox_dev_t *dev) {
    ZQ_LOGN1("[%s]close zelox device @ %p\n", static_cast<void *>(dev));
    // The record is looked up in the handle table: a closed handle, or one
    // already freed, is not read.
    if (!dev) return;
    zq_dev_close_internal(dev, false);
}

// ---- accessors for drivers ------------------------------------------------
// Each holds the call gate while it reads the record (a driver calls them
// inside a call that holds it already; an application thread may not).

ZELOX_API char *zq_priv_get_param_absolute_name(zelox_dev_t *dev, char *buf, int len) {
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p || !buf || len <= 0) return nullptr;
    // A replay device whose recording's calibration file could not take the
    // usual name (another file had it) decodes with its private copy.
    if (p->ll.ops == &file_ll_ops) {
        if (const char *own = file_ll_calib_private_path(&p->ll)) {
            int n = snprintf(buf, static_cast<size_t>(len), "%s", own);
            return n >= 0 && n < len ? buf : nullptr;
        }
    }
    snprintf(buf, static_cast<size_t>(len), "%szelox_param_%u.bin", dev->expath ? dev->expath : "", p->param_id);
    return buf;
}

// Declared in zq_drv.h.
bool zq_priv_replay_holds_made_frames(zelox_dev_t *dev) {
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    return p && p->ll.ops == &file_ll_ops && file_ll_holds_made_frames(&p->ll);
}

ZELOX_API int32_t zq_priv_get_fps(zelox_dev_t *dev) {
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    return p ? p->fps.load() : 0;
}

ZELOX_API uint32_t zq_priv_get_param_id(zelox_dev_t *dev) {
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    return p ? p->param_id : 0;
}

ZELOX_API zq_calib_len_map_t *zq_priv_get_len_calib_handle(zelox_dev_t *dev) {
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    return p ? &p->len_map : nullptr;
}

ZELOX_API uint32_t zq_priv_get_fmt(zelox_dev_t *dev) {
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    return p ? p->frame_fmt.load() : 0;
}
