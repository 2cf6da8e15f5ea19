// Log lines of the sensor drivers. Driver messages carry a fixed operation
// name in their "[%s]" (the name the log readers know), which is not always
// the C++ function's own name: internal helpers live in namespaces and
// carry no leading underscore, so the name is passed explicitly.
#pragma once

#include "zelox.h"

namespace zq {

// Tag of a log level: 0 TRC, 1..3 DBG, 4 INF, 5 WRN, 6 ERR.
constexpr const char *drv_level_tag(int level) {
    return level <= 0 ? "TRC" : level <= 3 ? "DBG" : level == 4 ? "INF" : level == 5 ? "WRN" : "ERR";
}

} // namespace zq

// ZQ_DRV_LOG(level, "operation", "[%s]text %d\n", value): the level is
// named (LOG_LEVEL_ERROR, ...); the format must begin with "[%s]", which
// receives the operation name.
#define ZQ_DRV_LOG(level, name, fmt, ...)                                                                              \
    zq_log(nullptr, (level), zq::drv_level_tag(level), fmt, (name)__VA_OPT__(, ) __VA_ARGS__)
