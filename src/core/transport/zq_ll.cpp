// The transport front: every zelox_ll_* call picks a backend table (USB or
// replay) and forwards to one of its slots.
//
// Every forwarding call checks the record, the table the record was opened
// by, and the slot itself before it calls. A missing record, a record no
// backend has opened, or a slot the backend leaves empty (seek on USB, for
// instance) answers like a null record does: 0 / false / no record, and -1
// for seek. The front holds no lock; backends serialise their own work.
#include "zq_internal.h"
#include "zq_ll_backends.h"

#include <atomic>

namespace {

// Backend tables in the order they are asked: USB first, then replay.
// Replaceable by the test hook; reads are atomic so that a test may swap a
// table while another thread of that test is inside a front call.
std::atomic<const zelox_ll_ops_t *> g_usb{&usb_ll_ops};
std::atomic<const zelox_ll_ops_t *> g_file{&file_ll_ops};

constexpr int kBackends = 2;

// The last level given to zelox_ll_set_debug, -1 before the first call.
std::atomic<int> g_debug_level{-1};

const zelox_ll_ops_t *backend(int i) { return (i == 0 ? g_usb : g_file).load(std::memory_order_acquire); }

// The table of an opened record, or null.
inline const zelox_ll_ops_t *ops_of(const zelox_ll_dev_t *ll) { return ll ? ll->ops : nullptr; }

// Tries one backend's open slot; on success makes sure the record names the
// backend that claimed it, so later calls reach the same backend.
template <typename Open>
zelox_ll_dev_t *open_with(const zelox_ll_ops_t *t, Open open) {
    if (!t) return nullptr;
    zelox_ll_dev_t *r = open(t);
    if (r && !r->ops) r->ops = t;
    return r;
}

template <typename Open>
zelox_ll_dev_t *open_any(zelox_ll_dev_t *ll, Open open) {
    if (!ll) return nullptr;
    // A record that a backend already claimed is reopened by that backend only.
    if (ll->ops) return open_with(ll->ops, open);
    for (int i = 0; i < kBackends; i++) {
        zelox_ll_dev_t *r = open_with(backend(i), open);
        if (r) return r;
    }
    return nullptr;
}

// A backend's list answer, held to what was asked for: a negative count
// (an error) fills nothing, and no backend can claim more than its room.
int clamp_count(int n, int room) {
    if (n < 0) return 0;
    return n > room ? room : n;
}

} // namespace

int zq_ll_debug_level(void) { return g_debug_level.load(std::memory_order_relaxed); }

void zq_ll_test_set_backends(const zelox_ll_ops_t *usb, const zelox_ll_ops_t *file) {
    g_usb.store(usb ? usb : &usb_ll_ops, std::memory_order_release);
    g_file.store(file ? file : &file_ll_ops, std::memory_order_release);
}

extern "C" {

ZELOX_API bool zelox_ll_init(void) {
    for (int i = 0; i < kBackends; i++) {
        const zelox_ll_ops_t *t = backend(i);
        if (!t || !t->init || !t->init()) {
            ZQ_LOGE("[%s]ll_init failed: ll[%d]\n", i);
            return false;
        }
    }
    return true;
}

ZELOX_API void zelox_ll_uninit(void) {
    for (int i = 0; i < kBackends; i++) {
        const zelox_ll_ops_t *t = backend(i);
        if (t && t->uninit) t->uninit();
    }
}

ZELOX_API void zelox_ll_set_debug(int level) {
    g_debug_level.store(level, std::memory_order_relaxed);
    for (int i = 0; i < kBackends; i++) {
        const zelox_ll_ops_t *t = backend(i);
        if (t && t->set_debug) t->set_debug(level);
    }
}

ZELOX_API zelox_ll_dev_t *zelox_ll_dev_open(zelox_ll_dev_t *ll) {
    return open_any(
        ll, [ll](const zelox_ll_ops_t *t) -> zelox_ll_dev_t * { return t->dev_open ? t->dev_open(ll) : nullptr; });
}

ZELOX_API zelox_ll_dev_t *zelox_ll_dev_open_by_fd(zelox_ll_dev_t *ll, int fd) {
    return open_any(ll, [ll, fd](const zelox_ll_ops_t *t) -> zelox_ll_dev_t * {
        return t->dev_open_by_fd ? t->dev_open_by_fd(ll, fd) : nullptr;
    });
}

ZELOX_API int zelox_ll_dev_list(zelox_ll_dev_t *list, int capacity) {
    if (!list || capacity <= 0) return 0;
    int filled = 0;
    for (int i = 0; i < kBackends && filled < capacity; i++) {
        const zelox_ll_ops_t *t = backend(i);
        if (!t || !t->dev_list) continue;
        int room = capacity - filled;
        filled += clamp_count(t->dev_list(list + filled, room), room);
    }
    return filled;
}

ZELOX_API void zelox_ll_dev_close(zelox_ll_dev_t *ll) {
    const zelox_ll_ops_t *t = ops_of(ll);
    if (t && t->dev_close) t->dev_close(ll);
}

ZELOX_API bool zelox_ll_exe_cmd(zelox_ll_dev_t *ll, uint8_t dir, uint8_t request, uint16_t value, void *buf, int len,
                                int timeout_ms) {
    const zelox_ll_ops_t *t = ops_of(ll);
    if (!t || !t->exe_cmd) return false;
    return t->exe_cmd(ll, dir, request, value, buf, len, timeout_ms);
}

ZELOX_API int zelox_ll_tx_data(zelox_ll_dev_t *ll, const void *buf, int len) {
    const zelox_ll_ops_t *t = ops_of(ll);
    if (!t || !t->tx_data) return 0;
    return t->tx_data(ll, buf, len);
}

ZELOX_API void zelox_ll_cap_abort(zelox_ll_dev_t *ll) {
    const zelox_ll_ops_t *t = ops_of(ll);
    if (t && t->cap_abort) t->cap_abort(ll);
}

ZELOX_API void zelox_ll_cap_wait(zelox_ll_dev_t *ll, int wait) {
    const zelox_ll_ops_t *t = ops_of(ll);
    if (t && t->cap_wait) t->cap_wait(ll, wait);
}

ZELOX_API bool zelox_ll_cap_start(zelox_ll_dev_t *ll, int loop, zelox_ll_cap_evt_f cb, void *arg) {
    const zelox_ll_ops_t *t = ops_of(ll);
    if (!t || !t->cap_start) return false;
    return t->cap_start(ll, loop, cb, arg);
}

ZELOX_API bool zelox_ll_cap_stop(zelox_ll_dev_t *ll) {
    const zelox_ll_ops_t *t = ops_of(ll);
    if (!t || !t->cap_stop) return false;
    return t->cap_stop(ll);
}

ZELOX_API int zelox_ll_cap_seek(zelox_ll_dev_t *ll, int pos, int origin) {
    const zelox_ll_ops_t *t = ops_of(ll);
    if (!t || !t->cap_seek) return -1;
    return t->cap_seek(ll, pos, origin);
}

ZELOX_API bool zelox_ll_dev_reset(zelox_ll_dev_t *ll, uint8_t target) {
    const zelox_ll_ops_t *t = ops_of(ll);
    if (!t || !t->dev_reset) return false;
    return t->dev_reset(ll, target);
}

ZELOX_API bool zelox_ll_reg_write(zelox_ll_dev_t *ll, uint8_t target, uint32_t addr, uint32_t *vals, uint16_t cnt) {
    const zelox_ll_ops_t *t = ops_of(ll);
    if (!t || !t->reg_write) return false;
    return t->reg_write(ll, target, addr, vals, cnt);
}

ZELOX_API bool zelox_ll_reg_read(zelox_ll_dev_t *ll, uint8_t target, uint32_t addr, uint32_t *vals, uint16_t cnt) {
    const zelox_ll_ops_t *t = ops_of(ll);
    if (!t || !t->reg_read) return false;
    return t->reg_read(ll, target, addr, vals, cnt);
}

ZELOX_API bool zelox_ll_param_set(zelox_ll_dev_t *ll, zelox_ll_param_item_t *items, int cnt) {
    const zelox_ll_ops_t *t = ops_of(ll);
    if (!t || !t->param_set) return false;
    return t->param_set(ll, items, cnt);
}

ZELOX_API bool zelox_ll_param_get(zelox_ll_dev_t *ll, zelox_ll_param_item_t *items, int cnt) {
    const zelox_ll_ops_t *t = ops_of(ll);
    if (!t || !t->param_get) return false;
    return t->param_get(ll, items, cnt);
}

} // extern "C"
