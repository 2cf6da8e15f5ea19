// Internal helpers shared by every part of the library: log shorthands,
// the one allocation-failure exit, time helpers.
#pragma once

#include "zelox.h"

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

// Messages begin with "[%s]" filled with the calling function's name, so the
// format given here must start with "[%s]".
#define ZQ_LOG_AT(level, tag, fmt, ...) zq_log(nullptr, (level), (tag), fmt, __func__ __VA_OPT__(, ) __VA_ARGS__)
#define ZQ_LOGT(fmt, ...) ZQ_LOG_AT(LOG_LEVEL_TRACE, "TRC", fmt __VA_OPT__(, ) __VA_ARGS__)
#define ZQ_LOGD(fmt, ...) ZQ_LOG_AT(LOG_LEVEL_DEBUG, "DBG", fmt __VA_OPT__(, ) __VA_ARGS__)
#define ZQ_LOGN1(fmt, ...) ZQ_LOG_AT(LOG_LEVEL_NOTICE1, "DBG", fmt __VA_OPT__(, ) __VA_ARGS__)
#define ZQ_LOGN2(fmt, ...) ZQ_LOG_AT(LOG_LEVEL_NOTICE2, "DBG", fmt __VA_OPT__(, ) __VA_ARGS__)
#define ZQ_LOGI(fmt, ...) ZQ_LOG_AT(LOG_LEVEL_INFO, "INF", fmt __VA_OPT__(, ) __VA_ARGS__)
#define ZQ_LOGW(fmt, ...) ZQ_LOG_AT(LOG_LEVEL_WARN, "WRN", fmt __VA_OPT__(, ) __VA_ARGS__)
#define ZQ_LOGE(fmt, ...) ZQ_LOG_AT(LOG_LEVEL_ERROR, "ERR", fmt __VA_OPT__(, ) __VA_ARGS__)

// Level-9999 assertion: logged through the default logger, then stdout is
// flushed and the process aborts.
#define ZQ_ASSERT_LEVEL 9999
#define ZQ_ASSERT(cond)                                                                                                \
    do {                                                                                                               \
        if (!(cond)) zq_assert_fail(__func__, __LINE__);                                                               \
    } while (0)

[[noreturn]] void zq_assert_fail(const char *func, int line);

// The only place where the process ends on a genuine allocation failure:
// logs "[%s]malloc failed\n" with the caller's name and exits with `code`.
// Sizes that come from outside (camera, files, callers) must be validated
// before they reach an allocation, so this is never reached by bad input.
[[noreturn]] void zq_die_nomem(const char *func, int code);
void *zq_xmalloc(size_t size, const char *func, int code);
void *zq_xcalloc(size_t n, size_t size, const char *func, int code);
#define ZQ_XMALLOC(size, code) zq_xmalloc((size), __func__, (code))
#define ZQ_XCALLOC(n, size, code) zq_xcalloc((n), (size), __func__, (code))

// The device a thread of the library's own works for (a replay pump, which
// applies a recording's settings through the public calls): its transport
// record, which is that device's private record, or NULL. The public calls
// the thread makes on that device's handle go to that record, and are
// refused once it is being closed, never to a record opened on the handle
// later. Set by the thread itself when it starts.
inline thread_local zelox_ll_dev_t *zq_t_works_for = nullptr;

// Large buffers of fixed size that live for one call or one open (the
// delivery scratch, the recording writer's and reader's record buffers)
// are mapped directly, not taken from malloc: glibc raises its mapping
// threshold to the size of every mapped block that is freed (up to 32 MiB),
// and its trim threshold to twice that, for the whole process. After one
// 8 MiB buffer every block below 8 MiB comes from the heaps, and the heap
// of each thread keeps up to 16 MiB of free memory that malloc_trim does
// not return. zq_big_alloc gives NULL when the memory cannot be had;
// zq_big_free takes the size given to zq_big_alloc. Under AddressSanitizer
// they are malloc and free, so that the bounds stay checked.
void *zq_big_alloc(size_t size);
void zq_big_free(void *p, size_t size);

// Truncation of a float toward zero into the signed range of `Bits` bits
// (2 to 64) with a defined result for every input: NaN gives 0, values
// beyond the range saturate. Branch-free, so loops over it vectorise.
template <int Bits>
inline int64_t zq_trunc_sat(float v) {
    static_assert(Bits >= 2 && Bits <= 64, "a signed range of 2 to 64 bits");
    constexpr float kLim = static_cast<float>(uint64_t{1} << (Bits - 1)); // 2^(Bits-1), exact
    constexpr int64_t kHi = static_cast<int64_t>((uint64_t{1} << (Bits - 1)) - 1), kLo = -kHi - 1;
    int64_t r = 0; // comparisons with NaN are false
    r = (v > -kLim && v < kLim) ? static_cast<int64_t>(v) : r;
    r = (v >= kLim) ? kHi : r;
    r = (v <= -kLim) ? kLo : r;
    return r;
}
// Into 64 bits: every in-range 32-bit result therefore matches a plain
// conversion, and the low bits give the usual wrap-around.
inline int64_t zq_trunc_i64(float v) { return zq_trunc_sat<64>(v); }

// The library's own time record: two signed 32-bit integers.
struct zq_timeval_t {
    int32_t tv_sec;
    int32_t tv_usec;
};

// Current time with millisecond resolution (usec = ms * 1000). tz ignored.
int zq_gettimeofday(zq_timeval_t *tv, void *tz);
struct tm *zq_localtime_r(const int64_t *t, struct tm *out);
struct tm *zq_gmtime_r(const int64_t *t, struct tm *out);
int64_t zq_timegm(struct tm *tm);
// Monotonic milliseconds and a millisecond sleep.
uint64_t zq_time_ms(void);
void zq_sleep_ms(uint32_t ms);
// Condition variables of the library wait on the monotonic clock: a new
// one is made by zq_cond_init_monotonic (false when pthread refuses), and
// a wait of `ms` from now ends at zq_deadline_in_ms(ms).
bool zq_cond_init_monotonic(pthread_cond_t *c);
struct timespec zq_deadline_in_ms(uint64_t ms);
// Thread id of the caller.
uint32_t zq_thread_id(void);

// The library's one lock style: pthread locks (they sit in records shared
// with C and mutexes pair with condition variables on the monotonic clock),
// always held through a guard, never locked and unlocked by hand: mutexes
// through zq_locker, reader-writer locks through zq_rwlocker below. The one
// exception is the capture feed lock held across the two callbacks of a
// whole replayed frame (zq_cap.cpp, whole_place and whole_done).
//
// zq_locker locks at construction and unlocks at the end of its scope;
// unlock() and lock() let a wait drop the mutex for a while, like
// std::unique_lock. A null mutex locks nothing (for objects that were never
// given one).
class zq_locker {
public:
    explicit zq_locker(pthread_mutex_t *m) : m_(m) { lock(); }
    ~zq_locker() { unlock(); }
    zq_locker(const zq_locker &) = delete;
    zq_locker &operator=(const zq_locker &) = delete;
    void lock() {
        if (m_ && !owns_) {
            pthread_mutex_lock(m_);
            owns_ = true;
        }
    }
    void unlock() {
        if (owns_) {
            owns_ = false;
            pthread_mutex_unlock(m_);
        }
    }
    // The mutex, for pthread_cond_wait and pthread_cond_timedwait.
    pthread_mutex_t *mutex() const { return m_; }

private:
    pthread_mutex_t *m_;
    bool owns_ = false;
};

// zq_locker's twin for pthread reader-writer locks: holds the lock as a
// reader (shared) or a writer (exclusive) from construction to the end of
// its scope; unlock() and lock() drop it and take it again the same way. A
// null lock locks nothing.
class zq_rwlocker {
public:
    enum role { reader, writer };
    zq_rwlocker(pthread_rwlock_t *l, role r) : l_(l), role_(r) { lock(); }
    ~zq_rwlocker() { unlock(); }
    zq_rwlocker(const zq_rwlocker &) = delete;
    zq_rwlocker &operator=(const zq_rwlocker &) = delete;
    void lock() {
        if (l_ && !owns_) {
            if (role_ == writer) {
                pthread_rwlock_wrlock(l_);
            } else {
                pthread_rwlock_rdlock(l_);
            }
            owns_ = true;
        }
    }
    void unlock() {
        if (owns_) {
            owns_ = false;
            pthread_rwlock_unlock(l_);
        }
    }

private:
    pthread_rwlock_t *l_;
    role role_;
    bool owns_ = false;
};
