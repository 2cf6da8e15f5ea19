// The life of a device handle (states and transitions, zq_handle.h), the
// call gate, and the calling thread's binding.
#include "zq_handle.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zq {

namespace {

pthread_mutex_t g_gate = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_gate_cv;
pthread_once_t g_gate_cv_once = PTHREAD_ONCE_INIT;

#ifdef NDEBUG
std::atomic<bool> g_checks{false};
#else
std::atomic<bool> g_checks{true};
#endif

// A handle's entry in the table. `owner`: the thread that holds a taken
// handle, opens an opening one or closes a closing one.
struct entry_t {
    HandleState state;
    zelox_dev_priv_t *p; // the record that holds the handle (opening, open, closing)
    bool lib;            // allocated by zelox_dev_open_by_uri: the pool's
    pthread_t owner;
    bool reopen = false; // taken or opening by a reopen: a close from another thread waits for it
};

// Closes waiting for another thread's close or reopen of their handle.
int g_closes_waiting = 0;

// The handle table, the pool's free list and the records left to their
// calls. Made once and never destroyed, so that the library's handles stay
// reachable until the process ends. `free_list` always has room for every
// library handle: giving one back allocates nothing.
struct handles_t {
    std::unordered_map<const zelox_dev_t *, entry_t> table;
    std::vector<zelox_dev_t *> free_list;
    size_t lib_count = 0;
    std::unordered_set<const zelox_dev_priv_t *> left;
};
handles_t &handles() {
    static handles_t *h = [] {
        auto *t = new (std::nothrow) handles_t;
        if (!t) zq_die_nomem("zelox_dev_open", -3);
        return t;
    }();
    return *h;
}

entry_t *find_locked(const zelox_dev_t *dev) {
    auto it = handles().table.find(dev);
    return it == handles().table.end() ? nullptr : &it->second;
}

// ---- invariants -----------------------------------------------------------

// Whether a record left to its calls was opened on the handle at `dev`: a
// call still running there was given that handle as its device.
bool lingering_locked(const zelox_dev_t *dev) {
    for (const zelox_dev_priv_t *p : handles().left) {
        if (p->ll.dev == dev) return true;
    }
    return false;
}

[[noreturn]] void broken(const char *what, const void *dev) {
    ZQ_LOGE("[%s]handle table broken: %s (handle %p)\n", what, dev);
    zq_assert_fail("zq_handle_check", __LINE__);
}

void check_all_locked() {
    const handles_t &h = handles();
    std::unordered_set<const zelox_dev_t *> listed;
    for (const zelox_dev_t *d : h.free_list) {
        if (!listed.insert(d).second) broken("a handle twice in the free list", d);
        const entry_t *e = find_locked(d);
        if (!e || e->state != HandleState::given_back) broken("a free-listed handle that is not given back", d);
    }
    std::unordered_set<const zelox_dev_priv_t *> holders;
    size_t given_back = 0, lib = 0;
    for (const auto &[d, e] : h.table) {
        if (e.lib) lib++;
        if (e.reopen && e.state != HandleState::taken && e.state != HandleState::opening)
            broken("a handle marked for a reopen that is neither taken nor opening", d);
        switch (e.state) {
        case HandleState::closed: broken("a closed handle in the table", d);
        case HandleState::given_back: given_back++; [[fallthrough]];
        case HandleState::taken:
            if (!e.lib && !e.reopen) broken("a caller's handle given back, or taken other than by a reopen", d);
            if (e.p) broken("a handle without owner holds a record", d);
            break;
        case HandleState::left:
            if (e.p) broken("a left handle holds a record", d);
            if (!lingering_locked(d)) broken("a left handle that no left record was opened on", d);
            break;
        case HandleState::opening:
        case HandleState::open:
        case HandleState::closing:
            if (!e.p || e.p->held != d) broken("a handle whose record does not hold it", d);
            if (e.p->left) broken("a left record holds a handle", d);
            if (listed.count(d)) broken("a handle with a record in the free list", d);
            if (!holders.insert(e.p).second) broken("one record holds two handles", d);
            break;
        }
    }
    if (given_back != h.free_list.size()) broken("given-back handles missing from the free list", nullptr);
    if (lib != h.lib_count) broken("library handles miscounted", nullptr);
    for (const zelox_dev_priv_t *p : h.left) {
        if (!p->left) broken("a record in the left set that is not left", p->ll.dev);
        if (p->held) broken("a left record holds a handle", p->held);
        const entry_t *e = find_locked(p->ll.dev);
        if (e && e->state == HandleState::given_back)
            broken("a handle given back while a record opened on it runs", p->ll.dev);
    }
}

// The table's invariants, in debug builds and the tests. The check needs
// memory of its own: without it the check is skipped, never the call.
void check_locked() {
    if (!g_checks.load(std::memory_order_relaxed)) return;
    try {
        check_all_locked();
    } catch (const std::bad_alloc &) {}
}

// ---- what transitions share -------------------------------------------------

void table_put_locked(const zelox_dev_t *dev, const entry_t &e) {
    try {
        handles().table[dev] = e;
    } catch (const std::bad_alloc &) {
        zq_die_nomem("zelox_dev_open", -3);
    }
}

// The entry of the handle p holds, in one of `states`; a transition on any
// other is a fault of the library's own.
entry_t &held_entry_locked(const zelox_dev_priv_t *p, std::initializer_list<HandleState> states) {
    entry_t *e = p->held ? find_locked(p->held) : nullptr;
    if (!e || e->p != p || std::find(states.begin(), states.end(), e->state) == states.end()) {
        broken("a transition on a handle its record does not hold", p->held);
    }
    return *e;
}

// A handle's `handler` is written here, under the gate's lock, and read
// without it by a language binding that asks whether the handle is open (the
// Python module's test, before it passes a handle the library takes on
// trust): an atomic store, which such a reader loads atomically (its type, a
// member of a public C record, stays a plain pointer).
void set_handler(zelox_dev_t *dev, zelox_dev_priv_t *p) {
    __atomic_store_n(&dev->handler, static_cast<void *>(p), __ATOMIC_RELEASE);
}

// The handle stops pointing at its record: `handler`, `api_flag` and `lock`
// cleared. Returns the lock, for the caller to destroy outside the gate.
pthread_rwlock_t *detach_locked(zelox_dev_t *dev) {
    set_handler(dev, nullptr);
    dev->api_flag = 0;
    auto *lock = static_cast<pthread_rwlock_t *>(dev->lock);
    dev->lock = nullptr;
    return lock;
}

void free_fname_locked(zelox_dev_t *dev) {
    if (dev->if_info.type != DEV_IF_FILE) return;
    free(dev->if_info.info.fil.fname);
    dev->if_info.info.fil.fname = nullptr;
}

// A handle the library takes back leaves its last holder: a library handle
// goes to the free list, zeroed; a caller's handle with alloc_flag set is
// freed.
void give_back_locked(zelox_dev_t *dev, entry_t &e) {
    free_fname_locked(dev);
    if (!e.lib) {
        handles().table.erase(dev);
        free(dev);
        return;
    }
    memset(dev, 0, sizeof(*dev));
    e.state = HandleState::given_back;
    e.p = nullptr;
    e.reopen = false;
    handles().free_list.push_back(dev); // room reserved at allocation
}

// The handle ends closed for its caller: out of the table; a library handle
// whose owner cleared its alloc_flag leaves the pool's books with it.
void to_closed_locked(const zelox_dev_t *dev, const entry_t &e) {
    if (e.lib) handles().lib_count--;
    handles().table.erase(dev);
}

// Whether the library takes the handle back at its close.
bool taken_back(const zelox_dev_t *dev) { return dev->alloc_flag != 0; }

// A handle the library takes back, released by its holder: it waits in
// state `left` while a call still runs on a record that was opened on it
// (the call was given the handle as its device), and is given back when
// the last such record is torn down.
void retire_locked(zelox_dev_t *dev, entry_t &e) {
    if (!lingering_locked(dev)) {
        give_back_locked(dev, e);
        return;
    }
    e.state = HandleState::left;
    e.p = nullptr;
    e.reopen = false;
}

// A handle released by its holder at a close or a failed open: retired
// when the library takes it back, else the caller's again (its file name
// freed).
void release_locked(zelox_dev_t *dev, entry_t &e) {
    if (taken_back(dev)) {
        retire_locked(dev, e);
        return;
    }
    free_fname_locked(dev);
    to_closed_locked(dev, e);
}

// A closing handle that a reopen keeps: the same thread claims it next.
void keep_for_reopen_locked(entry_t &e) {
    e.state = HandleState::taken;
    e.p = nullptr;
    e.owner = pthread_self();
    e.reopen = true;
}

// Closes waiting for the handle look again.
void wake_closes_locked() {
    if (g_closes_waiting > 0) pthread_cond_broadcast(gate_cv());
}

// Where a handle goes when its record lets go of it: kept for a reopen, or
// released.
void pass_on_locked(zelox_dev_t *dev, entry_t &e, bool keep_handle) {
    if (keep_handle) {
        keep_for_reopen_locked(e);
    } else {
        release_locked(dev, e);
    }
    wake_closes_locked();
    check_locked();
}

// The record lets go of the handle it holds while opening or closing it:
// kept for a reopen, taken back, or the caller's again (its file name
// freed). Returns the handle's lock.
pthread_rwlock_t *let_go_locked(zelox_dev_priv_t *p, entry_t &e, bool keep_handle) {
    zelox_dev_t *dev = p->held;
    pthread_rwlock_t *lock = detach_locked(dev);
    p->held = nullptr;
    pass_on_locked(dev, e, keep_handle);
    return lock;
}

} // namespace

pthread_mutex_t *gate() { return &g_gate; }

pthread_cond_t *gate_cv() {
    // pthread_cond_init cannot fail on this platform.
    pthread_once(&g_gate_cv_once, [] { ZQ_ASSERT(zq_cond_init_monotonic(&g_gate_cv)); });
    return &g_gate_cv;
}

HandleState handle_state_locked(const zelox_dev_t *dev) {
    const entry_t *e = find_locked(dev);
    return e ? e->state : HandleState::closed;
}

// ---- transitions ------------------------------------------------------------

zelox_dev_t *handle_take(const zelox_dev_if_info_t &ifi) {
    handles_t &h = handles();
    zelox_dev_t *dev = nullptr;
    zq_locker g(&g_gate);
    if (!h.free_list.empty()) {
        dev = h.free_list.back();
        h.free_list.pop_back();
    } else {
        g.unlock();
        dev = static_cast<zelox_dev_t *>(ZQ_XCALLOC(1, sizeof(zelox_dev_t), -3));
        g.lock();
        try {
            h.free_list.reserve(h.lib_count + 1);
        } catch (const std::bad_alloc &) {
            zq_die_nomem("zelox_dev_open_by_uri", -3);
        }
        h.lib_count++;
    }
    table_put_locked(dev, {HandleState::taken, nullptr, true, pthread_self()});
    dev->if_info = ifi;
    dev->init_flag = 1;
    dev->alloc_flag = 1;
    check_locked();
    return dev;
}

void handle_untake_locked(zelox_dev_t *dev) {
    entry_t *e = find_locked(dev);
    if (!e || e->state != HandleState::taken || !pthread_equal(e->owner, pthread_self())) {
        broken("an untake of a handle this thread did not take", dev);
    }
    retire_locked(dev, *e);
    check_locked();
}

Claim handle_claim_locked(zelox_dev_t *dev, zelox_dev_priv_t *p) {
    entry_t *e = find_locked(dev);
    switch (e ? e->state : HandleState::closed) {
    case HandleState::closed: table_put_locked(dev, {HandleState::opening, p, false, pthread_self()}); break;
    case HandleState::taken:
        if (!pthread_equal(e->owner, pthread_self())) return Claim::busy;
        e->state = HandleState::opening;
        e->p = p;
        break;
    case HandleState::opening:
    case HandleState::closing: return Claim::busy;
    case HandleState::open: return Claim::open;
    case HandleState::left:
    case HandleState::given_back: return Claim::freed;
    }
    p->ll.dev = dev;
    p->held = dev;
    set_handler(dev, p);
    check_locked();
    return Claim::ok;
}

void handle_opened_locked(zelox_dev_priv_t *p) {
    entry_t &e = held_entry_locked(p, {HandleState::opening});
    e.state = HandleState::open;
    e.reopen = false;
    wake_closes_locked();
    check_locked();
}

pthread_rwlock_t *handle_open_failed_locked(zelox_dev_priv_t *p) {
    return let_go_locked(p, held_entry_locked(p, {HandleState::opening}), false);
}

CloseStart handle_close_begin_locked(zelox_dev_t *dev, zelox_dev_priv_t **p) {
    *p = nullptr;
    entry_t *e = find_locked(dev);
    if (!e) return CloseStart::none;
    const bool mine = pthread_equal(e->owner, pthread_self());
    switch (e->state) {
    case HandleState::open:
        e->state = HandleState::closing;
        e->owner = pthread_self();
        e->p->closing = 1;
        check_locked();
        *p = e->p;
        return CloseStart::begun;
    case HandleState::closing:
        // The close under way waits for this thread's calls on the record.
        if (mine || own_calls(e->p) > 0) return CloseStart::none;
        return CloseStart::wait;
    case HandleState::taken:
    case HandleState::opening:
        if (e->reopen && !mine) return CloseStart::wait;
        if (e->state == HandleState::opening) ZQ_LOGW("[%s]device is still being opened: not closed\n");
        return CloseStart::none;
    default: return CloseStart::none;
    }
}

void close_wait_locked(pthread_mutex_t *gate_mutex) {
    g_closes_waiting++;
    pthread_cond_wait(gate_cv(), gate_mutex);
    g_closes_waiting--;
}

int handle_test_closes_waiting() {
    zq_locker g(&g_gate);
    return g_closes_waiting;
}

pthread_rwlock_t *handle_leave_to_calls_locked(zelox_dev_priv_t *p, bool keep_handle) {
    zelox_dev_t *dev = p->held;
    entry_t &e = held_entry_locked(p, {HandleState::closing});
    // Left before the handle is passed on, so that a handle the library
    // takes back waits for this record's calls.
    try {
        handles().left.insert(p);
    } catch (const std::bad_alloc &) {
        zq_die_nomem("zelox_dev_close", -3);
    }
    p->left = 1;
    // The record's calls may still read the file name (the record's
    // interface information points at it): it goes with the record, and a
    // handle kept for a reopen gets a copy of its own.
    if (dev->if_info.type == DEV_IF_FILE && dev->if_info.info.fil.fname) {
        p->free_fname = dev->if_info.info.fil.fname;
        dev->if_info.info.fil.fname = nullptr;
        if (keep_handle) {
            const size_t n = strlen(p->free_fname) + 1;
            dev->if_info.info.fil.fname = static_cast<char *>(ZQ_XMALLOC(n, -3));
            memcpy(dev->if_info.info.fil.fname, p->free_fname, n);
        }
    }
    return let_go_locked(p, e, keep_handle);
}

pthread_rwlock_t *handle_let_go_locked(zelox_dev_priv_t *p, bool keep_handle) {
    if (p->left) {
        // The last record left on a retired handle gives it back.
        handles().left.erase(p);
        zelox_dev_t *dev = p->ll.dev;
        entry_t *e = find_locked(dev);
        if (e && e->state == HandleState::left && !lingering_locked(dev)) give_back_locked(dev, *e);
        check_locked();
        return nullptr;
    }
    return let_go_locked(p, held_entry_locked(p, {HandleState::closing}), keep_handle);
}

bool handle_copy_held(const zelox_dev_priv_t *p, zelox_dev_t *out) {
    zq_locker g(&g_gate);
    if (!p->held) return false;
    memcpy(out, p->held, sizeof(*out));
    return true;
}

void handle_test_checks(bool on) {
    g_checks = on;
    zq_locker g(&g_gate);
    check_locked();
}

// ---- the calling thread's binding ------------------------------------------

namespace {

struct bound_t {
    zelox_dev_priv_t *p;
    const zelox_dev_t *dev;
    Bound kind;
};
thread_local std::vector<bound_t> t_bound;

} // namespace

void bind_push(zelox_dev_priv_t *p, const zelox_dev_t *dev, Bound kind) {
    try {
        t_bound.push_back({p, dev, kind});
    } catch (const std::bad_alloc &) {
        zq_die_nomem("zq_api_enter", -3);
    }
}

void bind_pop() { t_bound.pop_back(); }

int own_calls(const zelox_dev_priv_t *p) {
    return static_cast<int>(std::count_if(t_bound.begin(), t_bound.end(),
                                          [p](const bound_t &b) { return b.kind == Bound::call && b.p == p; }));
}

namespace {

// Whether the entry is a record's that an open builds on another thread.
bool foreign_open(const entry_t &e) {
    return e.state == HandleState::opening && !pthread_equal(e.owner, pthread_self());
}

} // namespace

zelox_dev_priv_t *resolve_locked(const zelox_dev_t *dev, bool *foreign) {
    *foreign = false;
    // This thread's own calls and open: none of them is foreign.
    for (auto it = t_bound.rbegin(); it != t_bound.rend(); ++it) {
        if (it->kind == Bound::app) break;
        if (it->dev == dev) return it->p;
    }
    if (zelox_ll_dev_t *ll = zq_t_works_for; ll && ll->dev == dev) {
        zelox_dev_priv_t *p = zq_priv_from_ll(ll);
        const entry_t *e = p->held ? find_locked(p->held) : nullptr;
        *foreign = e && e->p == p && foreign_open(*e);
        return p;
    }
    const entry_t *e = find_locked(dev);
    if (!e) return nullptr;
    switch (e->state) {
    case HandleState::opening:
    case HandleState::open:
    case HandleState::closing: *foreign = foreign_open(*e); return e->p;
    default: return nullptr;
    }
}

} // namespace zq

// ---- the call gate ------------------------------------------------------------

namespace {

void set_api_flag_locked(zelox_dev_priv_t *p) {
    if (p->held) p->held->api_flag = static_cast<uint8_t>(p->inflight > 255 ? 255 : p->inflight);
}

} // namespace

zelox_dev_priv_t *zq_api_enter(zelox_dev_t *dev) {
    if (!dev) return nullptr;
    zq_locker g(zq::gate());
    bool foreign;
    zelox_dev_priv_t *p = zq::resolve_locked(dev, &foreign);
    if (!p || foreign || p->closing || !p->opened) return nullptr;
    p->inflight++;
    set_api_flag_locked(p);
    zq::bind_push(p, dev, zq::Bound::call);
    return p;
}

void zq_api_leave(zelox_dev_priv_t *p) {
    if (!p) return;
    bool last_left = false, wake = false;
    {
        zq_locker g(zq::gate());
        p->inflight--;
        set_api_flag_locked(p);
        zq::bind_pop();
        last_left = p->left && p->inflight == 0;
        wake = p->closing != 0;
    }
    // Only a close waits for calls to leave.
    if (wake) pthread_cond_broadcast(zq::gate_cv());
    if (last_left) zq_dev_teardown(p, false);
}

zq_app_code::zq_app_code() { zq::bind_push(nullptr, nullptr, zq::Bound::app); }
zq_app_code::~zq_app_code() { zq::bind_pop(); }

// The gate for the entry points that live in driver files (zq_drv.h).
void *zq_priv_call_enter(zelox_dev_t *dev) { return zq_api_enter(dev); }
void zq_priv_call_leave(void *entered) { zq_api_leave(static_cast<zelox_dev_priv_t *>(entered)); }
