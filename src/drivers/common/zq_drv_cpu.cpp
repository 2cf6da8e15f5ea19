/*
 * Detects AVX-512 feature sets, each test requiring the one before, so vpopcntdq implies vbmi
 * implies F, BW, VL and DQ.
 */
#include "zq_drv_cpu.h"

namespace zq {

bool cpu_has_avx512() {
    // A function-local static: the CPU is queried once, on the first call, and C++ makes that
    // initialisation thread-safe.
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
    return has;
}

bool cpu_has_avx512_vbmi() {
    static const bool has = cpu_has_avx512() && __builtin_cpu_supports("avx512vbmi");
    return has;
}

bool cpu_has_avx512_vpopcntdq() {
    static const bool has = cpu_has_avx512_vbmi() && __builtin_cpu_supports("avx512vpopcntdq");
    return has;
}

} // namespace zq
