// The two transport backends behind the zelox_ll_* front.
#pragma once

#include "zelox.h"

extern "C" {
extern const zelox_ll_ops_t usb_ll_ops;  // USB cameras through libusb
extern const zelox_ll_ops_t file_ll_ops; // recordings replayed as devices
}
