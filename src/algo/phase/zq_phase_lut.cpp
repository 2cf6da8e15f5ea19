// Printers of the phase tables: the C source of an arctangent or a sine table
// of any size, on standard output. The built-in tables (zq_phase_lut_data.cpp)
// are what these print for 4096 and 8192 entries.
#include "zq_phase_lut.h"
#include "zq_internal.h"

#include <cmath>
#include <cstdio>

extern "C" {

ZELOX_API int zq_math_lut_print_arctan2(int n) {
    printf("#define ARCTAN2_LUT_NUM %d\n", n);
    printf("const uint16_t g_atan2_LUT[ARCTAN2_LUT_NUM] = {\n");
    if (n > 0) {
        const double last = static_cast<double>(n) - 1.0;
        for (int i = 0; i < n; i++) {
            // In [0, 4096]: i <= n - 1, so the angle lies in [0, pi/4].
            const double v = std::round(std::atan2(static_cast<double>(i), last) * 32768 / 6.283185307179586);
            printf("%u, ", static_cast<unsigned>(static_cast<uint16_t>(static_cast<int>(v))));
            if (i % 16 == 15) printf("\n    ");
        }
        if (n % 16 != 0) printf("\n");
    }
    return printf("};\n");
}

ZELOX_API int zq_math_lut_print_sinf(int n) {
    printf("#define SIN_LUT_NUM %d\n", n);
    printf("const float g_sin_LUT[SIN_LUT_NUM] = {\n");
    if (n > 0) {
        for (int i = 0; i < n; i++) {
            // i + i formed in double: exact, and no int overflow for large n.
            const float v = static_cast<float>(
                std::sin((static_cast<double>(i) + static_cast<double>(i)) * 3.141592653589793 / n));
            printf("%f, ", static_cast<double>(v));
            if (i % 16 == 15) printf("\n    ");
        }
        if (n % 16 != 0) printf("\n");
    }
    return printf("};\n");
}

} // extern "C"
