// Frame assembler for the camera's segmented bulk stream (zq_stream_*) and
// the segment header writer (zq_ostream_*).
//
// The stream is a sequence of segments: a 36-byte header (sync FB 98) and
// its payload. A frame spans one or more segments, and one segment may carry
// several whole frames. The feeder thread turns blocks of stream bytes into
// frame nodes; complete frames move to the ready list, which other threads
// drain with zq_stream_fetch_frames.
//
// Outcomes do not depend on how the stream is cut into blocks (as long as
// none is lost, below): the payload
// checksum carries partial words across blocks, a header that straddles two
// blocks and turns out invalid is rescanned from the byte after its FB, and
// frames completed inside a checksummed segment stay held until the
// segment's checksum has been verified.
//
// A block (one USB transfer) lost whole leaves a hole that byte counting
// cannot see: the segment it falls into takes its length from the bytes
// that follow, and the frame it completes would carry the next segment's
// header and payload. A feeder that knows it lost bytes says so
// (zq_stream_feed_gap): the segment is given up there. Otherwise a block
// that begins with a valid header while a segment's payload is still
// expected shows the hole (the segment ended where the block began), and
// the frames a segment completes, unless its payload checksum covers every
// byte of it, are held until its end is confirmed: by the sync pair and the
// next segment counter right after it, or, when other bytes follow, by the
// next header carrying the next segment counter; anything else drops them
// as discarded frames. A segment that ends with its block is taken as
// confirmed, so that a stream whose transfers end with their segments waits
// for nothing; a hole unseen by its feeder whose segment, counted on across
// it, ends exactly where a later block ends goes unnoticed. A continuation
// whose frame was never begun here (its first segment lost) counts as a
// discarded frame too, once, unless the capture joined the stream in the
// middle of that frame.
#include "zq_bytes.h"
#include "zq_internal.h"
#include "zq_stream_internal.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#endif

static_assert(sizeof(zq_frame_hdr_t) == 24, "frame header is 24 bytes on the wire");
static_assert(sizeof(zq_stream_hdr_t) == 36, "segment header is 36 bytes on the wire");
static_assert(sizeof(zq_stream_state_t) == 44, "statistics are eleven 32-bit words");
static_assert(std::endian::native == std::endian::little, "wire headers are copied into the records as they are");

// One allocation per frame (kept for a later frame once this one is taken
// or dropped, see spare): links, header, counters, then the frame's bytes;
// or, for a frame that goes straight to the destination a fetch offered
// (zq_stream_offer), the node alone with its bytes there.
// The node then holds the address of that place where its own bytes would
// begin. The capacity is the header's frame_size.
struct zq_frame_node_t {
    zq_frame_node_t *next;
    zq_frame_node_t *prev;
    zq_frame_hdr_t hdr;
    uint32_t filled; // bytes stored
    uint32_t landed; // 1: the bytes are at the offered place
    uint8_t *own() { return reinterpret_cast<uint8_t *>(this + 1); }
    uint8_t *data() {
        if (!landed) return own();
        uint8_t *p;
        memcpy(&p, own(), sizeof p);
        return p;
    }
};
static_assert(sizeof(zq_frame_node_t) % 16 == 0, "frame bytes start 16-byte aligned");

namespace {

constexpr uint32_t kHdrSize = ZQ_STREAM_HDR_SIZE;
constexpr uint32_t kMaxSegLen = 0x9FFFFFu;
constexpr uint32_t kMaxFrameSize = 134217727u;
constexpr uint8_t kSync0 = 0xFB;
constexpr uint8_t kSync1 = 0x98;
// Offset of the word that holds the payload checksum or the metadata length.
constexpr size_t kWordOfs = 28;
// Frames from this size on are copied with stores that bypass the cache.
constexpr uint32_t kStreamingMin = 1u << 20;
// Bytes after a held segment that confirm its end: sync pair and counter.
constexpr uint8_t kTailPeek = 4;
// Frame nodes kept for reuse once their frames are taken or dropped.
constexpr int kSpareMax = 3;

std::atomic<zq_stream_alloc_fn> g_node_alloc{nullptr};

void *node_alloc(size_t size) {
    zq_stream_alloc_fn fn = g_node_alloc.load(std::memory_order_relaxed);
    return fn ? fn(size) : malloc(size);
}

bool node_complete(const zq_frame_node_t *n) { return n->filled == n->hdr.frame_size; }

struct FrList {
    zq_frame_node_t *head = nullptr;
    zq_frame_node_t *tail = nullptr;

    void push_back(zq_frame_node_t *n) {
        n->next = nullptr;
        n->prev = tail;
        if (tail) {
            tail->next = n;
        } else {
            head = n;
        }
        tail = n;
    }
    void unlink(zq_frame_node_t *n) {
        if (n->prev) {
            n->prev->next = n->next;
        } else {
            head = n->next;
        }
        if (n->next) {
            n->next->prev = n->prev;
        } else {
            tail = n->prev;
        }
        n->next = n->prev = nullptr;
    }
    zq_frame_node_t *pop_front() {
        zq_frame_node_t *n = head;
        if (n) unlink(n);
        return n;
    }
    void free_all() {
        while (zq_frame_node_t *n = pop_front()) free(n);
    }
};

// Counters read by other threads. Each has one writer at a time (the feeder,
// or whoever holds the write lock for rdy_in_buf), so updates are plain
// relaxed load/store pairs.
using Counter = std::atomic<uint32_t>;

void add(Counter &c, uint32_t v) { c.store(c.load(std::memory_order_relaxed) + v, std::memory_order_relaxed); }
void set(Counter &c, uint32_t v) { c.store(v, std::memory_order_relaxed); }
uint32_t get(const Counter &c) { return c.load(std::memory_order_relaxed); }

struct Stats {
    Counter idx{0};
    Counter total{0};
    Counter discard_cnt{0};
    Counter overflow_cnt{0};
    Counter rdy_in_buf{0};
    Counter rdy_max_wl{0};
    Counter discard_bytes{0};
    Counter reset_sec{0};
    Counter reset_usec{0};
};

} // namespace

struct zq_stream_t {
    std::atomic<uint32_t> max_ready{0};
    pthread_rwlock_t lock;
    FrList rdy_list; // complete frames, oldest first; guarded by lock
    Stats st;

    // Everything below belongs to the feeding thread.
    FrList asm_list;         // frame nodes under assembly
    uint8_t hdr[kHdrSize]{}; // header being collected or in force
    uint8_t hdr_len = 0;     // bytes of hdr held
    zq_stream_hdr_t h{};     // hdr decoded, valid while hdr_len == 36
    uint8_t wait_bound = 0;  // skip segments until one with fr_bound
    uint8_t seg_done = 0;    // payload of the segment in force is complete
    uint8_t hold = 0;        // segment in force is checksummed and not yet verified
    // Frames completed by the last segment whose payload checksum did not
    // cover it all, waiting for its end to be confirmed: 0 none, 1 looking
    // for the sync pair and the next segment counter right after it
    // (tail_sync bytes of them seen so far), 2 other bytes followed it, so
    // the next header must carry segment counter tail_seg_idx + 1.
    uint8_t tail_hold = 0;
    uint8_t tail_sync = 0;
    uint16_t tail_seg_idx = 0;
    uint8_t joined = 0;     // a frame's first segment was taken since the reset
    int32_t lost_fidx = -1; // frame index last given up, counted once
    uint32_t gaps = 0;      // times a lost block was recognised (tests)
    uint32_t seg_used = 0;  // payload bytes of the segment in force consumed
    uint32_t seg_sum = 0;   // running payload checksum
    uint8_t carry[4]{};     // 1..3 payload bytes of an unfinished checksum word
    uint8_t carry_n = 0;
    uint16_t seg_frames = 0; // frames completed within the segment in force
    int32_t last_seg_idx = -1;
    int32_t last_frame_idx = -1;
    uint16_t frames_per_seg = 1;
    // The segment chain that feeds the incomplete frame under assembly: the
    // frame index of its segments and the counter of the last one stored.
    uint16_t chain_frame_idx = 0;
    uint16_t chain_seg_idx = 0;
    // Frames completed in asm_list that are not yet counted (held, or within
    // the chunk being stored), and complete frames already dropped because
    // more of them were pending than the ready list may keep.
    uint32_t asm_done = 0;
    uint32_t pend_done = 0;
    uint32_t early_cnt = 0;
    uint32_t early_bytes = 0;
    // Block being fed, for the log positions.
    const uint8_t *blk = nullptr;
    uint32_t blk_len = 0;
    // Destination offered for the next frame that begins (zq_stream_offer);
    // guarded by lock, as a fetch that takes a frame clears it.
    uint8_t *offer = nullptr;
    uint32_t offer_room = 0;
    // A frame went to the offered place and may not have been taken yet
    // (cleared when a fetch takes it, or by zq_stream_withdraw); guarded by
    // lock. While it is clear, ending an offer needs no hold on the feed.
    bool landed_out = false;
    // Whole segment handed over in place (zq_stream_whole_begin): its node,
    // and whether its header came into force as expected.
    zq_frame_node_t *whole = nullptr;
    bool whole_direct = false;
    // Nodes whose frames were taken or dropped, kept for the next frames
    // (freeing a frame-sized block and allocating the next one returns its
    // pages to the system and faults them in again, in every frame). Only
    // nodes with bytes of their own; a node is taken for a frame of the
    // size it holds, one of another size is freed on the way. The nodes
    // kept were alive together before, so they add nothing to what the
    // ready list's bound allows. Released by a reset.
    std::atomic<zq_frame_node_t *> spare[kSpareMax]{};
};

namespace {

bool hdr_valid(const uint8_t *b) {
    if (b[0] != kSync0 || b[1] != kSync1) return false;
    const uint32_t len = zq::get_le32(b + 4);
    const uint32_t fsize = zq::get_le32(b + 8);
    if (len < 1 || len > kMaxSegLen || fsize < 1 || fsize > kMaxFrameSize) return false;
    return zq_stream_hash16(b, 34, 0) == zq::get_le16(b + 34);
}

void add_noise(zq_stream_t *s, uint32_t n) {
    if (n) add(s->st.discard_bytes, n);
}

void forget_sequence(zq_stream_t *s) {
    s->last_seg_idx = -1;
    s->last_frame_idx = -1;
    s->frames_per_seg = 1;
}

zq_frame_node_t *cur_frame(zq_stream_t *s) {
    zq_frame_node_t *t = s->asm_list.tail;
    return (t && !node_complete(t)) ? t : nullptr;
}

// A node whose frame was taken or dropped: kept for reuse if there is room
// (not while a test's allocator is in place, which sees every allocation).
void release_node(zq_stream_t *s, zq_frame_node_t *n) {
    if (!n->landed && !g_node_alloc.load(std::memory_order_relaxed)) {
        for (std::atomic<zq_frame_node_t *> &slot : s->spare) {
            zq_frame_node_t *empty = nullptr;
            if (slot.compare_exchange_strong(empty, n, std::memory_order_release, std::memory_order_relaxed)) return;
        }
    }
    free(n);
}

// A kept node for a frame of fs bytes, or NULL.
zq_frame_node_t *reuse_node(zq_stream_t *s, uint32_t fs) {
    if (g_node_alloc.load(std::memory_order_relaxed)) return nullptr;
    for (std::atomic<zq_frame_node_t *> &slot : s->spare) {
        if (!slot.load(std::memory_order_relaxed)) continue;
        zq_frame_node_t *n = slot.exchange(nullptr, std::memory_order_acquire);
        if (!n) continue;
        if (n->hdr.frame_size == fs) return n;
        free(n); // of a size no longer in use
    }
    return nullptr;
}

void free_spares(zq_stream_t *s) {
    for (std::atomic<zq_frame_node_t *> &slot : s->spare) free(slot.exchange(nullptr, std::memory_order_acquire));
}

void free_discarded(zq_stream_t *s, zq_frame_node_t *n) {
    ZQ_LOGD("[%s]discard frame: idx = %d\n", static_cast<int>(n->hdr.frame_idx));
    release_node(s, n);
}

void _discard_cur_frame(zq_stream_t *s) {
    zq_frame_node_t *n = cur_frame(s);
    if (!n) return;
    add(s->st.discard_bytes, n->filled);
    add(s->st.discard_cnt, 1);
    s->lost_fidx = n->hdr.frame_idx;
    s->asm_list.unlink(n);
    free_discarded(s, n);
}

// A continuation of frame fidx arrived, and that frame is not under
// assembly: its first segment was lost. It is counted as discarded once;
// after a reset, frames the capture joined in the middle are not.
void lost_headless(zq_stream_t *s, uint16_t fidx) {
    if (!s->joined || s->lost_fidx == fidx) return;
    s->lost_fidx = fidx;
    add(s->st.discard_cnt, 1);
    ZQ_LOGD("[%s]discard frame: idx = %d\n", static_cast<int>(fidx));
}

// Drops every frame the segment in force has touched: the nodes in asm_list
// (the frame it continued and the frames it began) and the complete frames
// already dropped early.
void drop_segment_frames(zq_stream_t *s) {
    uint32_t cnt = s->early_cnt;
    uint32_t bytes = s->early_bytes;
    while (zq_frame_node_t *n = s->asm_list.pop_front()) {
        bytes += n->filled;
        cnt++;
        s->lost_fidx = n->hdr.frame_idx;
        free_discarded(s, n);
    }
    add(s->st.discard_cnt, cnt);
    add(s->st.discard_bytes, bytes);
    s->asm_done = s->pend_done = s->early_cnt = s->early_bytes = 0;
}

void _fr_list_refresh(zq_stream_t *s) {
    zq_frame_node_t *h = s->asm_list.head;
    if (!h || !node_complete(h)) return;
    uint32_t moved = 0;
    {
        zq_rwlocker lk(&s->lock, zq_rwlocker::writer);
        while ((h = s->asm_list.head) && node_complete(h)) {
            s->asm_list.unlink(h);
            s->rdy_list.push_back(h);
            moved++;
        }
        add(s->st.rdy_in_buf, moved);
        add(s->st.total, moved);
    }
    s->asm_done = 0;
    if (moved) ZQ_LOGT("[%s]assembly %u frames to ready list\n", moved);
}

void overflow_rule(zq_stream_t *s) {
    uint32_t rdy = get(s->st.rdy_in_buf);
    if (rdy > get(s->st.rdy_max_wl)) set(s->st.rdy_max_wl, rdy);
    const uint32_t lim = s->max_ready.load(std::memory_order_relaxed);
    if (rdy <= lim) return;
    FrList victims;
    uint32_t k = 0;
    {
        zq_rwlocker lk(&s->lock, zq_rwlocker::writer);
        // A fetch may have taken frames since the count above was read.
        rdy = get(s->st.rdy_in_buf);
        while (rdy > lim && s->rdy_list.head) {
            victims.push_back(s->rdy_list.pop_front());
            rdy--;
            k++;
        }
        set(s->st.rdy_in_buf, rdy);
    }
    if (!k) return;
    ZQ_LOGD("[%s]discard frames: frame buffer is full (%d/%d)\n", static_cast<int>(k),
            static_cast<int>(get(s->st.overflow_cnt) + k));
    while (zq_frame_node_t *n = victims.pop_front()) {
        add(s->st.discard_bytes, n->hdr.frame_size);
        add(s->st.overflow_cnt, 1);
        free_discarded(s, n);
    }
}

// Counts what the stored chunk (or the verified segment) completed and moves
// the finished frames to the ready list.
void settle(zq_stream_t *s) {
    add(s->st.idx, s->pend_done);
    s->pend_done = 0;
    if (s->early_cnt) {
        ZQ_LOGD("[%s]discard frames: frame buffer is full (%d/%d)\n", static_cast<int>(s->early_cnt),
                static_cast<int>(get(s->st.overflow_cnt) + s->early_cnt));
        add(s->st.total, s->early_cnt); // as if moved, then dropped
        add(s->st.overflow_cnt, s->early_cnt);
        add(s->st.discard_bytes, s->early_bytes);
        s->early_cnt = s->early_bytes = 0;
    }
    _fr_list_refresh(s);
    overflow_rule(s);
}

// A frame node was filled. Frames beyond what the ready list may keep would
// be dropped by the overflow rule once they are moved, oldest first; dropping
// the oldest pending one now keeps memory bounded however many small frames
// one chunk or one held segment carries.
void frame_completed(zq_stream_t *s) {
    s->seg_frames++;
    s->pend_done++;
    s->asm_done++;
    if (s->asm_done > s->max_ready.load(std::memory_order_relaxed)) {
        zq_frame_node_t *old = s->asm_list.pop_front(); // oldest, complete
        s->asm_done--;
        s->early_cnt++;
        s->early_bytes += old->hdr.frame_size;
        free_discarded(s, old);
    }
}

// Frames are waiting for the end of their segment to be confirmed.
bool frames_pending(const zq_stream_t *s) {
    const zq_frame_node_t *h = s->asm_list.head;
    return s->early_cnt != 0 || (h && node_complete(h));
}

// Looks, without consuming them, at the bytes after a held segment from block
// position pos: the sync pair followed by the next segment counter there
// confirms the segment's end. A sync pair alone does not: when a lost block
// made the segment swallow whole segments after its own, the header after
// it is a later one.
void tail_peek(zq_stream_t *s, uint32_t pos) {
    const uint16_t next = static_cast<uint16_t>(s->tail_seg_idx + 1u);
    const uint8_t want[kTailPeek] = {kSync0, kSync1, static_cast<uint8_t>(next & 0xFFu),
                                     static_cast<uint8_t>(next >> 8)};
    while (s->tail_hold == 1 && s->tail_sync < kTailPeek && pos < s->blk_len) {
        if (s->blk[pos] != want[s->tail_sync]) {
            s->tail_hold = 2;
            return;
        }
        s->tail_sync++;
        pos++;
    }
    if (s->tail_hold == 1 && s->tail_sync == kTailPeek) {
        s->tail_hold = 0;
        settle(s);
    }
}

// A header came into force after other bytes followed a held segment: the
// held frames are kept when it is the next segment (the bytes were noise),
// else part of the stream was lost inside that segment and they are dropped.
void tail_resolve(zq_stream_t *s) {
    if (s->tail_hold == 0) return;
    const uint16_t next = static_cast<uint16_t>(s->tail_seg_idx + 1u);
    if (s->tail_hold == 2 && s->h.idx != next) {
        ZQ_LOGD("[%s]discard frame: stream hdr idx not correct (prev=%d, cur=%d)\n", static_cast<int>(s->tail_seg_idx),
                static_cast<int>(s->h.idx));
        drop_segment_frames(s);
        s->gaps++;
    } else {
        settle(s);
    }
    s->tail_hold = 0;
}

// Copies payload bytes into a frame node; in a checksummed segment the words
// are summed on the way (whole little-endian words counted from the start of
// the segment's payload, carried across pieces and blocks). Large frames are
// written around the cache: they are read back only when a consumer fetches
// them, and filling one would otherwise push everything else out.
void copy_in(zq_stream_t *s, const zq_frame_node_t *node, uint8_t *d, const uint8_t *p, uint32_t n) {
    const auto copy_sum = node->hdr.frame_size >= kStreamingMin ? zq_stream_copy_sum_nt : zq_stream_copy_sum;
    if (!(s->h.opts & ZQ_STREAM_OPT_CKSUM_EN)) {
        // The vector copy beats memcpy into a destination that is not in the
        // cache, which a new frame node never is; the sum comes for free.
        const uint32_t words = n / 4;
        (void)copy_sum(d, p, words);
        memcpy(d + words * 4, p + words * 4, n - words * 4);
        return;
    }
    if (s->carry_n) {
        const uint32_t take = std::min<uint32_t>(4u - s->carry_n, n);
        memcpy(d, p, take);
        memcpy(s->carry + s->carry_n, p, take);
        s->carry_n = static_cast<uint8_t>(s->carry_n + take);
        d += take;
        p += take;
        n -= take;
        if (s->carry_n < 4) return;
        s->seg_sum += zq::get_le32(s->carry);
        s->carry_n = 0;
    }
    const uint32_t words = n / 4;
    s->seg_sum += copy_sum(d, p, words);
    const uint32_t rest = n - words * 4;
    memcpy(d + words * 4, p + words * 4, rest);
    memcpy(s->carry, p + words * 4, rest);
    s->carry_n = static_cast<uint8_t>(rest);
}

// A node for a frame of fs bytes that begins now. A frame that begins with
// nothing ahead of it is the next one a fetch takes: it goes straight to the
// place the fetch offered, if any. *bytes gets the size asked of the
// allocator; NULL when it failed.
zq_frame_node_t *new_node(zq_stream_t *s, uint32_t fs, size_t *bytes) {
    uint8_t *land = nullptr;
    if (!s->asm_list.head) {
        zq_rwlocker lk(&s->lock, zq_rwlocker::writer);
        if (s->offer && fs <= s->offer_room && !s->rdy_list.head) {
            land = s->offer;
            s->offer = nullptr;
            s->landed_out = true;
        }
    }
    *bytes = sizeof(zq_frame_node_t) + (land ? sizeof land : fs);
    zq_frame_node_t *node = land ? nullptr : reuse_node(s, fs);
    if (!node) node = static_cast<zq_frame_node_t *>(node_alloc(*bytes));
    if (!node) return nullptr;
    node->landed = land ? 1 : 0;
    if (land) memcpy(node->own(), &land, sizeof land);
    return node;
}

// Stores n payload bytes of the segment in force into frame nodes. Returns the
// bytes stored; fewer than n only when a node could not be allocated, in which
// case the frame is dropped and the rest of the segment skipped.
uint32_t _fr_node_add_data(zq_stream_t *s, const uint8_t *p, uint32_t n) {
    uint32_t done = 0;
    if (zq_frame_node_t *t = cur_frame(s)) {
        const uint32_t c = std::min(t->hdr.frame_size - t->filled, n);
        copy_in(s, t, t->data() + t->filled, p, c);
        t->filled += c;
        done = c;
        ZQ_LOGT("[%s]frame#%u assembly: %u/%u\n", static_cast<unsigned>(t->hdr.frame_idx), t->filled,
                t->hdr.frame_size);
        if (node_complete(t)) frame_completed(s);
    }
    while (done < n) {
        const uint32_t fs = s->h.frame.frame_size;
        size_t bytes = 0;
        zq_frame_node_t *node = new_node(s, fs, &bytes);
        if (!node) {
            ZQ_LOGE("[%s]malloc failed: %d bytes\n", static_cast<int>(bytes));
            if (s->hold) {
                // The segment's checksum can no longer be verified.
                drop_segment_frames(s);
                s->hold = 0;
            }
            add(s->st.discard_cnt, 1);
            s->lost_fidx = static_cast<uint16_t>(s->h.frame.frame_idx + s->seg_frames);
            s->wait_bound = 1;
            return done;
        }
        node->hdr = s->h.frame;
        node->hdr.frame_idx = static_cast<uint16_t>(s->h.frame.frame_idx + s->seg_frames);
        if (!(s->h.opts & ZQ_STREAM_OPT_META)) node->hdr.meta_size = 0;
        const uint32_t c = std::min(fs, n - done);
        copy_in(s, node, node->data(), p + done, c);
        node->filled = c;
        done += c;
        s->asm_list.push_back(node);
        ZQ_LOGT("[%s]frame#%u assembly: %u/%u\n", static_cast<unsigned>(node->hdr.frame_idx), node->filled,
                node->hdr.frame_size);
        if (node_complete(node)) frame_completed(s);
    }
    return done;
}

// Payload bytes of the segment in force, from block position pos. The bytes
// are stored as they come and the frames they complete are held until the
// segment's last byte is in. Then a checksummed segment's frames are
// dropped when the sum differs; otherwise they are released at once when the
// checksum covers every payload byte, and once the segment's end is
// confirmed when it does not (see the top of the file).
uint32_t take_payload(zq_stream_t *s, uint32_t pos) {
    const uint8_t *p = s->blk + pos;
    const uint32_t n = std::min(s->blk_len - pos, s->h.len - s->seg_used);
    s->seg_used += n;
    const uint32_t used = _fr_node_add_data(s, p, n);
    if (s->wait_bound) {
        // A frame node could not be allocated: the segment is abandoned.
        if (!s->hold) settle(s);
    } else if (s->seg_used == s->h.len) {
        s->seg_done = 1;
        s->seg_used = 0;
        // The checksum covers the payload's whole words only: the last 1..3
        // bytes of a segment need the same confirmation as an unchecked one.
        const bool cksum = (s->h.opts & ZQ_STREAM_OPT_CKSUM_EN) != 0;
        bool covered = false;
        if (cksum) {
            const bool ok = s->seg_sum == zq::get_le32(s->hdr + kWordOfs);
            s->seg_sum = 0;
            s->carry_n = 0;
            s->hold = 0;
            if (!ok) {
                ZQ_LOGD("[%s]discard frame: verify data checksum failed: sidx=%d\n", static_cast<int>(s->h.idx));
                drop_segment_frames(s);
                s->wait_bound = 1;
            }
            covered = !ok || s->h.len % 4 == 0;
        }
        if (covered) {
            settle(s);
        } else if (pos + n < s->blk_len && frames_pending(s)) {
            // Not at the end of the block: what follows confirms the end.
            s->tail_hold = 1;
            s->tail_sync = 0;
            s->tail_seg_idx = s->h.idx;
            tail_peek(s, pos + n);
        } else {
            settle(s);
        }
    }
    ZQ_LOGT("[%s]raw @ %u/%u[data use %u]\n", pos, s->blk_len, used);
    return used;
}

// The segment in force is finished with (its payload is complete, or it is
// being skipped): remember it for the sequence checks of the next header.
void finish_segment(zq_stream_t *s) {
    s->last_seg_idx = s->h.idx;
    s->last_frame_idx = s->h.frame.frame_idx;
    s->frames_per_seg = (s->h.frame.frame_size < s->h.len) ? static_cast<uint16_t>(s->h.len / s->h.frame.frame_size)
                                                           : static_cast<uint16_t>(1);
    if (s->seg_done) {
        s->seg_done = 0;
        s->hdr_len = 0;
    }
}

// The header in hdr has been validated: it comes into force.
void take_hdr(zq_stream_t *s, bool from_partial) {
    s->hdr_len = kHdrSize;
    memcpy(&s->h, s->hdr, kHdrSize);
    s->seg_used = 0;
    s->seg_sum = 0;
    s->carry_n = 0;
    s->seg_frames = 0;
    s->seg_done = 0;
    s->hold = 0;
    const zq_stream_hdr_t &h = s->h;
    const int b = h.flags & ZQ_STREAM_FLAG_FR_BOUND;
    const int e = h.opts & ZQ_STREAM_OPT_CKSUM_EN;
    const int mlen = (h.opts & ZQ_STREAM_OPT_META) ? static_cast<int>(h.frame.meta_size) : 0;
    if (from_partial) {
        ZQ_LOGT("[%s]HDR found : idx/len=%d/%d (frlen=%d,idx=%d,fmt=%d,b=%d,e=%d,mlen=%d)\n", static_cast<int>(h.idx),
                static_cast<int>(h.len), static_cast<int>(h.frame.frame_size), static_cast<int>(h.frame.frame_idx),
                static_cast<int>(h.frame.frame_format), b, e, mlen);
    } else {
        ZQ_LOGT("[%s]HDR found: idx/len=%d/%d (frlen=%d,idx=%d,fmt=%d,b=%d,e=%d,mlen=%d)\n", static_cast<int>(h.idx),
                static_cast<int>(h.len), static_cast<int>(h.frame.frame_size), static_cast<int>(h.frame.frame_idx),
                static_cast<int>(h.frame.frame_format), b, e, mlen);
    }
}

// The segment in force will be assembled.
void accept_segment(zq_stream_t *s) {
    if (s->h.flags & ZQ_STREAM_FLAG_FR_BOUND) {
        s->chain_frame_idx = s->h.frame.frame_idx;
        s->joined = 1;
    }
    s->chain_seg_idx = s->h.idx;
    s->hold = (s->h.opts & ZQ_STREAM_OPT_CKSUM_EN) ? 1 : 0;
}

// Sequence checks on the header that just came into force; pos is the block
// position after it.
void seq_checks(zq_stream_t *s, uint32_t pos) {
    const zq_stream_hdr_t &h = s->h;
    const bool bound = (h.flags & ZQ_STREAM_FLAG_FR_BOUND) != 0;
    tail_resolve(s);
    if (s->wait_bound) {
        if (!bound) {
            ZQ_LOGT("[%s]HDR skip: no fr-bound @ %u/%u \n", pos, s->blk_len);
            lost_headless(s, h.frame.frame_idx);
            return;
        }
        s->wait_bound = 0;
        s->last_seg_idx = -1;
    }
    if (!bound) {
        if (s->last_frame_idx != -1 && s->last_frame_idx != h.frame.frame_idx) {
            ZQ_LOGD("[%s]discard frame: frame idx not consist (prev=%d, cur=%d)\n", s->last_frame_idx,
                    static_cast<int>(h.frame.frame_idx));
            _discard_cur_frame(s);
            s->last_seg_idx = -1;
            // The start of this segment's frame is gone.
            s->wait_bound = 1;
            lost_headless(s, h.frame.frame_idx);
            return;
        }
        if (s->last_seg_idx != -1 && h.idx != ((static_cast<uint32_t>(s->last_seg_idx) + 1u) & 0xFFFFu)) {
            ZQ_LOGD("[%s]discard frame: stream hdr idx not correct (prev=%d, cur=%d)\n", s->last_seg_idx,
                    static_cast<int>(h.idx));
            s->wait_bound = 1;
            _discard_cur_frame(s);
            lost_headless(s, h.frame.frame_idx);
            return;
        }
        // A continuation carries the middle of the frame under assembly and
        // must follow the segment that last fed it; anything else would put
        // bytes of one frame into another.
        if (!cur_frame(s) || s->chain_frame_idx != h.frame.frame_idx ||
            h.idx != static_cast<uint16_t>(s->chain_seg_idx + 1u)) {
            ZQ_LOGD("[%s]discard frame: continuation does not follow frame in assembly (sidx=%d, fidx=%d)\n",
                    static_cast<int>(h.idx), static_cast<int>(h.frame.frame_idx));
            _discard_cur_frame(s);
            s->wait_bound = 1;
            lost_headless(s, h.frame.frame_idx);
            return;
        }
        accept_segment(s);
        return;
    }
    if (cur_frame(s)) {
        ZQ_LOGD("[%s]discard frame: frame bound met, prev not complete\n");
        _discard_cur_frame(s);
        s->last_seg_idx = -1;
    } else if (get(s->st.idx) != 0 && s->last_frame_idx != -1) {
        const int expect = static_cast<int>((static_cast<uint32_t>(s->last_frame_idx) + s->frames_per_seg) & 0xFFFFu);
        if (expect != h.frame.frame_idx) {
            ZQ_LOGT("[%s]missing frame: jumpping frame idx (prev=%d, cur=%d)\n", expect,
                    static_cast<int>(h.frame.frame_idx));
        }
    }
    accept_segment(s);
}

// Search from block position pos; returns the bytes consumed.
uint32_t _sync_stream_hdr(zq_stream_t *s, uint32_t pos) {
    const uint8_t *b = s->blk;
    const uint32_t end = s->blk_len;
    uint32_t q = pos;
    while (q < end) {
        const void *f = memchr(b + q, kSync0, end - q);
        if (!f) break;
        q = static_cast<uint32_t>(static_cast<const uint8_t *>(f) - b);
        const uint32_t rem = end - q;
        if (rem > 1 && b[q + 1] != kSync1) {
            q++;
            continue;
        }
        if (rem < kHdrSize) {
            // FB 98 (or a lone FB) too close to the end: the next block completes it.
            add_noise(s, q - pos);
            memcpy(s->hdr, b + q, rem);
            s->hdr_len = static_cast<uint8_t>(rem);
            ZQ_LOGT("[%s]raw @ %u/%u: sync hdr use %u [valid=%u, len=%u, skip=%u]\n", pos, end, end - pos, 0u, rem,
                    q - pos);
            ZQ_LOGT("[%s]partial hdr found: %u/%u.\n", rem, kHdrSize);
            return end - pos;
        }
        if (hdr_valid(b + q)) {
            add_noise(s, q - pos);
            memcpy(s->hdr, b + q, kHdrSize);
            take_hdr(s, false);
            ZQ_LOGT("[%s]raw @ %u/%u: sync hdr use %u [valid=%u, len=%u, skip=%u]\n", pos, end, q + kHdrSize - pos, 1u,
                    kHdrSize, q - pos);
            seq_checks(s, q + kHdrSize);
            return q + kHdrSize - pos;
        }
        q++;
    }
    add_noise(s, end - pos);
    ZQ_LOGT("[%s]raw @ %u/%u: sync hdr use %u [valid=%u, len=%u, skip=%u]\n", pos, end, end - pos, 0u,
            static_cast<unsigned>(s->hdr_len), end - pos);
    if (s->hdr_len == 0) ZQ_LOGT("[%s]not find hdr: skip %u bytes\n", end - pos);
    return end - pos;
}

// A partial header is held; complete it from block position pos.
uint32_t complete_partial(zq_stream_t *s, uint32_t pos) {
    const uint32_t held = s->hdr_len;
    const uint32_t avail = s->blk_len - pos;
    const uint32_t take = std::min(kHdrSize - held, avail);
    memcpy(s->hdr + held, s->blk + pos, take);
    if (held == 1 && s->hdr[1] != kSync1) {
        // A lone FB that the next byte shows is no sync pair.
        add_noise(s, 1);
        s->hdr_len = 0;
        forget_sequence(s);
        s->seg_done = 0;
        return 0; // the block is searched from pos next
    }
    if (held + take < kHdrSize) {
        s->hdr_len = static_cast<uint8_t>(held + take);
        ZQ_LOGT("[%s]partial hdr found: %u/%u.\n", static_cast<unsigned>(s->hdr_len), kHdrSize);
        return take;
    }
    if (hdr_valid(s->hdr)) {
        take_hdr(s, true);
        seq_checks(s, pos + take);
        return take;
    }
    // Not a header. The held bytes after its FB may still begin one (a stray
    // FB at the end of the previous block, say): rescan them, then the block.
    s->hdr_len = 0;
    forget_sequence(s);
    s->seg_done = 0;
    uint8_t cand[kHdrSize];
    for (uint32_t k = 1; k < held; k++) {
        if (s->hdr[k] != kSync0 || s->hdr[k + 1] != kSync1) continue;
        const uint32_t old = held - k; // candidate bytes from earlier blocks
        memcpy(cand, s->hdr + k, old);
        if (old + avail < kHdrSize) {
            memcpy(cand + old, s->blk + pos, avail);
            add_noise(s, k);
            memcpy(s->hdr, cand, old + avail);
            s->hdr_len = static_cast<uint8_t>(old + avail);
            ZQ_LOGT("[%s]partial hdr found: %u/%u.\n", static_cast<unsigned>(s->hdr_len), kHdrSize);
            return avail;
        }
        memcpy(cand + old, s->blk + pos, kHdrSize - old);
        if (hdr_valid(cand)) {
            add_noise(s, k);
            memcpy(s->hdr, cand, kHdrSize);
            take_hdr(s, true);
            seq_checks(s, pos + (kHdrSize - old));
            return kHdrSize - old;
        }
    }
    add_noise(s, held);
    return 0; // the block is searched from pos next
}

// A block that begins in the middle of a segment's payload with a valid
// segment header: a block before it was lost and the segment was taking the
// next segment's bytes in place of its own. Its frames are dropped and the
// header is taken from the start of the block.
void header_inside_payload(zq_stream_t *s) {
    if (s->hdr_len != kHdrSize || s->wait_bound || s->seg_done || s->seg_used == 0) return;
    if (s->blk_len < kHdrSize || !hdr_valid(s->blk)) return;
    ZQ_LOGD("[%s]discard frame: segment header inside payload (sidx=%d, next=%d)\n", static_cast<int>(s->h.idx),
            static_cast<int>(zq::get_le16(s->blk + 2)));
    drop_segment_frames(s);
    s->gaps++;
    s->hold = 0;
    s->seg_used = s->seg_sum = 0;
    s->carry_n = 0;
    s->hdr_len = 0;
}

} // namespace

uint32_t zq_stream_word_sum_ref(const uint8_t *p, size_t nwords) {
    uint32_t sum = 0;
    for (size_t i = 0; i < nwords; i++) sum += zq::get_le32(p + i * 4);
    return sum;
}

uint32_t zq_stream_word_sum(const uint8_t *p, size_t nwords) {
    uint32_t sum = 0;
    size_t i = 0;
#if defined(__SSE2__)
    __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
    for (; i + 16 <= nwords; i += 16) {
        const uint8_t *q = p + i * 4;
        a0 = _mm_add_epi32(a0, _mm_loadu_si128(reinterpret_cast<const __m128i *>(q)));
        a1 = _mm_add_epi32(a1, _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + 16)));
        a2 = _mm_add_epi32(a2, _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + 32)));
        a3 = _mm_add_epi32(a3, _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + 48)));
    }
    a0 = _mm_add_epi32(_mm_add_epi32(a0, a1), _mm_add_epi32(a2, a3));
    alignas(16) uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), a0);
    sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
#endif
    for (; i < nwords; i++) sum += zq::get_le32(p + i * 4);
    return sum;
}

uint32_t zq_stream_copy_sum_ref(uint8_t *dst, const uint8_t *src, size_t nwords) {
    memcpy(dst, src, nwords * 4);
    return zq_stream_word_sum_ref(src, nwords);
}

// The vector forms: four vectors per step, unaligned loads. With kStream the
// stores bypass the cache (the destination must then be aligned: whole words
// are copied one by one until it is; a destination that is not even word
// aligned takes the cached form).
#if defined(__SSE2__)
namespace {
template <bool kStream>
uint32_t copy_sum_sse2(uint8_t *dst, const uint8_t *src, size_t nwords) {
    uint32_t sum = 0;
    if constexpr (kStream) {
        if (reinterpret_cast<uintptr_t>(dst) & 3u) return copy_sum_sse2<false>(dst, src, nwords);
        size_t head = 0;
        while (head < nwords && (reinterpret_cast<uintptr_t>(dst + head * 4) & 15u)) head++;
        sum = zq_stream_copy_sum_ref(dst, src, head);
        dst += head * 4;
        src += head * 4;
        nwords -= head;
    }
    __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
    size_t i = 0;
    for (; i + 16 <= nwords; i += 16) {
        const auto *q = reinterpret_cast<const __m128i *>(src + i * 4);
        auto *d = reinterpret_cast<__m128i *>(dst + i * 4);
        const __m128i x0 = _mm_loadu_si128(q), x1 = _mm_loadu_si128(q + 1);
        const __m128i x2 = _mm_loadu_si128(q + 2), x3 = _mm_loadu_si128(q + 3);
        a0 = _mm_add_epi32(a0, x0);
        a1 = _mm_add_epi32(a1, x1);
        a2 = _mm_add_epi32(a2, x2);
        a3 = _mm_add_epi32(a3, x3);
        if constexpr (kStream) {
            _mm_stream_si128(d, x0);
            _mm_stream_si128(d + 1, x1);
            _mm_stream_si128(d + 2, x2);
            _mm_stream_si128(d + 3, x3);
        } else {
            _mm_storeu_si128(d, x0);
            _mm_storeu_si128(d + 1, x1);
            _mm_storeu_si128(d + 2, x2);
            _mm_storeu_si128(d + 3, x3);
        }
    }
    if constexpr (kStream) _mm_sfence();
    a0 = _mm_add_epi32(_mm_add_epi32(a0, a1), _mm_add_epi32(a2, a3));
    alignas(16) uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), a0);
    sum += lanes[0] + lanes[1] + lanes[2] + lanes[3];
    return sum + zq_stream_copy_sum_ref(dst + i * 4, src + i * 4, nwords - i);
}
} // namespace

uint32_t zq_stream_copy_sum_sse2(uint8_t *dst, const uint8_t *src, size_t nwords) {
    return copy_sum_sse2<false>(dst, src, nwords);
}
uint32_t zq_stream_copy_sum_sse2_nt(uint8_t *dst, const uint8_t *src, size_t nwords) {
    return copy_sum_sse2<true>(dst, src, nwords);
}
#endif

#if ZQ_STREAM_HAVE_AVX2
namespace {
template <bool kStream>
__attribute__((target("avx2"))) uint32_t copy_sum_avx2(uint8_t *dst, const uint8_t *src, size_t nwords) {
    uint32_t sum = 0;
    if constexpr (kStream) {
        if (reinterpret_cast<uintptr_t>(dst) & 3u) return copy_sum_avx2<false>(dst, src, nwords);
        size_t head = 0;
        while (head < nwords && (reinterpret_cast<uintptr_t>(dst + head * 4) & 31u)) head++;
        sum = zq_stream_copy_sum_ref(dst, src, head);
        dst += head * 4;
        src += head * 4;
        nwords -= head;
    }
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    size_t i = 0;
    for (; i + 32 <= nwords; i += 32) {
        const auto *q = reinterpret_cast<const __m256i *>(src + i * 4);
        auto *d = reinterpret_cast<__m256i *>(dst + i * 4);
        const __m256i x0 = _mm256_loadu_si256(q), x1 = _mm256_loadu_si256(q + 1);
        const __m256i x2 = _mm256_loadu_si256(q + 2), x3 = _mm256_loadu_si256(q + 3);
        a0 = _mm256_add_epi32(a0, x0);
        a1 = _mm256_add_epi32(a1, x1);
        a2 = _mm256_add_epi32(a2, x2);
        a3 = _mm256_add_epi32(a3, x3);
        if constexpr (kStream) {
            _mm256_stream_si256(d, x0);
            _mm256_stream_si256(d + 1, x1);
            _mm256_stream_si256(d + 2, x2);
            _mm256_stream_si256(d + 3, x3);
        } else {
            _mm256_storeu_si256(d, x0);
            _mm256_storeu_si256(d + 1, x1);
            _mm256_storeu_si256(d + 2, x2);
            _mm256_storeu_si256(d + 3, x3);
        }
    }
    if constexpr (kStream) _mm_sfence();
    a0 = _mm256_add_epi32(_mm256_add_epi32(a0, a1), _mm256_add_epi32(a2, a3));
    alignas(32) uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), a0);
    for (uint32_t v : lanes) sum += v;
    return sum + zq_stream_copy_sum_ref(dst + i * 4, src + i * 4, nwords - i);
}
} // namespace

uint32_t zq_stream_copy_sum_avx2(uint8_t *dst, const uint8_t *src, size_t nwords) {
    return copy_sum_avx2<false>(dst, src, nwords);
}
uint32_t zq_stream_copy_sum_avx2_nt(uint8_t *dst, const uint8_t *src, size_t nwords) {
    return copy_sum_avx2<true>(dst, src, nwords);
}
#endif

namespace {
using CopySumFn = uint32_t (*)(uint8_t *, const uint8_t *, size_t);
struct CopySumForms {
    CopySumFn cached;
    CopySumFn streaming;
};
CopySumForms pick_copy_sum() {
#if ZQ_STREAM_HAVE_AVX2
    __builtin_cpu_init(); // this runs among the static constructors
    if (__builtin_cpu_supports("avx2")) return {zq_stream_copy_sum_avx2, zq_stream_copy_sum_avx2_nt};
#endif
#if defined(__SSE2__)
    return {zq_stream_copy_sum_sse2, zq_stream_copy_sum_sse2_nt};
#else
    return {zq_stream_copy_sum_ref, zq_stream_copy_sum_ref};
#endif
}
const CopySumForms g_copy_sum = pick_copy_sum();
} // namespace

uint32_t zq_stream_copy_sum(uint8_t *dst, const uint8_t *src, size_t nwords) {
    return g_copy_sum.cached(dst, src, nwords);
}
uint32_t zq_stream_copy_sum_nt(uint8_t *dst, const uint8_t *src, size_t nwords) {
    return g_copy_sum.streaming(dst, src, nwords);
}

void zq_stream_test_set_alloc(zq_stream_alloc_fn fn) { g_node_alloc.store(fn, std::memory_order_relaxed); }

void zq_stream_feed_gap(zq_stream_t *s) {
    if (!s) return;
    s->gaps++;
    if (s->tail_hold) {
        // The held segment ended before the lost bytes.
        s->tail_hold = 0;
        settle(s);
    }
    if (s->hdr_len > 0 && s->hdr_len < kHdrSize) {
        // A header cut by the gap.
        add_noise(s, s->hdr_len);
        s->hdr_len = 0;
        return;
    }
    if (s->hdr_len != kHdrSize || s->wait_bound || s->seg_done) return;
    // Inside a segment's payload: the segment ends somewhere in the lost
    // bytes. Frames it completed before them are kept unless its checksum
    // was to vouch for them; the frame under assembly and those the rest of
    // the segment would have carried are lost and counted.
    ZQ_LOGD("[%s]discard frame: stream bytes lost inside segment (sidx=%d)\n", static_cast<int>(s->h.idx));
    const zq_frame_node_t *c = cur_frame(s);
    const uint32_t fs = s->h.frame.frame_size;
    uint32_t rest = s->h.len - s->seg_used;
    uint32_t unbegun = 0; // frames the rest of the segment would have begun
    if (c) rest -= std::min(rest, c->hdr.frame_size - c->filled);
    if (rest > 0) unbegun = rest / fs + (rest % fs ? 1u : 0u);
    const uint16_t first_unbegun = static_cast<uint16_t>(s->h.frame.frame_idx + s->seg_frames + (c ? 1u : 0u));
    if (s->hold) {
        drop_segment_frames(s);
    } else {
        _discard_cur_frame(s);
        settle(s);
    }
    if (unbegun) {
        add(s->st.discard_cnt, unbegun);
        s->lost_fidx = static_cast<uint16_t>(first_unbegun + unbegun - 1u);
    }
    s->hold = 0;
    s->seg_used = s->seg_sum = 0;
    s->carry_n = 0;
    s->wait_bound = 1;
}

uint32_t zq_stream_test_gaps(const zq_stream_t *s) { return s ? s->gaps + (s->tail_hold != 0 ? 1u : 0u) : 0; }

void zq_stream_offer(zq_stream_t *s, uint8_t *dst, uint32_t room) {
    if (!s) return;
    zq_rwlocker lk(&s->lock, zq_rwlocker::writer);
    s->offer = room ? dst : nullptr;
    s->offer_room = dst ? room : 0;
}

namespace {

// Gives a frame that went to an offered place memory of its own. False when
// none can be allocated.
bool take_home(zq_stream_t *s, zq_frame_node_t *&n) {
    zq_frame_node_t *m = reuse_node(s, n->hdr.frame_size);
    if (!m) m = static_cast<zq_frame_node_t *>(node_alloc(sizeof(zq_frame_node_t) + n->hdr.frame_size));
    if (!m) return false;
    *m = *n;
    m->landed = 0;
    memcpy(m->own(), n->data(), n->filled);
    free(n);
    n = m;
    return true;
}

// Puts m, a copy of a node of list l, in that node's place.
void relink(FrList &l, zq_frame_node_t *m) {
    if (m->prev) {
        m->prev->next = m;
    } else {
        l.head = m;
    }
    if (m->next) {
        m->next->prev = m;
    } else {
        l.tail = m;
    }
}

} // namespace

uint8_t *zq_stream_whole_begin(zq_stream_t *s, const uint8_t *hdr) {
    if (!s || !hdr || s->whole || !hdr_valid(hdr)) return nullptr;
    zq_stream_hdr_t h;
    memcpy(&h, hdr, kHdrSize);
    // One whole frame, first segment of it, without payload checksum.
    if (h.len != h.frame.frame_size || !(h.flags & ZQ_STREAM_FLAG_FR_BOUND) || (h.opts & ZQ_STREAM_OPT_CKSUM_EN))
        return nullptr;
    // Only where a header is taken as one: nothing of a header held, and no
    // segment waiting for the first byte of its payload.
    const bool boundary = s->hdr_len == 0 ||
                          (s->hdr_len == kHdrSize && (s->seg_done || s->wait_bound || s->seg_used > 0));
    if (!boundary) return nullptr;
    size_t bytes = 0;
    zq_frame_node_t *node = new_node(s, h.frame.frame_size, &bytes);
    if (!node) return nullptr; // the bytes then go the usual way, which meets the same shortage
    // The header goes the usual way: sequence checks, pending frames.
    zq_stream_feed_input(s, hdr, static_cast<int>(kHdrSize));
    s->whole = node;
    s->whole_direct = s->hdr_len == kHdrSize && memcmp(s->hdr, hdr, kHdrSize) == 0 && !s->wait_bound && !s->seg_done &&
                      s->seg_used == 0 && !s->hold && !cur_frame(s);
    node->hdr = s->h.frame;
    node->hdr.frame_idx = static_cast<uint16_t>(s->h.frame.frame_idx + s->seg_frames);
    if (!(s->h.opts & ZQ_STREAM_OPT_META)) node->hdr.meta_size = 0;
    node->filled = 0;
    return node->data();
}

bool zq_stream_whole_end(zq_stream_t *s, bool ok) {
    if (!s || !s->whole) return false;
    zq_frame_node_t *node = s->whole;
    s->whole = nullptr;
    const uint32_t fs = node->hdr.frame_size;
    if (!ok) {
        // The payload never came: the segment is abandoned.
        release_node(s, node);
        s->wait_bound = 1;
        return get(s->st.rdy_in_buf) != 0;
    }
    if (!s->whole_direct) {
        // Not in the state the header was to bring: the payload goes through
        // the byte path (the node served as a buffer only).
        zq_stream_feed_input(s, node->data(), static_cast<int>(fs));
        release_node(s, node);
        return get(s->st.rdy_in_buf) != 0;
    }
    // What take_payload does with a segment's whole payload in one block.
    node->filled = fs;
    s->asm_list.push_back(node);
    ZQ_LOGT("[%s]frame#%u assembly: %u/%u\n", static_cast<unsigned>(node->hdr.frame_idx), node->filled, fs);
    frame_completed(s);
    s->seg_used = 0;
    s->seg_done = 1;
    settle(s);
    return get(s->st.rdy_in_buf) != 0;
}

bool zq_stream_offer_end(zq_stream_t *s) {
    if (!s) return false;
    zq_rwlocker lk(&s->lock, zq_rwlocker::writer);
    s->offer = nullptr;
    s->offer_room = 0;
    return s->landed_out;
}

void zq_stream_withdraw(zq_stream_t *s) {
    if (!s) return;
    zq_rwlocker lk(&s->lock, zq_rwlocker::writer);
    s->offer = nullptr;
    s->offer_room = 0;
    s->landed_out = false;
    lk.unlock();
    // At most one frame went there: the first of the frames in assembly or
    // of the ready list.
    if (zq_frame_node_t *n = s->asm_list.head; n && n->landed) {
        if (take_home(s, n)) {
            relink(s->asm_list, n);
        } else {
            // As when a frame node cannot be allocated: the frames of the
            // segment in force are dropped and the rest of it skipped.
            ZQ_LOGE("[%s]malloc failed: %d bytes\n", static_cast<int>(sizeof(zq_frame_node_t) + n->hdr.frame_size));
            drop_segment_frames(s);
            s->hold = 0;
            s->tail_hold = 0;
            s->wait_bound = 1;
        }
    }
    lk.lock();
    if (zq_frame_node_t *n = s->rdy_list.head; n && n->landed) {
        if (take_home(s, n)) {
            relink(s->rdy_list, n);
        } else {
            ZQ_LOGE("[%s]malloc failed: %d bytes\n", static_cast<int>(sizeof(zq_frame_node_t) + n->hdr.frame_size));
            s->rdy_list.unlink(n);
            set(s->st.rdy_in_buf, get(s->st.rdy_in_buf) - 1);
            add(s->st.discard_bytes, n->filled);
            add(s->st.discard_cnt, 1);
            free_discarded(s, n);
        }
    }
}

bool zq_stream_take_frame(zq_stream_t *s, zq_frame_hdr_t *hdr, zq_stream_place_f place, void *arg,
                          zq_stream_accept_f accept) {
    if (!s || !place) return false;
    zq_frame_node_t *node;
    {
        // As zq_stream_fetch_frames takes one frame.
        zq_rwlocker lk(&s->lock, zq_rwlocker::writer);
        if (accept && s->rdy_list.head && !accept(arg, &s->rdy_list.head->hdr)) return false;
        node = s->rdy_list.pop_front();
        if (!node) return false;
        if (node->landed) s->landed_out = false;
        s->offer = nullptr;
        set(s->st.rdy_in_buf, get(s->st.rdy_in_buf) - 1);
    }
    // The node is this call's alone now: its header is the one the place is
    // chosen for.
    if (hdr) *hdr = node->hdr;
    uint32_t lim = 0;
    uint8_t *dst = place(arg, &node->hdr, &lim);
    const uint32_t c = dst ? std::min(lim, node->filled) : 0;
    if (c && dst != node->data()) memcpy(dst, node->data(), c); // else it was assembled there
    release_node(s, node);
    return true;
}

extern "C" {

ZELOX_API zq_stream_t *zq_stream_create(const zq_stream_cfg_t *cfg) {
    void *mem = malloc(sizeof(zq_stream_t));
    if (!mem) return nullptr;
    auto *s = new (mem) zq_stream_t();
    if (pthread_rwlock_init(&s->lock, nullptr) != 0) {
        s->~zq_stream_t();
        free(mem);
        return nullptr;
    }
    s->max_ready.store(cfg ? cfg->max_ready : 10u, std::memory_order_relaxed);
    zq_stream_reset(s);
    return s;
}

ZELOX_API void zq_stream_destroy(zq_stream_t *s) {
    if (!s) return;
    zq_stream_reset(s); // also frees what the ready list still holds
    pthread_rwlock_destroy(&s->lock);
    s->~zq_stream_t();
    free(s);
}

ZELOX_API void zq_stream_reset(zq_stream_t *s) {
    if (!s) return;
    ZQ_LOGT("[%s] stream reset\n");
    FrList stale;
    {
        zq_rwlocker lk(&s->lock, zq_rwlocker::writer);
        stale = s->rdy_list;
        s->rdy_list = FrList{};
        set(s->st.rdy_in_buf, 0);
        s->offer = nullptr;
        s->offer_room = 0;
        s->landed_out = false;
    }
    stale.free_all();
    s->asm_list.free_all();
    free(s->whole);
    s->whole = nullptr;
    free_spares(s);

    set(s->st.idx, 0);
    set(s->st.total, 0);
    set(s->st.discard_cnt, 0);
    set(s->st.overflow_cnt, 0);
    set(s->st.rdy_max_wl, 0);
    set(s->st.discard_bytes, 0);
    memset(s->hdr, 0, sizeof(s->hdr));
    memset(&s->h, 0, sizeof(s->h));
    s->hdr_len = 0;
    s->wait_bound = 1;
    s->seg_done = 0;
    s->hold = 0;
    s->seg_used = s->seg_sum = 0;
    s->carry_n = 0;
    s->seg_frames = 0;
    forget_sequence(s);
    s->chain_frame_idx = s->chain_seg_idx = 0;
    s->asm_done = s->pend_done = s->early_cnt = s->early_bytes = 0;
    s->tail_hold = s->tail_sync = 0;
    s->tail_seg_idx = 0;
    s->joined = 0;
    s->lost_fidx = -1;
    s->gaps = 0;
    zq_timeval_t tv{};
    zq_gettimeofday(&tv, nullptr);
    set(s->st.reset_sec, static_cast<uint32_t>(tv.tv_sec));
    set(s->st.reset_usec, static_cast<uint32_t>(tv.tv_usec));
}

ZELOX_API void zq_stream_set_cfg(zq_stream_t *s, const zq_stream_cfg_t *cfg) {
    if (!s || !cfg) return;
    s->max_ready.store(cfg->max_ready, std::memory_order_relaxed);
}

ZELOX_API void zq_stream_get_cfg(zq_stream_t *s, zq_stream_cfg_t *cfg) {
    if (!s || !cfg) return;
    cfg->max_ready = s->max_ready.load(std::memory_order_relaxed);
}

ZELOX_API bool zq_stream_feed_input(zq_stream_t *s, const void *data, int len) {
    if (!s) return false;
    ZQ_LOGT("[%s]---- raw bytes: %u -----\n", len > 0 ? static_cast<unsigned>(len) : 0u);
    if (data && len > 0) {
        s->blk = static_cast<const uint8_t *>(data);
        s->blk_len = static_cast<uint32_t>(len);
        tail_peek(s, 0);
        header_inside_payload(s);
        uint32_t pos = 0;
        while (pos < s->blk_len) {
            if (s->hdr_len == kHdrSize) {
                if (s->wait_bound || s->seg_done) {
                    finish_segment(s);
                    pos += _sync_stream_hdr(s, pos);
                } else {
                    pos += take_payload(s, pos);
                }
            } else if (s->hdr_len > 0) {
                pos += complete_partial(s, pos);
            } else {
                forget_sequence(s);
                s->seg_done = 0;
                pos += _sync_stream_hdr(s, pos);
            }
        }
        s->blk = nullptr;
        s->blk_len = 0;
    }
    return get(s->st.rdy_in_buf) != 0;
}

ZELOX_API int zq_stream_fetch_frames(zq_stream_t *s, void *dst, int dst_len, uint32_t max_frames, zq_frame_hdr_t *hdr,
                                     uint8_t peek) {
    if (!s) return 0;
    const uint32_t n = std::min({get(s->st.rdy_in_buf), max_frames, static_cast<uint32_t>(INT_MAX)});
    if (n == 0) return 0;
    if (peek && !dst) return static_cast<int>(n);

    auto *out = static_cast<uint8_t *>(dst);
    size_t room = (dst && dst_len > 0) ? static_cast<size_t>(dst_len) : 0;
    uint32_t taken = 0;
    if (peek) {
        zq_rwlocker lk(&s->lock, zq_rwlocker::reader);
        for (zq_frame_node_t *node = s->rdy_list.head; node && taken < n; node = node->next, taken++) {
            if (taken == 0 && hdr) *hdr = node->hdr;
            const size_t c = std::min<size_t>(room, node->filled);
            if (c) {
                memcpy(out, node->data(), c);
                out += c;
                room -= c;
            }
        }
        return static_cast<int>(taken);
    }

    // Unlink under the lock, copy and free outside it. A place offered for
    // the next frame is stale once a frame is taken (the fetch offers again).
    FrList got;
    {
        zq_rwlocker lk(&s->lock, zq_rwlocker::writer);
        while (taken < n && s->rdy_list.head) {
            zq_frame_node_t *node = s->rdy_list.pop_front();
            if (node->landed) s->landed_out = false;
            got.push_back(node);
            taken++;
        }
        if (taken) s->offer = nullptr;
        set(s->st.rdy_in_buf, get(s->st.rdy_in_buf) - taken);
    }

    bool first = true;
    while (zq_frame_node_t *node = got.pop_front()) {
        if (first && hdr) *hdr = node->hdr;
        first = false;
        const size_t c = std::min<size_t>(room, node->filled);
        if (c) {
            if (out != node->data()) memcpy(out, node->data(), c); // else it was assembled there
            out += c;
            room -= c;
        }
        release_node(s, node);
    }
    return static_cast<int>(taken);
}

ZELOX_API zq_stream_state_t *zq_stream_get_state(zq_stream_t *s, zq_stream_state_t *state) {
    if (!s || !state) return state;
    zq_rwlocker lk(&s->lock, zq_rwlocker::reader);
    state->idx = get(s->st.idx);
    state->total = get(s->st.total);
    state->discard_cnt = get(s->st.discard_cnt);
    state->overflow_cnt = get(s->st.overflow_cnt);
    state->rdy_in_buf = get(s->st.rdy_in_buf);
    state->rdy_max_wl = get(s->st.rdy_max_wl);
    state->reserved0 = 0;
    state->discard_bytes = get(s->st.discard_bytes);
    state->reserved1 = 0;
    state->reset_sec = get(s->st.reset_sec);
    state->reset_usec = get(s->st.reset_usec);
    return state;
}

ZELOX_API uint16_t zq_stream_hash16(const void *data, int len, uint16_t seed) {
    if (!data || len <= 0) return seed;
    const auto *p = static_cast<const uint8_t *>(data);
    uint32_t s1 = seed & 0xFFu;
    uint32_t s2 = seed >> 8;
    size_t n = static_cast<size_t>(len);
    while (n) {
        // 5802 bytes is the longest run whose sums cannot pass 2^32 before
        // they are reduced.
        size_t blk = std::min<size_t>(n, 5802);
        n -= blk;
        do {
            s1 += *p++;
            s2 += s1;
        } while (--blk);
        s1 %= 255;
        s2 %= 255;
    }
    return static_cast<uint16_t>(s1 | (s2 << 8));
}

} // extern "C"

// ---- header writer ---------------------------------------------------------

struct zq_ostream_t {
    zq_ostream_cfg_t cfg;
    uint32_t ofs;
    uint32_t frame_size;
    uint32_t frame_idx;
    uint32_t seg_idx;
};

extern "C" {

ZELOX_API zq_ostream_t *zq_ostream_create(void) {
    auto *os = static_cast<zq_ostream_t *>(calloc(1, sizeof(zq_ostream_t)));
    if (!os) return nullptr;
    zq_ostream_reset(os);
    return os;
}

ZELOX_API void zq_ostream_destroy(zq_ostream_t *os) { free(os); }

ZELOX_API void zq_ostream_reset(zq_ostream_t *os) {
    if (!os) return;
    os->ofs = 0;
    os->frame_size = 0;
    os->frame_idx = 0xFFFFFFFFu;
    os->seg_idx = 0;
}

ZELOX_API void zq_ostream_set_cfg(zq_ostream_t *os, const zq_ostream_cfg_t *cfg) {
    if (os && cfg) os->cfg = *cfg;
}

ZELOX_API void zq_ostream_get_cfg(zq_ostream_t *os, zq_ostream_cfg_t *cfg) {
    if (os && cfg) *cfg = os->cfg;
}

ZELOX_API int zq_ostream_mkhdr(zq_ostream_t *os, void *hdr, const zq_frame_hdr_t *frame, const void *payload, int len,
                               int meta_len) {
    if (!os || !hdr || !frame || len < 0) return -1;
    // The checksum needs the payload itself.
    if (os->cfg.cksum_en && !payload && len >= 4) return -1;
    const uint32_t ulen = static_cast<uint32_t>(len);
    zq_stream_hdr_t h;
    memset(&h, 0, sizeof(h));
    h.sync = static_cast<uint16_t>(ZQ_STREAM_SYNC);
    h.idx = static_cast<uint16_t>(os->seg_idx);
    os->seg_idx++;
    if (frame->frame_idx == os->frame_idx) {
        uint32_t ofs = os->ofs;
        if (ofs >= os->frame_size) {
            ZQ_LOGW("[%s]zq_ostream: ofs %u >= frame size %u, force fr_bound\n", ofs, os->frame_size);
            h.flags |= ZQ_STREAM_FLAG_FR_BOUND;
            ofs = 0;
        }
        os->ofs = ofs + ulen;
        os->frame_size = frame->frame_size;
    } else {
        h.flags |= ZQ_STREAM_FLAG_FR_BOUND;
        os->frame_idx = frame->frame_idx;
        os->frame_size = frame->frame_size;
        os->ofs = ulen;
    }
    h.len = ulen;
    h.frame = *frame;
    if (os->cfg.cksum_en) {
        h.opts |= ZQ_STREAM_OPT_CKSUM_EN;
        h.frame.meta_size = payload ? zq_stream_word_sum(static_cast<const uint8_t *>(payload), ulen / 4) : 0;
        if (meta_len != 0) ZQ_LOGW("[%s]zq_ostream: stream meta data not support if data cksum is enabled\n");
    }
    if (meta_len > 0) {
        h.frame.meta_size = static_cast<uint32_t>(meta_len);
        h.opts = static_cast<uint8_t>((h.opts & ~ZQ_STREAM_OPT_CKSUM_EN) | ZQ_STREAM_OPT_META);
    }
    h.hdr_cksum = zq_stream_hash16(&h, 34, 0);
    memcpy(hdr, &h, sizeof(h));
    return len;
}

} // extern "C"
