// The life of a device handle: its states, the transitions between them, the
// call gate's lock, and what the calling thread is inside of. Open and close
// (zq_dev.cpp) move a handle only through the transitions declared here.
//
// A handle is known by its address. Every state but `closed` has an entry in
// the handle table; the entry says which record, if any, holds the handle.
//
//   a caller's handle:  closed -> opening -> open -> closing -> closed
//   a library handle:   taken -> opening -> open -> closing -> [left ->] given_back -> taken ...
//
// and from opening, a failed open goes where a close goes; an open of an
// open handle (a reopen) closes it keeping it (closing -> taken) and claims
// it again (taken -> opening), whoever allocated it.
//
//   closed      a caller's handle the library does not hold: not in the table.
//   taken       a handle that one thread's open holds before its claim: a
//               library handle that an open by URI took from the pool, or
//               any handle that a reopen closed to open it again. Only that
//               thread may claim it.
//   opening     an open is building the handle's record on thread `owner`:
//               calls from other threads and other opens are refused, and so
//               are closes, but for those that wait for a reopen (below).
//   open        the handle holds an open record.
//   closing     close has begun on thread `owner`: new calls are refused,
//               calls in flight run to their end on the record.
//   left        released (closed, or a failed open) while a call still runs on
//               a record that was opened on it: that call was given the handle
//               as its device. A handle the library takes back waits here,
//               held by nobody and refused by every call, until the last such
//               record is torn down and gives it back. A caller's handle is
//               the caller's again at once (closed).
//   given_back  a library handle in the pool, zeroed and refused by every
//               call, until an open by URI takes it.
//
// A record whose close returned while calls still ran on it is left to those
// calls: it holds no handle from then on, and the last call tears it down.
//
// Two closes of one handle: a close that finds the handle closing on another
// thread, or taken or opening by a reopen on another thread, waits until that
// close (and that reopen) lets go of it, then looks again: it returns once
// the handle is no longer the library's, or closes what the reopen opened.
// So once zelox_dev_close returns, nothing of the library holds or writes
// the handle. The one close that returns without waiting is one on a thread
// that runs a call on the closing record itself (a callback closing its own
// device, at any depth): the close it would wait for waits for that call.
//
// A handle the library takes back is one that zelox_dev_open_by_uri allocated
// (the pool keeps it), or a caller's handle with alloc_flag set (freed). A
// library handle whose alloc_flag its owner cleared before the close is the
// owner's from then on: the pool forgets it.
//
// Every transition runs under the gate's lock and checks that the entry it
// moves is in the state it expects and held by the record it names; nothing
// is written to a handle that the caller of a transition does not hold. In
// debug builds, and when a test turns them on, the invariants of the table
// are checked after every transition (a broken one aborts):
//   - no handle is in the pool's free list twice, and the free list holds
//     exactly the given-back handles;
//   - a given-back, taken or left handle has no record;
//   - a handle with a record is not in the free list, and that record holds
//     it (and holds no other);
//   - a record left to its calls holds no handle, and the handle it was
//     opened on is not given back while it runs; a left handle has such a
//     record.
#pragma once

#include "zq_priv.h"

#include <pthread.h>

#include <cstdint>

namespace zq {

enum class HandleState : uint8_t { closed, taken, opening, open, closing, left, given_back };

// The gate's lock: the handle table, the pool, every record's lifetime fields
// (inflight, closing, left, held) and what the library writes into a handle
// while it opens or closes it. Its condition is signalled when a call leaves
// (monotonic clock).
pthread_mutex_t *gate();
pthread_cond_t *gate_cv();

// The state of the handle at `dev` (under the gate).
HandleState handle_state_locked(const zelox_dev_t *dev);

// ---- transitions (under the gate unless said otherwise) -------------------

// given_back -> taken, or a new library handle -> taken, for the calling
// thread; filled with the interface information, init_flag and alloc_flag.
// Takes the gate itself.
zelox_dev_t *handle_take(const zelox_dev_if_info_t &ifi);

// A taken handle whose open ends before its claim: taken -> given_back (or
// left).
void handle_untake_locked(zelox_dev_t *dev);

enum class Claim : uint8_t {
    ok,    // opening, held by p
    busy,  // another thread opens or closes it, or holds it taken
    open,  // it is open: close it first (keeping it), then claim again
    freed, // given back, or left to a running call: not the caller's to open
};
// closed, or taken by this thread -> opening, held by p (p->ll.dev and
// the handle's `handler` point at each other).
Claim handle_claim_locked(zelox_dev_t *dev, zelox_dev_priv_t *p);

// opening -> open.
void handle_opened_locked(zelox_dev_priv_t *p);

// A failed open lets go of its handle: opening -> closed (a caller's
// handle, its file name freed), or the way a handle the library takes back
// goes (left or given_back). Returns the handle's reader-writer lock, which
// the caller destroys outside the gate.
pthread_rwlock_t *handle_open_failed_locked(zelox_dev_priv_t *p);

// What a close finds (handle_close_begin_locked).
enum class CloseStart : uint8_t {
    begun, // open -> closing, held by this thread's close
    none,  // nothing to close: closed, given back, left, opened by another
           // thread (logged), or closing with a call of this thread on it
    wait,  // another thread closes it, or reopens it: wait on gate_cv and look again
};
// open -> closing, *p the record; or what keeps the close from beginning.
CloseStart handle_close_begin_locked(zelox_dev_t *dev, zelox_dev_priv_t **p);

// A close waiting for another thread's close or reopen of its handle (on
// gate_cv, under the gate); the count is a test hook.
void close_wait_locked(pthread_mutex_t *gate_mutex);
int handle_test_closes_waiting();

// Close returns while calls still run on p, which is left to them and holds
// no handle from then on: closing -> closed (a caller's handle) or -> left (a
// handle the library takes back); with keep_handle -> taken (a library
// handle, by this thread) or closed. The record keeps the handle's file name
// for its calls (a kept handle gets a copy). Returns the handle's lock.
pthread_rwlock_t *handle_leave_to_calls_locked(zelox_dev_priv_t *p, bool keep_handle);

// The record lets go of its handle at its teardown: closing -> closed, left
// or given_back (keep_handle: -> closed or taken, the handle untouched). A
// record left to its calls holds none: the handle it was opened on goes
// left -> given_back when no other left record was opened on it. Returns the
// handle's lock (NULL for a left record, whose lock went at close).
pthread_rwlock_t *handle_let_go_locked(zelox_dev_priv_t *p, bool keep_handle);

// A copy of the handle p holds, taken under the gate; false (nothing
// copied) once p holds no handle (it was left to its calls). Takes the gate
// itself.
bool handle_copy_held(const zelox_dev_priv_t *p, zelox_dev_t *out);

// ---- the calling thread's binding ------------------------------------------

// What the calling thread is inside of, innermost last: the calls it entered
// and the open it runs, each with its record and the handle it named, and
// the application code (callbacks) those calls run. A call on a handle that
// the thread is already inside of goes to that same record, open or being
// closed, and never to a record opened on the handle since. Application
// code resolves its handles afresh. The stack grows with the nesting: a
// chain of callbacks into other devices is bounded only by the thread's own
// stack.
enum class Bound : uint8_t { call, open, app };
void bind_push(zelox_dev_priv_t *p, const zelox_dev_t *dev, Bound kind);
void bind_pop();

// The record a call on `dev` from this thread works on (under the gate): the
// one this thread is already inside of for that handle, or the one a thread
// of the library works for, or the one the table holds (opening, open or
// closing); NULL when there is none. *foreign: the record is one that an
// open is still building on another thread. One look into the table.
zelox_dev_priv_t *resolve_locked(const zelox_dev_t *dev, bool *foreign);

// Calls of the calling thread in flight on p (a close from inside one of
// them does not wait for them).
int own_calls(const zelox_dev_priv_t *p);

// The open's own place on the thread's binding, from the claim until the
// open returns.
class open_binding {
public:
    open_binding(zelox_dev_priv_t *p, const zelox_dev_t *dev) { bind_push(p, dev, Bound::open); }
    ~open_binding() { bind_pop(); }
    open_binding(const open_binding &) = delete;
    open_binding &operator=(const open_binding &) = delete;
};

// Test hook (not exported): checks the invariants after every transition
// (on by default in debug builds), and checks them once now.
void handle_test_checks(bool on);

} // namespace zq

// The teardown of a record (zq_dev.cpp): the last call on a record left to
// its calls runs it when it leaves.
void zq_dev_teardown(zelox_dev_priv_t *p, bool keep_handle);
