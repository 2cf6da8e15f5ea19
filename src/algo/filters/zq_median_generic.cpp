// Exact median of a k x k window (k odd) with clamped coordinates, for any
// kernel the 3x3 and 5x5 networks do not cover.
//
// Both forms slide the window over the image in serpentine order (row 0 left
// to right, row 1 right to left, ...), removing the k values that leave and
// adding the k values that enter at every step:
//  - median_generic_list keeps the window in a sorted doubly linked list with
//    a median pointer and a balance counter (the reference);
//  - median_generic_hist keeps a two-level histogram of the window (65536
//    fine bins, 256 coarse bins) and moves the median value with a running
//    count of the values below it (the fast path). Its cost per pixel grows
//    with k instead of k^2, and its output is the same exact median.
#include "zq_algo_internal.h"

#include <cstdlib>
#include <cstring>

namespace zq::algo {

namespace {

inline uint16_t px(const uint16_t *src, int w, int h, int y, int x) {
    return src[static_cast<size_t>(clampi(y, 0, h - 1)) * static_cast<size_t>(w) +
               static_cast<size_t>(clampi(x, 0, w - 1))];
}

// ---- sorted list ---------------------------------------------------------------

struct Node {
    uint16_t val;
    Node *prev;
    Node *next;
};

struct SortedList {
    Node *head = nullptr;
    Node *tail = nullptr;
    Node *med = nullptr;
    int balance = 0; // elements after the median minus elements before it

    void rebalance() {
        if (balance >= 2) {
            med = med->next;
            balance = 0;
        } else if (balance <= -2) {
            med = med->prev;
            balance = 0;
        }
    }

    // Links n before `at` (at == nullptr: at the end).
    void link_before(Node *n, Node *at) {
        n->next = at;
        n->prev = at ? at->prev : tail;
        if (n->prev)
            n->prev->next = n;
        else
            head = n;
        if (at)
            at->prev = n;
        else
            tail = n;
    }

    // Inserts after every equal value already present.
    void insert(Node *n) {
        if (!med) {
            n->prev = n->next = nullptr;
            head = tail = med = n;
            balance = 0;
            return;
        }
        Node *at;
        if (n->val < med->val) {
            at = head;
            balance -= 1;
        } else {
            at = med;
            balance += 1;
        }
        while (at && at->val <= n->val) at = at->next;
        link_before(n, at);
        rebalance();
    }

    // True when n lies before the median in the list.
    bool before_median(const Node *n) const {
        if (n->val != med->val) return n->val < med->val;
        for (const Node *q = n; q && q->val == med->val; q = q->next)
            if (q == med) return true;
        return false;
    }

    void remove(Node *n) {
        if (n == med) {
            med = n->next;
            balance -= 1;
        } else if (before_median(n)) {
            balance += 1;
        } else {
            balance -= 1;
        }
        if (n->prev)
            n->prev->next = n->next;
        else
            head = n->next;
        if (n->next)
            n->next->prev = n->prev;
        else
            tail = n->prev;
        if (med) rebalance();
    }
};

// ---- two-level histogram ---------------------------------------------------------

struct Hist {
    uint32_t *fine;   // 65536 bins
    uint32_t *coarse; // 256 bins of 256 values
    uint32_t med = 0; // current median value
    uint32_t lt = 0;  // window values below med

    void add(uint16_t v) {
        fine[v]++;
        coarse[v >> 8]++;
        lt += v < med;
    }
    void sub(uint16_t v) {
        fine[v]--;
        coarse[v >> 8]--;
        lt -= v < med;
    }
    // Smallest non-empty bin above v (one exists).
    uint32_t next_above(uint32_t v) const {
        uint32_t u = v + 1;
        while (u < 65536 && (u & 255) != 0) {
            if (fine[u]) return u;
            u++;
        }
        uint32_t b = u >> 8;
        while (b < 256 && !coarse[b]) b++;
        for (u = b << 8;; u++)
            if (fine[u]) return u;
    }
    // Largest non-empty bin below v (one exists).
    uint32_t next_below(uint32_t v) const {
        uint32_t u = v;
        while ((u & 255) != 0) {
            u--;
            if (fine[u]) return u;
        }
        uint32_t b = u >> 8;
        while (!coarse[b - 1]) b--;
        for (u = (b << 8) - 1;; u--)
            if (fine[u]) return u;
    }
    // Moves med to the value of the given rank (0-based, ascending).
    void settle(uint32_t rank) {
        while (lt > rank) {
            med = next_below(med);
            lt -= fine[med];
        }
        while (lt + fine[med] <= rank) {
            lt += fine[med];
            med = next_above(med);
        }
    }
};

} // namespace

void median_generic_list(uint16_t *dst, const uint16_t *src, int w, int h, int k) {
    const int r = (k - 1) / 2;
    const int gw = w + 2 * r, gh = h + 2 * r;
    const size_t nodes_n = static_cast<size_t>(k) * static_cast<size_t>(k);
    Node **grid = static_cast<Node **>(
        zq_xmalloc(sizeof(Node *) * static_cast<size_t>(gw) * static_cast<size_t>(gh), "zq_median2d_u16", -3));
    Node *nodes = static_cast<Node *>(zq_xmalloc(sizeof(Node) * nodes_n, "_median2d_u16_add_val", -3));
    auto cell = [&](int y, int x) -> Node *& {
        return grid[static_cast<size_t>(y + r) * static_cast<size_t>(gw) + static_cast<size_t>(x + r)];
    };
    SortedList list;
    size_t used = 0;
    for (int y = -r; y <= r; y++)
        for (int x = -r; x <= r; x++) {
            Node *n = &nodes[used++];
            n->val = px(src, w, h, y, x);
            cell(y, x) = n;
            list.insert(n);
        }
    // Replaces the node of cell (oy, ox) by a node for cell (ny, nx).
    auto swap_cell = [&](int oy, int ox, int ny, int nx) {
        Node *n = cell(oy, ox);
        list.remove(n);
        n->val = px(src, w, h, ny, nx);
        cell(ny, nx) = n;
        list.insert(n);
    };
    int x = 0;
    for (int y = 0; y < h; y++) {
        const bool ltr = (y % 2) == 0;
        if (y > 0)
            for (int c = x - r; c <= x + r; c++) swap_cell(y - 1 - r, c, y + r, c);
        for (;;) {
            dst[static_cast<size_t>(y) * w + x] = list.med->val;
            if (ltr ? x == w - 1 : x == 0) break;
            if (ltr) {
                for (int yy = y - r; yy <= y + r; yy++) swap_cell(yy, x - r, yy, x + r + 1);
                x++;
            } else {
                for (int yy = y - r; yy <= y + r; yy++) swap_cell(yy, x + r, yy, x - r - 1);
                x--;
            }
        }
    }
    free(nodes);
    free(grid);
}

void median_generic_hist(uint16_t *dst, const uint16_t *src, int w, int h, int k) {
    const int r = (k - 1) / 2;
    const uint32_t rank = static_cast<uint32_t>((static_cast<int64_t>(k) * k - 1) / 2);
    Hist hs;
    hs.fine = static_cast<uint32_t *>(zq_xcalloc(65536 + 256, sizeof(uint32_t), "zq_median2d_u16", -3));
    hs.coarse = hs.fine + 65536;
    for (int y = -r; y <= r; y++)
        for (int x = -r; x <= r; x++) hs.add(px(src, w, h, y, x));
    hs.settle(rank);
    int x = 0;
    for (int y = 0; y < h; y++) {
        const bool ltr = (y % 2) == 0;
        if (y > 0) {
            for (int c = x - r; c <= x + r; c++) {
                hs.sub(px(src, w, h, y - 1 - r, c));
                hs.add(px(src, w, h, y + r, c));
            }
            hs.settle(rank);
        }
        for (;;) {
            dst[static_cast<size_t>(y) * w + x] = static_cast<uint16_t>(hs.med);
            if (ltr ? x == w - 1 : x == 0) break;
            const int out_c = ltr ? x - r : x + r;
            const int in_c = ltr ? x + r + 1 : x - r - 1;
            const int y0 = clampi(y - r, 0, h - 1), y1 = clampi(y + r, 0, h - 1);
            // Rows above and below the image repeat the border rows.
            const uint32_t top = static_cast<uint32_t>(y0 - (y - r)), bot = static_cast<uint32_t>((y + r) - y1);
            const uint16_t *so = src + static_cast<size_t>(clampi(out_c, 0, w - 1));
            const uint16_t *si = src + static_cast<size_t>(clampi(in_c, 0, w - 1));
            for (int yy = y0; yy <= y1; yy++) {
                const uint32_t rep = 1 + (yy == y0 ? top : 0) + (yy == y1 ? bot : 0);
                const uint16_t vo = so[static_cast<size_t>(yy) * w], vi = si[static_cast<size_t>(yy) * w];
                if (vo == vi) continue;
                hs.fine[vo] -= rep;
                hs.coarse[vo >> 8] -= rep;
                hs.fine[vi] += rep;
                hs.coarse[vi >> 8] += rep;
                hs.lt = hs.lt - (vo < hs.med ? rep : 0) + (vi < hs.med ? rep : 0);
            }
            x += ltr ? 1 : -1;
            hs.settle(rank);
        }
    }
    free(hs.fine);
}

} // namespace zq::algo
