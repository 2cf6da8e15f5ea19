// The vector form of the chains' hole filling (zq_fill_holes.h), written
// once for the SSE2, AVX2 and AVX-512 files, each of which gives it its
// lane operations. Every pixel's window is computed, hole or not, so the
// time does not depend on how many holes there are.
//
// The offers of each source row (its values, 0 for a pixel without
// amplitude at 32768 or more) are computed once, into one of three lines
// (rows i - 1, i and i + 1, clamped at the top and bottom). For output row
// i, each vector of columns takes the largest offer of the three lines in
// each column (V), then the largest V of each column and its two
// neighbours, whose lanes come from the vectors before and after it: the
// vector after it is computed a step ahead, the offers of row i + 1 going
// into their line on the way. A hole takes that maximum, every other pixel
// keeps its value (and with kBlank, a pixel without amplitude becomes 0, as
// blank_without_amplitude does after the filling). The centre of a hole's
// window offers 0 and changes nothing, so it is taken with the rest.
//
// A row goes in chunks of whole vectors (so that the lines fit on the
// stack), and the last columns, when the width is not a whole number of
// vectors, as one more vector that ends at the last column (it computes
// the columns it shares with the chunk before it again, to the same
// values). Left of column 0 and right of the last column the window repeats
// the border column, which is in the window anyway: 0 stands for them. At
// the borders between chunks the V of the column beyond is computed pixel
// by pixel.
//
// Include it only from a file compiled for the lanes' instruction set,
// after its target pragma: everything here lives in an unnamed namespace,
// so each including file compiles its own copy for its own target.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq {
namespace {

// Columns a chunk takes at most (a whole number of vectors of every path).
constexpr uint32_t kFillChunk = 1024;

inline uint16_t fill_offer(uint16_t v, int32_t a) { return (a == 0 && v >= 0x8000u) ? 0 : v; }

// The largest offer of column x in rows i - 1 .. i + 1 (clamped). No
// library template here (not even std::initializer_list): a template
// instance compiled for a wider instruction set could be the one the linker
// keeps for every file.
inline uint16_t fill_column(const uint16_t *src, const int32_t *amp, uint32_t w, uint32_t h, uint32_t i, uint32_t x) {
    const uint32_t rows[3] = {i > 0 ? i - 1 : 0, i, i + 1 < h ? i + 1 : h - 1};
    uint16_t m = 0;
    for (uint32_t k = 0; k < 3; k++) {
        const size_t p = static_cast<size_t>(rows[k]) * w + x;
        const uint16_t o = fill_offer(src[p], amp[p]);
        m = o > m ? o : m;
    }
    return m;
}

// Ops gives: V, N (lanes), load, store, max (unsigned), offered (the offers
// of N pixels from their values and amplitudes), pick (the value where it is
// not 0, else the maximum), blank (a vector with 0 where the N amplitudes
// are 0), first and last (a vector holding x in lane 0 or
// lane N - 1, 0 elsewhere), and the moves by one lane, which work in
// 128-bit blocks as the byte shifts of every instruction set do: before
// (the vector's blocks each preceded by its own: the last block of prev,
// then the blocks of cur but its last), after (the blocks following each
// of cur's: cur's but its first, then the first of next), left (cur moved
// up by one lane, each block's lane 0 from lane 7 of the same block of
// before) and right (cur moved down by one lane, each block's last lane
// from lane 0 of the same block of after).
//
// Columns j0 .. j0 + n - 1 of every row; n is a whole number of vectors,
// at most kFillChunk; h >= 1.
template <class Ops, bool kBlank>
void fill_chunk(uint16_t *dst, const uint16_t *src, const int32_t *amp, uint32_t w, uint32_t h, uint32_t j0,
                uint32_t n) {
    using V = typename Ops::V;
    constexpr uint32_t N = Ops::N;
    // Row r's offers in lines[r % 3]; the lines are not a multiple of 4 KiB
    // apart, so that a store to one and loads from the others at the same
    // column do not look alike to the CPU's address checks.
    alignas(64) uint16_t lines[3][kFillChunk + 64];
    {
        const uint16_t *s = src + j0;
        const int32_t *a = amp + j0;
        for (uint32_t c = 0; c < n; c += N) Ops::store(lines[0] + c, Ops::offered(s + c, a + c));
    }
    for (uint32_t i = 0; i < h; i++) {
        const uint16_t *up = lines[(i > 0 ? i - 1 : 0) % 3], *mid = lines[i % 3];
        uint16_t *down = lines[(i + 1) % 3];
        const size_t below = static_cast<size_t>(i + 1 < h ? i + 1 : h - 1) * w + j0;
        const uint16_t *sd = src + below;
        const int32_t *ad = amp + below;
        const uint16_t *s = src + static_cast<size_t>(i) * w + j0;
        const int32_t *a = amp + static_cast<size_t>(i) * w + j0;
        uint16_t *d = dst + static_cast<size_t>(i) * w + j0;
        auto put = [&](size_t c, V m) {
            const V out = Ops::pick(Ops::load(s + c), m);
            Ops::store(d + c, kBlank ? Ops::blank(out, a + c) : out);
        };
        const V before = Ops::last(j0 > 0 ? fill_column(src, amp, w, h, i, j0 - 1) : 0);
        const V after = Ops::first(j0 + n < w ? fill_column(src, amp, w, h, i, j0 + n) : 0);
        const V od = Ops::offered(sd, ad);
        Ops::store(down, od);
        V cur = Ops::max(Ops::max(Ops::load(up), Ops::load(mid)), od);
        V jp = Ops::before(before, cur);
        // The vector after c: the same index into pointers one vector on.
        const uint16_t *sdn = sd + N, *upn = up + N, *midn = mid + N;
        const int32_t *adn = ad + N;
        uint16_t *downn = down + N;
        // One step: the V of the vector after c (its offers of row i + 1
        // stored on the way) and row i's output at c.
        auto step = [&](size_t c, V cur, V jp) {
            const V o = Ops::offered(sdn + c, adn + c);
            Ops::store(downn + c, o);
            const V next = Ops::max(Ops::max(Ops::load(upn + c), Ops::load(midn + c)), o);
            put(c, Ops::max(cur, Ops::max(Ops::left(cur, jp), Ops::right(cur, Ops::after(cur, next)))));
            return next;
        };
        size_t c = 0;
        // Two steps a turn, the vectors taking each other's parts.
        for (; c + 2 * N < n; c += 2 * N) {
            const V b = step(c, cur, jp);
            const V jb = Ops::before(cur, b);
            cur = step(c + N, b, jb);
            jp = Ops::before(b, cur);
        }
        if (c + N < n) {
            const V b = step(c, cur, jp);
            jp = Ops::before(cur, b);
            cur = b;
            c += N;
        }
        put(c, Ops::max(cur, Ops::max(Ops::left(cur, jp), Ops::right(cur, Ops::after(cur, after)))));
    }
}

// The whole image; w >= N, h >= 1.
template <class Ops, bool kBlank>
void fill_rows(uint16_t *dst, const uint16_t *src, const int32_t *amp, uint32_t w, uint32_t h) {
    constexpr uint32_t N = Ops::N;
    static_assert(kFillChunk % N == 0, "a chunk is a whole number of vectors");
    const uint32_t whole = w - w % N;
    for (uint32_t j0 = 0; j0 < whole; j0 += kFillChunk)
        fill_chunk<Ops, kBlank>(dst, src, amp, w, h, j0, whole - j0 < kFillChunk ? whole - j0 : kFillChunk);
    if (whole < w) fill_chunk<Ops, kBlank>(dst, src, amp, w, h, w - N, N);
}

template <class Ops>
void fill_rows(uint16_t *dst, const uint16_t *src, const int32_t *amp, uint32_t w, uint32_t h, bool blank) {
    if (blank)
        fill_rows<Ops, true>(dst, src, amp, w, h);
    else
        fill_rows<Ops, false>(dst, src, amp, w, h);
}

} // namespace
} // namespace zq
