// USB transport backend (usb_ll_ops): internal timing constants and their
// test hooks. Only zq_priv_usb_patience_set is exported from the shared
// library, for tests that reach it through ctypes.
#pragma once

#include "zelox.h"

#include <cstdint>

// Every wait of the backend. The defaults are the documented values; tests
// shorten them through usb_ll_test_set_timing() so that none waits seconds.
struct usb_ll_timing_t {
    uint32_t bulk_timeout_ms; // 8500: each bulk IN and bulk OUT transfer
    uint32_t cmd_timeout_ms;  // 1000: commands and status reads
    uint32_t poll_ms;         // 10: completion poll interval
    uint32_t poll_limit_ms;   // 2000: bound of one control transfer's completion
                              //   (longer when the caller's timeout is longer)
    uint32_t evt_slice_us;    // 200000: event handling slice of the event thread
    uint32_t reset_wait_ms;   // 200: pause before each reopen after a USB reset
    uint32_t reset_tries;     // 15: reopen attempts after a USB reset
    uint32_t busy_limit_ms;   // 5000: longest run of "busy" status replies accepted
    uint32_t cancel_wait_ms;  // 2000: wait for cancelled transfers to complete
                              //   (stop, close, a timed-out control transfer)
};

usb_ll_timing_t usb_ll_timing_default(void);
// The timing in force: a record that stays valid and unchanged for the
// process's life (a replacement publishes another).
const usb_ll_timing_t &usb_ll_timing(void);
// Test hook: replaces the timing constants; NULL restores the defaults. Safe
// from any thread, also while devices are open: a wait or transfer that
// begins afterwards uses the new timing, one under way keeps the timing it
// began with.
void usb_ll_test_set_timing(const usb_ll_timing_t *t);
// Test hook: a function the reopen after a USB reset runs before each try
// to find the camera again (attempt counts from 0), on the resetting thread
// with the device's mutex held; NULL removes it.
void usb_ll_test_set_reopen_try(void (*fn)(uint32_t attempt));
// The defaults with the command timeout, the bound of a control transfer's
// completion and the transfer timeout raised to at least `ms`: a busy test
// machine may take that long to schedule a simulated camera.
usb_ll_timing_t usb_ll_timing_patient(uint32_t ms);
// Exported for tests that reach the library only through its shared object
// (the Python module's simulated-camera tests, through ctypes); not part of
// the public header. Sets usb_ll_timing_patient(ms) as usb_ll_test_set_timing
// does (at any time); 0 restores the defaults.
extern "C" ZELOX_API void zq_priv_usb_patience_set(uint32_t ms);
