// No exception leaves the library: its callers are C programs, and an
// exception that crosses the C interface ends the process. Code that
// allocates with the C++ library (containers, strings, shared pointers)
// catches std::bad_alloc where a step can still fail whole and answers that
// step's failure, or ends the process on purpose through zq_die_nomem where
// the interface documents that. Two places hold the rule for code that others
// call through a table of C function pointers or from outside:
//  - every slot of a driver's operations table is the driver's function
//    wrapped by ZQ_NOTHROW_OP: an exception is logged and the slot answers its
//    failure (false, NULL, -1; nothing for a void slot). A driver builds what
//    it swaps in aside, so a failed slot leaves its state as it was;
//  - tests/alloc runs the exported calls of its table with every allocation
//    of the calling thread failing in turn, and fails on any exception that
//    comes out of a call.
#pragma once

#include <cstddef>
#include <cxxabi.h>
#include <type_traits>

// Logs the exception being handled: "[%s]out of memory\n" for std::bad_alloc,
// "[%s]unexpected exception\n" for anything else. Call it only from a catch
// handler.
void zq_log_caught(const char *tag) noexcept;

namespace zq {

// The name a wrapped slot logs with (a constant of the program's text).
struct OpName {
    char s[64] = {};
    template <std::size_t N>
    constexpr OpName(const char (&v)[N]) {
        static_assert(N <= sizeof s, "a slot name of at most 63 characters");
        for (std::size_t i = 0; i < N; i++) s[i] = v[i];
    }
};

template <auto F, OpName Name>
struct NothrowOp;

template <class R, class... A, R (*F)(A...), OpName Name>
struct NothrowOp<F, Name> {
    // Not noexcept: the unwinding that ends a thread (pthread_exit, a
    // cancellation) passes on; only exceptions stop here.
    static R call(A... a) {
        try {
            return F(a...);
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            zq_log_caught(Name.s);
        }
        if constexpr (std::is_void_v<R>) {
            return;
        } else if constexpr (std::is_pointer_v<R>) {
            return nullptr;
        } else if constexpr (std::is_same_v<R, bool>) {
            return false;
        } else {
            return static_cast<R>(-1);
        }
    }
};

} // namespace zq

// The slot function `f`, wrapped so that no exception leaves it.
#define ZQ_NOTHROW_OP(f) (&zq::NothrowOp<&f, zq::OpName{#f}>::call)
