// Run-time choice between the scalar reference paths and the AVX2 and
// AVX-512 paths.
#include "zq_algo_internal.h"

#include <atomic>

namespace zq::algo {

namespace {
// Holds the chosen Path as an int so that it can be atomic, starting at Auto; relaxed order
// suffices because each call reads it once.
std::atomic<int> g_path{static_cast<int>(Path::Auto)};
} // namespace

bool cpu_has_avx2() {
    // The static is set once, on the first call, and later calls reuse it.
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
}

bool cpu_has_avx512() {
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
    return has;
}

void set_path(Path p) { g_path.store(static_cast<int>(p), std::memory_order_relaxed); }

Path get_path() { return static_cast<Path>(g_path.load(std::memory_order_relaxed)); }

// Any path but Scalar allows AVX2, but only where the CPU has it.
bool use_avx2() { return get_path() != Path::Scalar && cpu_has_avx2(); }

// Only Auto allows AVX-512.
bool use_avx512() { return get_path() == Path::Auto && cpu_has_avx512(); }

bool size_ok(const char *func, int w, int h) {
    // A 1x100 image is rejected, logged and reported as false.
    if (w < 2 || h < 2) {
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s] wrong parameter:w/h=%d/%d\n", func, w, h);
        return false;
    }
    return true;
}

} // namespace zq::algo
