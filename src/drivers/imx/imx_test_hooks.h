// Internal hooks of the IMX driver for tests (not exported).
#pragma once

#include "zelox.h"
#include "zq_internal.h"

namespace zq::imx {

// Replaces the clock of the frame statistics (temperature monitor, frame-rate
// window); NULL restores zq_gettimeofday.
using ClockFn = int (*)(zq_timeval_t *tv);
void set_clock_for_tests(ClockFn fn);

// True when the product string names an IMX570 camera ("IMX570-..." or a
// model field "S<n>C<n>").
bool product_matches_imx570(const zelox_dev_t *dev);

} // namespace zq::imx
