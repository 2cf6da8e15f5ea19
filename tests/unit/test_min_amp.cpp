// The shared minimum-amplitude loops against their per-pixel rules, on
// random amplitudes (negative ones read as large unsigned numbers), random
// mask states, band edges at 0 and at the top, and lengths that leave tails.
#include "zq_min_amp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// A band paired with a label that is printed when a comparison fails.
struct Case {
    zq::AmpBand band;
    const char *what;
};

} // namespace

TEST(MinAmp, LoopsFollowThePerPixelRules) {
    std::mt19937 rng(3);
    // Band fields in order are on_lo, on_hi, off_lo, off_hi. "Empty on band" has on_lo above
    // on_hi, so nothing can switch on.
    const Case cases[] = {
        {{900, 4000000, 500, 4000400}, "band with room on both sides"},
        {{100, UINT32_MAX, 1, UINT32_MAX}, "no upper edge, off only without amplitude"},
        {{0, UINT32_MAX, 0, UINT32_MAX}, "always on"},
        {{5000, 6000, 5000, 6000}, "no hysteresis"},
        {{7000, 6000, 100, UINT32_MAX - 5}, "empty on band"},
        {{0x80000000u, UINT32_MAX, 0x7FFFFFF0u, UINT32_MAX}, "only negative amplitudes switch on"},
    };
    // Lengths include 0, and values around 16 and odd sizes leave remainders after any whole
    // blocks.
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 333u, 4096u}) {
        for (const Case &c : cases) {
            std::vector<int32_t> amp(n);
            std::vector<uint8_t> mask(n);
            std::vector<uint16_t> dist(n);
            for (size_t i = 0; i < n; i++) {
                // Picks 0–3 take an edge minus 1, the edge, or plus 1, with unsigned wrap (0 - 1
                // gives UINT32_MAX). Pick 4 is zero, pick 5 is below 8,000,000, and picks 6–7
                // cover almost the full range.
                const uint32_t pick = rng() % 8;
                const uint32_t edges[] = {c.band.on_lo, c.band.on_hi, c.band.off_lo, c.band.off_hi};
                // Values at and next to the edges, zero, and anything.
                uint32_t v = pick < 4    ? edges[pick] + (rng() % 3) - 1
                             : pick == 4 ? 0u
                                         : rng() % (pick == 5 ? 8000000u : UINT32_MAX);
                // Values of 2^31 and above become negative int32 amplitudes.
                amp[i] = static_cast<int32_t>(v);
                mask[i] = static_cast<uint8_t>(rng() % 2);
                // Distances are 1–65535, never 0, so every zeroing shows up.
                dist[i] = static_cast<uint16_t>(1 + rng() % 65535);
            }
            std::vector<uint8_t> want_mask = mask;
            std::vector<uint16_t> want = dist, want_below = dist, want_blank = dist;
            for (size_t i = 0; i < n; i++) {
                const uint64_t v = static_cast<uint32_t>(amp[i]);
                // Inside the on band the mask is set; outside the off band it is cleared;
                // otherwise it keeps its old state. For example, amplitude 700 in the first band
                // keeps the mask as it was. The distance is zeroed wherever the final mask is 0.
                if (v >= c.band.on_lo && v <= c.band.on_hi)
                    want_mask[i] = 1;
                else if (v < c.band.off_lo || v > c.band.off_hi)
                    want_mask[i] = 0;
                if (!want_mask[i]) want[i] = 0;
                // Below and blank are simpler rules: zero under on_lo (compared unsigned), or zero
                // only where the amplitude is exactly 0.
                if (v < c.band.on_lo) want_below[i] = 0;
                if (amp[i] == 0) want_blank[i] = 0;
            }
            std::vector<uint8_t> got_mask = mask;
            std::vector<uint16_t> got = dist, got_below = dist, got_blank = dist;
            // Each routine works on its own copy, so the results are independent of one another.
            zq::min_amp_hysteresis(got_mask.data(), got.data(), amp.data(), n, c.band);
            zq::min_amp_below(got_below.data(), amp.data(), n, c.band.on_lo);
            zq::blank_without_amplitude(got_blank.data(), amp.data(), n);
            EXPECT_EQ(got_mask, want_mask) << c.what << ", n " << n;
            EXPECT_EQ(got, want) << c.what << ", n " << n;
            EXPECT_EQ(got_below, want_below) << c.what << ", n " << n;
            EXPECT_EQ(got_blank, want_blank) << c.what << ", n " << n;
        }
    }
}
