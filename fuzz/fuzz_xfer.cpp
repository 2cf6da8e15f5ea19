// Data-image transfer against a camera whose every answer comes from the
// input: command results, info, acknowledgement and payload replies, and
// bulk OUT results. Whatever the camera says, a write or read must end (no
// hang), touch no memory outside its buffers, and leave at most the bytes
// the camera sent in the output file.
//
// Input: byte 0 = mode (bit 0: read instead of write; bit 1: network chunk
// size; bits 2-3: image type 0..3), bytes 1-2 = image size - 1 (mod 4000)
// for a write, rest = the camera's answers, consumed in order:
//   exe_cmd: one byte, bit 0 = success; an IN command then takes `len`
//            reply bytes (zeros once the input runs out);
//   tx_data: one byte, % 4: 0 -> -1, 1 -> 0, else the full length.
// An exhausted input fails every command, which ends every loop.
#include "zelox.h"
#include "zq_internal.h"
#include "zq_xfer.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const uint8_t *g_in = nullptr;
size_t g_left = 0;
uint64_t g_file_bytes_max = 0; // bytes the camera could have sent for the read

bool take(uint8_t *b) {
    if (!g_left) return false;
    *b = *g_in++;
    g_left--;
    return true;
}

bool f_exe(zelox_ll_dev_t *, uint8_t dir, uint8_t, uint16_t val, void *buf, int len, int) {
    uint8_t b;
    if (!take(&b) || !(b & 1)) return false;
    if (dir == 0) {
        uint8_t *p = static_cast<uint8_t *>(buf);
        for (int i = 0; i < len; i++) {
            uint8_t c = 0;
            take(&c);
            p[i] = c;
        }
        if (val == ZQ_XFER_SUB_PAYLOAD) g_file_bytes_max += static_cast<uint64_t>(len);
    }
    return true;
}

int f_tx(zelox_ll_dev_t *, const void *buf, int len) {
    // The chunk's own length field must describe the packet.
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    if (len < ZQ_XFER_CHUNK_HDR) __builtin_trap();
    uint32_t n;
    memcpy(&n, p + 2, 4);
    if (n + ZQ_XFER_CHUNK_HDR != static_cast<uint32_t>(len)) __builtin_trap();
    uint8_t b;
    if (!take(&b)) return -1;
    switch (b % 4) {
    case 0: return -1;
    case 1: return 0;
    default: return len;
    }
}

bool f_reset(zelox_ll_dev_t *, uint8_t) {
    uint8_t b;
    return take(&b) && (b & 1);
}

zelox_ll_ops_t make_ops() {
    zelox_ll_ops_t t{};
    t.exe_cmd = f_exe;
    t.tx_data = f_tx;
    t.dev_reset = f_reset;
    return t;
}
const zelox_ll_ops_t g_ops = make_ops();

std::string g_img_path, g_out_path;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zq_log_cfg(nullptr, 0, LOG_LEVEL_NONE, 0);
    zq_log_cfg(nullptr, 1, LOG_LEVEL_NONE, 0);
    zq_xfer_timing_t t = zq_xfer_timing();
    t.retry_pause_ms = 0;
    t.erase_poll_ms = 0;
    t.erase_base_ms = 0; // one busy answer ends the erase
    t.erase_per_mib_ms = 0;
    t.reset_wait_ms = 0;
    t.calib_wait_ms = 0;
    zq_xfer_test_set_timing(&t);
    g_img_path = "/tmp/zq_fuzz_xfer_img_" + std::to_string(getpid());
    g_out_path = "/tmp/zq_fuzz_xfer_out_" + std::to_string(getpid());
    atexit([] {
        remove(g_img_path.c_str());
        remove(g_out_path.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const uint8_t mode = data[0];
    const uint8_t type = static_cast<uint8_t>((mode >> 2) & 3);
    zelox_ll_dev_t ll{};
    ll.if_info.type = (mode & 2) ? DEV_IF_ETH : DEV_IF_USB;
    ll.ops = &g_ops;
    g_in = data + 3;
    g_left = size - 3;
    g_file_bytes_max = 0;

    if (mode & 1) {
        remove(g_out_path.c_str());
        int r = zelox_bin_data_read(&ll, type, g_out_path.c_str());
        FILE *f = fopen(g_out_path.c_str(), "rb");
        if (r == 1 && !f) __builtin_trap();
        if (f) {
            fseek(f, 0, SEEK_END);
            long n = ftell(f);
            fclose(f);
            if (r != 1 || n < 0 || static_cast<uint64_t>(n) > g_file_bytes_max) __builtin_trap();
        }
    } else {
        const size_t img = 1 + (static_cast<size_t>(data[1] | (data[2] << 8)) % 4000);
        std::vector<uint8_t> bytes(img);
        for (size_t i = 0; i < img; i++) bytes[i] = static_cast<uint8_t>(i * 31u);
        FILE *f = fopen(g_img_path.c_str(), "wb");
        if (!f) return 0;
        fwrite(bytes.data(), 1, img, f);
        fclose(f);
        int r = zelox_bin_data_write(&ll, type, 2, 0, g_img_path.c_str());
        if (r != 1 && r != -1) __builtin_trap();
    }
    return 0;
}
