// Data-image transfer: firmware, calibration data and other images move
// between a file and the camera's flash with request 0xCC.
//
// Writing: data info (stored version), version rule, action record and its
// acknowledgement, erase (polled while busy), then the image in chunks of
// {CRC-16/XMODEM, length, data} over bulk OUT, each acknowledged with the
// number of chunks the camera has accepted. Reading: data info, then the
// stored image piece by piece (each request asks for up to 450 bytes; the
// reply carries what fits into the request record).
//
// Every wait is bounded: command timeouts go to the transport, an erase
// that stays busy ends after a limit that grows with the image size, and a
// chunk is tried at most a few times.
#include "zq_xfer.h"

#include "zq_bytes.h"
#include "zq_files.h"
#include "zq_internal.h"
#include "zq_ll_backends.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// The steps of a write log under the write's own name.
#define ZQ_WLOG(level, tag, fmt, ...)                                                                                  \
    zq_log(nullptr, (level), (tag), fmt, "zelox_bin_data_write" __VA_OPT__(, ) __VA_ARGS__)
#define WLOGT(fmt, ...) ZQ_WLOG(LOG_LEVEL_TRACE, "TRC", fmt __VA_OPT__(, ) __VA_ARGS__)
#define WLOGD(fmt, ...) ZQ_WLOG(LOG_LEVEL_DEBUG, "DBG", fmt __VA_OPT__(, ) __VA_ARGS__)
#define WLOGI(fmt, ...) ZQ_WLOG(LOG_LEVEL_INFO, "INF", fmt __VA_OPT__(, ) __VA_ARGS__)
#define WLOGE(fmt, ...) ZQ_WLOG(LOG_LEVEL_ERROR, "ERR", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr zq_xfer_timing_t kDefaultTiming = {
    1000,  // info
    10000, // action
    50000, // acknowledgement
    20000, // erase
    1000,  // payload
    5,     // retry pause
    10,    // erase poll
    30000, // erase base
    5000,  // erase per MiB
    10000, // reset wait
    7000,  // calibration wait
};

pthread_mutex_t g_timing_lock = PTHREAD_MUTEX_INITIALIZER;
zq_xfer_timing_t g_timing = kDefaultTiming;

constexpr uint8_t kDirOut = 1; // host to device
constexpr uint8_t kDirIn = 0;  // device to host

// A size that is logged with "%d": exact up to INT_MAX, clamped beyond.
int log_int(uint64_t v) { return v > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(v); }

// The data info the camera reports for one image type.
struct data_info_t {
    uint8_t type;
    uint16_t version;
    uint32_t size;
    uint32_t addr;
};

// While alive, the library logs nothing below the assertion level on the
// console and file sinks and the transport is silent; the previous levels
// come back when it ends, whichever way the transfer ends.
class QuietLogging {
public:
    QuietLogging() {
        zq_log_t *log = zq_log_default();
        con_level_ = static_cast<int>(log->level[0]);
        con_flush_ = log->flush[0];
        file_level_ = static_cast<int>(log->level[1]);
        file_flush_ = log->flush[1];
        ll_level_ = zq_ll_debug_level();
        zelox_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_NONE, LOG_LEVEL_NONE);
    }
    ~QuietLogging() {
        zq_log_cfg(nullptr, 0, con_level_, con_flush_);
        zq_log_cfg(nullptr, 1, file_level_, file_flush_);
        if (ll_level_ >= 0) zelox_ll_set_debug(ll_level_);
    }
    QuietLogging(const QuietLogging &) = delete;
    QuietLogging &operator=(const QuietLogging &) = delete;

private:
    int con_level_, file_level_, ll_level_;
    uint8_t con_flush_, file_flush_;
};

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, FileCloser>;
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using buf_ptr = std::unique_ptr<uint8_t, FreeDeleter>;

} // namespace

uint16_t zq_crc16_xmodem(const void *data, size_t len) {
    // Table-driven, one byte at a time; the table is built once from the polynomial.
    static const auto table = [] {
        struct T {
            uint16_t v[256];
        } t{};
        for (unsigned i = 0; i < 256; i++) {
            uint16_t c = static_cast<uint16_t>(i << 8);
            for (int b = 0; b < 8; b++) c = static_cast<uint16_t>((c & 0x8000u) ? ((c << 1) ^ 0x1021u) : (c << 1));
            t.v[i] = c;
        }
        return t;
    }();
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint16_t crc = 0;
    for (size_t i = 0; i < len; i++) crc = static_cast<uint16_t>((crc << 8) ^ table.v[((crc >> 8) ^ p[i]) & 0xFFu]);
    return crc;
}

zq_xfer_timing_t zq_xfer_timing(void) {
    zq_locker g(&g_timing_lock);
    return g_timing;
}

void zq_xfer_test_set_timing(const zq_xfer_timing_t *t) {
    zq_locker g(&g_timing_lock);
    g_timing = t ? *t : kDefaultTiming;
}

// Sends the action record (sub-command 1) or, with `erase`, the erase
// record (sub-command 7). 1 on success, -1 on failure.
static int al_data_send_action_info(zelox_ll_dev_t *ll, uint8_t type, uint16_t version, uint32_t size, uint32_t chunk,
                                    bool erase, const zq_xfer_timing_t &tm) {
    ZQ_LOGD("[%s]type = %hu, version = %hu, size = %d\n", static_cast<unsigned short>(type), version, log_int(size));
    bool ok;
    if (erase) {
        uint8_t rec[ZQ_XFER_ERASE_LEN] = {};
        rec[0] = type;
        zq::put_le32(rec + 1, size);
        zq::put_le32(rec + 5, chunk);
        ok = zelox_ll_exe_cmd(ll, kDirOut, ZQ_XFER_REQ, ZQ_XFER_SUB_ERASE, rec, sizeof rec, tm.erase_timeout_ms);
    } else {
        uint8_t rec[ZQ_XFER_ACTION_LEN] = {};
        rec[0] = type == ZQ_BIN_TYPE_ERASE ? ZQ_BIN_TYPE_CALIB_PKG : type;
        zq::put_le16(rec + 2, version);
        zq::put_le32(rec + 4, size);
        ok = zelox_ll_exe_cmd(ll, kDirOut, ZQ_XFER_REQ, ZQ_XFER_SUB_ACTION, rec, sizeof rec, tm.action_timeout_ms);
    }
    return ok ? 1 : -1;
}

// Reads an acknowledgement: the 13-byte record of sub-command 4 (or the
// 9-byte record of sub-command 5). 1 on success with number and status
// filled, -1 on failure.
static int al_data_read_action_info(zelox_ll_dev_t *ll, uint16_t sub, uint32_t *num, uint8_t *status,
                                    const zq_xfer_timing_t &tm) {
    uint8_t rec[ZQ_XFER_ACK_LEN] = {};
    const int len = sub == ZQ_XFER_SUB_ACK_SHORT ? ZQ_XFER_ACK_SHORT_LEN : ZQ_XFER_ACK_LEN;
    if (!zelox_ll_exe_cmd(ll, kDirIn, ZQ_XFER_REQ, sub, rec, len, tm.ack_timeout_ms)) return -1;
    *num = zq::get_le32(rec);
    *status = rec[4];
    return 1;
}

// Data info of one image type (sub-command 0). False when the exchange failed.
static bool al_get_data_info(zelox_ll_dev_t *ll, uint8_t type, data_info_t *out, const zq_xfer_timing_t &tm) {
    uint8_t rec[ZQ_XFER_INFO_LEN] = {};
    rec[0] = type;
    *out = data_info_t{};
    if (!zelox_ll_exe_cmd(ll, kDirIn, ZQ_XFER_REQ, ZQ_XFER_SUB_INFO, rec, sizeof rec, tm.info_timeout_ms)) {
        ZQ_LOGE("[%s]Cmd:(0x%x,0x%x) failed\n", ZQ_XFER_REQ, ZQ_XFER_SUB_INFO);
        return false;
    }
    out->type = rec[0];
    out->version = zq::get_le16(rec + 2);
    out->size = zq::get_le32(rec + 4);
    out->addr = zq::get_le32(rec + 8);
    return true;
}

// One piece of the stored image (sub-command 17). The request record asks
// for `want` bytes (at most 450) in bytes 4..5; the exchange answers with as
// many bytes as it sent, the 12 of the record, so a piece carries the first
// min(want, 12) bytes of the reply. Returns the bytes of image data received
// (left at the start of `buf`), or 0 when the exchange failed.
static uint32_t al_get_data_payload(zelox_ll_dev_t *ll, uint8_t *buf, uint32_t want, const zq_xfer_timing_t &tm) {
    memset(buf, 0, ZQ_XFER_PAYLOAD_REQ_LEN);
    zq::put_le16(buf + 4, static_cast<uint16_t>(want));
    if (!zelox_ll_exe_cmd(ll, kDirIn, ZQ_XFER_REQ, ZQ_XFER_SUB_PAYLOAD, buf, ZQ_XFER_PAYLOAD_REQ_LEN,
                          tm.payload_timeout_ms)) {
        ZQ_LOGE("[%s]Cmd:(0x%x,0x%x) failed\n", ZQ_XFER_REQ, ZQ_XFER_SUB_PAYLOAD);
        return 0;
    }
    return want < ZQ_XFER_PAYLOAD_REQ_LEN ? want : ZQ_XFER_PAYLOAD_REQ_LEN;
}

// The chunk loop of a write: every chunk carries its CRC and length, and is
// sent again until the camera's acknowledgement counts it. 1 when all chunks
// were accepted, -1 when one chunk failed too often.
static int zelox_data_pk_transf(zelox_ll_dev_t *ll, const uint8_t *image, uint32_t size, uint32_t chunk,
                                const zq_xfer_timing_t &tm) {
    const uint32_t n_chunks = size / chunk + (size % chunk ? 1u : 0u);
    buf_ptr pkt(static_cast<uint8_t *>(malloc(ZQ_XFER_CHUNK_HDR + static_cast<size_t>(chunk))));
    if (!pkt) {
        ZQ_LOGE("[%s]no memory\n");
        return -1;
    }
    uint32_t i = 0;
    int fails = 0;
    bool ack_lost = false; // the last acknowledgement of chunk i could not be read
    while (i < n_chunks) {
        if (fails > 3) {
            ZQ_LOGE("[%s]Data transfer failed.\n");
            return -1;
        }
        uint32_t num = 0;
        uint8_t status = 0;
        int ret;
        // The chunk may have arrived with only its acknowledgement lost; the
        // camera cannot tell a chunk sent twice from the next one, so look
        // at its count before sending the chunk again.
        if (ack_lost) {
            ack_lost = false;
            ret = al_data_read_action_info(ll, ZQ_XFER_SUB_ACK, &num, &status, tm);
            if (ret == 1 && num == i + 1) {
                i++;
                fails = 0;
                continue;
            }
        }

        const uint32_t off = i * chunk;
        const uint32_t len = size - off < chunk ? size - off : chunk;
        uint8_t *p = pkt.get();
        memcpy(p + ZQ_XFER_CHUNK_HDR, image + off, len);
        zq::put_le16(p, zq_crc16_xmodem(image + off, len));
        zq::put_le32(p + 2, len);
        const int sent = zelox_ll_tx_data(ll, p, static_cast<int>(ZQ_XFER_CHUNK_HDR + len));
        if (sent <= 0) {
            if (sent < 0) ZQ_LOGE("[%s]tx data failed\n");
            fails++;
            ZQ_LOGW("[%s]Data transfer failed D.\n");
            continue;
        }

        ret = al_data_read_action_info(ll, ZQ_XFER_SUB_ACK, &num, &status, tm);
        ZQ_LOGT("[%s]ret = %d status = %d  num = %d, index:%d\n", ret, status, static_cast<int>(num),
                static_cast<int>(i));
        if (ret != 1) {
            fails++;
            ack_lost = true;
            ZQ_LOGW("[%s]Data transfer failed C.\n");
            continue;
        }
        if (num == i + 1) {
            i++;
            fails = 0;
            continue;
        }
        if (num == i) {
            // The camera may still be counting: look once more.
            ZQ_LOGW("[%s]Data transfer failed A.indx:%d, :%d, retry..\n", static_cast<int>(i), static_cast<int>(i));
            ret = al_data_read_action_info(ll, ZQ_XFER_SUB_ACK, &num, &status, tm);
            zq_sleep_ms(tm.retry_pause_ms);
            if (ret == 1 && num == i + 1) {
                i++;
                fails = 0;
            } else {
                fails += 2;
            }
            continue;
        }
        fails++;
        ZQ_LOGW("[%s]Data transfer failed B.\n");
    }
    ZQ_LOGD("[%s]Data transfer finished.\n");
    return 1;
}

// Loads a whole image file. 1 on success; 0 when the file cannot be opened
// or is read short (no "Upgrade failed!"); -1 for a wrong size or no memory.
static int load_image(const char *path, buf_ptr *out, uint32_t *size_out) {
    file_ptr f(zq_fopen_file(__func__, path, "rb"));
    if (!f) {
        WLOGI("[%s]File open failed:%s\n", path);
        return 0;
    }
    struct stat st;
    int64_t fsize = 0;
    if (fstat(fileno(f.get()), &st) == 0) fsize = static_cast<int64_t>(st.st_size);
    WLOGD("[%s]File size:%d\n", log_int(fsize < 0 ? 0 : static_cast<uint64_t>(fsize)));
    if (fsize <= 0 || fsize > static_cast<int64_t>(ZQ_XFER_MAX_IMAGE)) {
        WLOGE("[%s]Wrong File size:%d\n", log_int(fsize < 0 ? 0 : static_cast<uint64_t>(fsize)));
        return -1;
    }
    const uint32_t size = static_cast<uint32_t>(fsize);
    buf_ptr image(static_cast<uint8_t *>(malloc(size)));
    if (!image) {
        WLOGE("[%s]no memory for %u bytes\n", size);
        return -1;
    }
    size_t got = 0;
    while (got < size) {
        size_t n = fread(image.get() + got, 1, size - got, f.get());
        if (n == 0) break;
        got += n;
    }
    WLOGD("[%s]File read ok,%d\n", static_cast<int>(got));
    // One byte more would mean the file grew after its size was taken.
    if (got != size || fgetc(f.get()) != EOF) {
        WLOGE("[%s]Firmware image file loading failed.\n");
        return 0;
    }
    WLOGI("[%s]Firmware image file loaded.\n");
    *out = std::move(image);
    *size_out = size;
    return 1;
}

// The steps of a write up to and including the chunk loop. 1 on success,
// -1 on a failure that ends in "Upgrade failed!", 0 on one that does not.
static int bin_data_write_steps(zelox_ll_dev_t *ll, uint8_t type, uint16_t version, const char *path,
                                const zq_xfer_timing_t &tm) {
    buf_ptr image;
    uint32_t size = 0;
    const int loaded = load_image(path, &image, &size);
    if (loaded != 1) return loaded;

    // The version rule needs the version really stored: no info, no write.
    data_info_t info;
    if (!al_get_data_info(ll, type, &info, tm)) return -1;
    WLOGD("[%s]Version:%hu,type:%hu, addr:0x%x,data size:%d\n", info.version, static_cast<unsigned short>(info.type),
          info.addr, static_cast<int>(info.size));

    if (!(info.version < version || info.version > 64999 || type == ZQ_BIN_TYPE_CALIB_PKG)) {
        WLOGI("[%s]Can't upgrade from %d to %d\n", static_cast<int>(info.version), static_cast<int>(version));
        return -1;
    }
    WLOGI("[%s]Upgrade from v%d to v%d\n", static_cast<int>(info.version), static_cast<int>(version));

    const uint32_t chunk = ll->if_info.type == DEV_IF_ETH ? ZQ_XFER_CHUNK_ETH : ZQ_XFER_CHUNK_USB;

    WLOGD("[%s]send action info\n");
    if (al_data_send_action_info(ll, type, version, size, chunk, false, tm) != 1) return -1;
    WLOGD("[%s]send action pack read\n");
    uint32_t num = 0;
    uint8_t status = 0;
    if (al_data_read_action_info(ll, ZQ_XFER_SUB_ACK, &num, &status, tm) != 1 || num != 0 ||
        status != ZQ_XFER_ACK_ACTION) {
        WLOGE("[%s]Wrong ACK(NUM:%d,VER:%d)\n", static_cast<int>(num), static_cast<int>(version));
        return -1;
    }
    WLOGD("[%s]INFO ack ok\n");

    WLOGI("[%s] * Erase ...\n");
    if (al_data_send_action_info(ll, type, version, size, chunk, true, tm) != 1) {
        WLOGE("[%s]wait cfm failed.....\n");
        return -1;
    }
    WLOGD("[%s]loop check.....\n");
    // The erase may take long, but not for ever.
    const uint64_t limit_ms = tm.erase_base_ms + static_cast<uint64_t>(tm.erase_per_mib_ms) * ((size + 0xFFFFFu) >> 20);
    const uint64_t start = zq_time_ms();
    for (;;) {
        if (al_data_read_action_info(ll, ZQ_XFER_SUB_ACK, &num, &status, tm) != 1) {
            WLOGE("[%s]DATA ACK failed\n");
            return -1;
        }
        WLOGD("[%s]erase ack,%d\n", status);
        if (status != ZQ_XFER_ACK_BUSY) break;
        if (zq_time_ms() - start >= limit_ms) {
            WLOGE("[%s]erase still busy after %u ms\n", static_cast<unsigned>(zq_time_ms() - start));
            return -1;
        }
        if (tm.erase_poll_ms) zq_sleep_ms(tm.erase_poll_ms);
    }
    WLOGI("[%s]erase ok,%d\n", status);

    if (type == ZQ_BIN_TYPE_ERASE) return 1;

    WLOGI("[%s] * Write ...\n");
    if (num != 0 || status != ZQ_XFER_ACK_READY) return -1;
    return zelox_data_pk_transf(ll, image.get(), size, chunk, tm);
}

extern "C" {

ZELOX_API int zelox_bin_data_write(zelox_ll_dev_t *ll, uint8_t type, uint16_t version, uint32_t value,
                                   const char *path) {
    (void)value;
    ZQ_LOGT("[%s]name:%s, type:%hu, version:%hu\n", path ? path : "(null)", static_cast<unsigned short>(type), version);
    if (!ll || !path) {
        ZQ_LOGE("[%s]Wrong params\n");
        return -1;
    }
    const zq_xfer_timing_t tm = zq_xfer_timing();
    const int r = bin_data_write_steps(ll, type, version, path, tm);
    if (r != 1) {
        if (r < 0) ZQ_LOGI("[%s]Upgrade failed!\n");
        return -1;
    }
    if (type == ZQ_BIN_TYPE_ERASE) return 1;

    if (type == BIN_DATA_TYPE_MCU) {
        ZQ_LOGW("[%s] * Wait board to reset...\n");
        ZQ_LOGW("[%s]----------------------------------------------------------\n");
        ZQ_LOGW("[%s]!!! DO NOT RESET or POWER OFF the board until return !!!!\n");
        ZQ_LOGW("[%s]----------------------------------------------------------\n");
        QuietLogging quiet;
        zelox_ll_dev_reset(ll, DEV_RST_DEV);
        zq_sleep_ms(tm.reset_wait_ms);
    } else if (type == BIN_DATA_TYPE_CALIB || type == ZQ_BIN_TYPE_CALIB_PKG) {
        ZQ_LOGW("[%s]----------------------------------------------------------\n");
        ZQ_LOGW("[%s]!!! DO NOT RESET or POWER OFF the board until return !!!!\n");
        ZQ_LOGW("[%s]----------------------------------------------------------\n");
        QuietLogging quiet;
        zq_sleep_ms(tm.calib_wait_ms);
    }
    return 1;
}

ZELOX_API int zelox_bin_data_read(zelox_ll_dev_t *ll, uint8_t type, const char *path) {
    if (!ll || !path) {
        ZQ_LOGE("[%s]Wrong params\n");
        return -1;
    }
    const zq_xfer_timing_t tm = zq_xfer_timing();
    ZQ_LOGD("[%s]Get info\n");
    data_info_t info;
    if (!al_get_data_info(ll, type, &info, tm)) return -1;
    ZQ_LOGI("[%s]Version:%hu,type:%hu, addr:0x%x,data size:%d\n", info.version, static_cast<unsigned short>(info.type),
            info.addr, static_cast<int>(info.size));
    if (info.size == ZQ_XFER_NO_DATA) {
        ZQ_LOGE("[%s]No valid data to read, please check\n");
        return -1;
    }
    // The size comes from the camera: it may not drive the loop or the file
    // beyond what an image can be.
    if (info.size > ZQ_XFER_MAX_IMAGE) {
        ZQ_LOGE("[%s]Wrong data size:%u\n", info.size);
        return -1;
    }
    file_ptr f(zq_fopen_file(__func__, path, "wb+"));
    if (!f) {
        ZQ_LOGE("[%s]File open failed\n");
        return -1;
    }
    uint8_t piece[ZQ_XFER_PAYLOAD_REQ_LEN];
    for (uint32_t done = 0; done < info.size;) {
        const uint32_t want = info.size - done < ZQ_XFER_PIECE ? info.size - done : ZQ_XFER_PIECE;
        const uint32_t got = al_get_data_payload(ll, piece, want, tm);
        bool ok = got > 0;
        if (ok && fwrite(piece, 1, got, f.get()) != got) {
            ZQ_LOGE("[%s]File write failed\n");
            ok = false;
        }
        if (!ok) {
            // Half an image is no image: leave no file that looks like one.
            f.reset();
            remove(path);
            return -1;
        }
        done += got;
    }
    if (fclose(f.release()) != 0) {
        ZQ_LOGE("[%s]File write failed\n");
        remove(path);
        return -1;
    }
    return 1;
}

ZELOX_API bool zelox_ll_firmware_upgrade(zelox_ll_dev_t *ll, uint8_t type, uint16_t version, const char *path) {
    return zelox_bin_data_write(ll, type, version, 0, path) == 1;
}

} // extern "C"
