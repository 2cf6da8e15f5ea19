// Time helpers: the library's own 32-bit time record, broken-down times,
// a monotonic millisecond clock, a millisecond sleep and the thread id.
#include "zq_internal.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

int zq_gettimeofday(zq_timeval_t *tv, void * /*tz*/) {
    if (!tv) return 0;
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Local calendar time with millisecond resolution, turned back into epoch
    // seconds through the local time zone (daylight saving decided by the
    // platform).
    time_t now = ts.tv_sec;
    struct tm lt {};
    int64_t sec = now;
    if (localtime_r(&now, &lt)) {
        lt.tm_isdst = -1;
        time_t back = mktime(&lt);
        // When mktime fails, the raw epoch seconds from the clock are kept.
        if (back != static_cast<time_t>(-1)) sec = back;
    }
    // Only the low 32 bits of the seconds are kept, so a value of 0x100000005 becomes 5, and
    // values above INT32_MAX come out negative.
    tv->tv_sec = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(sec)));
    // Microseconds are always a multiple of 1000: a tv_nsec of 123456789 gives 123 ms, stored as
    // 123000.
    tv->tv_usec = static_cast<int32_t>((ts.tv_nsec / 1000000) * 1000);
    return 0;
}

struct tm *zq_localtime_r(const int64_t *t, struct tm *out) {
    if (!t || !out) return nullptr;
    time_t v = static_cast<time_t>(*t);
    return localtime_r(&v, out);
}

struct tm *zq_gmtime_r(const int64_t *t, struct tm *out) {
    if (!t || !out) return nullptr;
    time_t v = static_cast<time_t>(*t);
    return gmtime_r(&v, out);
}

int64_t zq_timegm(struct tm *tm) {
    if (!tm) return -1;
    return static_cast<int64_t>(timegm(tm));
}

uint64_t zq_time_ms(void) {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Example: 5 s and 250000000 ns give 5250 ms.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void zq_sleep_ms(uint32_t ms) {
    struct timespec ts {};
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // nanosleep writes the time still left into ts, so after a signal the loop sleeps only the
    // rest; any error other than EINTR ends the sleep early.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

// Timed waits on this condition take monotonic deadlines, as zq_deadline_in_ms builds them; the
// attribute is destroyed whether or not the init succeeded.
bool zq_cond_init_monotonic(pthread_cond_t *c) {
    pthread_condattr_t ca;
    if (pthread_condattr_init(&ca) != 0) return false;
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    const int rc = pthread_cond_init(c, &ca);
    pthread_condattr_destroy(&ca);
    return rc == 0;
}

struct timespec zq_deadline_in_ms(uint64_t ms) {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The carry is taken from the summed nanoseconds: with tv_nsec 900000000 and ms 250, ns is
    // 1150000000, so one second is added and tv_nsec becomes 150000000.
    const uint64_t ns = static_cast<uint64_t>(ts.tv_nsec) + (ms % 1000u) * 1000000u;
    ts.tv_sec += static_cast<time_t>(ms / 1000u + ns / 1000000000u);
    ts.tv_nsec = static_cast<long>(ns % 1000000000u);
    return ts;
}

uint32_t zq_thread_id(void) { return static_cast<uint32_t>(gettid()); }
