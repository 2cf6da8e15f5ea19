// CPU features the drivers' vector workers choose their forms by.
#pragma once

namespace zq {

// AVX-512 F, BW, VL and DQ: the sixteen-lane forms.
bool cpu_has_avx512();

// The same with VBMI (byte permutes across the whole register).
bool cpu_has_avx512_vbmi();

// The same with VBMI and VPOPCNTDQ (per-lane bit counts).
bool cpu_has_avx512_vpopcntdq();

} // namespace zq
