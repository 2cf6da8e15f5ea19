// Data-image transfer (request 0xCC): internal pieces shared with tests.
#pragma once

#include "zelox.h"

#include <cstddef>
#include <cstdint>

// Request code and sub-commands of the data-image protocol.
#define ZQ_XFER_REQ 0xCC
#define ZQ_XFER_SUB_INFO 0      // data info, 16 bytes, device to host
#define ZQ_XFER_SUB_ACTION 1    // action record, 12 bytes, host to device
#define ZQ_XFER_SUB_ACK 4       // acknowledgement, 13 bytes, device to host
#define ZQ_XFER_SUB_ACK_SHORT 5 // short acknowledgement, 9 bytes (unused)
#define ZQ_XFER_SUB_ERASE 7     // erase record, 13 bytes, host to device
#define ZQ_XFER_SUB_PAYLOAD 17  // payload request, 12 bytes, device to host

#define ZQ_XFER_INFO_LEN 16
#define ZQ_XFER_ACTION_LEN 12
#define ZQ_XFER_ACK_LEN 13
#define ZQ_XFER_ACK_SHORT_LEN 9
#define ZQ_XFER_ERASE_LEN 13
#define ZQ_XFER_PAYLOAD_REQ_LEN 12

// Image types beyond zelox_bin_data_type_e.
#define ZQ_BIN_TYPE_CALIB_PKG 3 // calibration package
#define ZQ_BIN_TYPE_ERASE 0xFF  // erase the area, write nothing

// Acknowledgement states.
#define ZQ_XFER_ACK_READY 1  // ready for data
#define ZQ_XFER_ACK_ACTION 3 // action accepted
#define ZQ_XFER_ACK_BUSY 4   // erase still running

// Chunks: 2-byte CRC, 4-byte length, then the data.
#define ZQ_XFER_CHUNK_HDR 6
#define ZQ_XFER_CHUNK_USB 65530u
#define ZQ_XFER_CHUNK_ETH 1016u
// Largest image accepted for writing, and largest stored image read back.
#define ZQ_XFER_MAX_IMAGE (100u * 1024u * 1024u)
// Most bytes one payload request asks for, and the stored size meaning
// "nothing stored".
#define ZQ_XFER_PIECE 450u
#define ZQ_XFER_NO_DATA 0xFFFFFFFFu

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final XOR.
uint16_t zq_crc16_xmodem(const void *data, size_t len);

// Waits and command timeouts of the transfer. The defaults are the camera
// protocol's; tests shorten them through zq_xfer_test_set_timing.
struct zq_xfer_timing_t {
    int info_timeout_ms;       // sub-command 0
    int action_timeout_ms;     // sub-command 1
    int ack_timeout_ms;        // sub-command 4
    int erase_timeout_ms;      // sub-command 7
    int payload_timeout_ms;    // sub-command 17
    uint32_t retry_pause_ms;   // after the second look at a repeated acknowledgement
    uint32_t erase_poll_ms;    // between two "erase busy" acknowledgements
    uint32_t erase_base_ms;    // an erase may stay busy this long ...
    uint32_t erase_per_mib_ms; // ... plus this much per MiB of image
    uint32_t reset_wait_ms;    // after a firmware image, while the camera restarts
    uint32_t calib_wait_ms;    // after a calibration image, while the camera stores it
};

// The timing in force (a copy).
zq_xfer_timing_t zq_xfer_timing(void);
// Test hook (not exported): replaces the timing; NULL restores the defaults.
void zq_xfer_test_set_timing(const zq_xfer_timing_t *t);
