// The two transport backends behind the zelox_ll_* front.
#pragma once

#include "zelox.h"

extern "C" {
extern const zelox_ll_ops_t usb_ll_ops;  // USB cameras through libusb
extern const zelox_ll_ops_t file_ll_ops; // recordings replayed as devices
}

// Test hook (not exported): replaces the backend tables the front uses.
// NULL restores the built-in table of that slot.
void zq_ll_test_set_backends(const zelox_ll_ops_t *usb, const zelox_ll_ops_t *file);

// The transport debug level last set through zelox_ll_set_debug, or -1 when
// it was never set (the backends then keep their built-in default).
int zq_ll_debug_level(void);
