// A setting that a test replaces while other threads read it (the timing
// hooks): the record in force never changes once published; a replacement
// publishes another. Each distinct setting is made once and kept for the
// process's life, as a reader may still hold the record it took; they are
// as few as the settings the tests use.
#pragma once

#include "zq_internal.h"

#include <atomic>
#include <cstring>
#include <new>

namespace zq {

template <class T>
class KeptSetting {
public:
    explicit constexpr KeptSetting(const T *def) : def_(def), now_(def) {}
    KeptSetting(const KeptSetting &) = delete;
    KeptSetting &operator=(const KeptSetting &) = delete;

    // The record in force, valid for the process's life: a caller that reads
    // several fields for one wait takes it once.
    const T &get() const { return *now_.load(std::memory_order_acquire); }

    // Publishes a copy of *t (NULL: the default), from any thread: what
    // begins afterwards reads the new setting, what is under way keeps the
    // record it took.
    void set(const T *t, const char *who) {
        if (!t) {
            now_.store(def_, std::memory_order_release);
            return;
        }
        zq_locker g(&lock_);
        Kept *k = kept_;
        while (k && memcmp(&k->t, t, sizeof(*t)) != 0) k = k->next;
        if (!k) {
            k = new (std::nothrow) Kept{*t, kept_};
            if (!k) zq_die_nomem(who, -1);
            kept_ = k;
        }
        now_.store(&k->t, std::memory_order_release);
    }

private:
    struct Kept {
        T t;
        Kept *next;
    };
    const T *def_;
    std::atomic<const T *> now_;
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER; // replacements, kept_
    Kept *kept_ = nullptr;
};

} // namespace zq
