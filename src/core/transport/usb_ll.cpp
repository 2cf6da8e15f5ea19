// Placeholder table: the backend is not built yet, so it opens nothing.
#include "zq_ll_backends.h"

namespace {
bool usb_ll_init() { return true; }
void usb_ll_uninit() {}
} // namespace

extern "C" const zelox_ll_ops_t usb_ll_ops = {
    usb_ll_init, usb_ll_uninit, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,      nullptr,       nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,      nullptr,       nullptr, nullptr, nullptr,
};
